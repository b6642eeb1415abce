/*
 * Turns code page 437 bytes into UTF-8 glyphs and typed Unicode characters back into bytes. The
 * UTF-8 texts of all 256 bytes are built at compile time, so a lookup is a plain array access. The
 * way back searches the same code points, which keeps both directions in agreement.
 */
#include "console/pc/cp437.h"

#include <array>

#include "console/pc/cp437_table.h"

namespace {

constexpr uint16_t kLowGlyphs[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};

constexpr uint32_t CodePointOf(int byte) {
  if (byte < 32) return kLowGlyphs[byte];
  // Has to come before the ASCII range below, which would return 0x7F as the control character
  // itself.
  if (byte == 0x7F) return 0x2302;
  if (byte < 0x80) return static_cast<uint32_t>(byte);
  return kCp437UpperHalf[byte - 0x80];
}

// Three bytes at most are filled, so the zeroed fourth ends the text as a C string.
struct Utf8Glyph {
  char text[4];
  uint8_t length;
};

constexpr std::array<Utf8Glyph, 256> BuildGlyphs() {
  std::array<Utf8Glyph, 256> glyphs{};
  for (int byte = 0; byte < 256; ++byte) {
    uint32_t cp = CodePointOf(byte);
    Utf8Glyph& g = glyphs[byte];
    if (cp < 0x80) {
      g.text[0] = static_cast<char>(cp);
      g.length = 1;
    } else if (cp < 0x800) {
      g.text[0] = static_cast<char>(0xC0 | cp >> 6);
      g.text[1] = static_cast<char>(0x80 | (cp & 0x3F));
      g.length = 2;
    } else {
      // Byte 1 is 0x263A, which becomes E2 98 BA.
      g.text[0] = static_cast<char>(0xE0 | cp >> 12);
      g.text[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      g.text[2] = static_cast<char>(0x80 | (cp & 0x3F));
      g.length = 3;
    }
  }
  return glyphs;
}

constexpr std::array<Utf8Glyph, 256> kGlyphs = BuildGlyphs();

}  // namespace

const char* Cp437Glyph(uint8_t byte) {
  return kGlyphs[byte].text;
}

uint8_t Cp437GlyphLength(uint8_t byte) {
  return kGlyphs[byte].length;
}

// The search starts at 1 because byte 0 also shows as a space; a typed space must give 0x20.
int Cp437FromCodePoint(uint32_t codePoint) {
  // Bytes 1 to 31 and 0x7F are control keys when typed; only their glyphs' code points map back.
  for (int byte = 1; byte < 256; ++byte) {
    if (CodePointOf(byte) == codePoint) return byte;
  }
  return -1;
}
