// The console library core: the state record, the character writer, the printer, the attribute
// painter and the cursor, all working straight on the video memory.
#include "console/console.h"

#include <cstdarg>
#include <cstring>

#include "console/console_core.h"

namespace {

// Positions pack the row in the high byte and the column in the low byte. The bottom right corner
// is inclusive (24, 79), while windowSize holds counts (25, 80). The last cell starts at byte 24 *
// 160 + 79 * 2 = 3998.
constexpr ConsoleState kConsoleAtLoad = {
    .bottomRightOffset = 3998,
    .topLeftOffset = 0,
    .videoSegment = 0xB800,
    .windowTopLeft = PackPosition(0, 0),
    .windowBottomRight = PackPosition(24, 79),
    .windowSize = PackPosition(25, 80),
    .rowSkip = 0,
    .cursor = 0,
    .fillChar = ' ',
    .attribute = 7,
    .outputCount = 0,
    .runBuffer = {},
};

}  // namespace

char LineBuffer[kLineBufferSize];
ConsoleState Console = kConsoleAtLoad;
const ScreenSettings ScreenInfo = {kScreenRows, kScreenColumns};

namespace {

// A cell takes two bytes, the character and then its attribute, so a row of 80 cells takes 160.
constexpr int kRowBytes = kScreenColumns * 2;
// One less than the 81 bytes of Console.runBuffer, which leaves room for the NUL that FlushRun
// adds.
constexpr int kRunCapacity = 80;

bool diagnosticsMode = false;

uint8_t RowOf(uint16_t position) {
  return static_cast<uint8_t>(position >> 8);
}
uint8_t ColumnOf(uint16_t position) {
  return static_cast<uint8_t>(position & 0xFF);
}

// No range check here: the position must already be on the screen. Position 0x0102 is row 1,
// column 2, hence byte 160 + 4 = 164.
uint8_t* CellIn(uint8_t* video, uint16_t position) {
  return video + RowOf(position) * kRowBytes + ColumnOf(position) * 2;
}

uint8_t* CellAt(uint16_t position) {
  return CellIn(Pc().VideoMemory(), position);
}

void CountOutput(int count) {
  Console.outputCount = static_cast<uint16_t>(Console.outputCount + count);
}

// Down one row; below the window's bottom row the window scrolls instead.
void LineDown() {
  // The scroll keeps the column, so a vertical tab on the bottom row stays in its column.
  if (RowOf(Console.cursor) >= RowOf(Console.windowBottomRight)) {
    ScrollUp();
  } else {
    Console.cursor = static_cast<uint16_t>(Console.cursor + 0x100);
  }
}

// Stores one glyph at the cursor and advances; the wrap at the right edge is never deferred.
void StoreGlyph(uint8_t* video, uint8_t character) {
  // Leaves outputCount alone. The callers count, which lets a tab that stores up to eight spaces
  // count as one character.
  uint8_t* cell = CellIn(video, Console.cursor);
  cell[0] = character;
  cell[1] = Console.attribute;
  // A glyph stored at (24, 79) of the full window therefore scrolls at once: it ends up at (23,
  // 79) and the cursor at (24, 0).
  if (ColumnOf(Console.cursor) >= ColumnOf(Console.windowBottomRight)) {
    Console.cursor = PackPosition(RowOf(Console.cursor), ColumnOf(Console.windowTopLeft));
    LineDown();
  } else {
    ++Console.cursor;
  }
}

// Does not move the cursor; the form feed in WriteChar sends it home afterwards.
void BlankWindow() {
  for (int row = RowOf(Console.windowTopLeft); row <= RowOf(Console.windowBottomRight); ++row) {
    for (int column = ColumnOf(Console.windowTopLeft);
         column <= ColumnOf(Console.windowBottomRight); ++column) {
      uint8_t* cell = CellAt(PackPosition(static_cast<uint8_t>(row), static_cast<uint8_t>(column)));
      cell[0] = Console.fillChar;
      cell[1] = Console.attribute;
    }
  }
}

// The BIOS cursor may stand outside the window (SetCursorPosition does not check); writing
// starts at the nearest cell inside it, so that nothing lands beyond the video memory.
uint16_t CursorInsideWindow(uint16_t cursor) {
  // With the full window, (200, 200) becomes (24, 79); row and column are limited separately.
  uint8_t row = RowOf(cursor);
  uint8_t column = ColumnOf(cursor);
  if (row < RowOf(Console.windowTopLeft)) row = RowOf(Console.windowTopLeft);
  if (row > RowOf(Console.windowBottomRight)) row = RowOf(Console.windowBottomRight);
  if (column < ColumnOf(Console.windowTopLeft)) column = ColumnOf(Console.windowTopLeft);
  if (column > ColumnOf(Console.windowBottomRight)) column = ColumnOf(Console.windowBottomRight);
  return PackPosition(row, column);
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only valid after IsHexDigit has accepted c, since anything outside the first two ranges is taken
// as a capital A to F.
uint8_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}

// Counts the characters waiting in Console.runBuffer. The text itself lives in the console record,
// so only one run can be pending at a time.
struct RunState {
  int length;
};

void FlushRun(RunState* run) {
  if (run->length == 0) return;
  // WriteRun finds the end of the text by this NUL. The length is at most 80 here, so the NUL
  // stays inside the buffer.
  Console.runBuffer[run->length] = '\0';
  WriteRun();
  run->length = 0;
}

void AddToRun(RunState* run, char character) {
  Console.runBuffer[run->length++] = character;
  // Flushing as soon as the run is full guarantees a free place for the next character.
  if (run->length == kRunCapacity) FlushRun(run);
}

// Reads a "%a" directive after the letter a; returns the format position after it.
const char* ReadAttributeDirective(const char* p, va_list* arguments) {
  if (*p == '*') {
    // A variadic argument arrives as an int, and only its low byte counts: 0x1234 sets attribute
    // 0x34.
    Console.attribute = static_cast<uint8_t>(va_arg(*arguments, int) & 0xFF);
    return p + 1;
  }
  if (!IsHexDigit(*p)) return p;  // no digits: the attribute stays
  uint8_t value = HexValue(*p++);
  // A second hexadecimal digit is always taken as part of the attribute, so "%a1C" gives 1 << 4 |
  // 12 = 0x1C. Text that begins with such a digit needs a two-digit directive before it.
  if (IsHexDigit(*p)) value = static_cast<uint8_t>(value << 4 | HexValue(*p++));
  Console.attribute = value;
  return p;
}

}  // namespace

void ResetConsole() {
  Console = kConsoleAtLoad;
  diagnosticsMode = false;
}

void SetConsoleDiagnostics(bool on) {
  diagnosticsMode = on;
}

bool ConsoleDiagnostics() {
  return diagnosticsMode;
}

void ScrollUp() {
  uint8_t* video = Pc().VideoMemory();
  uint8_t top = RowOf(Console.windowTopLeft);
  uint8_t bottom = RowOf(Console.windowBottomRight);
  uint8_t left = ColumnOf(Console.windowTopLeft);
  // Both edges belong to the window: columns 0 to 79 give 80 cells, or 160 bytes.
  size_t rowLength = static_cast<size_t>(ColumnOf(Console.windowBottomRight) - left + 1) * 2;
  if (rowLength == kRowBytes) {
    // A window as wide as the screen is one block of memory.
    std::memmove(CellIn(video, PackPosition(top, 0)), CellIn(video, PackPosition(top + 1, 0)),
                 (bottom - top) * rowLength);
  } else {
    // Going from the top down, each row is copied up before the next step overwrites it.
    for (int row = top; row < bottom; ++row) {
      std::memmove(CellIn(video, PackPosition(static_cast<uint8_t>(row), left)),
                   CellIn(video, PackPosition(static_cast<uint8_t>(row + 1), left)), rowLength);
    }
  }
  // The freed row takes the attribute in force now, not that of the text that moved up. In a
  // window of one row nothing moves and only this blanking happens.
  uint8_t* cell = CellIn(video, PackPosition(bottom, left));
  for (size_t i = 0; i < rowLength; i += 2) {
    cell[i] = Console.fillChar;
    cell[i + 1] = Console.attribute;
  }
  Console.cursor = PackPosition(bottom, ColumnOf(Console.cursor));
}

void WriteChar(uint8_t character) {
  // Every character counts as one, even a bell or a backspace that stores nothing.
  CountOutput(1);
  switch (character) {
    case '\r':
      Console.cursor = PackPosition(RowOf(Console.cursor), ColumnOf(Console.windowTopLeft));
      break;
    case '\n':
      Console.cursor = PackPosition(RowOf(Console.cursor), ColumnOf(Console.windowTopLeft));
      LineDown();
      break;
    case '\v':
      LineDown();
      break;
    case '\b':
      // Only moves the cursor; the glyph it passes over stays until something is written there.
      if (ColumnOf(Console.cursor) > ColumnOf(Console.windowTopLeft)) --Console.cursor;
      break;
    case '\t':
      // Tab stops every 8 columns of the screen, whatever the window.
      do {
        // At least one space is written even on a tab stop, so column 0 goes to column 8. The test
        // for the left edge ends the tab after a wrap: from column 75 it fills 75 to 79 and stops.
        StoreGlyph(Pc().VideoMemory(), ' ');
      } while (ColumnOf(Console.cursor) % 8 != 0 &&
               ColumnOf(Console.cursor) != ColumnOf(Console.windowTopLeft));
      break;
    case '\f':
      BlankWindow();
      Console.cursor = Console.windowTopLeft;
      break;
    case '\a':
      Pc().Tone(kBellDivisor, kBellMicroseconds);
      break;
    default:
      StoreGlyph(Pc().VideoMemory(), character);
      break;
  }
}

void WriteRun() {
  uint8_t* video = Pc().VideoMemory();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(Console.runBuffer);
  // The bound stops the search at the end of the buffer should no NUL be found.
  const uint8_t* end = p + strnlen(Console.runBuffer, sizeof Console.runBuffer);
  while (p < end) {
    int printable = 0;
    // The bytes are read as unsigned, so codes from 0x80 up count as printable and not as control
    // characters.
    while (p < end && *p >= 0x20) {
      StoreGlyph(video, *p++);
      ++printable;
    }
    // Counts just the printable stretch; WriteChar counts the control byte that ended it.
    CountOutput(printable);
    if (p < end) WriteChar(*p++);
  }
}

void WriteSpaces(uint8_t count) {
  uint8_t* video = Pc().VideoMemory();
  for (int i = 0; i < count; ++i) StoreGlyph(video, ' ');
  CountOutput(count);
}

int16_t ConsolePrint(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // Each call starts from the BIOS cursor, not from where Console.cursor was left, which is how
  // SetCursorPosition takes effect on the next print.
  Console.cursor = CursorInsideWindow(Pc().CursorWord());
  Console.outputCount = 0;
  RunState run{0};
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      AddToRun(&run, *p++);
      continue;
    }
    // Text gathered so far must go out before the directive is read, or a "%a" would recolour
    // characters that precede it.
    FlushRun(&run);
    ++p;
    if (*p == '\0') break;  // a percent sign at the very end ends the format
    char directive = *p++;
    if (directive == 's') {
      const char* text = va_arg(arguments, const char*);
      if (text == nullptr) text = "(null)";
      while (*text != '\0') AddToRun(&run, *text++);
      FlushRun(&run);
    } else if (directive == 'a') {
      p = ReadAttributeDirective(p, &arguments);
    } else {
      // Another letter stands for itself and takes no argument: "%%" shows a percent sign and "%d"
      // shows d.
      AddToRun(&run, directive);
    }
  }
  va_end(arguments);
  FlushRun(&run);
  uint8_t row = RowOf(Console.cursor) > 24 ? 24 : RowOf(Console.cursor);
  uint8_t column = ColumnOf(Console.cursor) > 79 ? 79 : ColumnOf(Console.cursor);
  // The glyphs went straight to video memory, so the visible cursor moves just once per call.
  Pc().SetCursor(row, column);
  return static_cast<int16_t>(Console.outputCount);
}

int16_t PaintAttribute(uint16_t topLeft, uint16_t bottomRight) {
  // Both corners are inclusive. A rectangle that is off the screen or reversed is refused whole,
  // before any cell changes.
  if (ColumnOf(bottomRight) > 79 || RowOf(bottomRight) > 24 ||
      ColumnOf(topLeft) > ColumnOf(bottomRight) || RowOf(topLeft) > RowOf(bottomRight)) {
    return 1;
  }
  for (int row = RowOf(topLeft); row <= RowOf(bottomRight); ++row) {
    for (int column = ColumnOf(topLeft); column <= ColumnOf(bottomRight); ++column) {
      // Index 1 is the attribute byte of the cell, so the characters stay as they are.
      CellAt(PackPosition(static_cast<uint8_t>(row), static_cast<uint8_t>(column)))[1] =
          Console.attribute;
    }
  }
  return 0;
}

int16_t PlaceCursor(int16_t row, int16_t column) {
  uint16_t present = Pc().CursorWord();
  // Minus one keeps the present row or column. The range check follows, so a kept value is checked
  // as well.
  if (row == -1) row = RowOf(present);
  if (column == -1) column = ColumnOf(present);
  // The cast turns a negative number into a large one, so -2 becomes 65534 and fails the same
  // comparison.
  if (static_cast<uint16_t>(row) > 24 || static_cast<uint16_t>(column) > 79) return 1;
  Pc().SetCursor(static_cast<uint8_t>(row), static_cast<uint8_t>(column));
  return 0;
}

void SetCursorPosition(uint8_t row, uint8_t column) {
  Pc().SetCursor(row, column);
}
