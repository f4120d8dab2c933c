// The carving engine with the default settings (FileSetting.txt as written
// from src/raw/signatures.tsv) over carve.img, a volume of noise with real
// files planted at known offsets (scripts/make-carve-fixtures): JPEGs from a
// real encoder, PNGs, PDFs, a ZIP and a WAV, files one right after another,
// across 1 MiB marks and next to the volume's end. Every file comes back
// byte for byte at its offset, the PNG whose end never comes is cut where
// the next PNG starts, and the noise starts no file.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "image/ImageProbe.h"
#include "raw/myJpg.h"
#include "support/Sha256.h"
#include "support/TempDir.h"

namespace qm {
namespace {

struct PlantedFile {
  uint64_t offset = 0, length = 0;
  std::string type, sha256, note;
};

std::vector<PlantedFile> carveManifest() {
  std::vector<PlantedFile> out;
  std::istringstream in(test::readFile(test::fixture("carve-manifest.tsv")));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    PlantedFile f;
    fields >> f.offset >> f.length >> f.type >> f.sha256 >> f.note;
    out.push_back(f);
  }
  return out;
}

TEST(CarveFixture, EveryPlantedFileComesBackByteExactAtItsOffset) {
  const auto planted = carveManifest();
  ASSERT_EQ(planted.size(), 14u);
  auto reader = openImageFile(test::fixture("carve.img"));
  ASSERT_TRUE(reader);
  std::unique_ptr<myJpg> engine;
  ASSERT_EQ(loadSignatureFile(QM_SIGNATURE_FILE, false, &engine), "");
  ASSERT_TRUE(engine);
  engine->reader = reader.get();
  engine->volumeSize = reader->diskSize();
  ASSERT_EQ(engine->volumeSize, uint64_t{8} << 20);
  engine->carveVolume();
  EXPECT_FALSE(engine->stopped);
  EXPECT_EQ(engine->scannedTo, engine->volumeSize);

  std::map<uint64_t, size_t> byStart;
  for (size_t k = 0; k < engine->results.size(); ++k) byStart[engine->results[k].start] = k;
  test::TempDir dir;
  for (const PlantedFile& f : planted) {
    SCOPED_TRACE(f.type + " at " + std::to_string(f.offset) + " (" + f.note + ")");
    const auto hit = byStart.find(f.offset);
    ASSERT_NE(hit, byStart.end()) << "not found";
    const CarveResult& r = engine->results[hit->second];
    EXPECT_EQ(r.name, std::to_string(f.offset) + " ." + f.type);
    EXPECT_EQ(r.length, f.length);
    const std::string saved = dir.file(r.name);
    ASSERT_TRUE(engine->saveResult(hit->second, saved));
    EXPECT_EQ(test::sha256Of(test::readFile(saved)), f.sha256);
  }
  // The noise was drawn free of every start signature of the default
  // settings; a signature added there since may need the fixture made again.
  EXPECT_EQ(engine->results.size(), planted.size()) << "files carved from the noise";
}

}  // namespace
}  // namespace qm
