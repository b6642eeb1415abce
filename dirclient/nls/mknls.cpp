// Writes the code page table files for code pages 437 and 850 and country 001 into a folder:
// UNI_437.001, 437_UNI.001, UNI_850.001, 850_UNI.001, UNI_COL.001, UNI_MON.001.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "console/pc/cp437_table.h"
#include "dirclient/nls/nls_format.h"

namespace {

// The characters of bytes 128 to 255 of code page 850; bytes below 128 are ASCII.
const uint16_t kUpperHalf850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557,
    0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB,
    0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9,
    0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// Goes into each header, where CheckTable compares it with the country asked for. The file names
// spell it out as .001, so the two must change together.
constexpr uint16_t kCountry = 1;

using Pairs = std::vector<std::pair<uint16_t, uint16_t>>;

// Low byte first on any machine, as Read16 in nls.cpp expects: 0x2591 is written as 91 25.
void Put16(std::vector<uint8_t>* out, uint16_t value) {
  out->push_back(static_cast<uint8_t>(value & 0xFF));
  out->push_back(static_cast<uint8_t>(value >> 8));
}
// The low half goes first, so 256 is written as 00 01 00 00.
void Put32(std::vector<uint8_t>* out, uint32_t value) {
  Put16(out, static_cast<uint16_t>(value & 0xFFFF));
  Put16(out, static_cast<uint16_t>(value >> 16));
}

// The order of the fields is fixed by CheckTable, which reads the kind at byte 6, the version at
// 7, the code page at 8, the country at 10 and the count at 12. The count is of entries, not
// bytes.
std::vector<uint8_t> Header(NlsKind kind, uint16_t codePage, uint32_t count) {
  std::vector<uint8_t> out(kNlsMagic, kNlsMagic + sizeof kNlsMagic);
  out.push_back(kind);
  out.push_back(kNlsVersion);
  Put16(&out, codePage);
  Put16(&out, kCountry);
  Put32(&out, count);
  return out;
}

bool WriteTable(const std::string& folder, const std::string& name, std::vector<uint8_t> bytes) {
  // The checksum is computed before Put32 appends it, so it covers the header and the entries but
  // not itself.
  Put32(&bytes, NlsChecksum(bytes.data(), bytes.size()));
  std::string path = folder + "/" + name;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first in the expression so that the file is closed even after a short write. Its
  // result counts because buffered bytes may fail to reach the disk only then.
  written = std::fclose(file) == 0 && written;
  if (!written) std::perror(path.c_str());
  return written;
}

bool WritePairs(const std::string& folder, const std::string& name, NlsKind kind, uint16_t codePage,
                Pairs pairs) {
  // The sort must be stable: pairs with the same key keep the order in which they were added, and
  // the step below keeps the first. The loader refuses a character table whose keys do not
  // strictly rise.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  pairs.erase(std::unique(pairs.begin(), pairs.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              pairs.end());
  // Built after the duplicates are gone, since CheckTable works out the exact file size from this
  // count.
  std::vector<uint8_t> bytes = Header(kind, codePage, static_cast<uint32_t>(pairs.size()));
  for (const auto& [key, value] : pairs) {
    Put16(&bytes, key);
    Put16(&bytes, value);
  }
  return WriteTable(folder, name, std::move(bytes));
}

// Writes both directions from one list of 256 characters, so they agree. upperHalf must have 128
// entries.
bool WriteCodePage(const std::string& folder, uint16_t codePage, const uint16_t* upperHalf) {
  uint16_t characters[256];
  for (int i = 0; i < 128; ++i) characters[i] = static_cast<uint16_t>(i);
  for (int i = 0; i < 128; ++i) characters[128 + i] = upperHalf[i];

  // No keys are stored here: the position of an entry is its byte.
  std::vector<uint8_t> toUnicode = Header(kNlsToUnicode, codePage, 256);
  for (uint16_t character : characters) Put16(&toUnicode, character);
  Pairs fromUnicode;
  // The character is the key and the byte the value: byte 0x80 of code page 850 gives the pair
  // 0x00C7, 0x80. If a character came twice, the lower byte would win in WritePairs.
  for (int i = 0; i < 256; ++i) fromUnicode.emplace_back(characters[i], static_cast<uint16_t>(i));

  std::string cp = std::to_string(codePage);
  return WriteTable(folder, cp + "_UNI.001", std::move(toUnicode)) &&
         WritePairs(folder, "UNI_" + cp + ".001", kNlsFromUnicode, codePage, fromUnicode);
}

// Small letters and their capitals: ASCII, Latin-1, and the few others of the two code pages.
Pairs CasePairs() {
  Pairs pairs;
  for (uint16_t c = 'a'; c <= 'z'; ++c) pairs.emplace_back(c, static_cast<uint16_t>(c - 32));
  // A capital lies 32 below its small letter, as 0xE9 and 0xC9. 0xF7 is the division sign and 0xD7
  // the multiplication sign, so that pair is left out.
  for (uint16_t c = 0xE0; c <= 0xFE; ++c)
    if (c != 0xF7) pairs.emplace_back(c, static_cast<uint16_t>(c - 32));
  // Listed apart because its capital lies outside Latin-1; 32 less would be 0xDF, the sharp s.
  pairs.emplace_back(0x00FF, 0x0178);
  // Shares its capital with the plain i. Both stay, as WritePairs drops repeated keys, not
  // repeated values.
  pairs.emplace_back(0x0131, 0x0049);  // dotless i
  pairs.emplace_back(0x03B1, 0x0391);  // alpha
  pairs.emplace_back(0x03B4, 0x0394);  // delta
  pairs.emplace_back(0x03B5, 0x0395);  // epsilon
  pairs.emplace_back(0x03C0, 0x03A0);  // pi
  pairs.emplace_back(0x03C3, 0x03A3);  // sigma
  pairs.emplace_back(0x03C4, 0x03A4);  // tau
  pairs.emplace_back(0x03C6, 0x03A6);  // phi
  return pairs;
}

// Collation weights: a capital and its small letter weigh the same; everything else weighs its
// own character.
Pairs CollationPairs() {
  Pairs pairs;
  // These must come before the plain characters below. For 'a' they give 0x61 and 0x41 the same
  // weight, 0x41.
  for (const auto& [small, capital] : CasePairs()) {
    pairs.emplace_back(small, capital);
    pairs.emplace_back(capital, capital);
  }
  // Adds each character with itself as weight. For 0xE9 that pair comes too late and is dropped in
  // favour of 0xC9, while a line-drawing character such as 0x2502 keeps its own.
  for (const uint16_t* half : {kCp437UpperHalf, kUpperHalf850})
    for (int i = 0; i < 128; ++i) pairs.emplace_back(half[i], half[i]);
  return pairs;  // WritePairs keeps the first weight of a character
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mknls FOLDER\n");
    return 2;
  }
  std::string folder = argv[1];
  // Stops at the first file that fails and leaves those already written. The folder must exist,
  // since fopen does not create it. The last two tables carry code page 0 because they depend on
  // the country alone, and CheckTable does not compare the code page for their kinds.
  bool ok = WriteCodePage(folder, 437, kCp437UpperHalf) &&
            WriteCodePage(folder, 850, kUpperHalf850) &&
            WritePairs(folder, "UNI_COL.001", kNlsCollation, 0, CollationPairs()) &&
            WritePairs(folder, "UNI_MON.001", kNlsMonocase, 0, CasePairs());
  return ok ? 0 : 1;
}
