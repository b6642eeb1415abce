// The LDIF engine's large tables on huge pages where the system gives them on request: a table
// of millions of entries read in random order then misses no TLB, and is faulted in and freed
// two megabytes at a time instead of four kilobytes.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

// Asks for huge pages over the 2 MB runs that lie wholly inside [data, data + bytes), before any
// of them is touched; smaller tables are left as they are.
inline void AdviseHugePages(void* data, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Room for count elements, on huge pages where it is large, before the vector is filled.
template <typename Vector>
void ReserveOnHugePages(Vector* table, size_t count) {
  table->reserve(count);
  AdviseHugePages(table->data(), table->capacity() * sizeof(*table->data()));
}

// Leaves the elements of a growing vector unset: a table that several threads fill is not first
// cleared by one of them, and its pages are faulted in by the threads that fill them.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <typename U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

// A table of node or entry numbers, left unset when it grows.
using LdifNumbers = std::vector<uint32_t, UnsetAllocator<uint32_t>>;
