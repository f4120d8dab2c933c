// Fuzzes format detection and whichever reader it picks: the input is the
// image file, as `quillmarsh-cli info` and export would see it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ReaderChecks.h"
#include "image/ByteSource.h"
#include "image/FileReadSeekVmdk.h"
#include "image/ImageProbe.h"

namespace {

using namespace qm;
using namespace qm::fuzz;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryView source(data, size);
  std::string why;
  const ImageFormat format = detectImageFormat(source, &why);
  std::unique_ptr<readWriteInterface> reader = createReader(format);
  QM_REQUIRE((reader == nullptr) == (format == ImageFormat::Unknown));
  if (!reader) {
    QM_REQUIRE(!why.empty());
    return 0;
  }
  QM_REQUIRE(size > 0);
  if (auto* vmdk = dynamic_cast<FileReadSeekVmdk*>(reader.get()))
    vmdk->openExtentFile = [](const std::string&, std::string*) -> std::unique_ptr<ByteSource> { return nullptr; };

  bool opened = false;
  exercise(*reader, data, size, [&](readWriteInterface& r) {
    return opened = r.openSource(std::make_unique<MemoryView>(data, size));
  });
  // Anything no other reader claims opens as a flat disk.
  if (format == ImageFormat::Raw) QM_REQUIRE(opened);
  if (opened) QM_REQUIRE(reader->info().format == format);
  return 0;
}
