// Code page tables, loaded from files in the format of dirclient/nls/nls_format.h.
#include "dirclient/nls.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dirclient/clean_text.h"
#include "dirclient/nls/nls_format.h"

namespace {

// Characters below this are looked up in a table of their own (every character of one or two
// bytes of UTF-8), the others in fromUnicode.
constexpr uint32_t kDirectCharacters = 0x800;

struct CodePageTables {
  bool loaded = false;
  uint16_t toUnicode[256] = {};
  std::vector<std::pair<uint16_t, uint8_t>> fromUnicode;  // sorted by character
  uint8_t directLocal[kDirectCharacters] = {};            // '?' where the code page lacks it
};

CodePageTables tables;

uint16_t Read16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Read32(const uint8_t* p) {
  return static_cast<uint32_t>(Read16(p)) | (static_cast<uint32_t>(Read16(p + 2)) << 16);
}

// Reads the file that is there; *found is false when none can be opened.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, bool* found) {
  FILE* file = std::fopen(path.c_str(), "rb");
  *found = file != nullptr;
  if (file == nullptr) return false;
  bytes->clear();
  uint8_t chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes->insert(bytes->end(), chunk, chunk + got);
    if (bytes->size() > (1u << 20)) break;  // no table is that large
  }
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return !failed;
}

// Checks the header, the size and the checksum; *entries points at the entries.
bool CheckTable(const std::vector<uint8_t>& bytes, NlsKind kind, int32_t codePage, int32_t country,
                uint32_t entryBytes, uint32_t* count, const char** reason) {
  if (bytes.size() < kNlsHeaderBytes + 4 || std::memcmp(bytes.data(), kNlsMagic, 6) != 0) {
    *reason = "not a code page table";
    return false;
  }
  if (bytes[6] != kind || bytes[7] != kNlsVersion) {
    *reason = "a table of another kind";
    return false;
  }
  uint16_t fileCodePage = Read16(&bytes[8]);
  if ((kind == kNlsFromUnicode || kind == kNlsToUnicode) &&
      fileCodePage != static_cast<uint32_t>(codePage)) {
    *reason = "a table of another code page";
    return false;
  }
  if (Read16(&bytes[10]) != static_cast<uint32_t>(country)) {
    *reason = "a table of another country";
    return false;
  }
  *count = Read32(&bytes[12]);
  if (*count > (1u << 16) ||
      bytes.size() != kNlsHeaderBytes + static_cast<size_t>(*count) * entryBytes + 4) {
    *reason = "cut short or too long";
    return false;
  }
  size_t body = bytes.size() - 4;
  if (Read32(&bytes[body]) != NlsChecksum(bytes.data(), body)) {
    *reason = "damaged (bad checksum)";
    return false;
  }
  if (kind == kNlsToUnicode && *count != 256) {
    *reason = "not 256 characters";
    return false;
  }
  return true;
}

// The code page's byte for a character, or '?' where it has none.
char LocalOf(const CodePageTables& from, uint32_t character) {
  if (character > 0xFFFF) return '?';
  auto found = std::lower_bound(
      from.fromUnicode.begin(), from.fromUnicode.end(), character,
      [](const std::pair<uint16_t, uint8_t>& entry, uint32_t key) { return entry.first < key; });
  return found != from.fromUnicode.end() && found->first == character
             ? static_cast<char>(found->second)
             : '?';
}

std::string CountryText(int32_t country) {
  char text[16];
  std::snprintf(text, sizeof text, "%03d", static_cast<int>(country));
  return text;
}

}  // namespace

DirStatus LoadCodePageTables(int32_t country, int32_t codePage,
                             const std::vector<std::string>& folders, std::string* message) {
  FreeCodePageTables();
  if (country < 0 || country > 999 || codePage <= 0 || codePage > 65535) {
    *message = "no code page tables for country " + std::to_string(country) + ", code page " +
               std::to_string(codePage);
    return kDirErrUnicodeTables;
  }
  std::string cc = CountryText(country);
  std::string cp = std::to_string(codePage);
  struct Wanted {
    std::string name;
    NlsKind kind;
    uint32_t entryBytes;
  };
  const Wanted wanted[] = {
      {"UNI_" + cp + "." + cc, kNlsFromUnicode, 4},
      {"UNI_COL." + cc, kNlsCollation, 4},
      {"UNI_MON." + cc, kNlsMonocase, 4},
      {cp + "_UNI." + cc, kNlsToUnicode, 2},
  };
  CodePageTables loading;
  std::vector<uint8_t> bytes;
  for (const Wanted& file : wanted) {
    // The first folder that has the file is read, whatever it holds.
    std::string path;
    bool found = false, read = false;
    for (const std::string& folder : folders) {
      path = folder.empty() ? file.name : folder + "/" + file.name;
      read = ReadWholeFile(path, &bytes, &found);
      if (found) break;
    }
    if (!found) {
      *message = file.name + ": not found in the current directory, beside the program, in " +
                 "its NLS directory or on PATH (a copied program needs its NLS folder beside it)";
      return kDirErrUnicodeTables;
    }
    uint32_t count = 0;
    const char* reason = "cannot be read";
    if (!read ||
        !CheckTable(bytes, file.kind, codePage, country, file.entryBytes, &count, &reason)) {
      *message = path + ": " + reason;
      return kDirErrUnicodeTables;
    }
    const uint8_t* entries = bytes.data() + kNlsHeaderBytes;
    if (file.kind == kNlsToUnicode) {
      for (int i = 0; i < 256; ++i) loading.toUnicode[i] = Read16(entries + 2 * i);
    } else if (file.kind == kNlsFromUnicode) {
      for (uint32_t i = 0; i < count; ++i) {
        uint16_t byte = Read16(entries + 4 * i + 2);
        if (byte > 255 || (i > 0 && Read16(entries + 4 * i) <= Read16(entries + 4 * i - 4))) {
          *message = path + ": damaged (entries out of order)";
          return kDirErrUnicodeTables;
        }
        loading.fromUnicode.emplace_back(Read16(entries + 4 * i), static_cast<uint8_t>(byte));
      }
    }
  }
  loading.loaded = true;
  // As LocalOf finds them: the characters are checked above to come once each.
  std::memset(loading.directLocal, '?', sizeof loading.directLocal);
  for (const auto& [character, byte] : loading.fromUnicode)
    if (character < kDirectCharacters) loading.directLocal[character] = byte;
  tables = std::move(loading);
  return kDirSuccess;
}

void FreeCodePageTables() {
  tables = CodePageTables();
}

bool CodePageTablesLoaded() {
  return tables.loaded;
}

namespace {

// Decodes one UTF-8 character at text[*pos]; a malformed sequence yields U+FFFD.
uint32_t NextCharacter(std::string_view text, size_t* pos) {
  unsigned char first = static_cast<unsigned char>(text[*pos]);
  size_t length = first < 0x80         ? 1
                  : (first >> 5) == 6  ? 2
                  : (first >> 4) == 14 ? 3
                  : (first >> 3) == 30 ? 4
                                       : 0;
  if (length == 0 || *pos + length > text.size()) {
    ++*pos;
    return 0xFFFD;
  }
  if (length == 1) {
    ++*pos;
    return first;
  }
  uint32_t character = first & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = static_cast<unsigned char>(text[*pos + i]);
    if ((next & 0xC0) != 0x80) {
      ++*pos;
      return 0xFFFD;
    }
    character = (character << 6) | (next & 0x3F);
  }
  *pos += length;
  return character;
}

char LoadedLocalOf(uint32_t character) {
  return character < kDirectCharacters ? static_cast<char>(tables.directLocal[character])
                                       : LocalOf(tables, character);
}

// Copies the run of ASCII at utf8[*pos] (with printableOnly, of ASCII from blank to '~') to
// area[*written] and moves both on past it, sixteen or eight bytes a step while the text and the
// area up to limit have as many; false when no run is copied.
inline bool CopyAsciiRun(std::string_view utf8, size_t* pos, char* area, size_t limit,
                         size_t* written, bool printableOnly) {
  const size_t left = std::min(utf8.size() - *pos, limit - *written);
  size_t run = 0;
#if defined(__SSE2__)
  if (left >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(utf8.data() + *pos));
    unsigned plain = ~static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if (printableOnly) plain = static_cast<unsigned>(_mm_movemask_epi8(PrintableAsciiBytes(bytes)));
    run = static_cast<size_t>(__builtin_ctz(~plain | 0x10000u));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(area + *written), bytes);
  } else
#endif
      if (left >= 8) {
    constexpr uint64_t kOnes = 0x0101010101010101u, kHighBits = 0x8080808080808080u;
    uint64_t word;
    std::memcpy(&word, utf8.data() + *pos, sizeof word);
    // The high bit of each byte that ends the run; the lowest one is exact (a borrow only marks
    // bytes after a marked one).
    uint64_t ends = word & kHighBits;
    if (printableOnly) {
      const uint64_t del = word ^ (kOnes * 0x7F);
      ends |= ((word - kOnes * 0x20) & ~word & kHighBits) | ((del - kOnes) & ~del & kHighBits);
    }
    run = ends == 0 ? 8 : static_cast<size_t>(__builtin_ctzll(ends)) / 8;
    std::memcpy(area + *written, &word, sizeof word);
  }
  *written += run;
  *pos += run;
  return run > 0;
}

void AppendUtf8(uint32_t character, std::string* out) {
  if (character < 0x80) {
    out->push_back(static_cast<char>(character));
  } else if (character < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (character >> 6)));
    out->push_back(static_cast<char>(0x80 | (character & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (character >> 12)));
    out->push_back(static_cast<char>(0x80 | ((character >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (character & 0x3F)));
  }
}

}  // namespace

void Utf8ToLocal(std::string_view utf8, char* area, size_t areaBytes) {
  if (areaBytes == 0) return;
  size_t limit = areaBytes - 1;
  size_t written = 0;
  if (!tables.loaded) {
    size_t length = std::min(utf8.size(), limit);
    // Do not cut inside a character.
    if (length < utf8.size())
      while (length > 0 && (static_cast<unsigned char>(utf8[length]) & 0xC0) == 0x80) --length;
    std::memcpy(area, utf8.data(), length);
    area[length] = '\0';
    return;
  }
  size_t pos = 0;
  while (pos < utf8.size() && written < limit) {
    if (CopyAsciiRun(utf8, &pos, area, limit, &written, false)) continue;
    unsigned char c = static_cast<unsigned char>(utf8[pos]);
    if (c < 0x80) {
      area[written++] = static_cast<char>(c);
      ++pos;
      continue;
    }
    area[written++] = LoadedLocalOf(NextCharacter(utf8, &pos));
  }
  area[written] = '\0';
}

size_t Utf8ToLocalWithoutControls(std::string_view utf8, char* area, size_t areaBytes) {
  if (areaBytes == 0) return 0;
  const size_t limit = areaBytes - 1;
  const size_t size = utf8.size();
  const unsigned char* text = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t pos = 0, written = 0;
  while (pos < size && written < limit) {
    if (CopyAsciiRun(utf8, &pos, area, limit, &written, true)) continue;
    const unsigned char c = text[pos];
    char local;
    if (c < 0x80) {
      local = c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
      ++pos;
    } else if (c == 0xC2 && pos + 1 < size && (text[pos + 1] & 0xE0) == 0x80) {
      local = '?';  // a C1 control
      pos += 2;
    } else {
      if ((c & 0xE0) == 0xC0 && pos + 1 < size && (text[pos + 1] & 0xC0) == 0x80) {
        // A character of two bytes, as NextCharacter reads it.
        local = static_cast<char>(tables.directLocal[((c & 0x1Fu) << 6) | (text[pos + 1] & 0x3Fu)]);
        pos += 2;
      } else {
        local = LoadedLocalOf(NextCharacter(utf8, &pos));
      }
      // A NUL from the tables ends the text there, as it would end it for the program.
      if (local == '\0') break;
      if (static_cast<unsigned char>(local) < 0x20 || local == 0x7F) local = '?';
    }
    area[written++] = local;
  }
  area[written] = '\0';
  return written;
}

void LocalToUtf8(std::string_view local, std::string* utf8) {
  utf8->clear();
  if (!tables.loaded) {
    utf8->assign(local);
    return;
  }
  for (char c : local) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
      utf8->push_back(c);
    else
      AppendUtf8(tables.toUnicode[byte], utf8);
  }
}
