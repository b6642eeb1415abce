// The LDIF engine's large tables on huge pages where the system gives them on request: a table
// of millions of entries read in random order then misses no TLB, and is faulted in and freed
// two megabytes at a time instead of four kilobytes.
#pragma once

#include <sys/mman.h>

#include <cstdint>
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
template <typename T>
void ReserveOnHugePages(std::vector<T>* table, size_t count) {
  table->reserve(count);
  AdviseHugePages(table->data(), table->capacity() * sizeof(T));
}
