// Where the bytes of an image file come from.
//
// Readers never touch the file system directly: they read through a
// ByteSource, which is a file opened read-only on the host, or a buffer in
// memory (tests and fuzz targets). Nothing here can write.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Length in bytes.
  virtual uint64_t size() const = 0;
  // Reads up to count bytes at offset into buffer. Returns the number of bytes
  // read: fewer than count at the end of the data, -1 on an I/O error (errno
  // tells which).
  virtual int64_t readAt(uint64_t offset, void* buffer, uint64_t count) = 0;
  // For messages: the file's path, or a description.
  virtual std::string name() const = 0;

  // Reads exactly count bytes at offset; false on a short read or an error.
  bool readExact(uint64_t offset, void* buffer, uint64_t count);
};

// A host file opened read-only. Only regular files and block devices are
// accepted, so that a path to a FIFO or a character device can neither block
// nor stream forever.
class PosixFile final : public ByteSource {
 public:
  // Opens path; on failure returns null and puts the reason into *error (and
  // leaves errno set). Block devices only when allowDevices is set; a
  // symbolic link as the path's last part only when followLinks is set.
  static std::unique_ptr<PosixFile> open(const std::string& path, std::string* error, bool allowDevices = true,
                                         bool followLinks = true);
  ~PosixFile() override;
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  uint64_t size() const override { return length; }
  int64_t readAt(uint64_t offset, void* buffer, uint64_t count) override;
  std::string name() const override { return path; }

 private:
  PosixFile(int fd, uint64_t length, std::string path);
  int fd;
  uint64_t length;
  std::string path;
};

// Bytes held in memory.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<uint8_t> content, std::string name = "memory")
      : bytes(std::move(content)), label(std::move(name)) {}
  MemorySource(const uint8_t* data, size_t size, std::string name = "memory")
      : bytes(data, data + size), label(std::move(name)) {}

  uint64_t size() const override { return bytes.size(); }
  int64_t readAt(uint64_t offset, void* buffer, uint64_t count) override;
  std::string name() const override { return label; }

 private:
  std::vector<uint8_t> bytes;
  std::string label;
};

// Bytes held by the caller, who keeps them alive as long as the source
// (fuzz targets, whose input outlives each run).
class MemoryView final : public ByteSource {
 public:
  MemoryView(const uint8_t* data, size_t size, std::string name = "memory")
      : bytes(data), length(size), label(std::move(name)) {}

  uint64_t size() const override { return length; }
  int64_t readAt(uint64_t offset, void* buffer, uint64_t count) override;
  std::string name() const override { return label; }

 private:
  const uint8_t* bytes;
  size_t length;
  std::string label;
};

}  // namespace qm
