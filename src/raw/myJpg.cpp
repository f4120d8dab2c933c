#include "raw/myJpg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/ByteOrder.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "common/WriteAll.h"

namespace qm {
namespace {

constexpr uint8_t kWildcard = 0x2A;
constexpr uint64_t kMaxHeaderBytes = uint64_t{1} << 16;  // a size field lies in the file's first 64 KiB

bool matchesAt(const uint8_t* bytes, const std::vector<uint8_t>& pattern) {
  for (size_t k = 0; k < pattern.size(); ++k)
    if (pattern[k] != kWildcard && pattern[k] != bytes[k]) return false;
  return true;
}

uint64_t roundUpToSector(uint64_t v) { return (v + myJpg::kSector - 1) / myJpg::kSector * myJpg::kSector; }

// A JPEG's starts pair with its ends; more starts open at once than a
// picture nests (its thumbnail, a preview in that) end the search.
constexpr uint64_t kMaxOpenStarts = 8;

// The first piece read when looking ahead from a start; each next one is
// twice as long, up to a chunk.
constexpr uint64_t kFirstPiece = uint64_t{16} << 10;

// The header a start signature of two or three bytes at a sector's start
// begins: one of these, or a prefix of one.
HeaderCheck headerCheckFor(const SignaturePattern& p) {
  if (p.startOffset != 0 || p.start.size() < 2 || p.start.size() > 3) return HeaderCheck::None;
  const struct {
    uint8_t magic[3];
    HeaderCheck check;
  } known[] = {{{'I', 'D', '3'}, HeaderCheck::Id3}, {{0xFF, 0xD8, 0xFF}, HeaderCheck::Jpeg},
               {{0x1F, 0x8B, 0x08}, HeaderCheck::Gzip}};
  for (const auto& k : known)
    if (std::equal(p.start.begin(), p.start.end(), k.magic)) return k.check;
  return HeaderCheck::None;
}

// A marker that may follow a JPEG's start of image: a frame, tables, a
// restart interval, an application segment or a comment.
bool jpegMarkerAfterStart(uint8_t m) {
  return (m >= 0xC0 && m <= 0xCF && m != 0xC8) || m == 0xDB || m == 0xDD || (m >= 0xE0 && m <= 0xEF) || m == 0xFE;
}

// Whether the header at the sector's start holds together.
bool headerHolds(HeaderCheck check, const uint8_t* h) {
  switch (check) {
    case HeaderCheck::None:
      return true;
    case HeaderCheck::Id3: {
      // "ID3", major version 2 to 4, a revision below 0xFF, no flag the
      // version leaves undefined, and a size of four 7-bit bytes.
      if (h[0] != 'I' || h[1] != 'D' || h[2] != '3' || h[3] < 2 || h[3] > 4 || h[4] == 0xFF) return false;
      const uint8_t undefined = h[3] == 2 ? 0x3F : h[3] == 3 ? 0x1F : 0x0F;
      return (h[5] & undefined) == 0 && ((h[6] | h[7] | h[8] | h[9]) & 0x80) == 0;
    }
    case HeaderCheck::Jpeg: {
      // Start of image, then a marker that may come first, a segment length
      // of at least 2 and, where the sector shows it, the next marker.
      if (h[0] != 0xFF || h[1] != 0xD8 || h[2] != 0xFF || !jpegMarkerAfterStart(h[3])) return false;
      const size_t length = size_t{h[4]} << 8 | h[5];
      if (length < 2) return false;
      const size_t next = 4 + length;
      return next + 1 >= myJpg::kSector || (h[next] == 0xFF && h[next + 1] != 0x00 && h[next + 1] != 0xFF);
    }
    case HeaderCheck::Gzip:
      // Deflate, no reserved flag, extra flags 0, 2 or 4, a known system.
      return h[0] == 0x1F && h[1] == 0x8B && h[2] == 0x08 && (h[3] & 0xE0) == 0 && (h[8] == 0 || h[8] == 2 || h[8] == 4) &&
             (h[9] <= 13 || h[9] == 0xFF);
  }
  return true;
}

}  // namespace

std::string CarveCategory::text() const {
  return count == 0 ? name : formatText("%s (%lld)", name.c_str(), static_cast<long long>(count));
}

void myJpg::status(const std::string& text) {
  if (sink) sink->status(text);
}

std::string myJpg::addRecords(const std::vector<SignatureRecord>& records) {
  std::vector<std::string> left;
  size_t beyond = 0;
  for (const SignatureRecord& r : records) {
    const std::string ext = utf8FromUtf16(r.extension);
    if (patterns.size() >= kMaxSignatureEntries) {
      ++beyond;
      continue;
    }
    const bool sizeField = r.sizeFieldWidth > 0;
    if (r.start.empty() || r.startOffset + r.start.size() > kSector ||
        (sizeField && (r.sizeFieldOffset < 0 || r.sizeFieldWidth > 8 ||
                       uint64_t(r.sizeFieldOffset) + uint64_t(r.sizeFieldWidth) > kMaxHeaderBytes)) ||
        r.sizeFieldWidth < 0 || r.headerSize < 0 || r.approximateSize < 0 || r.skipSize < 0) {
      left.push_back(ext.empty() ? "(no extension)" : ext);
      continue;
    }
    SignaturePattern p;
    p.extension = ext;
    p.start = r.start;
    p.end = r.end;
    p.id = static_cast<uint8_t>(patterns.size());
    p.startOffset = r.startOffset;
    p.check = headerCheckFor(p);
    CarveSettings s;
    s.extension = ext;
    s.sizeFieldOffset = r.sizeFieldOffset;
    s.sizeFieldWidth = static_cast<uint32_t>(std::max(r.sizeFieldWidth, 0));
    s.headerSize = static_cast<uint32_t>(r.headerSize);
    s.sizeIncludesHeader = r.sizeIncludesHeader != 0;
    s.approximateSize = static_cast<uint64_t>(r.approximateSize);
    s.skipSize = static_cast<uint64_t>(r.skipSize);
    s.bytesAfterEnd = r.bytesAfterEnd;
    s.options = r.options;
    s.category = utf8FromUtf16(r.category);
    // Entries of one category share its folder and its count.
    size_t c = 0;
    while (c < categories.size() && categories[c].name != s.category) ++c;
    if (c == categories.size()) categories.push_back({s.category, 0});
    s.categoryIndex = c;
    patterns.push_back(std::move(p));
    settings.push_back(std::move(s));
  }
  std::string text;
  if (!left.empty()) {
    text = "signatures left out, their numbers cannot be used:";
    for (const std::string& e : left) text += " " + e;
  }
  if (beyond > 0)
    text += (text.empty() ? "" : "; ") +
            formatText("only %zu signatures can be loaded: %zu more left out", kMaxSignatureEntries, beyond);
  return text;
}

int myJpg::matchStart(const uint8_t* sector) const {
  for (const SignaturePattern& p : patterns) {
    if (p.start.size() <= 1 || p.startOffset + p.start.size() > kSector) continue;
    if (matchesAt(sector + p.startOffset, p.start) && headerHolds(p.check, sector)) return p.id;
  }
  return -1;
}

uint64_t myJpg::nextStart(uint64_t at, uint64_t to) {
  to = std::min(to, volumeSize);
  // Read in pieces that grow: the next file is often near.
  uint64_t step = kFirstPiece;
  for (uint64_t pos = at + kSector; pos < to && pos + kSector <= volumeSize && !stopRequested;) {
    uint64_t run = 0;
    if (reader->walkStatus(pos, to - pos, std::min(to - pos, kChunk), &run) != BlockStatus::Data) {
      pos += std::max<uint64_t>(run / kSector * kSector, kSector);
      continue;
    }
    // Whole sectors, at least one, and none past the volume's end.
    uint64_t bytes = std::min<uint64_t>({step, to - pos, run});
    step = std::min(step * 2, kChunk);
    bytes = std::min(roundUpToSector(bytes), (volumeSize - pos) / kSector * kSector);
    if (lookBuffer.size() < bytes) lookBuffer.resize(static_cast<size_t>(bytes));
    readAt(pos, lookBuffer.data(), static_cast<size_t>(bytes));
    for (uint64_t k = 0; k < bytes; k += kSector)
      if (matchStart(lookBuffer.data() + k) >= 0) return pos + k;
    pos += bytes;
  }
  return 0;
}

bool myJpg::readAt(uint64_t at, uint8_t* out, size_t n) {
  std::memset(out, 0, n);
  if (!reader || at >= volumeSize) return false;
  const size_t take = static_cast<size_t>(std::min<uint64_t>(n, volumeSize - at));
  return reader->seekTo(at) && reader->readBytes(out, take) && take == n;
}

void myJpg::addResult(uint64_t start, uint64_t length, uint32_t entry, bool complete) {
  CarveResult r;
  r.complete = complete;
  r.start = start;
  r.length = length;
  r.entry = entry;
  r.name = formatText("%lld .", static_cast<long long>(start)) + settings[entry].extension;
  ++categories[settings[entry].categoryIndex].count;
  results.push_back(std::move(r));
  if (onCarved) onCarved(results.size() - 1);
}

// A ZIP end record at eocd (its signature's first byte): its central
// directory's size at +12 and offset at +16, counted from the archive's
// first byte; the comment's length at +20.
bool myJpg::closesZipFrom(uint64_t start, uint64_t eocd) {
  uint8_t r[22];
  if (eocd + sizeof r > volumeSize || !readAt(eocd, r, sizeof r)) return true;
  const uint32_t size = le32(r + 12), offset = le32(r + 16);
  // ZIP64 keeps the real values elsewhere; a record that cannot tell is
  // taken.
  if (size == 0xFFFFFFFF || offset == 0xFFFFFFFF) return true;
  return uint64_t{size} + offset >= eocd - start;
}

uint64_t myJpg::zipCommentLength(uint64_t recordEnd) {
  uint8_t length[2] = {0, 0};
  if (recordEnd < 2 || !readAt(recordEnd - 2, length, 2)) return 0;
  return le16(length);
}

uint64_t myJpg::carveWithEnd(uint64_t at, const SignaturePattern& p, const CarveSettings& s, uint64_t limit,
                             bool* found, uint64_t* resume) {
  *found = false;
  // The end signature is looked for from the end of the start signature
  // on, anywhere; starts of other kinds on the way do not end the file.
  // Unless the kind holds starts of its own (archives), the next sector that
  // starts a file of the same kind ends the search. With paired starts and
  // ends (a JPEG's thumbnail), each start met inside takes the next end.
  // With "last end", ends that follow (a PDF's later revisions) move the end
  // on, up to the next sector that starts any file.
  const uint64_t from = at + p.startOffset + p.start.size();
  const size_t endLength = p.end.size();
  const size_t startLength = p.start.size();
  const bool nested = (s.options & kSignatureNested) != 0;
  const bool paired = (s.options & kSignaturePairedEnds) != 0;
  const bool lastEnd = (s.options & kSignatureLastEnd) != 0;
  const bool zipEnd = (s.options & kSignatureZipEnd) != 0;
  uint64_t open = 1;       // starts waiting for their end
  uint64_t endAt = 0;      // the end taken so far (0: none)
  uint64_t stretchTo = 0;  // how far a later end may still be looked for
  uint64_t firstPassed = UINT64_MAX;  // the first end passed as another file's
  const uint64_t top = at + limit;
  auto finish = [&](uint64_t end) {
    // A line end after the signature belongs to the file.
    if (s.options & kSignatureLineEnd) {
      uint8_t tail[2] = {0, 0};
      readAt(end, tail, 2);
      if (tail[0] == '\r') end += tail[1] == '\n' ? 2 : 1;
      else if (tail[0] == '\n') end += 1;
    }
    end += s.bytesAfterEnd;
    if (zipEnd) end += zipCommentLength(end);
    *found = end <= volumeSize;
    const uint64_t length = std::min<uint64_t>(end - at, volumeSize - at);
    *resume = at + std::max(roundUpToSector(length), kSector);
    return length;
  };
  // A kind whose end is its first end signature after the start (an
  // archive) need not look again where a search for an earlier start of
  // its kind found none: a volume of member headers and no end is searched
  // once, not once per header.
  NoEnd* memo = nested && !paired && p.id < noEnd.size() ? &noEnd[p.id] : nullptr;
  uint64_t base = from;
  if (memo && memo->from <= from && from < memo->to) base = memo->to;
  const uint64_t searchFrom = base;
  // Read in pieces that grow: most ends are near.
  uint64_t step = kFirstPiece;
  bool gaveUp = false;
  while (base < top && !stopRequested && !gaveUp) {
    if (endAt != 0 && base >= stretchTo) break;
    // A stretch the image does not store holds neither an end nor a start.
    uint64_t run = 0;
    if (reader->walkStatus(base, top - base, kChunk, &run) != BlockStatus::Data) {
      if (endAt != 0) break;
      base += std::max<uint64_t>(run, 1);
      continue;
    }
    const uint64_t want = std::min<uint64_t>({step, top - base, run});
    step = std::min(step * 2, kChunk);
    // Bytes to see: the piece, plus room for a signature crossing its end.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(want + kSector, volumeSize - base));
    if (pieceBuffer.size() < n) pieceBuffer.resize(n);
    uint8_t* piece = pieceBuffer.data();
    readAt(base, piece, n);
    for (uint64_t k = 0; k < want; ++k) {
      const uint64_t here = base + k;
      if (endAt != 0 && here >= stretchTo) break;
      if (here % kSector == 0 && here > at && here + kSector <= volumeSize && k + kSector <= n) {
        const int starts = matchStart(piece + k);
        // After an end, the next file's start closes the search.
        if (endAt != 0 && starts >= 0) return finish(endAt);
        if (starts == p.id && !nested && !paired) {
          gaveUp = true;
          break;
        }
      }
      if (paired && k + startLength <= n && matchesAt(piece + k, p.start) && here >= from) {
        if (++open > kMaxOpenStarts) {
          gaveUp = true;
          break;
        }
        k += startLength - 1;
        continue;
      }
      if (k + endLength <= n && (p.end[0] == kWildcard || piece[k] == p.end[0]) && matchesAt(piece + k, p.end)) {
        if (zipEnd && !closesZipFrom(at, here)) {
          firstPassed = std::min(firstPassed, here);
          k += endLength - 1;
          continue;
        }
        if (paired && --open > 0) {
          k += endLength - 1;
          continue;
        }
        if (!lastEnd) return finish(here + endLength);
        // Later ends may follow: looked for within as much again as the file
        // so far (at least 1 MiB) and before the next file's start.
        endAt = here + endLength;
        stretchTo = std::min(top, endAt + std::max<uint64_t>(endAt - at, kChunk));
        k += endLength - 1;
      }
    }
    if (!gaveUp) base += want;
  }
  if (endAt != 0) return finish(endAt);
  if (memo && !stopRequested) {
    // No end in what was searched, from where this search began; an end
    // passed as another archive's may be the end of a later start.
    const uint64_t searched = std::min({base, top, firstPassed});
    if (memo->to == searchFrom && memo->from <= from) memo->to = std::max(memo->to, searched);
    else *memo = {from, searched};
  }
  // No end came: the file is cut where the next file found begins, else at
  // its largest length.
  const uint64_t next = nextStart(at, top);
  *resume = next != 0 ? next : at + std::max(roundUpToSector(limit), kSector);
  return next != 0 ? next - at : limit;
}

void myJpg::carveVolume() {
  results.clear();
  for (CarveCategory& c : categories) c.count = 0;
  noEnd.assign(patterns.size(), NoEnd{});
  scannedTo = 0;
  stopped = false;
  const uint64_t chunks = (volumeSize + kChunk - 1) / kChunk;
  if (sink) {
    sink->progressRange(0, 1000);
    sink->progressRange(0, static_cast<int64_t>(std::min<uint64_t>(chunks, INT32_MAX)));
  }
  uint64_t chunkStart = UINT64_MAX, chunkBytes = 0;
  std::vector<uint8_t> header;
  uint64_t pos = 0;
  while (pos + kSector <= volumeSize && reader) {
    if (stopRequested) {
      stopped = true;
      break;
    }
    if (pos < chunkStart || pos + kSector > chunkStart + chunkBytes) {
      if (sink) sink->progressPos(static_cast<int64_t>(std::min<uint64_t>(pos / kChunk, INT32_MAX)));
      // Stretches the image does not store hold no files: passed in a step.
      uint64_t run = 0;
      const uint64_t left = volumeSize - pos;
      if (reader->walkStatus(pos, left, std::min(left, kChunk), &run) != BlockStatus::Data) {
        pos += std::max<uint64_t>(run / kSector * kSector, kSector);
        continue;
      }
      chunkStart = pos;
      chunkBytes = std::min<uint64_t>({kChunk, left, run}) / kSector * kSector;
      if (chunkBytes == 0) chunkBytes = kSector;
      if (chunkBuffer.size() < chunkBytes) chunkBuffer.resize(static_cast<size_t>(chunkBytes));
      readAt(chunkStart, chunkBuffer.data(), static_cast<size_t>(chunkBytes));
    }
    const uint8_t* sector = chunkBuffer.data() + (pos - chunkStart);
    const int id = matchStart(sector);
    if (id < 0) {
      pos += kSector;
      continue;
    }
    const SignaturePattern& p = patterns[static_cast<size_t>(id)];
    const CarveSettings& s = settings[static_cast<size_t>(id)];
    uint64_t limit = volumeSize - pos;
    if (s.approximateSize > 0) limit = std::min(limit, s.approximateSize);
    if (!p.end.empty()) {
      bool found = false;
      uint64_t resume = pos + kSector;
      const uint64_t length = carveWithEnd(pos, p, s, limit, &found, &resume);
      addResult(pos, length, static_cast<uint32_t>(id), found);
      pos = resume;
      continue;
    }
    if (s.sizeFieldWidth > 0) {
      // The size as the header gives it, little-endian.
      const uint64_t fieldEnd = static_cast<uint64_t>(s.sizeFieldOffset) + s.sizeFieldWidth;
      header.resize(static_cast<size_t>(fieldEnd));
      readAt(pos, header.data(), header.size());
      uint64_t size = 0;
      for (uint32_t k = s.sizeFieldWidth; k-- > 0;) size = (size << 8) | header[static_cast<size_t>(s.sizeFieldOffset) + k];
      const uint64_t length = s.sizeIncludesHeader ? size : size + s.headerSize;
      if (size == 0 || length < size || (s.approximateSize > 0 && length > s.approximateSize)) {
        pos += kSector;
        continue;
      }
      const uint64_t kept = std::min(length, volumeSize - pos);
      addResult(pos, kept, static_cast<uint32_t>(id), kept == length);
      pos += std::max(roundUpToSector(kept), kSector);
      continue;
    }
    // Up to the next file found, at most the approximate size (0 lists an
    // empty file); the skip passes over no file found inside it.
    const uint64_t skip = s.skipSize > kSector ? s.skipSize / kSector * kSector : kSector;
    const uint64_t next = nextStart(pos, pos + std::max(limit, skip));
    addResult(pos, next != 0 ? std::min(limit, next - pos) : limit, static_cast<uint32_t>(id));
    pos = next != 0 ? next : pos + std::max(roundUpToSector(limit), skip);
  }
  scannedTo = std::min(pos, volumeSize);
  // A stopped scan's bar stays where it got.
  if (sink) sink->progressPos(static_cast<int64_t>(std::min<uint64_t>(stopped ? scannedTo / kChunk : chunks, INT32_MAX)));
  if (stopped)
    status(formatText("done.. (stopped at byte %llu of %llu)", static_cast<unsigned long long>(scannedTo),
                      static_cast<unsigned long long>(volumeSize)));
  else
    status("done..");
}

bool myJpg::saveResult(size_t index, const std::string& hostPath) {
  if (index >= results.size()) return false;
  const CarveResult& r = results[index];
  const int fd = ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(r.length, kChunk)));
  bool ok = true;
  for (uint64_t done = 0; done < r.length && ok;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(r.length - done, buffer.size()));
    if (!readAt(r.start + done, buffer.data(), n)) ok = false;
    if (!writeAll(fd, buffer.data(), n)) ok = false;
    done += n;
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

std::string loadSignatureFile(const std::string& path, bool additional, std::unique_ptr<myJpg>* engine) {
  std::vector<SignatureRecord> records;
  std::string why;
  const bool read = readSignatureFile(path, &records, &why);
  if (!additional || !*engine) {
    if (!additional) *engine = std::make_unique<myJpg>();
    else if (!*engine) *engine = std::make_unique<myJpg>();
  }
  if (!read) {
    // A default file that cannot be opened loads nothing, and says nothing.
    if (!additional && why == "Cannot open the selected file") return std::string();
    return why;
  }
  // A last record whose size field is wider than 8 bytes marks no settings
  // file (the additional load's check).
  if (additional && records.back().sizeFieldWidth > 8) return "Please select a valid file..";
  return (*engine)->addRecords(records);
}

}  // namespace qm
