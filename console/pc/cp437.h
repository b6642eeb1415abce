// The glyphs of code page 437, the character set of the PC text screen, as Unicode.
#pragma once

#include <cstdint>

// The UTF-8 text of the glyph that the screen shows for the byte. Every byte has a visible glyph
// (the control bytes and 0x7F too), except 0, which shows as a space.
const char* Cp437Glyph(uint8_t byte);
// Bytes in the UTF-8 text of the glyph (1 to 3).
uint8_t Cp437GlyphLength(uint8_t byte);

// The byte whose glyph is the code point, or -1 when the code page has no such glyph.
int Cp437FromCodePoint(uint32_t codePoint);
