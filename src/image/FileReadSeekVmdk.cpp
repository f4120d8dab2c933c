#include "image/FileReadSeekVmdk.h"

#include <limits.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "common/ByteOrder.h"

namespace qm {

struct FileReadSeekVmdk::Sparse {
  ByteSource* file = nullptr;
  uint32_t version = 0;
  uint64_t capacity = 0;         // sectors
  uint64_t grainSize = 0;        // sectors per grain
  uint32_t gtEntries = 0;        // entries per grain table
  uint64_t sectorsPerTable = 0;  // gtEntries * grainSize
  bool compressed = false;
  std::vector<uint32_t> gd;

  struct Table {
    uint64_t index = ~uint64_t{0};
    std::vector<uint32_t> entries;
  };
  std::array<Table, 16> tables;  // small cache of grain tables, by GD index

  uint32_t inflatedSector = 0;   // file sector of the grain in `inflated`, 0 for none
  std::vector<uint8_t> inflated;
  std::vector<uint8_t> deflated;
};

namespace {

std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  s.erase(0, s.find_first_not_of(ws) == std::string::npos ? s.size() : s.find_first_not_of(ws));
  size_t end = s.find_last_not_of(ws);
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// As trim, and without the quotes around a value, without copying: a descriptor may have many lines.
std::string_view trimView(std::string_view s) {
  size_t from = 0;
  while (from < s.size() && isSpace(s[from])) ++from;
  size_t to = s.size();
  while (to > from && isSpace(s[to - 1])) --to;
  return s.substr(from, to - from);
}

std::string_view unquoteView(std::string_view s) {
  s = trimView(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool parseNumber(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (!mulFits(v, 10, &v) || !addFits(v, static_cast<uint64_t>(c - '0'), &v)) return false;
  }
  *value = v;
  return true;
}

bool isPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The absolute path with every link resolved; empty when there is none.
std::string realPath(const std::string& path) {
  char real[PATH_MAX];
  return ::realpath(path.c_str(), real) ? std::string(real) : std::string();
}

bool looksLikeDescriptor(const uint8_t* head, size_t headSize) {
  const std::string_view text(reinterpret_cast<const char*>(head), headSize);
  return text.find("# Disk DescriptorFile") != std::string::npos ||
         (text.find("createType") != std::string::npos &&
          text.find("# Extent description") != std::string::npos);
}

}  // namespace

FileReadSeekVmdk::FileReadSeekVmdk() {
  // Extents are files beside the descriptor: a descriptor must not make the
  // program read other files or devices of the host, also not through a
  // symbolic link or a linked folder.
  openExtentFile = [this](const std::string& name, std::string* error) -> std::unique_ptr<ByteSource> {
    const bool outside = name.empty() || name[0] == '/' || name == ".." || name.rfind("../", 0) == 0 ||
                         name.find("/../") != std::string::npos ||
                         (name.size() >= 3 && name.compare(name.size() - 3, 3, "/..") == 0);
    if (outside) {
      if (error) *error = "the VMDK extent '" + name + "' is not a file beside the descriptor";
      return nullptr;
    }
    if (resolvedDirectory.empty()) resolvedDirectory = realPath(directory.empty() ? "." : directory);
    if (resolvedDirectory.empty()) {
      if (error) *error = "cannot find the folder of the VMDK descriptor";
      return nullptr;
    }
    // The folder that holds the extent, resolved, must be the descriptor's
    // folder or one inside it; the file itself must not be a link.
    const std::string path = resolvedDirectory + "/" + name;
    const size_t slash = path.find_last_of('/');
    const std::string folder = realPath(path.substr(0, slash));
    const std::string base = path.substr(slash + 1);
    if (folder.empty()) {
      if (error) *error = "cannot open the VMDK extent '" + name + "': " + std::strerror(errno);
      return nullptr;
    }
    if (base.empty() || base == "." ||
        !(folder == resolvedDirectory || folder.rfind(resolvedDirectory + "/", 0) == 0 || resolvedDirectory == "/")) {
      if (error) *error = "the VMDK extent '" + name + "' lies outside the folder of the descriptor";
      return nullptr;
    }
    std::string why;
    std::unique_ptr<ByteSource> file = PosixFile::open(folder + "/" + base, &why, false, false);
    if (!file && error) {
      *error = errno == ELOOP ? "the VMDK extent '" + name + "' is a symbolic link, which is not followed"
                              : "cannot open the VMDK extent '" + name + "': " + why;
    }
    return file;
  };
}
FileReadSeekVmdk::~FileReadSeekVmdk() = default;

int FileReadSeekVmdk::probe(const uint8_t* head, size_t headSize, uint64_t fileSize) {
  if (headSize >= 4 && std::memcmp(head, "KDMV", 4) == 0) return 100;
  if (fileSize <= kMaxDescriptorBytes && looksLikeDescriptor(head, headSize)) return 100;
  return 0;
}

bool FileReadSeekVmdk::openLayer(const std::string& path) {
  size_t slash = path.find_last_of('/');
  directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  // The image may be reached through a link: its extents are beside the
  // file the link leads to.
  resolvedDirectory.clear();
  const std::string real = realPath(path);
  if (!real.empty()) resolvedDirectory = real.substr(0, std::max<size_t>(real.find_last_of('/'), 1));
  return readWriteInterface::openLayer(path);
}

bool FileReadSeekVmdk::openSparse(ByteSource* file, std::unique_ptr<Sparse>* out, std::string* descriptor) {
  uint8_t h[512];
  if (!file->readExact(0, h, sizeof h) || std::memcmp(h, "KDMV", 4) != 0)
    return fail("'" + file->name() + "' is not a sparse VMDK extent");
  const uint64_t length = file->size();
  if (le64(h + kGdOffset) == kGdAtEnd) {
    // Stream-optimized: the header at the end, in front of the end-of-stream
    // marker, holds the real grain directory offset.
    uint8_t footer[512];
    if (length < 1536 || !file->readExact(length - 1024, footer, sizeof footer) ||
        std::memcmp(footer, "KDMV", 4) != 0)
      return fail("the VMDK footer of '" + file->name() + "' is missing");
    std::memcpy(h, footer, sizeof h);
  }
  auto s = std::make_unique<Sparse>();
  s->file = file;
  s->version = le32(h + kVersionOffset);
  const uint32_t flags = le32(h + kFlagsOffset);
  s->capacity = le64(h + kCapacityOffset);
  s->grainSize = le64(h + kGrainSizeOffset);
  s->gtEntries = le32(h + kGtEntriesOffset);
  s->compressed = (flags & kFlagCompressed) != 0;
  const uint64_t descSector = le64(h + kDescriptorOffset);
  const uint64_t descSectors = le64(h + kDescriptorSizeOffset);

  if (s->version < 1 || s->version > 3)
    return fail("unsupported VMDK version " + std::to_string(s->version));
  if (!isPowerOfTwo(s->grainSize) || s->grainSize > 65536)
    return fail("invalid VMDK grain size " + std::to_string(s->grainSize));
  if (s->gtEntries == 0 || s->gtEntries > 65536)
    return fail("invalid VMDK grain table size " + std::to_string(s->gtEntries));
  if (s->capacity > (uint64_t{1} << 54))
    return fail("invalid VMDK capacity " + std::to_string(s->capacity));
  if (s->compressed && le16(h + kCompressAlgorithmOffset) != 1)
    return fail("unknown VMDK compression " + std::to_string(le16(h + kCompressAlgorithmOffset)));
  s->sectorsPerTable = s->grainSize * s->gtEntries;
  const uint64_t gdCount = ceilDiv(s->capacity, s->sectorsPerTable);

  // The primary directory, or the redundant copy where the primary is damaged.
  auto fits = [&](uint64_t sector) {
    return sector != 0 && sector < length / kSectorSize && gdCount <= (length - sector * kSectorSize) / 4;
  };
  uint64_t gdSector = le64(h + kGdOffset);
  if (!fits(gdSector)) gdSector = le64(h + kRedundantGdOffset);
  // All extents together hold at most this many directory entries in memory.
  if (gdCount > kMaxDirectoryEntries - directoryEntries)
    return fail("the VMDK grain directories are too large");
  directoryEntries += gdCount;
  if (gdCount != 0) {
    if (!fits(gdSector))
      return fail("the VMDK grain directory of '" + file->name() + "' lies beyond the end of the file");
    if (!readTable32(*file, gdSector * kSectorSize, gdCount, false, "VMDK grain directory", &s->gd)) return false;
    // Each grain table has its own place in the file: a directory naming
    // more tables than the file can hold points many entries at the same
    // bytes, which would make the disk's size, not the file's, the work.
    const uint64_t tables = static_cast<uint64_t>(std::count_if(s->gd.begin(), s->gd.end(), [](uint32_t e) { return e != 0; }));
    if (tables > length / (uint64_t{s->gtEntries} * 4))
      return fail("the VMDK grain directory of '" + file->name() + "' names " + std::to_string(tables) +
                  " grain tables, more than the file holds");
  }

  if (descriptor) {
    descriptor->clear();
    if (descSector != 0 && descSectors != 0 && descSectors <= kMaxDescriptorBytes / kSectorSize &&
        descSector < length / kSectorSize && descSectors * kSectorSize <= length - descSector * kSectorSize) {
      // The text ends at its first NUL: read piece by piece up to there,
      // not the whole area it may fill.
      char piece[4096];
      const uint64_t start = descSector * kSectorSize;
      const uint64_t total = descSectors * kSectorSize;
      for (uint64_t done = 0; done < total;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof piece, total - done));
        if (!file->readExact(start + done, piece, want)) {
          descriptor->clear();
          break;
        }
        const char* nul = static_cast<const char*>(std::memchr(piece, '\0', want));
        descriptor->append(piece, nul ? static_cast<size_t>(nul - piece) : want);
        if (nul) break;
        done += want;
      }
    }
  }
  *out = std::move(s);
  return true;
}

bool FileReadSeekVmdk::parseDescriptor(std::string_view text, bool embedded) {
  size_t lineNumber = 0;
  size_t pos = 0;
  const std::string_view all(text);
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view raw = all.substr(pos, end - pos);
    pos = end + 1;
    ++lineNumber;
    // Blank lines, comments and lines that are neither an extent nor a
    // key = value pair are passed without copying them.
    raw = trimView(raw);
    if (raw.empty()) continue;
    if (raw[0] == '#') continue;
    // An extent line starts with its access word, then a blank.
    std::string_view word;
    for (const std::string_view access : {"RW", "RDONLY", "NOACCESS"}) {
      if (raw.substr(0, access.size()) == access &&
          (raw.size() == access.size() || raw[access.size()] == ' ' || raw[access.size()] == '\t'))
        word = access;
    }
    const bool extentLine = !word.empty();
    const size_t eq = raw.find('=');
    if (!extentLine && eq == std::string_view::npos) continue;

    if (extentLine) {
      const std::string line(raw);
      const std::string firstWord(word);
      // access size type ["file" [offset]]
      Extent e;
      std::string rest = trim(line.substr(firstWord.size()));
      size_t sp = rest.find_first_of(" \t");
      std::string sizeText = rest.substr(0, sp);
      rest = sp == std::string::npos ? std::string() : trim(rest.substr(sp));
      sp = rest.find_first_of(" \t");
      e.extentType = upper(rest.substr(0, sp));
      rest = sp == std::string::npos ? std::string() : trim(rest.substr(sp));
      bool ok = parseNumber(sizeText, &e.extentSectors) && !e.extentType.empty();
      if (ok && !rest.empty()) {
        size_t q1 = rest.find('"');
        size_t q2 = q1 == std::string::npos ? q1 : rest.find('"', q1 + 1);
        if (q1 != 0 || q2 == std::string::npos) {
          ok = false;
        } else {
          e.extentFile = rest.substr(1, q2 - 1);
          std::string offset = trim(rest.substr(q2 + 1));
          if (!offset.empty()) ok = parseNumber(offset, &e.offsetSectors);
        }
      }
      if (!ok) {
        if (embedded) continue;
        return fail("invalid VMDK extent line " + std::to_string(lineNumber) + ": " + line);
      }
      if (extents.size() >= kMaxExtents) return fail("too many VMDK extents");
      lastExtentType = e.extentType;
      extents.push_back(std::move(e));
      continue;
    }
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trimView(raw.substr(0, eq));
    const std::string_view value = unquoteView(raw.substr(eq + 1));
    if (key == "version") vmdkVersion = value;
    else if (key == "CID") contentId = value;
    else if (key == "parentCID") parentContentId = value;
    else if (key == "parentFileNameHint") parentFileNameHint = value;
    else if (key == "ddb.uuid.image") imageUuid = value;
    else if (key == "createType") createType = value;
    else if (key == "ddb.geometry.cylinders") cylinders = value;
    else if (key == "ddb.geometry.heads") heads = value;
    else if (key == "ddb.geometry.sectors") sectorsPerTrack = value;
  }
  return true;
}

bool FileReadSeekVmdk::addSegment(Segment segment) {
  uint64_t end = 0;
  if (!addFits(diskBytes, segment.length, &end) || end > kMaxDiskBytes)
    return fail("the VMDK extents add up to an impossible disk size");
  segment.start = diskBytes;
  diskBytes = end;
  if (segment.length != 0) segments.push_back(segment);
  return true;
}

bool FileReadSeekVmdk::openSource(std::unique_ptr<ByteSource> source) {
  resetState();
  vmdkVersion.clear(); contentId.clear(); parentContentId.clear(); createType.clear(); parentFileNameHint.clear(); imageUuid.clear();
  cylinders.clear(); heads.clear(); sectorsPerTrack.clear();
  extents.clear(); lastExtentType.clear();
  files.clear(); sparseExtents.clear(); segments.clear();
  directoryEntries = 0;
  imageFileLength = source->size();
  ByteSource* main = source.get();
  files.push_back(std::move(source));

  uint8_t head[4096] = {};
  int64_t got = main->readAt(0, head, sizeof head);
  size_t headSize = got > 0 ? static_cast<size_t>(got) : 0;
  imageInfo.format = ImageFormat::Vmdk;

  if (headSize >= 4 && std::memcmp(head, "KDMV", 4) == 0) {
    std::unique_ptr<Sparse> sparse;
    std::string descriptor;
    if (!openSparse(main, &sparse, &descriptor)) return false;
    parseDescriptor(descriptor, true);
    imageInfo.formatVersion = sparse->version;
    uint64_t bytes = sparse->capacity * kSectorSize;
    Segment seg;
    seg.kind = Segment::SparseFile;
    seg.file = main;
    seg.sparse = sparse.get();
    seg.length = bytes;
    if (createType.empty()) createType = sparse->compressed ? "streamOptimized" : "monolithicSparse";
    sparseExtents.push_back(std::move(sparse));
    if (!addSegment(seg)) return false;
  } else if (imageFileLength <= kMaxDescriptorBytes && looksLikeDescriptor(head, headSize)) {
    // A descriptor that fits in the head read above is not read again; a
    // longer one is read into memory not filled with zeros first.
    std::unique_ptr<char[]> bytes;
    std::string_view text;
    if (imageFileLength <= headSize) {
      text = std::string_view(reinterpret_cast<const char*>(head), static_cast<size_t>(imageFileLength));
    } else {
      bytes = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(imageFileLength));
      if (!main->readExact(0, bytes.get(), imageFileLength)) return fail("cannot read the VMDK descriptor");
      text = std::string_view(bytes.get(), static_cast<size_t>(imageFileLength));
    }
    if (!parseDescriptor(text, false)) return false;
    if (extents.empty()) return fail("the VMDK descriptor lists no extents");
    uint64_t version = 0;
    if (parseNumber(vmdkVersion, &version) && version <= UINT32_MAX)
      imageInfo.formatVersion = static_cast<uint32_t>(version);
    // An extent file named again is the one already open.
    std::map<std::string, ByteSource*> extentFiles;
    for (const Extent& e : extents) {
      Segment seg;
      if (e.extentSectors > (uint64_t{1} << 54)) return fail("impossible VMDK extent size");
      seg.length = e.extentSectors * kSectorSize;
      if (e.extentType == "ZERO") {
        seg.kind = Segment::Zero;
      } else if (e.extentType == "FLAT" || e.extentType == "VMFS" || e.extentType == "SPARSE") {
        ByteSource*& known = extentFiles[e.extentFile];
        if (!known) {
          std::string why;
          std::unique_ptr<ByteSource> extentFile =
              openExtentFile ? openExtentFile(e.extentFile, &why) : nullptr;
          if (!extentFile) {
            if (why.empty()) why = "cannot open the VMDK extent '" + e.extentFile + "'";
            return fail(why);
          }
          known = extentFile.get();
          files.push_back(std::move(extentFile));
        }
        seg.file = known;
        if (e.extentType == "SPARSE") {
          std::unique_ptr<Sparse> sparse;
          if (!openSparse(seg.file, &sparse, nullptr)) return false;
          seg.kind = Segment::SparseFile;
          seg.sparse = sparse.get();
          sparseExtents.push_back(std::move(sparse));
        } else {
          if (e.offsetSectors > (uint64_t{1} << 54)) return fail("impossible VMDK extent offset");
          seg.kind = Segment::Flat;
          seg.fileOffset = e.offsetSectors * kSectorSize;
        }
      } else {
        return fail("VMDK extents of type " + e.extentType + " are not supported");
      }
      if (!addSegment(seg)) return false;
    }
  } else {
    return fail("not a VMDK image: no \"KDMV\" header and no descriptor");
  }

  imageInfo.variant = createType;
  imageInfo.diskSize = diskBytes;
  uint64_t n = 0;
  if (parseNumber(cylinders, &n) && n <= UINT32_MAX) imageInfo.cylinders = static_cast<uint32_t>(n);
  if (parseNumber(heads, &n) && n <= UINT32_MAX) imageInfo.heads = static_cast<uint32_t>(n);
  if (parseNumber(sectorsPerTrack, &n) && n <= UINT32_MAX) imageInfo.sectorsPerTrack = static_cast<uint32_t>(n);
  imageInfo.details.emplace_back("Create Type:", createType);
  if (!contentId.empty()) imageInfo.details.emplace_back("CID:", contentId);
  if (!parentContentId.empty()) imageInfo.details.emplace_back("Parent CID:", parentContentId);
  ownIdentity = contentId;
  ownUuidText = imageUuid;
  if (!parentContentId.empty() && parentContentId != "ffffffff") {
    imageInfo.warning = "differencing image: what its parent image holds reads as zeros";
    parentRef.differencing = true;
    parentRef.parentId = parentContentId;
    if (!parentFileNameHint.empty()) {
      imageInfo.details.emplace_back("Parent File:", parentFileNameHint);
      parentRef.paths.push_back(parentFileNameHint);
      // The hint may be a path of the machine that made the image: its file
      // name beside the image too.
      parentRef.paths.push_back(parentFileNameHint.substr(parentFileNameHint.find_last_of("/\\") + 1));
    }
  }
  imageInfo.details.emplace_back("Extents:", std::to_string(std::max<size_t>(extents.size(), 1)));
  for (const Segment& seg : segments) {
    if (seg.kind == Segment::Flat && imageInfo.warning.empty() &&
        (seg.fileOffset >= seg.file->size() || seg.length > seg.file->size() - seg.fileOffset))
      imageInfo.warning = "the extent file '" + seg.file->name() + "' is shorter than its extent: the rest reads as zeros";
  }
  if (diskBytes == 0) return fail("the VMDK image has a disk size of 0");
  return true;
}

readWriteInterface::Mapping FileReadSeekVmdk::mapSparse(Sparse& s, uint64_t offset, uint64_t maxLength,
                                                         bool forRead) {
  Mapping m;
  const uint64_t grainBytes = s.grainSize * kSectorSize;
  const uint64_t tableBytes = s.sectorsPerTable * kSectorSize;
  const uint64_t grain = offset / grainBytes;
  const uint64_t inGrain = offset % grainBytes;
  const uint64_t gdIndex = grain / s.gtEntries;
  const uint64_t gtIndex = grain % s.gtEntries;
  m.length = std::min(maxLength, grainBytes - inGrain);
  if (gdIndex >= s.gd.size() || s.gd[static_cast<size_t>(gdIndex)] == 0) {
    // No grain table: the range it would cover reads as zeros, and so do the
    // tables missing after it; past the directory, everything does.
    uint64_t length = tableBytes - offset % tableBytes;
    uint64_t t = gdIndex + 1;
    while (length < maxLength && t < s.gd.size() && s.gd[static_cast<size_t>(t)] == 0) {
      length += tableBytes;
      ++t;
    }
    if (t >= s.gd.size()) length = maxLength;
    m.length = std::min(maxLength, length);
    m.status = BlockStatus::Zero;
    m.fromParent = parentRef.differencing;
    return m;
  }
  Sparse::Table& table = s.tables[gdIndex % s.tables.size()];
  if (table.index != gdIndex) {
    table.index = ~uint64_t{0};
    // Read into the table's own memory and turned into numbers in place
    // (on a little-endian host they already are): no buffer of its size
    // each time a table is loaded.
    table.entries.resize(s.gtEntries);
    auto* raw = reinterpret_cast<uint8_t*>(table.entries.data());
    uint64_t at = uint64_t{s.gd[static_cast<size_t>(gdIndex)]} * kSectorSize;
    if (!s.file->readExact(at, raw, table.entries.size() * 4)) {
      m.error = EIO;
      return m;
    }
    if constexpr (std::endian::native != std::endian::little)
      for (size_t i = 0; i < table.entries.size(); ++i) table.entries[i] = le32(raw + 4 * i);
    table.index = gdIndex;
  }
  const uint32_t grainSector = table.entries[static_cast<size_t>(gtIndex)];
  if (grainSector < 2) {  // 0: not stored, 1: a grain of zeros
    // So are the grains after it in the table that are not stored either.
    // In a child image a grain not stored is the parent's and a grain of
    // zeros is zeros, so a run holds only one of the two.
    const bool parent = parentRef.differencing && grainSector == 0;
    auto same = [&](uint32_t e) { return e < 2 && (!parentRef.differencing || e == grainSector); };
    for (uint64_t g = gtIndex + 1; m.length < maxLength && g < s.gtEntries && same(table.entries[static_cast<size_t>(g)]);
         ++g)
      m.length = std::min(maxLength, m.length + grainBytes);
    m.status = BlockStatus::Zero;
    m.fromParent = parent;
    return m;
  }
  m.status = BlockStatus::Data;
  if (!s.compressed || !forRead) {
    // A compressed grain is inflated only when its bytes are wanted. The
    // stored grains after this one in the table answer together: for the
    // status all of them, for a read those that follow it in the file.
    m.source = s.file;
    m.fileOffset = uint64_t{grainSector} * kSectorSize + (s.compressed ? 0 : inGrain);
    uint64_t expected = uint64_t{grainSector} + s.grainSize;
    for (uint64_t g = gtIndex + 1; m.length < maxLength && g < s.gtEntries; ++g, expected += s.grainSize) {
      const uint32_t e = table.entries[static_cast<size_t>(g)];
      if (e < 2 || (forRead && e != expected)) break;
      m.length = std::min(maxLength, m.length + grainBytes);
    }
    return m;
  }
  if (s.inflatedSector != grainSector) {
    // A compressed grain: LBA (8 bytes), compressed size (4 bytes), then a
    // zlib stream of at most one grain.
    s.inflatedSector = 0;
    uint8_t marker[12];
    uint64_t at = uint64_t{grainSector} * kSectorSize;
    if (!s.file->readExact(at, marker, sizeof marker)) {
      m.error = EIO;
      return m;
    }
    uint32_t packed = le32(marker + 8);
    if (packed == 0 || packed > grainBytes + grainBytes / 8 + 1024) {
      m.error = EIO;
      return m;
    }
    s.deflated.resize(packed);
    if (!s.file->readExact(at + sizeof marker, s.deflated.data(), packed)) {
      m.error = EIO;
      return m;
    }
    s.inflated.assign(static_cast<size_t>(grainBytes), 0);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
      m.error = ENOMEM;
      return m;
    }
    z.next_in = s.deflated.data();
    z.avail_in = packed;
    z.next_out = s.inflated.data();
    z.avail_out = static_cast<uInt>(grainBytes);
    int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    // A stream that ends early leaves the rest of the grain as zeros; one that
    // would overflow the grain or is damaged fails the read.
    if (rc != Z_STREAM_END) {
      m.error = EIO;
      return m;
    }
    s.inflatedSector = grainSector;
  }
  m.memory = s.inflated.data() + inGrain;
  return m;
}

readWriteInterface::Mapping FileReadSeekVmdk::map(uint64_t diskOffset, uint64_t maxLength, bool forRead) {
  auto it = std::upper_bound(segments.begin(), segments.end(), diskOffset,
                             [](uint64_t at, const Segment& s) { return at < s.start; });
  Mapping m;
  if (it == segments.begin()) {
    m.length = maxLength;
    m.error = EIO;
    return m;
  }
  Segment& seg = *(it - 1);
  const uint64_t inSegment = diskOffset - seg.start;
  const uint64_t length = std::min(maxLength, seg.length - inSegment);
  switch (seg.kind) {
    case Segment::Zero:
      m.status = BlockStatus::Zero;
      m.length = length;
      return m;
    case Segment::Flat:
      m.status = BlockStatus::Data;
      m.source = seg.file;
      m.length = length;
      if (!addFits(seg.fileOffset, inSegment, &m.fileOffset)) {
        m.error = EIO;
      } else if (m.fileOffset >= seg.file->size()) {
        // Past the end of a file shorter than its extent: not stored.
        m = Mapping{};
        m.status = BlockStatus::Zero;
        m.length = length;
      } else {
        m.length = std::min(length, seg.file->size() - m.fileOffset);
      }
      return m;
    case Segment::SparseFile:
      break;
  }
  return mapSparse(*seg.sparse, inSegment, length, forRead);
}

}  // namespace qm
