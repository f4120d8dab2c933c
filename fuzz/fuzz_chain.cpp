// Fuzzes opening a differencing image with its chain of parents: the input
// is the child's file, written where the chain fixtures' parents are (a VDI
// in the VirtualBox snapshot folder, a VHD or VMDK beside its chain), so
// the parent links it records lead to real images, to itself, or nowhere.
// Besides the checks every target makes on the opened disk: the chain is
// never deeper than the limit and every layer is an open image.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "ReaderChecks.h"
#include "image/ByteSource.h"
#include "image/ImageProbe.h"

namespace {

using namespace qm;
using namespace qm::fuzz;

std::string folder;  // the chain fixtures, unpacked once

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/quillmarsh-fuzz-chain-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  folder = dir;
  // The images only: the whole disks the tests compare against are not
  // wanted here.
  const std::string unpack =
      "tar -xJf '" QM_SOURCE_DIR "/tests/fixtures/chains.tar.xz' -C '" + folder + "' --exclude='*.raw'";
  if (std::system(unpack.c_str()) != 0) std::abort();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryView source(data, size);
  std::string why;
  const ImageFormat format = detectImageFormat(source, &why);
  std::unique_ptr<readWriteInterface> reader = createReader(format);
  if (!reader) return 0;
  const std::string path = format == ImageFormat::Vdi    ? folder + "/vdi/Snapshots/fuzz-child.vdi"
                           : format == ImageFormat::Vhd  ? folder + "/vhd/fuzz-child.vhd"
                           : format == ImageFormat::Vmdk ? folder + "/vmdk/fuzz-child.vmdk"
                                                         : folder + "/fuzz-child.img";
  // Written with one call: a stream's setup costs more than the write.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
  exercise(*reader, data, size, [&](readWriteInterface& r) { return r.openImage(path); });
  size_t layers = 1;
  for (readWriteInterface* layer = reader->parentImage(); layer; layer = layer->parentImage()) {
    QM_REQUIRE(layer->diskSize() > 0);
    ++layers;
  }
  QM_REQUIRE(layers <= 256);
  QM_REQUIRE(reader->info().chain.empty() || reader->info().chain.size() == layers ||
             reader->info().missingParentDepth >= 0);
  ::unlink(path.c_str());
  return 0;
}
