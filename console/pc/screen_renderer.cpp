/*
 * Turns the difference between the video cells and the renderer's record of the terminal into ANSI
 * output. RenderScreen picks the view, skips rows and cells that match the record, and hands the
 * rest to DrawCell, which sends colours only when they change and updates the record. The tracked
 * cursor position decides whether to write on, cross a short gap or send a move. Since the record
 * changes as bytes are appended, the caller must send them all in order, or call ResetRenderer.
 */
#include "console/pc/screen_renderer.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "console/pc/cp437.h"

namespace {

// PC colour order (blue is 1, red is 4) to ANSI colour order (red is 1, blue is 4).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The longest is "\x1b[0;97;47;5m"; room to spare for the formatter.
using SgrText = std::array<char, 32>;

// 0x1F has foreground 15 and background 1, so it becomes 90 + 7 = 97 and 40 + 4 = 44. The leading
// 0 clears a blink left by the previous attribute.
std::array<SgrText, 256> BuildSgrTable() {
  std::array<SgrText, 256> table{};
  for (int attribute = 0; attribute < 256; ++attribute) {
    int foreground = attribute & 0x0F;
    int background = attribute >> 4 & 0x07;
    int foregroundSgr = (foreground < 8 ? 30 : 90) + kAnsiColour[foreground & 7];
    std::snprintf(table[attribute].data(), table[attribute].size(), "\x1b[0;%d;%d%sm",
                  foregroundSgr, 40 + kAnsiColour[background], attribute & 0x80 ? ";5" : "");
  }
  return table;
}

// Built once, on the first call; the pointers AttributeSgr returns stay valid because the table is
// static.
const std::array<SgrText, 256>& SgrTable() {
  static const std::array<SgrText, 256> table = BuildSgrTable();
  return table;
}

// Terminal positions count from 1: row 3, column 4 gives 4;5.
void AppendCursorMove(std::string* out, int row, int column) {
  char move[16];
  int length = std::snprintf(move, sizeof move, "\x1b[%d;%dH", row + 1, column + 1);
  out->append(move, static_cast<size_t>(length));
}

// Rewriting a few unchanged cells in the present colours is shorter than a cursor move.
constexpr int kLongestRewrittenGap = 3;

// Rows and columns here are the terminal's; the screen row is the terminal row plus viewTop.
bool GapIsCheap(const ScreenRenderer& r, const uint8_t* line, int row, int column) {
  if (r.terminalRow != row || r.terminalColumn < 0 || r.terminalColumn >= column ||
      column - r.terminalColumn > kLongestRewrittenGap) {
    return false;
  }
  for (int c = r.terminalColumn; c < column; ++c) {
    // A gap cell in another colour would need an SGR sequence of its own, which undoes the saving.
    if (line[c * 2 + 1] != r.sgrAttribute) return false;
  }
  return true;
}

void DrawCell(ScreenRenderer* r, const uint8_t* line, int row, int column, std::string* out) {
  uint8_t character = line[column * 2];
  uint8_t attribute = line[column * 2 + 1];
  if (r->sgrAttribute != attribute) {
    out->append(AttributeSgr(attribute));
    r->sgrAttribute = attribute;
  }
  out->append(Cp437Glyph(character), Cp437GlyphLength(character));
  // The record is indexed by terminal row, so viewTop does not enter here.
  int offset = row * kScreenColumns * 2 + column * 2;
  r->shown[offset] = character;
  r->shown[offset + 1] = attribute;
  // After the last column the terminal holds its cursor in a pending wrap: treat it as unknown.
  r->terminalColumn = column + 1 < kScreenColumns ? static_cast<int16_t>(column + 1) : -1;
}

}  // namespace

const char* AttributeSgr(uint8_t attribute) {
  return SgrTable()[attribute].data();
}

void ResetRenderer(ScreenRenderer* renderer, int terminalRows) {
  std::memset(renderer->shown, 0, sizeof renderer->shown);
  // The zeroed cells could match real ones, so this flag rather than their content forces the
  // repaint.
  renderer->shownValid = false;
  renderer->viewRows =
      static_cast<int16_t>(terminalRows < kFewestTerminalRows
                               ? kFewestTerminalRows
                               : (terminalRows > kScreenRows ? kScreenRows : terminalRows));
  renderer->viewTop = 0;
  renderer->sgrAttribute = -1;
  renderer->terminalRow = -1;
  renderer->terminalColumn = -1;
}

// With 24 rows lowestTop is 1: a cursor on row 0 gives 0, on a lower row 1. With 25 rows the
// result is 0.
int ViewTop(int viewRows, uint16_t cursorWord) {
  int cursorRow = cursorWord >> 8;
  if (cursorRow >= kScreenRows) cursorRow = kScreenRows - 1;
  int lowestTop = kScreenRows - viewRows;
  return cursorRow < lowestTop ? cursorRow : lowestTop;
}

size_t RenderScreen(ScreenRenderer* renderer, const uint8_t* video, uint16_t cursorWord,
                    std::string* out) {
  size_t start = out->size();
  bool full = !renderer->shownValid;
  if (full) {
    // Colours are reset before the clear, because many terminals clear in the present background.
    // The cursor goes home too, hence row 0 and column 0 below.
    out->append("\x1b[0m\x1b[H\x1b[2J\x1b[?25h");
    renderer->sgrAttribute = -1;
    renderer->terminalRow = 0;
    renderer->terminalColumn = 0;
  }
  // When the view moves, the rows differ from what the terminal shows and are drawn again.
  renderer->viewTop = static_cast<int16_t>(ViewTop(renderer->viewRows, cursorWord));
  for (int row = 0; row < renderer->viewRows; ++row) {
    const uint8_t* line = video + (row + renderer->viewTop) * kScreenColumns * 2;
    const uint8_t* shownLine = renderer->shown + row * kScreenColumns * 2;
    if (!full && std::memcmp(line, shownLine, kScreenColumns * 2) == 0) continue;
    for (int column = 0; column < kScreenColumns; ++column) {
      if (!full && line[column * 2] == shownLine[column * 2] &&
          line[column * 2 + 1] == shownLine[column * 2 + 1]) {
        continue;
      }
      if (GapIsCheap(*renderer, line, row, column)) {
        // The gap cells equal what is shown, or this pass would have drawn them already, so
        // writing them again only carries the cursor forward.
        for (int c = renderer->terminalColumn; c < column; ++c)
          DrawCell(renderer, line, row, c, out);
      } else if (renderer->terminalRow != row || renderer->terminalColumn != column) {
        AppendCursorMove(out, row, column);
        renderer->terminalRow = static_cast<int16_t>(row);
      }
      DrawCell(renderer, line, row, column, out);
    }
  }
  renderer->shownValid = true;

  int cursorRow = cursorWord >> 8;
  int cursorColumn = cursorWord & 0xFF;
  if (cursorRow >= kScreenRows) cursorRow = kScreenRows - 1;
  if (cursorColumn >= kScreenColumns) cursorColumn = kScreenColumns - 1;
  // viewTop is never greater than the clamped cursor row, so this lands in the view: row 24 with
  // top 1 becomes 23.
  cursorRow -= renderer->viewTop;
  if (renderer->terminalRow != cursorRow || renderer->terminalColumn != cursorColumn) {
    AppendCursorMove(out, cursorRow, cursorColumn);
    renderer->terminalRow = static_cast<int16_t>(cursorRow);
    renderer->terminalColumn = static_cast<int16_t>(cursorColumn);
  }
  return out->size() - start;
}
