/*
 * Walks the text byte by byte with a local row and column, changing cells directly in the caller's
 * video memory. Printable bytes and the spaces of a tab share one path that stores, advances and
 * wraps; wraps and newlines share another that goes down a row or scrolls. No state is kept
 * between calls, so the caller must pass the returned cursor word to the next one.
 */
#include "console/pc/teletype.h"

#include <cstring>

#include "console/pc/pc_services.h"

namespace {

constexpr int kRowBytes = kScreenColumns * 2;

void ScrollScreen(uint8_t* video, int column) {
  // Both paths to a scroll set the column to 0 first, so the fill comes from the bottom row's
  // first cell.
  uint8_t fillAttribute = video[(kScreenRows - 1) * kRowBytes + column * 2 + 1];
  std::memmove(video, video + kRowBytes, (kScreenRows - 1) * kRowBytes);
  uint8_t* bottom = video + (kScreenRows - 1) * kRowBytes;
  for (int c = 0; c < kScreenColumns; ++c) {
    bottom[c * 2] = ' ';
    bottom[c * 2 + 1] = fillAttribute;
  }
}

}  // namespace

TeletypeResult TeletypeWrite(uint8_t* video, uint16_t cursorWord, const char* text, size_t length) {
  int row = cursorWord >> 8;
  int column = cursorWord & 0xFF;
  // The cursor may have been set outside the screen; the device writes at the nearest cell.
  if (row >= kScreenRows) row = kScreenRows - 1;
  if (column >= kScreenColumns) column = kScreenColumns - 1;
  int bells = 0;

  auto lineFeed = [&] {
    if (row == kScreenRows - 1) {
      ScrollScreen(video, column);
    } else {
      ++row;
    }
  };
  auto glyph = [&](uint8_t character) {
    video[row * kRowBytes + column * 2] = character;
    if (++column == kScreenColumns) {
      column = 0;
      lineFeed();
    }
  };

  for (size_t i = 0; i < length; ++i) {
    uint8_t character = static_cast<uint8_t>(text[i]);
    switch (character) {
      case '\n':
        column = 0;
        lineFeed();
        break;
      case '\r':
        column = 0;
        break;
      case '\b':
        if (column > 0) --column;
        break;
      case '\t':
        // Writes at least one space: column 2 gets six, column 8 moves to 16. A wrap to column 0
        // also ends the loop.
        do {
          glyph(' ');
        } while (column % 8 != 0);
        break;
      case '\a':
        ++bells;
        break;
      default:
        glyph(character);
        break;
    }
  }
  return {static_cast<uint16_t>(row << 8 | column), bells};
}
