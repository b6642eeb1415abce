// Draws the 80 x 25 text cells in the top-left corner of an ANSI terminal: each cell's byte as its
// code page 437 glyph in UTF-8 and its attribute as SGR colours. Only cells that differ from what
// the terminal shows are drawn. A terminal of fewer rows shows a view of as many rows that
// follows the cursor. The renderer writes into a byte buffer; the caller sends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "console/pc/pc_services.h"

// The fewest rows a terminal may have for the screen to be drawn on it.
inline constexpr int kFewestTerminalRows = 24;

struct ScreenRenderer {
  uint8_t shown[kVideoBytes];  // the cells as the terminal shows them, by terminal row
  bool shownValid;             // false until the first full repaint
  int16_t viewRows;            // screen rows the terminal shows: kFewestTerminalRows to 25
  int16_t viewTop;             // the screen row in the terminal's top row
  int16_t sgrAttribute;        // the attribute the terminal's colours are set to, -1 unknown
  int16_t terminalRow;         // where the terminal's cursor stands, -1 unknown
  int16_t terminalColumn;
};

// Forgets what the terminal shows: the next render clears it and repaints every cell. The
// terminal has terminalRows rows (at least kFewestTerminalRows; 25 and more show every row).
void ResetRenderer(ScreenRenderer* renderer, int terminalRows = kScreenRows);

// The first screen row shown: the view holds the cursor's row and leaves out the top rows only
// as far as it must (with 24 rows, row 0 is left out while the cursor is below it).
int ViewTop(int viewRows, uint16_t cursorWord);

// Appends to out the bytes that make the terminal show the cells and put its cursor at the
// cursor word (row and column clamped to the screen). Appends nothing when nothing changed.
// Returns the number of bytes appended.
size_t RenderScreen(ScreenRenderer* renderer, const uint8_t* video, uint16_t cursorWord,
                    std::string* out);

// The SGR sequence that shows an attribute: foreground 0-15 as colours 30-37 and 90-97,
// background 0-7 as 40-47, bit 7 as blink.
const char* AttributeSgr(uint8_t attribute);

// The bytes that leave the terminal in its ordinary colours with a visible cursor.
inline constexpr char kTerminalRestore[] = "\x1b[0m\x1b[?25h";
