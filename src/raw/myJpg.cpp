#include "raw/myJpg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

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
    if (matchesAt(sector + p.startOffset, p.start)) return p.id;
  }
  return -1;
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

uint64_t myJpg::carveWithEnd(uint64_t at, const SignaturePattern& p, const CarveSettings& s, uint64_t limit,
                             bool* found) {
  *found = false;
  // The end signature is looked for from the end of the start signature
  // on, anywhere. Unless the kind holds starts of its own (archives), the
  // next sector that starts a file of the same kind ends this one where no
  // end came before. With paired starts and ends (a JPEG's thumbnail), each
  // start met inside takes the next end. With "last end", ends that follow
  // (a PDF's later revisions) move the end on, up to the next sector that
  // starts any file.
  const uint64_t from = at + p.startOffset + p.start.size();
  const size_t endLength = p.end.size();
  const size_t startLength = p.start.size();
  const bool nested = (s.options & kSignatureNested) != 0;
  const bool paired = (s.options & kSignaturePairedEnds) != 0;
  const bool lastEnd = (s.options & kSignatureLastEnd) != 0;
  uint64_t open = 1;        // starts waiting for their end
  uint64_t endAt = 0;       // the end taken so far (0: none)
  uint64_t otherStart = 0;  // the first sector that starts a file of another kind (0: none)
  uint64_t stretchTo = 0;   // how far a later end may still be looked for
  std::vector<uint8_t> piece(static_cast<size_t>(kChunk + kSector));
  auto finish = [&](uint64_t end) {
    // A line end after the signature belongs to the file.
    if (s.options & kSignatureLineEnd) {
      uint8_t tail[2] = {0, 0};
      readAt(end, tail, 2);
      if (tail[0] == '\r') end += tail[1] == '\n' ? 2 : 1;
      else if (tail[0] == '\n') end += 1;
    }
    end += s.bytesAfterEnd;
    *found = end <= volumeSize;
    return std::min<uint64_t>(end - at, volumeSize - at);
  };
  const uint64_t top = at + limit;
  for (uint64_t base = from; base < top && !stopRequested;) {
    if (endAt != 0 && base >= stretchTo) break;
    // A stretch the image does not store holds neither an end nor a start.
    uint64_t run = 0;
    if (reader->walkStatus(base, top - base, kChunk, &run) != BlockStatus::Data) {
      if (endAt != 0) break;
      base += std::max<uint64_t>(run, 1);
      continue;
    }
    const uint64_t want = std::min<uint64_t>({kChunk, top - base, run});
    // Bytes to see: the piece, plus room for a signature crossing its end.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(want + kSector, volumeSize - base));
    readAt(base, piece.data(), n);
    for (uint64_t k = 0; k < want; ++k) {
      const uint64_t here = base + k;
      if (endAt != 0 && here >= stretchTo) break;
      if (here % kSector == 0 && here > at && here + kSector <= volumeSize && k + kSector <= n) {
        const int starts = matchStart(piece.data() + k);
        // After an end, the next file's start closes the search.
        if (endAt != 0 && starts >= 0) return finish(endAt);
        if (endAt == 0 && starts == p.id && !nested && !paired) return here - at;
        if (starts >= 0 && starts != p.id && otherStart == 0) otherStart = here;
      }
      if (paired && k + startLength <= n && matchesAt(piece.data() + k, p.start) && here >= from) {
        ++open;
        k += startLength - 1;
        continue;
      }
      if (k + endLength <= n && (p.end[0] == kWildcard || piece[k] == p.end[0]) && matchesAt(piece.data() + k, p.end)) {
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
    base += want;
  }
  if (endAt != 0) return finish(endAt);
  // No end came: the file is cut where the next file found begins.
  if (otherStart != 0) return otherStart - at;
  return limit;
}

void myJpg::carveVolume() {
  results.clear();
  for (CarveCategory& c : categories) c.count = 0;
  scannedTo = 0;
  stopped = false;
  const uint64_t chunks = (volumeSize + kChunk - 1) / kChunk;
  if (sink) {
    sink->progressRange(0, 1000);
    sink->progressRange(0, static_cast<int64_t>(std::min<uint64_t>(chunks, INT32_MAX)));
  }
  std::vector<uint8_t> chunk(static_cast<size_t>(kChunk));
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
      readAt(chunkStart, chunk.data(), static_cast<size_t>(chunkBytes));
    }
    const uint8_t* sector = chunk.data() + (pos - chunkStart);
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
      const uint64_t length = carveWithEnd(pos, p, s, limit, &found);
      addResult(pos, length, static_cast<uint32_t>(id), found);
      // A file whose end was not seen may hold other files' starts: they
      // are looked for.
      pos += found ? std::max(roundUpToSector(length), kSector) : kSector;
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
    // A fixed length: the approximate size (0 lists an empty file).
    addResult(pos, std::min(s.approximateSize, volumeSize - pos), static_cast<uint32_t>(id));
    pos += s.skipSize > kSector ? s.skipSize / kSector * kSector : kSector;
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
