/*
 * Converts between the 173-byte records and their fields at fixed byte offsets, turns the editor's
 * typed text into validated records, and reads and appends settings files. makeSignatureRecord is
 * the one place where typed fields become a record. appendSignatureRecord takes the record index
 * from the file's current length, so a file stays consistent only while whole records are
 * appended. Reading goes through readSignatureFile, which limits how much is read, and then
 * parseSignatureFile, which rejects the whole file if any record has a signature length byte out
 * of range.
 */
#include "raw/SignatureRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/ByteOrder.h"
#include "common/Unicode.h"
#include "common/WriteAll.h"

namespace qm {
namespace {

constexpr uint64_t kMaxSettingsFile = uint64_t{1} << 20;  // the last record starts no later than this

// Writes at most units code units, little-endian, and cuts longer text. The array is
// zero-initialised by its caller, so a short text leaves the rest of its field zero.
void putUtf16(uint8_t* at, size_t units, const std::u16string& text) {
  for (size_t k = 0; k < units && k < text.size(); ++k) putLe16(at + 2 * k, static_cast<uint16_t>(text[k]));
}


// The pieces of a comma-separated text, blanks at their ends taken off,
// empty ones left out.
std::vector<std::string> pieces(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  // Using <= visits the text after the last comma once, even when it is empty. For ",a, b ," this
  // yields "a" and "b".
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    std::string piece = text.substr(from, comma - from);
    from = comma + 1;
    piece.erase(0, piece.find_first_not_of(" \t"));
    // An all-blank piece is emptied by the first erase. On the empty string, npos + 1 wraps to 0,
    // so this erase removes nothing.
    piece.erase(piece.find_last_not_of(" \t") + 1);
    if (!piece.empty()) out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace

// Layout: bytes 0-7 extension, 10-11 start offset, 12 extension length, 13-22 start, 23-32 end, 33
// and 34 their lengths, 35 index, 36-47 size field offset, width and header size, 48 flag, 49-52
// options, 53-68 approximate and skip sizes, 69-166 category, 169-172 bytes after end. Bytes 8-9
// and 167-168 stay zero.
std::array<uint8_t, kSignatureRecordSize> SignatureRecord::pack() const {
  std::array<uint8_t, kSignatureRecordSize> r{};
  putUtf16(r.data() + 0, 4, extension);
  putLe16(r.data() + 10, startOffset);
  r[12] = extensionLength;
  std::copy_n(start.begin(), std::min(start.size(), kMaxSignatureBytes), r.begin() + 13);
  std::copy_n(end.begin(), std::min(end.size(), kMaxSignatureBytes), r.begin() + 23);
  r[33] = static_cast<uint8_t>(std::min(start.size(), kMaxSignatureBytes));
  r[34] = static_cast<uint8_t>(std::min(end.size(), kMaxSignatureBytes));
  r[35] = recordIndex;
  putLe32(r.data() + 36, static_cast<uint32_t>(sizeFieldOffset));
  putLe32(r.data() + 40, static_cast<uint32_t>(sizeFieldWidth));
  putLe32(r.data() + 44, static_cast<uint32_t>(headerSize));
  r[48] = sizeIncludesHeader;
  putLe32(r.data() + 49, options);
  putLe64(r.data() + 53, static_cast<uint64_t>(approximateSize));
  putLe64(r.data() + 61, static_cast<uint64_t>(skipSize));
  putUtf16(r.data() + 69, 49, category);
  putLe32(r.data() + 169, bytesAfterEnd);
  return r;
}

SignatureRecord SignatureRecord::unpack(const uint8_t* r) {
  SignatureRecord s;
  s.extension = utf16Field(r + 0, 5);
  s.startOffset = le16(r + 10);
  s.extensionLength = r[12];
  // The length bytes are clamped to 10, so a record never reads past its own signature fields.
  s.start.assign(r + 13, r + 13 + std::min<size_t>(r[33], kMaxSignatureBytes));
  s.end.assign(r + 23, r + 23 + std::min<size_t>(r[34], kMaxSignatureBytes));
  s.recordIndex = r[35];
  // A stored 0xFFFFFFFF casts back to -1, the value for no size field.
  s.sizeFieldOffset = static_cast<int32_t>(le32(r + 36));
  s.sizeFieldWidth = static_cast<int32_t>(le32(r + 40));
  s.headerSize = static_cast<int32_t>(le32(r + 44));
  s.sizeIncludesHeader = r[48];
  s.options = le32(r + 49);
  s.approximateSize = static_cast<int64_t>(le64(r + 53));
  s.skipSize = static_cast<int64_t>(le64(r + 61));
  s.category = utf16Field(r + 69, 50);
  s.bytesAfterEnd = le32(r + 169);
  return s;
}

std::vector<uint8_t> parseSignatureText(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (const std::string& piece : pieces(text)) {
    size_t at = 0;
    // Each piece takes an optional 0x, then hex digits up to the first other character, keeping
    // the low 8 bits. "0x1FF" gives 0xFF and "zz" gives 0.
    if (piece.size() >= 2 && piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X')) at = 2;
    uint32_t value = 0;
    for (; at < piece.size() && std::isxdigit(static_cast<unsigned char>(piece[at])); ++at) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(piece[at])));
      value = (value << 4) | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    bytes.push_back(static_cast<uint8_t>(value & 0xFF));
  }
  return bytes;
}

namespace {
const std::pair<const char*, uint32_t> kOptionWords[] = {
    {"nested", kSignatureNested}, {"lineend", kSignatureLineEnd}, {"lastend", kSignatureLastEnd},
    {"paired", kSignaturePairedEnds}, {"zipend", kSignatureZipEnd}};
}  // namespace

// "-" is skipped, so "-" alone or an empty text gives 0. The first unknown word returns false.
bool parseSignatureOptions(const std::string& text, uint32_t* options) {
  *options = 0;
  for (const std::string& word : pieces(text)) {
    if (word == "-") continue;
    bool known = false;
    for (const auto& [name, bit] : kOptionWords)
      if (word == name) {
        *options |= bit;
        known = true;
      }
    if (!known) return false;
  }
  return true;
}

// Words come out in table order, so the options parsed from "paired,nested" print as
// "nested,paired". Bits that are not in the table are not printed.
std::string signatureOptionsText(uint32_t options) {
  std::string text;
  for (const auto& [name, bit] : kOptionWords)
    if (options & bit) text += (text.empty() ? "" : ",") + std::string(name);
  return text.empty() ? "-" : text;
}

uint32_t leadingNumber(const std::string& text) {
  uint64_t value = 0;
  size_t at = text.find_first_not_of(" \t");
  // Leading blanks are skipped and digits are read until the first non-digit. "12kB" gives 12 and
  // " x" gives 0. Values past 32 bits saturate at UINT32_MAX.
  for (; at != std::string::npos && at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    value = value * 10 + static_cast<uint64_t>(text[at] - '0');
    if (value > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(value);
}

namespace {

// The first piece of a signature text that is no byte in hexadecimal ("zz",
// "0x1FF"), empty when every piece is one.
std::string badSignaturePiece(const std::string& text) {
  for (const std::string& piece : pieces(text)) {
    std::string digits = piece;
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
    // One or two hex digits after an optional 0x. A bare "0x" is rejected here, though
    // parseSignatureText would read it as byte 0.
    if (digits.empty() || digits.size() > 2 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      return piece;
  }
  return std::string();
}

}  // namespace

std::string makeSignatureRecord(const SignatureFields& f, uint8_t index, SignatureRecord* out) {
  SignatureRecord r;
  const std::u16string extension = utf16FromUtf8(f.extension);
  if (extension.empty()) return "extention length is zero..";
  r.extension = extension.substr(0, 4);
  // The typed length is kept up to 255 while only 4 units are stored: "jpeg2" stores "jpeg" with
  // length 5.
  r.extensionLength = static_cast<uint8_t>(std::min<size_t>(extension.size(), 255));
  // A typing slip must not become a byte 0x00: a signature of zeros matches
  // every empty sector of a volume.
  for (const std::string* text : {&f.start, &f.end})
    if (const std::string bad = badSignaturePiece(*text); !bad.empty())
      return "\"" + bad + "\" is not a byte in hexadecimal (such as 0x89 or 4E)";
  r.start = parseSignatureText(f.start);
  if (r.start.empty()) return "signature length is zero..";
  if (std::all_of(r.start.begin(), r.start.end(), [](uint8_t b) { return b == 0 || b == 0x2A; }))
    return "a starting signature of zeros and wildcards only would match every empty sector";
  r.end = parseSignatureText(f.end);
  // A signature holds ten bytes at most; more would be cut silently.
  if (r.start.size() > kMaxSignatureBytes || r.end.size() > kMaxSignatureBytes)
    return "a signature holds at most 10 bytes";
  const uint32_t startOffset = leadingNumber(f.startOffset);
  // The sum is done in size_t, so a saturated offset cannot wrap. An offset of 504 with 8 bytes
  // gives 512 and passes; 505 gives 513 and fails. A passing offset fits in 16 bits.
  if (startOffset + r.start.size() > 512) return "the starting signature must lie within the file's first 512 bytes";
  r.startOffset = static_cast<uint16_t>(startOffset);
  const uint32_t sizeOffset = leadingNumber(f.sizeFieldOffset);
  // An offset typed as 0 or left empty keeps the default -1, meaning no size field.
  if (sizeOffset != 0) r.sizeFieldOffset = static_cast<int32_t>(std::min<uint32_t>(sizeOffset, INT32_MAX));
  r.sizeFieldWidth = static_cast<int32_t>(std::min<uint32_t>(leadingNumber(f.sizeFieldWidth), INT32_MAX));
  if (r.sizeFieldWidth > 8) return "a size field is 1 to 8 bytes wide";
  r.headerSize = static_cast<int32_t>(std::min<uint32_t>(leadingNumber(f.headerSize), INT32_MAX));
  r.sizeIncludesHeader = f.sizeIncludesHeader ? 1 : 0;
  r.approximateSize = leadingNumber(f.approximateSize);
  r.skipSize = leadingNumber(f.skipSize);
  r.bytesAfterEnd = leadingNumber(f.bytesAfterEnd);
  r.options = f.options;
  // Without an end, a size field or a size, every hit would be an empty file.
  if (r.end.empty() && r.sizeFieldWidth == 0 && r.approximateSize == 0)
    return "without an ending signature or a size field, an approx file size is needed";
  const std::u16string category = utf16FromUtf8(f.category);
  r.category = category.substr(0, 49);
  r.recordIndex = index;
  *out = r;
  return std::string();
}

std::string appendSignatureRecord(const std::string& path, const SignatureFields& fields) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return "Select valid file to save the entries.";
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return "Select valid file to save the entries.";
  }
  SignatureRecord r;
  const std::string why =
      makeSignatureRecord(fields, static_cast<uint8_t>((static_cast<uint64_t>(st.st_size) / kSignatureRecordSize) & 0xFF), &r);
  if (!why.empty()) {
    ::close(fd);
    return why;
  }
  const auto bytes = r.pack();
  const bool ok = writeAll(fd, bytes.data(), bytes.size());
  // A failing close counts as a failed write, since buffered data may not have reached the file.
  if (::close(fd) != 0 || !ok) return "File can not be created";
  return "everything initialized well.....";
}

bool readSignatureFile(const std::string& path, std::vector<SignatureRecord>* records, std::string* why) {
  records->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (why) *why = "Cannot open the selected file";
    return false;
  }
  struct stat st {};
  // A file that is not regular gets length 0. Then nothing is read and parseSignatureFile rejects
  // it as too short.
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const uint64_t length = sized ? static_cast<uint64_t>(st.st_size) : 0;
  // Nothing past the last record a settings file may have is read.
  const uint64_t wanted = std::min<uint64_t>(length, kMaxSettingsFile + 2 * kSignatureRecordSize);
  std::vector<uint8_t> bytes(static_cast<size_t>(wanted));
  // One pread must return the whole buffer; a short read is reported as an open failure.
  const ssize_t got = bytes.empty() ? 0 : ::pread(fd, bytes.data(), bytes.size(), 0);
  ::close(fd);
  if (got != static_cast<ssize_t>(bytes.size())) {
    if (why) *why = "Cannot open the selected file";
    return false;
  }
  if (length != wanted) {
    if (why) *why = "Please select a valid file..";
    return false;
  }
  return parseSignatureFile(bytes.data(), bytes.size(), records, why);
}

bool parseSignatureFile(const uint8_t* bytes, size_t length, std::vector<SignatureRecord>* records, std::string* why) {
  records->clear();
  // Every whole record, the last starting no later than 1 MiB in. The
  // records are counted by the file's length: the index byte of the last
  // one wraps after 256 records.
  if (length < kSignatureRecordSize || length - kSignatureRecordSize > kMaxSettingsFile + kSignatureRecordSize) {
    if (why) *why = "Please select a valid file..";
    return false;
  }
  // Trailing bytes short of a record are ignored: 400 bytes give two records.
  const size_t whole = length / kSignatureRecordSize * kSignatureRecordSize;
  // whole - 173 is where the last record starts, and it must not lie past 1 MiB.
  if (whole - kSignatureRecordSize > kMaxSettingsFile) {
    if (why) *why = "Please select a valid file..";
    return false;
  }
  // A record holds 1 to 10 start bytes and at most 10 end bytes: other
  // bytes make no settings file.
  for (size_t at = 0; at < whole; at += kSignatureRecordSize) {
    const uint8_t* r = bytes + at;
    if (r[33] == 0 || r[33] > kMaxSignatureBytes || r[34] > kMaxSignatureBytes) {
      // Cleared so that a rejected file never leaves the records that came before the bad one.
      records->clear();
      if (why) *why = "Please select a valid file..";
      return false;
    }
    records->push_back(SignatureRecord::unpack(r));
  }
  return true;
}

}  // namespace qm
