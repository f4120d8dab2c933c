// Memory for the large arrays a parse fills (millions of entries, the bytes
// of their names): taken from the system in 2 MiB-aligned runs marked for
// transparent huge pages where the kernel offers them, so that filling
// them costs a page fault per 2 MiB rather than per 4 KiB. Small arrays
// come from the usual heap.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace qm {

constexpr size_t kHugePage = size_t{2} << 20;

// size bytes (rounded up to 2 MiB), zero-filled, or nullptr.
inline void* hugePagesAllocate(size_t size) {
  const size_t bytes = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* p = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Trimmed to a 2 MiB boundary, the only start a huge page can have.
  auto* start = static_cast<char*>(p);
  const size_t skip = (kHugePage - reinterpret_cast<uintptr_t>(start) % kHugePage) % kHugePage;
  if (skip > 0) ::munmap(start, skip);
  ::munmap(start + skip + bytes, kHugePage - skip);
  ::madvise(start + skip, bytes, MADV_HUGEPAGE);
  return start + skip;
}

inline void hugePagesFree(void* p, size_t size) {
  if (p) ::munmap(p, (size + kHugePage - 1) / kHugePage * kHugePage);
}

// A std::allocator that serves requests of 2 MiB and more from
// hugePagesAllocate.
template <typename T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T) / 2) throw std::bad_array_new_length();
    if (n * sizeof(T) < kHugePage) return static_cast<T*>(::operator new(n * sizeof(T)));
    void* p = hugePagesAllocate(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kHugePage) ::operator delete(p);
    else hugePagesFree(p, n * sizeof(T));
  }
  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const { return true; }
};

}  // namespace qm
