// The layout of the code page table files, shared by their generator and their loader.
//
// Every file: a 16-byte header, the entries, and a 32-bit FNV-1a checksum of everything before
// it. All numbers are little-endian.
//   0  char[6]  "OTNLS\x1a"
//   6  uint8    kind (NlsKind)
//   7  uint8    format version, 1
//   8  uint16   code page (0 for the tables that do not depend on it)
//  10  uint16   country
//  12  uint32   entry count
//  16  entries: kNlsToUnicode: 256 x uint16, the character of each byte;
//               kNlsFromUnicode: count x {uint16 character, uint16 byte}, sorted by character;
//               kNlsCollation: count x {uint16 character, uint16 weight}, sorted by character;
//               kNlsMonocase: count x {uint16 small letter, uint16 capital}, sorted by small
//               letter.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char kNlsMagic[6] = {'O', 'T', 'N', 'L', 'S', '\x1a'};
inline constexpr uint8_t kNlsVersion = 1;
inline constexpr size_t kNlsHeaderBytes = 16;

enum NlsKind : uint8_t {
  kNlsFromUnicode = 1,  // UNI_cp.ccc
  kNlsToUnicode = 2,    // cp_UNI.ccc
  kNlsCollation = 3,    // UNI_COL.ccc
  kNlsMonocase = 4,     // UNI_MON.ccc
};

inline uint32_t NlsChecksum(const uint8_t* bytes, size_t length) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < length; ++i) {
    hash ^= bytes[i];
    hash *= 16777619u;
  }
  return hash;
}
