// Picking the reader for an image file by its content.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "image/ByteSource.h"
#include "image/ImageInfo.h"
#include "image/readWriteInterface.h"

namespace qm {

// The format of the image whose bytes source holds: the reader whose probe is
// surest wins; flat when none claims it. Unknown, with *why set, for formats
// that no reader handles (QCOW, VHDX, ESX sparse...).
ImageFormat detectImageFormat(ByteSource& source, std::string* why = nullptr);

// A new, unopened reader for format (null for Unknown).
std::unique_ptr<readWriteInterface> createReader(ImageFormat format);

// Detects the format of the file at path and returns a new reader for it, not
// yet opened. Null with *why set when the file cannot be read or its format is
// not supported.
std::unique_ptr<readWriteInterface> createReaderForFile(const std::string& path, std::string* why = nullptr);

// createReaderForFile followed by openImage, with parents the user chose
// for a differencing image (any order). Null with *why set on failure.
std::unique_ptr<readWriteInterface> openImageFile(const std::string& path, std::string* why = nullptr,
                                                  const std::vector<std::string>& parents = {});

}  // namespace qm
