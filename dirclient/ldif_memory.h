// The LDIF engine's large tables on huge pages where the system gives them on request: a table
// of millions of entries read in random order then misses no TLB, and is faulted in and freed
// two megabytes at a time instead of four kilobytes.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

constexpr size_t kLdifHugePage = size_t{2} << 20;

// Copies length bytes in 16-byte steps, the first two whatever the length: up to 32 bytes, or
// to the next multiple of 16 past length, are read at from and written at to, which must both
// have room for them.
[[gnu::always_inline]] inline void LdifCopyInSteps(char* to, const char* from, size_t length) {
  std::memcpy(to, from, 16);
  std::memcpy(to + 16, from + 16, 16);
  for (size_t i = 32; i < length; i += 16) std::memcpy(to + i, from + i, 16);
}

// Fetches the cache line that holds the byte at into the processor's caches, to be read or
// written soon. Written as an instruction of its own: the compiler counts its prefetch built-in
// as no effect at all, so that a function that does nothing but load and prefetch is taken to be
// pure, and every call of it is left out.
[[gnu::always_inline]] inline void LdifPrefetch(const void* at) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(at)));
#else
  __builtin_prefetch(at);
  asm volatile("" : : "r"(at) : "memory");
#endif
}

// Bytes rounded up to whole huge pages: the system places a mapping of such a length on a huge
// page boundary, so that none of its pages has to be small.
inline size_t WholeHugePages(size_t bytes) {
  return (bytes + kLdifHugePage - 1) / kLdifHugePage * kLdifHugePage;
}

// A fresh mapping of bytes, all zeros, asked to be on huge pages (whole ones where bytes is a
// multiple of kLdifHugePage); nullptr when there is none.
inline void* MapHugePages(size_t bytes) {
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  madvise(memory, bytes, MADV_HUGEPAGE);
  return memory;
}

// Gives a large table a mapping of its own, of whole huge pages (WholeHugePages) asked to be
// huge: a table from the heap starts and ends off a huge page boundary, where up to two
// megabytes are faulted in four kilobytes at a time. Small ones come from the heap.
template <typename T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}
  T* allocate(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    if (count * sizeof(T) < kLdifHugePage) return std::allocator<T>().allocate(count);
    void* memory = MapHugePages(WholeHugePages(count * sizeof(T)));
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* data, size_t count) noexcept {
    if (count * sizeof(T) < kLdifHugePage) {
      std::allocator<T>().deallocate(data, count);
      return;
    }
    munmap(data, WholeHugePages(count * sizeof(T)));
  }
  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

// Anonymous memory of its own mapping, on huge pages where it is large, unmapped when it goes. A
// stage done with its table can hand the memory on to the next, whose pages are then neither
// faulted in nor cleared again.
class MappedMemory {
 public:
  MappedMemory() = default;
  MappedMemory(const MappedMemory&) = delete;
  MappedMemory& operator=(const MappedMemory&) = delete;
  MappedMemory(MappedMemory&& other) noexcept { *this = std::move(other); }
  MappedMemory& operator=(MappedMemory&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  ~MappedMemory() {
    if (data_ != nullptr) munmap(data_, bytes_);
  }
  // Fresh memory, all zeros; false when there is none.
  bool Map(size_t bytes) {
    if (bytes >= kLdifHugePage) bytes = WholeHugePages(bytes);
    void* memory = MapHugePages(bytes);
    if (memory == nullptr) return false;
    MappedMemory fresh;
    fresh.data_ = memory;
    fresh.bytes_ = bytes;
    *this = std::move(fresh);
    return true;
  }
  // Room for bytes, keeping what the memory holds: its pages stay as they are, those added are
  // fresh. False when there is no more.
  bool Grow(size_t bytes) {
    if (data_ == nullptr) return Map(bytes);
    if (bytes <= bytes_) return true;
    bytes = WholeHugePages(bytes);
    void* memory = mremap(data_, bytes_, bytes, MREMAP_MAYMOVE);
    if (memory == MAP_FAILED) return false;
    data_ = memory;
    bytes_ = bytes;
    madvise(memory, bytes, MADV_HUGEPAGE);
    return true;
  }
  // Gives back the pages past the first bytes.
  void Shrink(size_t bytes) {
    constexpr size_t kPage = 4096;
    size_t kept = (bytes + kPage - 1) / kPage * kPage;
    if (data_ == nullptr || kept >= bytes_) return;
    munmap(static_cast<char*>(data_) + kept, bytes_ - kept);
    bytes_ = kept;
  }
  void* data() const { return data_; }
  size_t bytes() const { return bytes_; }

 private:
  void* data_ = nullptr;
  size_t bytes_ = 0;
};

// Leaves the elements of a growing vector unset, memory coming from Base: a table that several
// threads fill is not first cleared by one of them, and its pages are faulted in by the threads
// that fill them.
template <typename T, template <typename> class Base>
struct UnsetElementsAllocator : Base<T> {
  template <typename U>
  struct rebind {
    using other = UnsetElementsAllocator<U, Base>;
  };
  UnsetElementsAllocator() = default;
  template <typename U>
  UnsetElementsAllocator(const UnsetElementsAllocator<U, Base>&) noexcept {}
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
template <typename T>
using UnsetAllocator = UnsetElementsAllocator<T, std::allocator>;
// A large table on huge pages whose elements are left unset when it grows.
template <typename T>
using UnsetHugePageAllocator = UnsetElementsAllocator<T, HugePageAllocator>;

// A table of node or entry numbers, left unset when it grows.
using LdifNumbers = std::vector<uint32_t, UnsetAllocator<uint32_t>>;
