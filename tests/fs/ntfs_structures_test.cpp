// NTFS structures taken apart: run lists, update sequences, attributes,
// names and LZNT1, with the damage a recovery tool meets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/ByteOrder.h"
#include "fs/ntfs/NtfsStructures.h"
#include "image/ImageProbe.h"
#include "support/TempDir.h"

namespace qm::nt {
namespace {

// One row of the table: the run-list bytes, whether decoding must succeed, and the runs expected
// out, which on failure are the runs decoded before the damage.
struct RunCase {
  const char* what;
  std::vector<uint8_t> bytes;
  bool ok;
  std::vector<nt::Run> runs;
};

TEST(RunLists, Decode) {
  const uint64_t limit = uint64_t{1} << 40;
  // A header's low nibble sizes the length field and its high nibble the signed offset field,
  // which is relative to the previous run. In "a negative offset", 0x11 reads length 5 at 0x40 =
  // 64, then 0xF0 is -16, so the second run starts at 48. A run without an offset field is sparse
  // and does not move the base: 16, then 16 + 4 = 20.
  const RunCase cases[] = {
      {"one run", {0x21, 0x18, 0x34, 0x56, 0x00}, true, {{0x5634, 24, false}}},
      {"a negative offset", {0x11, 0x05, 0x40, 0x11, 0x03, 0xF0, 0x00}, true, {{64, 5, false}, {48, 3, false}}},
      {"a sparse run between two", {0x11, 0x02, 0x10, 0x01, 0x08, 0x11, 0x01, 0x04, 0x00}, true,
       {{16, 2, false}, {0, 8, true}, {20, 1, false}}},
      {"a cluster beyond 2^32", {0x51, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, true, {{uint64_t{1} << 32, 1, false}}},
      {"a length of 5 bytes", {0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, true, {{0, uint64_t{1} << 32, true}}},
      {"a cluster number below 0", {0x11, 0x01, 0x10, 0x11, 0x01, 0xE0, 0x00}, false, {{16, 1, false}}},
      {"a run past the volume", {0x31, 0x01, 0x00, 0x00, 0x01, 0x00}, false, {}},
      {"no end marker", {0x11, 0x01, 0x10}, false, {{16, 1, false}}},
      {"a field cut off", {0x21, 0x01, 0x10}, false, {}},
      {"a length field of 9 bytes", {0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}, false, {}},
      {"a run of 0 clusters", {0x11, 0x00, 0x10, 0x00}, false, {}},
  };
  for (const RunCase& c : cases) {
    std::vector<nt::Run> runs;
    // Only this case gets a volume of 0x10000 clusters, so its run at cluster 0x10000 (offset
    // bytes 00 00 01) ends past the volume; every other case gets 2^40.
    const uint64_t volumeClusters = std::strcmp(c.what, "a run past the volume") == 0 ? 0x10000 : limit;
    EXPECT_EQ(decodeRunList(c.bytes.data(), c.bytes.size(), volumeClusters, limit, &runs), c.ok) << c.what;
    // Runs decoded before the damage stay in the output even when decoding fails, so the count is
    // checked in both outcomes.
    ASSERT_EQ(runs.size(), c.runs.size()) << c.what;
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].lcn, c.runs[i].lcn) << c.what;
      EXPECT_EQ(runs[i].length, c.runs[i].length) << c.what;
      EXPECT_EQ(runs[i].sparse, c.runs[i].sparse) << c.what;
    }
  }
}

// The update sequence array sits at 0x30 with count entries: the first is the check value, the
// others hold each sector's true last two bytes, whose place gets the check value. Sector ends
// past the record are not written, so a count too large for the size still yields a record.
std::vector<uint8_t> recordWithSequence(size_t size, uint16_t count) {
  std::vector<uint8_t> r(size, 0);
  std::memcpy(r.data(), "FILE", 4);
  putLe16(r.data() + 4, 0x30);
  putLe16(r.data() + 6, count);
  putLe16(r.data() + 0x30, 0xABCD);  // check value
  for (uint16_t k = 1; k < count; ++k) {
    putLe16(r.data() + 0x30 + 2 * k, static_cast<uint16_t>(0x1100 + k));  // the real sector ends
    if (k * 512u <= size) putLe16(r.data() + k * 512 - 2, 0xABCD);
  }
  return r;
}

TEST(Fixup, RestoresEverySectorEnd) {
  for (size_t size : {size_t{1024}, size_t{4096}}) {
    // count is one more than the number of sectors: 3 for 1024 bytes, 9 for 4096.
    std::vector<uint8_t> r = recordWithSequence(size, static_cast<uint16_t>(size / 512 + 1));
    EXPECT_EQ(applyFixup(r.data(), r.size()), Fixup::Applied);
    for (size_t k = 1; k <= size / 512; ++k) EXPECT_EQ(le16(r.data() + k * 512 - 2), 0x1100 + k);
  }
}

TEST(Fixup, TornAndImpossibleSequences) {
  std::vector<uint8_t> torn = recordWithSequence(1024, 3);
  putLe16(torn.data() + 1022, 0x0000);  // the second sector was not written with the first
  // The mismatch is found at the second sector, but the first sector's end is already restored to
  // 0x1101 by then.
  EXPECT_EQ(applyFixup(torn.data(), torn.size()), Fixup::Mismatch);
  EXPECT_EQ(le16(torn.data() + 510), 0x1101);

  // A sequence longer than the record touches only sectors inside it.
  std::vector<uint8_t> longer = recordWithSequence(1024, 9);
  EXPECT_NE(applyFixup(longer.data(), longer.size()), Fixup::NotApplied);
  // Layouts to refuse: counts 0 and 1 leave no sector entry, offsets 0x3FF and 1020 put a
  // three-entry array past byte 1024, 0x31 is odd, and 4 lays the array over the header's own
  // offset and count fields.
  const struct {
    uint16_t offset, count;
  } impossible[] = {{0x30, 0}, {0x30, 1}, {0x3FF, 3}, {1020, 3}, {0x31, 3}, {4, 3}};
  for (const auto& c : impossible) {
    std::vector<uint8_t> r = recordWithSequence(1024, 3);
    putLe16(r.data() + 4, c.offset);
    putLe16(r.data() + 6, c.count);
    // A refused record must come back byte for byte unchanged, so a copy is kept to compare.
    const std::vector<uint8_t> before = r;
    EXPECT_EQ(applyFixup(r.data(), r.size()), Fixup::NotApplied) << c.offset << " " << c.count;
    EXPECT_EQ(r, before);
  }
}

// A record: $STANDARD_INFORMATION, two $FILE_NAMEs (DOS, then long),
// a named $DATA stream and the unnamed non-resident $DATA.
std::vector<uint8_t> sampleRecord() {
  // The header puts the first attribute at 0x38 and marks the record in use; the used size at 0x18
  // is written last, once the end of the attributes is known.
  std::vector<uint8_t> r(1024, 0);
  std::memcpy(r.data(), "FILE", 4);
  putLe16(r.data() + 0x14, 0x38);
  putLe16(r.data() + 0x16, kRecordInUse);
  size_t at = 0x38;
  // Appends a resident attribute at at: the name follows the 0x18-byte header, the content starts
  // at the next multiple of 8 after it, and the length is rounded up to 8. For the 15-character
  // stream name, 0x18 + 30 = 54 rounds to 56, and 56 + 4 = 60 rounds to a length of 64.
  auto resident = [&](uint32_t type, const std::vector<uint8_t>& content, const std::u16string& name = u"") {
    const size_t nameOffset = 0x18;
    const size_t contentOffset = (nameOffset + name.size() * 2 + 7) / 8 * 8;
    const uint32_t length = static_cast<uint32_t>((contentOffset + content.size() + 7) / 8 * 8);
    uint8_t* p = r.data() + at;
    putLe32(p, type);
    putLe32(p + 4, length);
    p[9] = static_cast<uint8_t>(name.size());
    putLe16(p + 0x0A, static_cast<uint16_t>(nameOffset));
    for (size_t k = 0; k < name.size(); ++k) putLe16(p + nameOffset + 2 * k, name[k]);
    putLe32(p + 0x10, static_cast<uint32_t>(content.size()));
    putLe16(p + 0x14, static_cast<uint16_t>(contentOffset));
    std::memcpy(p + contentOffset, content.data(), content.size());
    at += length;
  };
  // The three times read back later sit at 0, 8 and 0x18; the one at 0x10 stays 0.
  std::vector<uint8_t> si(0x48, 0);
  putLe64(si.data(), 111);
  putLe64(si.data() + 8, 222);
  putLe64(si.data() + 0x18, 333);
  putLe32(si.data() + 0x20, 0x20);
  resident(kStandardInformation, si);
  // The parent reference holds record 5 in its low 48 bits and sequence 5 in its top 16; the name
  // length in characters and the namespace precede the UTF-16 name at 0x42.
  auto fileName = [](const std::u16string& name, uint8_t space) {
    std::vector<uint8_t> fn(0x42 + 2 * name.size(), 0);
    putLe64(fn.data(), 5 | (uint64_t{5} << 48));
    putLe64(fn.data() + 0x30, 9000);
    fn[0x40] = static_cast<uint8_t>(name.size());
    fn[0x41] = space;
    for (size_t k = 0; k < name.size(); ++k) putLe16(fn.data() + 0x42 + 2 * k, name[k]);
    return fn;
  };
  resident(kFileName, fileName(u"LONGFI~1.TXT", kNamespaceDos));
  resident(kFileName, fileName(u"Long file name.txt", kNamespaceWin32));
  resident(kData, {'z', 'o', 'n', 'e'}, u"Zone.Identifier");
  // Non-resident unnamed $DATA: 3 clusters at 100, real size 9000.
  uint8_t* p = r.data() + at;
  // Non-resident header: flag at 8, last cluster 2 of three at 0x18, run list at 0x40, allocated
  // size 3 * 4096, then 9000 twice; the run list 0x11 03 64 gives 3 clusters at 100.
  putLe32(p, kData);
  putLe32(p + 4, 0x48);
  p[8] = 1;
  putLe64(p + 0x18, 2);
  putLe16(p + 0x20, 0x40);
  putLe64(p + 0x28, 3 * 4096);
  putLe64(p + 0x30, 9000);
  putLe64(p + 0x38, 9000);
  const uint8_t runs[] = {0x11, 0x03, 0x64, 0x00};
  std::memcpy(p + 0x40, runs, sizeof runs);
  at += 0x48;
  putLe32(r.data() + at, kEndOfAttributes);
  // The used size also counts the end marker and the 4 bytes after it.
  putLe32(r.data() + 0x18, static_cast<uint32_t>(at + 8));
  return r;
}

TEST(Attributes, WalkTheRecord) {
  std::vector<uint8_t> r = sampleRecord();
  RecordHeader h;
  ASSERT_TRUE(parseRecordHeader(r.data(), r.size(), &h));
  AttributeIterator it(r.data(), r.size(), h);
  Attribute a;
  std::vector<uint32_t> types;
  std::u16string lastName;
  const Attribute* unnamedData = nullptr;
  // All attributes are copied out before the second loop, so unnamedData can point into all
  // without the vector moving under it.
  std::vector<Attribute> all;
  while (it.next(&a)) all.push_back(a);
  for (const Attribute& x : all) {
    types.push_back(x.type);
    if (x.type == kFileName) {
      FileName fn;
      ASSERT_TRUE(parseFileName(x.content, x.contentLength, &fn));
      EXPECT_EQ(fn.parentRecord, 5u);
      EXPECT_EQ(fn.parentSequence, 5u);
      // The long name is the second $FILE_NAME, so lastName ends as the Win32 name.
      lastName = fn.name;
    }
    if (x.type == kData && x.name.empty()) unnamedData = &x;
    if (x.type == kStandardInformation) {
      StandardInformation si;
      ASSERT_TRUE(parseStandardInformation(x.content, x.contentLength, &si));
      EXPECT_EQ(si.created, 111u);
      EXPECT_EQ(si.modified, 222u);
      EXPECT_EQ(si.accessed, 333u);
    }
  }
  EXPECT_EQ(types, (std::vector<uint32_t>{kStandardInformation, kFileName, kFileName, kData, kData}));
  EXPECT_EQ(lastName, u"Long file name.txt");
  EXPECT_EQ(all[3].name, u"Zone.Identifier");
  ASSERT_TRUE(unnamedData);
  EXPECT_TRUE(unnamedData->nonResident);
  EXPECT_EQ(unnamedData->realSize, 9000u);
  std::vector<nt::Run> runs;
  // The one run, 3 clusters at 100, fits a volume of 1000 clusters.
  EXPECT_TRUE(decodeRunList(unnamedData->runList, unnamedData->runListLength, 1000, 1000, &runs));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].lcn, 100u);
}

TEST(Attributes, DamageEndsTheWalkInsideTheRecord) {
  // Each case writes 32 bits over one field of the first attribute, at 0x38, or over the record's
  // used size at 0x18.
  const struct {
    const char* what;
    size_t offset;
    uint32_t value;
  } cases[] = {
      {"an attribute length of 0", 0x38 + 4, 0},
      {"an attribute longer than the record", 0x38 + 4, 0x10000},
      {"a content offset past the attribute", 0x38 + 0x14, 0xFFF0},
      {"a content length past the attribute", 0x38 + 0x10, 0x7FFFFFFF},
      {"a used size past the record", 0x18, 0xFFFFF},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> r = sampleRecord();
    putLe32(r.data() + c.offset, c.value);
    RecordHeader h;
    ASSERT_TRUE(parseRecordHeader(r.data(), r.size(), &h));
    AttributeIterator it(r.data(), r.size(), h);
    Attribute a;
    int n = 0;
    while (it.next(&a)) {
      // Whatever the damage, every attribute handed out must lie inside the record.
      ASSERT_LE(a.content + a.contentLength, r.data() + r.size()) << c.what;
      ++n;
    }
    // The sample has five attributes, so damage may end the walk early but never add to it.
    EXPECT_LE(n, 5) << c.what;
  }
}

TEST(Attributes, FileNamesThatDoNotFit) {
  // 76 bytes: the 0x42-byte fixed part and room for exactly five UTF-16 characters; six need 12
  // bytes, and 0x41 bytes end before the namespace byte.
  std::vector<uint8_t> fn(0x42 + 10, 0);
  fn[0x40] = 5;
  FileName out;
  EXPECT_TRUE(parseFileName(fn.data(), fn.size(), &out));
  fn[0x40] = 6;
  EXPECT_FALSE(parseFileName(fn.data(), fn.size(), &out));
  EXPECT_FALSE(parseFileName(fn.data(), 0x41, &out));
}

TEST(BootSector, OfAVolumeMadeByMkntfs) {
  auto reader = openImageFile(test::fixture("mbr.vdi"));
  ASSERT_TRUE(reader);
  // Reads are relative to baseOffset, so seekTo(0) below reads the volume's first sector inside
  // the image.
  reader->baseOffset = 149504 * 512;
  uint8_t s[512];
  ASSERT_TRUE(reader->seekTo(0));
  ASSERT_TRUE(reader->readBytes(s, sizeof s));
  BootSector b;
  ASSERT_TRUE(parseBootSector(s, &b));
  EXPECT_EQ(b.bytesPerSector, 512u);
  EXPECT_EQ(b.clusterSize, 4096u);
  EXPECT_EQ(b.recordSize, 1024u);
  EXPECT_EQ(b.indexRecordSize, 4096u);
  EXPECT_EQ(b.totalSectors, 32767u);
  // Damaged fields are refused, not used.
  for (auto damage : {+[](uint8_t* p) { p[3] = 'X'; }, +[](uint8_t* p) { putLe16(p + 0x0B, 500); },
                      +[](uint8_t* p) { p[0x0D] = 3; }, +[](uint8_t* p) { p[0x0D] = 0x81; },
                      +[](uint8_t* p) { p[0x40] = 0; },
                      +[](uint8_t* p) { putLe64(p + 0x28, 0); }}) {
    // Each damage goes to a fresh copy, so it is refused on its own: the signature at byte 3, 500
    // bytes per sector, 3 or 0x81 in the sectors-per-cluster byte, 0 at 0x40, and 0 total sectors.
    uint8_t copy[512];
    std::memcpy(copy, s, sizeof copy);
    damage(copy);
    EXPECT_FALSE(parseBootSector(copy, &b));
  }
}

// LZNT1 chunk header: compressed flag, signature 3, data length - 1.
std::vector<uint8_t> compressedChunk(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> c(2 + data.size());
  // For 7 data bytes the header is 0xB006.
  putLe16(c.data(), static_cast<uint16_t>(0xB000 | (data.size() - 1)));
  std::copy(data.begin(), data.end(), c.begin() + 2);
  return c;
}

TEST(Lznt1, LiteralsAndBackReferences) {
  // "abc", then 12 bytes from 3 back, then "X".
  std::vector<uint8_t> in = compressedChunk({0x08, 'a', 'b', 'c', 0x09, 0x20, 'X'});
  // Flag byte 0x08 marks the fourth token as a reference. Its word 0x2009, with 3 bytes already
  // out, splits as 4 offset bits and 12 length bits: offset 2 + 1 = 3, length 9 + 3 = 12, so 16
  // bytes with the final literal.
  uint8_t out[64] = {};
  ASSERT_EQ(lznt1Decompress(in.data(), in.size(), out, sizeof out), 16u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), "abcabcabcabcabcX");
}

TEST(Lznt1, AShortChunkIsPaddedWhenAnotherFollows) {
  // Two literals in a compressed chunk, then a stored chunk whose header 0x3003 has the compressed
  // bit clear.
  std::vector<uint8_t> in = compressedChunk({0x00, 'h', 'i'});
  std::vector<uint8_t> stored(2);
  putLe16(stored.data(), 0x3000 | 3);  // stored chunk of 4 bytes
  in.insert(in.end(), stored.begin(), stored.end());
  in.insert(in.end(), {'t', 'a', 'i', 'l'});
  // The 0xEE fill shows that the short chunk is padded with zeros up to 4096, not skipped.
  std::vector<uint8_t> out(8192, 0xEE);
  ASSERT_EQ(lznt1Decompress(in.data(), in.size(), out.data(), out.size()), 4096u + 4);
  EXPECT_EQ(out[0], 'h');
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[4095], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()) + 4096, 4), "tail");
}

TEST(Lznt1, DamageStopsTheOutputWithoutOverrun) {
  // Token 0x1000 at output 0 has nothing behind it; 0x4000 after one byte reaches 5 back; a lone
  // 0x09 is half a token; header 0xB010 claims 17 bytes where 2 follow; a zero header ends the
  // stream before 'x'.
  const struct {
    const char* what;
    std::vector<uint8_t> in;
    size_t produced;
  } cases[] = {
      {"a reference before the start", compressedChunk({0x01, 0x00, 0x10}), 0},
      {"a reference further back than the output", compressedChunk({0x02, 'a', 0x00, 0x40}), 1},
      {"a token cut off by the chunk's end", compressedChunk({0x02, 'a', 0x09}), 1},
      {"a chunk longer than the input", {0x10, 0xB0, 0x00, 'a'}, 0},
      {"an end marker", {0x00, 0x00, 'x'}, 0},
  };
  for (const auto& c : cases) {
    uint8_t out[32] = {};
    EXPECT_EQ(lznt1Decompress(c.in.data(), c.in.size(), out, sizeof out), c.produced) << c.what;
  }
  // The output never passes its capacity.
  std::vector<uint8_t> in = compressedChunk({0x08, 'a', 'b', 'c', 0xFF, 0x2F, 'X'});  // 4098 bytes back-reference
  // The 4098-byte reference would fill far past this 10-byte buffer, so the count must stop at its
  // capacity.
  uint8_t small[10];
  EXPECT_EQ(lznt1Decompress(in.data(), in.size(), small, sizeof small), 10u);
}

}  // namespace
}  // namespace qm::nt
