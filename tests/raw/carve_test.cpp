// Raw recovery: the signature settings file (what the editor writes, what
// the loader reads, byte for byte as the 173-byte record has it) and the
// carving engine on small volumes with planted files at known offsets:
// files next to each other, across a 1 MiB chunk, a start whose end never
// comes, sizes from a header, fixed lengths with their skip, the wildcard,
// one-byte signatures, unstored stretches.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/ByteOrder.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "raw/CarvedFiles.h"
#include "raw/myJpg.h"
#include "support/DeclaredDisk.h"
#include "support/Reads.h"
#include "support/TempDir.h"

namespace qm {
namespace {

SignatureFields fields(const std::string& ext, const std::string& start, const std::string& end = "",
                       const std::string& category = "Pictures") {
  SignatureFields f;
  f.extension = ext;
  f.start = start;
  f.end = end;
  f.category = category;
  // Without an end, a size is wanted: a small one unless a test sets its own.
  if (end.empty()) f.approximateSize = "1000";
  return f;
}

SignatureFields withoutSize(SignatureFields f) {
  f.approximateSize.clear();
  return f;
}

TEST(SignatureFile, TheEditorsRecordIsTheDesigned173Bytes) {
  SignatureFields f = fields("png", "0x89,0x50,0x4E,0x47", "49,45,4E,44,AE,42,60,82");
  f.startOffset = "4";
  f.sizeFieldOffset = "8";
  f.sizeFieldWidth = "4";
  f.headerSize = "12";
  f.sizeIncludesHeader = true;
  f.skipSize = "2097152";
  f.approximateSize = "1048576";
  SignatureRecord r;
  ASSERT_EQ(makeSignatureRecord(f, 7, &r), "");
  const auto b = r.pack();
  EXPECT_EQ(le16(b.data() + 0), u'p');
  EXPECT_EQ(le16(b.data() + 4), u'g');
  EXPECT_EQ(le16(b.data() + 10), 4);  // start offset
  EXPECT_EQ(b[12], 3);                 // extension length
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 13, b.begin() + 17), (std::vector<uint8_t>{0x89, 0x50, 0x4E, 0x47}));
  EXPECT_EQ(b[23], 0x49);
  EXPECT_EQ(b[33], 4);
  EXPECT_EQ(b[34], 8);
  EXPECT_EQ(b[35], 7);
  EXPECT_EQ(le32(b.data() + 36), 8u);
  EXPECT_EQ(le32(b.data() + 40), 4u);
  EXPECT_EQ(le32(b.data() + 44), 12u);
  EXPECT_EQ(b[48], 1);
  EXPECT_EQ(le64(b.data() + 53), 1048576u);
  EXPECT_EQ(le64(b.data() + 61), 2097152u);
  EXPECT_EQ(le16(b.data() + 69), u'P');
  EXPECT_EQ(le32(b.data() + 169), 0u);
  const SignatureRecord back = SignatureRecord::unpack(b.data());
  EXPECT_EQ(back.pack(), b);
}

TEST(SignatureFile, FieldsAsTyped) {
  const struct {
    const char* what;
    SignatureFields f;
    std::string message;
  } cases[] = {
      {"no extension", fields("", "FF,D8"), "extention length is zero.."},
      {"no start signature", fields("jpg", ",,"), "signature length is zero.."},
      {"eleven bytes", fields("jpg", "1,2,3,4,5,6,7,8,9,A,B"), "a signature holds at most 10 bytes"},
      // A slip of the keyboard never becomes a byte 0x00.
      {"not hexadecimal", fields("jpg", "FF,zz"), "\"zz\" is not a byte in hexadecimal (such as 0x89 or 4E)"},
      {"more than a byte", fields("jpg", "0x1FF"), "\"0x1FF\" is not a byte in hexadecimal (such as 0x89 or 4E)"},
      {"bad end", fields("jpg", "FF,D8", "FF,G9"), "\"G9\" is not a byte in hexadecimal (such as 0x89 or 4E)"},
      {"zeros and wildcards", fields("nul", "00,2A,00"),
       "a starting signature of zeros and wildcards only would match every empty sector"},
      // Every hit would be an empty file.
      {"no end and no size", withoutSize(fields("wvx", "52,49,46,46")),
       "without an ending signature or a size field, an approx file size is needed"},
  };
  for (const auto& c : cases) {
    SignatureRecord r;
    EXPECT_EQ(makeSignatureRecord(c.f, 0, &r), c.message) << c.what;
  }
  SignatureRecord a, b, mpeg;
  ASSERT_EQ(makeSignatureRecord(fields("png", "0x89,0x50"), 0, &a), "");
  ASSERT_EQ(makeSignatureRecord(fields("png", "89, 50"), 0, &b), "");
  EXPECT_EQ(a.pack(), b.pack());  // with or without 0x
  EXPECT_EQ(a.sizeFieldOffset, -1);  // an empty "Offset to Size Byte :"
  SignatureFields zero = fields("mpeg4", "0x00,0x00,0x01,0xBA", "", "");
  zero.sizeFieldOffset = "0";
  ASSERT_EQ(makeSignatureRecord(zero, 0, &mpeg), "");
  EXPECT_EQ(mpeg.sizeFieldOffset, -1);  // and "0" too
  EXPECT_EQ(utf8FromUtf16(mpeg.extension), "mpeg");
  EXPECT_EQ(mpeg.extensionLength, 5);
  const auto bytes = mpeg.pack();
  for (size_t k = 69; k < 169; ++k) EXPECT_EQ(bytes[k], 0) << k;  // an empty category stays zero
}

// The editor appends; the loader reads every record, also past the 128th
// (whose index wraps at 256), and the engine takes 128 of them and says so.
TEST(SignatureFile, ManyRecordsRoundTrip) {
  test::TempDir dir;
  const std::string file = dir.file("FileSetting.txt");
  for (int k = 0; k < 300; ++k)
    ASSERT_EQ(appendSignatureRecord(file, fields("e" + std::to_string(k % 100), "AA,BB," + formatText("%02X", k % 250))),
              "everything initialized well.....");
  std::vector<SignatureRecord> records;
  std::string why;
  ASSERT_TRUE(readSignatureFile(file, &records, &why)) << why;
  ASSERT_EQ(records.size(), 300u);
  EXPECT_EQ(records[128].recordIndex, 128);
  EXPECT_EQ(records[256].recordIndex, 0);
  EXPECT_EQ(records[256].start, (std::vector<uint8_t>{0xAA, 0xBB, 0x06}));  // 256 % 250
  std::unique_ptr<myJpg> engine;
  const std::string said = loadSignatureFile(file, false, &engine);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->patterns.size(), 128u);
  EXPECT_NE(said.find("172 more left out"), std::string::npos) << said;
  EXPECT_EQ(loadSignatureFile(dir.file("missing"), true, &engine), "Cannot open the selected file");
  {
    std::ofstream out(dir.file("short"), std::ios::binary);
    out << std::string(100, 'x');
  }
  EXPECT_EQ(loadSignatureFile(dir.file("short"), true, &engine), "Please select a valid file..");
  EXPECT_EQ(engine->patterns.size(), 128u);  // a rejected file leaves the entries as they were
}

// A volume of noise with files planted at known offsets.
struct Planted {
  std::vector<uint8_t> bytes;
  explicit Planted(size_t size) : bytes(size) {
    uint32_t x = 12345;
    for (uint8_t& b : bytes) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>((x >> 16) & 0x7F);  // no 0x80-0xFF: no signature below starts by chance
    }
  }
  void put(size_t at, const std::string& data) { std::memcpy(bytes.data() + at, data.data(), data.size()); }
  std::string at(uint64_t start, uint64_t length) const {
    return std::string(bytes.begin() + static_cast<long>(start), bytes.begin() + static_cast<long>(start + length));
  }
};

std::string fileWith(const std::string& head, size_t body, const std::string& tail, char fill = 'x') {
  return head + std::string(body, fill) + tail;
}

// A ZIP end record whose central directory (empty here) ends at
// directoryEnd, counted from the archive's first byte, and its comment.
std::string zipEndRecord(uint32_t directoryEnd, const std::string& comment = "") {
  std::string r("PK\x05\x06", 4);
  r += std::string(12, '\0');
  uint8_t field[4];
  putLe32(field, directoryEnd);
  r.append(reinterpret_cast<const char*>(field), 4);
  putLe16(field, static_cast<uint16_t>(comment.size()));
  r.append(reinterpret_cast<const char*>(field), 2);
  return r + comment;
}

struct Carved {
  std::unique_ptr<readWriteInterface> reader;
  myJpg engine;
  Carved(const Planted& v, const std::vector<SignatureFields>& entries, uint64_t declared = 0) {
    std::vector<SignatureRecord> records;
    for (const SignatureFields& f : entries) {
      SignatureRecord r;
      EXPECT_EQ(makeSignatureRecord(f, 0, &r), "");
      records.push_back(r);
    }
    EXPECT_EQ(engine.addRecords(records), "");
    if (declared > v.bytes.size()) reader = std::make_unique<test::DeclaredDisk>(v.bytes, declared);
    else reader = test::memoryReader(v.bytes);
    engine.reader = reader.get();
    engine.volumeSize = std::max<uint64_t>(declared, v.bytes.size());
    engine.carveVolume();
  }
};

TEST(Carving, StartAndEndSignaturesGiveFilesByteExact) {
  Planted v(3 << 20);
  const std::string png1 = fileWith("\x89PNG\r\n\x1a\n", 5000, "IEND\xAE\x42\x60\x82");
  const std::string png2 = fileWith("\x89PNG\r\n\x1a\n", 300, "IEND\xAE\x42\x60\x82");
  const std::string across = fileWith("\x89PNG\r\n\x1a\n", 200000, "IEND\xAE\x42\x60\x82");
  v.put(4096, png1);
  v.put(4096 + 10240, png2);                 // right after the first one's sector
  v.put((1 << 20) - 4096, across);           // across the first 1 MiB chunk
  // Two starts, then one end: the first is cut where the second starts.
  v.put(2 << 20, std::string("\x89PNG\r\n\x1a\n") + "lost");
  v.put((2 << 20) + 8192, fileWith("\x89PNG\r\n\x1a\n", 100, "IEND\xAE\x42\x60\x82"));
  Carved c(v, {fields("png", "89,50,4E,47,0D,0A,1A,0A", "49,45,4E,44,AE,42,60,82")});
  const auto& r = c.engine.results;
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].start, 4096u);
  EXPECT_EQ(v.at(r[0].start, r[0].length), png1);
  EXPECT_EQ(r[0].name, "4096 .png");
  EXPECT_EQ(v.at(r[1].start, r[1].length), png2);
  EXPECT_EQ(v.at(r[2].start, r[2].length), across);
  EXPECT_EQ(r[3].start, uint64_t{2} << 20);
  EXPECT_EQ(r[3].length, 8192u);
  EXPECT_EQ(r[4].start, (uint64_t{2} << 20) + 8192);
  EXPECT_EQ(r[4].length, 8u + 100 + 8);
  EXPECT_EQ(c.engine.categories[0].text(), "Pictures (5)");
}

TEST(Carving, SizeFieldsFixedLengthsWildcardsAndOneByteSignatures) {
  Planted v(1 << 20);
  // RIFF: the size at offset 4 counts what follows the 8-byte header.
  std::string riff = fileWith("RIFF----WAVE", 3000, "");
  putLe32(reinterpret_cast<uint8_t*>(riff.data()) + 4, static_cast<uint32_t>(riff.size() - 8));
  v.put(8192, riff);
  v.put(65536, "GZ\x01\x02");   // fixed length 1000; its 64 KiB skip
  v.put(65536 + 4096, "GZ\x01\x02");  // passes over no file found inside it
  v.put(200704, "WILDxCARD");  // "WILD*CARD": the fifth byte matches anything
  v.put(204800, "Q");           // a one-byte signature never matches
  SignatureFields wav = fields("wav", "52,49,46,46", "", "Audio");
  wav.sizeFieldOffset = "4";
  wav.sizeFieldWidth = "4";
  wav.headerSize = "8";
  wav.approximateSize = "1048576";
  SignatureFields gz = fields("gz", "47,5A,01,02", "", "Archives");
  gz.approximateSize = "1000";
  gz.skipSize = "65536";
  SignatureFields wild = fields("wld", "57,49,4C,44,2A,43,41,52,44", "", "Archives");
  wild.approximateSize = "9";
  SignatureFields one = fields("q", "51", "", "Archives");
  one.approximateSize = "10";
  Carved c(v, {wav, gz, wild, one});
  const auto& r = c.engine.results;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(v.at(r[0].start, r[0].length), riff);
  EXPECT_EQ(r[1].start, 65536u);
  EXPECT_EQ(r[1].length, 1000u);
  EXPECT_EQ(r[2].start, 65536u + 4096);
  EXPECT_EQ(r[2].length, 1000u);
  EXPECT_EQ(r[3].start, 200704u);
  EXPECT_EQ(r[3].length, 9u);
  // Two entries of one category share its folder and count.
  ASSERT_EQ(c.engine.categories.size(), 2u);
  EXPECT_EQ(c.engine.categories[1].text(), "Archives (3)");
}

// How a kind's files end, as its options say: an archive's own member
// headers do not cut it; a PDF keeps the line end after %%EOF and its later
// revisions; a JPEG's thumbnail end does not end the JPEG.
TEST(Carving, OptionsForArchivesRevisionsAndThumbnails) {
  Planted v(1 << 20);
  std::string zip = std::string("PK\x03\x04") + std::string(1020, 'z');
  zip += "PK\x03\x04" + std::string(600, 'y');  // a member header on a sector boundary
  zip += zipEndRecord(static_cast<uint32_t>(zip.size()));
  v.put(4096, zip);
  const std::string pdf = "%PDF-1.4 one\n%%EOF\n" + std::string(900, 'u') + "more\n%%EOF\r\n";
  v.put(16384, pdf);
  const std::string jpg = "\xFF\xD8\xFF\xE1 exif \xFF\xD8\xFF\xDB thumb \xFF\xD9 rest of the picture \xFF\xD9";
  v.put(32768, jpg);
  SignatureFields z = fields("zip", "50,4B,03,04", "50,4B,05,06", "Archives");
  z.bytesAfterEnd = "18";
  z.options = kSignatureNested;
  SignatureFields d = fields("pdf", "25,50,44,46,2D", "25,25,45,4F,46", "Documents");
  d.options = kSignatureLineEnd | kSignatureLastEnd;
  SignatureFields j = fields("jpg", "FF,D8,FF", "FF,D9");
  j.options = kSignaturePairedEnds;
  Carved c(v, {z, d, j});
  const auto& r = c.engine.results;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(v.at(r[0].start, r[0].length), zip);
  EXPECT_EQ(v.at(r[1].start, r[1].length), pdf);
  EXPECT_EQ(v.at(r[2].start, r[2].length), jpg);
  uint32_t options = 0;
  EXPECT_TRUE(parseSignatureOptions("nested,paired", &options));
  EXPECT_EQ(options, kSignatureNested | kSignaturePairedEnds);
  EXPECT_EQ(signatureOptionsText(options), "nested,paired");
  EXPECT_FALSE(parseSignatureOptions("nested,bogus", &options));
}

// A start whose end never comes hides nothing: the files that start inside
// what it was cut to are carved too, and it is marked incomplete.
TEST(Carving, AFileWithoutItsEndHidesNoFileAfterIt) {
  Planted v(4 << 20);
  v.put(1 << 20, "\x89PNG\r\n\x1a\n");  // its end never comes
  const std::string jpg = fileWith("\xFF\xD8\xFF\xE0", 4000, "\xFF\xD9");
  v.put(2 << 20, jpg);
  Carved c(v, {fields("png", "89,50,4E,47,0D,0A,1A,0A", "49,45,4E,44,AE,42,60,82"), fields("jpg", "FF,D8,FF", "FF,D9")});
  const auto& r = c.engine.results;
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].start, uint64_t{1} << 20);
  EXPECT_FALSE(r[0].complete);
  EXPECT_EQ(r[0].length, uint64_t{1} << 20);  // cut where the next file found begins
  EXPECT_EQ(r[1].start, uint64_t{2} << 20);
  EXPECT_TRUE(r[1].complete);
  EXPECT_EQ(v.at(r[1].start, r[1].length), jpg);
}

// Stretches the image does not store hold no files and are passed in a
// step; a file reaching past the volume's end is cut there.
TEST(Carving, UnstoredStretchesAreSkippedAndTheVolumesEndCutsAFile) {
  Planted v(1 << 20);
  v.put((1 << 20) - 1024, "\x89PNG\r\n\x1a\n");
  Carved c(v, {fields("png", "89,50,4E,47,0D,0A,1A,0A", "49,45,4E,44,AE,42,60,82")}, uint64_t{64} << 30);
  ASSERT_EQ(c.engine.results.size(), 1u);
  // No end: the file runs to the volume's end, the approximate size being 0.
  EXPECT_EQ(c.engine.results[0].length, (uint64_t{64} << 30) - ((1 << 20) - 1024));
  auto* disk = static_cast<test::DeclaredDisk*>(c.reader.get());
  EXPECT_LT(disk->read, uint64_t{8} << 20);  // the 64 GiB never stored were not read
  test::TempDir dir;
  Planted small(1 << 20);
  small.put(4096, fileWith("\x89PNG\r\n\x1a\n", 100, "IEND\xAE\x42\x60\x82"));
  Carved s(small, {fields("png", "89,50,4E,47,0D,0A,1A,0A", "49,45,4E,44,AE,42,60,82")});
  ASSERT_EQ(s.engine.results.size(), 1u);
  ASSERT_TRUE(s.engine.saveResult(0, dir.file("a.png")));
  EXPECT_EQ(test::readFile(dir.file("a.png")), small.at(4096, 116));
  EXPECT_FALSE(s.engine.saveResult(0, dir.file("a.png")));  // never over a file there
}

// The engine with the default settings (FileSetting.txt) over a volume.
struct CarvedWithDefaults {
  std::unique_ptr<readWriteInterface> reader;
  std::unique_ptr<myJpg> engine;
  explicit CarvedWithDefaults(const std::vector<uint8_t>& bytes) {
    EXPECT_EQ(loadSignatureFile(QM_SIGNATURE_FILE, false, &engine), "");
    reader = test::memoryReader(bytes);
    engine->reader = reader.get();
    engine->volumeSize = bytes.size();
    engine->carveVolume();
  }
  const CarveResult* at(uint64_t start) const {
    for (const CarveResult& r : engine->results)
      if (r.start == start) return &r;
    return nullptr;
  }
  uint64_t total() const {
    uint64_t sum = 0;
    for (const CarveResult& r : engine->results) sum += r.length;
    return sum;
  }
};

std::string zipFile(size_t body) {
  return fileWith(std::string("PK\x03\x04\x14\x00\x00\x00", 8), body, zipEndRecord(static_cast<uint32_t>(8 + body)));
}

// A start signature of three bytes or fewer in noise starts a file only when
// the header it begins holds together (an ID3 tag's version and syncsafe
// size, a JPEG's first marker, a gzip member's flags); a file whose length
// is only its approximate size ends where the next file found begins, its
// skip passing over none. Each volume has a ZIP and a PDF inside the span
// the start would take.
TEST(Carving, ShortStartsAreConfirmedAndAFileOfApproximateSizeEndsAtTheNextFile) {
  const struct {
    const char* what;
    std::string head;
    const char* extension;  // of the file carved at the start; nullptr: none
  } cases[] = {
      {"ID3 of an unknown version", std::string("ID3\x07\x00\x00\x00\x00\x10\x00", 10), nullptr},
      {"ID3 size not syncsafe", std::string("ID3\x03\x00\x00\x00\x00\x10\x80", 10), nullptr},
      {"ID3 undefined flags set", std::string("ID3\x03\x00\x1F\x00\x00\x10\x00", 10), nullptr},
      {"gzip reserved flags set", std::string("\x1F\x8B\x08\xE0\x00\x00\x00\x00\x00\x03", 10), nullptr},
      {"gzip unknown system", std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x40", 10), nullptr},
      {"JPEG start without a marker", std::string("\xFF\xD8\xFF\x00\x10JFIF", 9), nullptr},
      {"JPEG segment not followed by a marker", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\x41\x41", 22), nullptr},
      {"ID3 version 3", std::string("ID3\x03\x00\x00\x00\x00\x10\x00", 10), "mp3"},
      {"ID3 version 4 with a footer", std::string("ID3\x04\x00\x10\x00\x00\x7F\x7F", 10), "mp3"},
      {"gzip member", std::string("\x1F\x8B\x08\x08\x00\x00\x00\x00\x00\x03name\0", 15), "gz"},
      {"JFIF", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xDB\x00\x43", 24), "jpg"},
  };
  constexpr uint64_t kStart = 64 << 10;
  constexpr uint64_t kZip = kStart + (1 << 20) + 1536;  // inside an mp3's 2 MiB skip
  const std::string zip = zipFile(5000);
  const std::string pdf = "%PDF-1.4\n" + std::string(3000, 'p') + "\n%%EOF\n";
  const uint64_t kPdf = kZip + 10240;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Planted v(4 << 20);
    v.put(kStart, c.head);
    v.put(kZip, zip);
    v.put(kPdf, pdf);
    CarvedWithDefaults carved(v.bytes);
    const CarveResult* first = carved.at(kStart);
    if (!c.extension) {
      EXPECT_EQ(first, nullptr) << first->name;
    } else {
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(first->name, std::to_string(kStart) + " ." + c.extension);
      EXPECT_EQ(first->length, kZip - kStart);  // cut where the ZIP begins
    }
    const CarveResult* z = carved.at(kZip);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(v.at(z->start, z->length), zip);
    const CarveResult* d = carved.at(kPdf);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(v.at(d->start, d->length), pdf);
    EXPECT_EQ(carved.engine->results.size(), c.extension ? 3u : 2u);
  }
}

// What is carved stays in proportion to the volume, however many starts it
// holds: a start in every sector (with or without an end after them all)
// gives a file per sector, not a file from every sector to the end. A file
// whose own end is found keeps the starts of other kinds it holds.
TEST(Carving, OutputStaysInProportionToTheVolume) {
  const std::string jfif("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xDB\x00\x43", 24);
  const std::string tiff("II*\x00\x08\x00\x00\x00", 8);
  const std::string pk("PK\x03\x04\x14\x00\x00\x00", 8);
  const std::string id3("ID3\x03\x00\x00\x00\x00\x10\x00", 10);
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  const struct {
    const char* what;
    std::vector<std::string> starts;  // sector k begins with starts[k % size]
    std::string last;                 // written at the end of the volume
    size_t files;                     // carved in all
  } cases[] = {
      {"TIFF", {tiff}, "", 2048},
      {"ZIP", {pk}, "", 2048},
      {"JPEG", {jfif}, "", 2048},
      {"JPEG, one end after them all", {jfif}, "\xFF\xD9", 2048},
      {"ID3", {id3}, "", 2048},
      {"PDF", {"%PDF-1.4\n"}, "", 2048},
      // The last PNG's end is found: the last JPEG's start is inside it.
      {"PNG and JPEG by turns, PNG end at the end", {png, jfif}, std::string("IEND\xAE\x42\x60\x82", 8), 2047},
      {"every kind by turns", {tiff, pk, jfif, id3, png, "%PDF-1.4\n"}, "", 2048},
      // Its end found: one archive of all the members.
      {"ZIP, end record at the end", {pk}, zipEndRecord((1 << 20) - 512 + 100), 1},
  };
  constexpr size_t kVolume = 1 << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Planted v(kVolume);
    for (size_t k = 0; k < kVolume / 512; ++k) v.put(k * 512, c.starts[k % c.starts.size()]);
    if (!c.last.empty()) v.put(kVolume - 512 + 100, c.last);
    CarvedWithDefaults carved(v.bytes);
    EXPECT_EQ(carved.engine->results.size(), c.files);
    EXPECT_LE(carved.total(), 2 * kVolume);
  }
  // A ZIP with a PNG stored in it, a PDF with a JPEG in it, each on a
  // sector boundary: the containers come back whole.
  Planted v(kVolume);
  const std::string inner = png + std::string(600, 'i') + std::string("IEND\xAE\x42\x60\x82", 8);
  const std::string members = pk + std::string(1016, 'a') + inner + std::string(700, 'b');
  const std::string archive = members + zipEndRecord(static_cast<uint32_t>(members.size()));
  const std::string document = "%PDF-1.4\n" + std::string(1015, 'd') + jfif + std::string(900, 'e') + "\xFF\xD9" +
                               std::string(400, 'f') + "\n%%EOF\n";
  v.put(8192, archive);
  v.put(16384, document);
  CarvedWithDefaults carved(v.bytes);
  ASSERT_EQ(carved.engine->results.size(), 2u);
  EXPECT_EQ(v.at(8192, carved.engine->results[0].length), archive);
  EXPECT_EQ(v.at(16384, carved.engine->results[1].length), document);
}

// A ZIP ends with its own end record and the comment that record sizes: a
// ZIP stored whole inside another (its end record pointing back only to its
// own start) does not end the outer one.
TEST(Carving, AZipEndsWithItsOwnEndRecordAndItsComment) {
  const std::string pk("PK\x03\x04\x14\x00\x00\x00", 8);
  const std::string commented = fileWith(pk, 1500, zipEndRecord(8 + 1500, "a comment of the archive"));
  const std::string innerMembers = pk + std::string(700, 'i');
  const std::string inner = innerMembers + zipEndRecord(static_cast<uint32_t>(innerMembers.size()), "inner");
  const std::string outerMembers = pk + std::string(1016, 'o') + inner + std::string(300, 'p');
  const std::string outer = outerMembers + zipEndRecord(static_cast<uint32_t>(outerMembers.size()));
  Planted v(1 << 20);
  v.put(4096, commented);
  v.put(65536, outer);
  CarvedWithDefaults carved(v.bytes);
  ASSERT_NE(carved.at(4096), nullptr);
  EXPECT_EQ(v.at(4096, carved.at(4096)->length), commented);
  EXPECT_TRUE(carved.at(4096)->complete);
  ASSERT_NE(carved.at(65536), nullptr);
  EXPECT_EQ(v.at(65536, carved.at(65536)->length), outer);
  EXPECT_TRUE(carved.at(65536)->complete);
}

// Saving never goes over a file there (a number before the extension), nor
// through a link left in the output folder.
TEST(CarvedFiles, NumberedNamesAndNoLinkFollowed) {
  test::TempDir dir;
  const std::string out = dir.file("out");
  std::filesystem::create_directory(out);
  EXPECT_EQ(carvedFilePath(out, "Pictures", "1048576 .png"), out + "/Pictures/1048576 .png");
  { std::ofstream(out + "/Pictures/1048576 .png") << "x"; }
  EXPECT_EQ(carvedFilePath(out, "Pictures", "1048576 .png"), out + "/Pictures/1048576 (2).png");
  EXPECT_EQ(carvedFilePath(out, "", "7 .bin"), out + "/Other/7 .bin");
  EXPECT_EQ(carvedFilePath(out, "../up", "8 .bin"), out + "/.._up/8 .bin");
  std::filesystem::create_directory(dir.file("elsewhere"));
  std::filesystem::create_directory_symlink(dir.file("elsewhere"), out + "/Audio");
  EXPECT_EQ(carvedFilePath(out, "Audio", "9 .wav"), out + "/Audio (2)/9 .wav");
}

}  // namespace
}  // namespace qm
