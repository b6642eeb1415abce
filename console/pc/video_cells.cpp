/*
 * Works on character and attribute byte pairs stored row by row, in memory the caller owns.
 * Positions arrive as words with the row in the high byte and the column in the low byte.
 */
#include "console/pc/video_cells.h"

namespace {

int CellOffset(int row, int column) {
  return row * kScreenColumns * 2 + column * 2;
}

}  // namespace

void InitVideoCells(uint8_t* video) {
  for (size_t i = 0; i < kVideoBytes; i += 2) {
    video[i] = ' ';
    video[i + 1] = 0x07;
  }
}

// Both corners are inclusive: 0x0102 to 0x0104 blanks three cells of row 1. If a corner pair is
// reversed, nothing is written.
void BlankCells(uint8_t* video, uint16_t topLeft, uint16_t bottomRight, uint8_t attribute) {
  for (int row = topLeft >> 8; row <= (bottomRight >> 8) && row < kScreenRows; ++row) {
    for (int column = topLeft & 0xFF; column <= (bottomRight & 0xFF) && column < kScreenColumns;
         ++column) {
      video[CellOffset(row, column)] = ' ';
      video[CellOffset(row, column) + 1] = attribute;
    }
  }
}

uint8_t AttributeUnderCursor(const uint8_t* video, uint16_t cursorWord) {
  int row = cursorWord >> 8;
  int column = cursorWord & 0xFF;
  if (row >= kScreenRows) row = kScreenRows - 1;
  if (column >= kScreenColumns) column = kScreenColumns - 1;
  return video[CellOffset(row, column) + 1];
}
