/*
 * Checks the console library by writing, painting or moving the cursor, then reading characters,
 * attributes and cursor back through pc. Console and the video memory keep their state between
 * calls, so the table-driven tests set the screen or the cursor again for each row. A start
 * position is set before ConsolePrint, which begins at the BIOS cursor, whereas WriteSpaces begins
 * at Console.cursor. The expected positions assume a window as large as the 80 x 25 screen.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console_core.h"
#include "console/console_test_support.h"

namespace {

using ConsoleCore = ConsoleOnMemoryPc;

// A character expected at one place after the whole text has been written, so after any scrolling.
struct Cell {
  int row;
  int column;
  char character;
};

// The end position is where the BIOS cursor stands after the call. The outputCount counts
// characters of the text, not cells filled.
struct WriterCase {
  const char* name;
  int startRow;
  int startColumn;
  std::string text;
  int endRow;
  int endColumn;
  int outputCount;
  std::vector<Cell> cells;
};

TEST_F(ConsoleCore, CharacterWriterControlsWrapAndScroll) {
  // Fills a row exactly. The last w already wraps to row 1, so a newline after it leads to row 2
  // and leaves row 1 blank; the count is 80 + 1 + 1 = 82.
  const std::string eighty(80, 'w');
  // A tab counts once however many spaces it stores, so a tab and an X give 2. On the bottom row,
  // expected cells are one row higher than where they were written if a scroll followed.
  const std::vector<WriterCase> cases = {
      {"wrap at column 79", 0, 78, "abc", 1, 1, 3, {{0, 78, 'a'}, {0, 79, 'b'}, {1, 0, 'c'}}},
      {"80 characters and a newline skip a row",
       0,
       0,
       eighty + "\nX",
       2,
       1,
       82,
       {{0, 79, 'w'}, {1, 0, ' '}, {2, 0, 'X'}}},
      {"newline on the bottom row scrolls",
       24,
       5,
       "x\ny",
       24,
       1,
       3,
       {{23, 5, 'x'}, {24, 0, 'y'}, {24, 5, ' '}}},
      {"glyph in the bottom-right cell scrolls",
       24,
       79,
       "zq",
       24,
       1,
       2,
       {{23, 79, 'z'}, {24, 0, 'q'}}},
      {"tab in column 0 writes 8 spaces", 0, 0, "\tX", 0, 9, 2, {{0, 8, 'X'}}},
      {"tab in column 75 writes 5 spaces and wraps",
       0,
       75,
       "\tX",
       1,
       1,
       2,
       {{0, 79, ' '}, {1, 0, 'X'}}},
      {"tab in column 79 writes 1 space and wraps", 0, 79, "\tX", 1, 1, 2, {{1, 0, 'X'}}},
      {"tab in column 3 goes to column 8", 2, 3, "\tX", 2, 9, 2, {{2, 8, 'X'}}},
      {"backspace in column 0 does nothing", 3, 0, "\bX", 3, 1, 2, {{3, 0, 'X'}}},
      {"backspace moves left without erasing",
       3,
       5,
       "ab\b\bX",
       3,
       6,
       5,
       {{3, 5, 'X'}, {3, 6, 'b'}}},
      {"carriage return", 3, 5, "ab\rX", 3, 1, 4, {{3, 0, 'X'}, {3, 6, 'b'}}},
      {"vertical tab keeps the column", 3, 5, "a\vX", 4, 7, 3, {{4, 6, 'X'}}},
      {"form feed blanks and homes", 10, 10, "old\fX", 0, 1, 5, {{0, 0, 'X'}, {10, 10, ' '}}},
      {"other control bytes are glyphs",
       0,
       0,
       "\x01\x1b\x7f",
       0,
       3,
       3,
       {{0, 0, '\x01'}, {0, 1, '\x1b'}, {0, 2, '\x7f'}}},
      {"bell writes nothing", 0, 0, "\aX", 0, 1, 2, {{0, 0, 'X'}}},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh screen, glyphs of an earlier case could satisfy or spoil the cells checked
    // here.
    ScreenClear();
    SetCursorPosition(static_cast<uint8_t>(c.startRow), static_cast<uint8_t>(c.startColumn));
    // Passed as an argument to "%s", the text reaches the writer without being searched for
    // directives.
    EXPECT_EQ(ConsolePrint("%s", c.text.c_str()), c.outputCount);
    EXPECT_EQ(pc.CursorRow(), c.endRow);
    EXPECT_EQ(pc.CursorColumn(), c.endColumn);
    for (const Cell& cell : c.cells) {
      EXPECT_EQ(pc.CharAt(cell.row, cell.column), static_cast<uint8_t>(cell.character))
          << "cell " << cell.row << "," << cell.column;
    }
  }
}

TEST_F(ConsoleCore, WriteSpacesWrapsAndCountsEverySpace) {
  // Sets the attribute and writes no character.
  ConsolePrint("%a4E");
  // Set in the record directly, because WriteSpaces does not read the BIOS cursor.
  Console.cursor = PackPosition(24, 78);
  // WriteSpaces adds to the count and does not clear it; ConsolePrint does that for its own calls.
  Console.outputCount = 0;
  // The spaces go to columns 78 and 79, the wrap scrolls them to row 23, and the third lands in
  // (24, 0), leaving the cursor at column 1.
  WriteSpaces(3);
  EXPECT_EQ(Console.outputCount, 3);
  EXPECT_EQ(Console.cursor, PackPosition(24, 1));
  EXPECT_EQ(pc.AttributeAt(23, 79), 0x4E);
  EXPECT_EQ(pc.AttributeAt(24, 0), 0x4E);
}

TEST_F(ConsoleCore, ScrollMovesCharactersWithAttributesAndFillsInCurrentAttribute) {
  SetCursorPosition(23, 0);
  // Two digits are the limit of a directive, so the b of "bottom" is text although it is also a
  // hexadecimal digit.
  ConsolePrint("%a1Ctop\n%a2Abottom");
  // The cursor is on row 24 by now, so this newline scrolls: "top" goes from row 23 to 22,
  // "bottom" from 24 to 23, and the new row is blanked in 0x4F.
  ConsolePrint("%a4F\n");
  EXPECT_EQ(pc.RowTrimmed(22), "top");
  EXPECT_EQ(pc.AttributeAt(22, 0), 0x1C);
  EXPECT_EQ(pc.RowTrimmed(23), "bottom");
  EXPECT_EQ(pc.AttributeAt(23, 0), 0x2A);
  EXPECT_EQ(pc.RowTrimmed(24), "");
  EXPECT_EQ(pc.AttributeAt(24, 40), 0x4F);
  EXPECT_EQ(pc.CursorRow(), 24);
  EXPECT_EQ(pc.CursorColumn(), 0);
}

// The count covers the characters shown, so the directive itself adds nothing to it.
TEST_F(ConsoleCore, PrinterDirectives) {
  struct Case {
    const char* format;
    const char* shown;
    uint8_t attribute;  // of the first cell
    int16_t count;
  };
  const Case cases[] = {
      {"%a7Ex", "x", 0x7E, 1},  // a second hex digit is always taken
      {"%a7x", "x", 0x07, 1},   // one digit
      {"%a1fz", "z", 0x1F, 1},  // either case
      {"%aqz", "qz", 0x1F, 2},  // no digit: the attribute stays
      {"100%%", "100%", 0x1F, 4},
      {"ab%", "ab", 0x1F, 2},   // a percent sign at the end ends the format
      {"%q%d", "qd", 0x1F, 2},  // not a directive: the letter itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    ScreenClear();
    // Set again for each case, because an attribute chosen by "%a" outlives the call.
    Console.attribute = 0x1F;
    EXPECT_EQ(ConsolePrint(c.format), c.count);
    EXPECT_EQ(pc.RowTrimmed(0), c.shown);
    EXPECT_EQ(pc.AttributeAt(0, 0), c.attribute);
  }
}

TEST_F(ConsoleCore, AttributeFromArgumentStaysSetAfterTheCall) {
  // The five characters are a, b, X, Y and c; the attribute argument is not counted, and its low
  // byte 0x34 applies from b onward.
  EXPECT_EQ(ConsolePrint("a%a*b%sc", 0x1234, "XY"), 5);
  EXPECT_EQ(pc.RowTrimmed(0), "abXYc");
  EXPECT_EQ(pc.AttributeAt(0, 0), 0x1F);
  EXPECT_EQ(pc.AttributeAt(0, 1), 0x34);
  EXPECT_EQ(pc.AttributeAt(0, 4), 0x34);
  EXPECT_EQ(Console.attribute, 0x34);
}

// The text is longer than the 80-character run buffer, so it goes out in several runs, yet the
// cursor may move only at the end of the call.
TEST_F(ConsoleCore, LongTextGoesOutWholeAndMovesTheCursorOnce) {
  std::string text(150, 'x');
  // Leaves 100 x before the newline and 49 after it: 80 fill row 0, 20 go to row 1, and the 49
  // with the "!" go to row 2.
  text[100] = '\n';
  int movesBefore = pc.CursorMoves();
  EXPECT_EQ(ConsolePrint("%s%s", text.c_str(), "!"), 151);
  EXPECT_EQ(pc.CursorMoves(), movesBefore + 1);
  EXPECT_EQ(pc.RowText(0), std::string(80, 'x'));
  EXPECT_EQ(pc.RowTrimmed(1), std::string(20, 'x'));
  EXPECT_EQ(pc.RowTrimmed(2), std::string(49, 'x') + "!");
}

TEST_F(ConsoleCore, CursorSetOutsideTheScreenWritesAtTheNearestCell) {
  // This position is accepted unchecked; ConsolePrint then brings it to (24, 79).
  SetCursorPosition(200, 200);
  ConsolePrint("ab");
  EXPECT_EQ(pc.CharAt(23, 79), 'a');  // written in the last cell, then scrolled up by the wrap
  EXPECT_EQ(pc.CharAt(24, 0), 'b');
}

TEST_F(ConsoleCore, PaintAttributeRefusesRectanglesOffTheScreen) {
  struct Case {
    uint16_t topLeft;
    uint16_t bottomRight;
    int16_t result;
  };
  const Case cases[] = {
      {PackPosition(0, 0), PackPosition(24, 79), 0}, {PackPosition(3, 4), PackPosition(3, 4), 0},
      {PackPosition(0, 0), PackPosition(24, 80), 1}, {PackPosition(0, 0), PackPosition(25, 79), 1},
      {PackPosition(0, 6), PackPosition(2, 5), 1},   {PackPosition(3, 0), PackPosition(2, 5), 1},
  };
  for (const Case& c : cases) {
    ScreenFill(0x1F);
    Console.attribute = 0x4E;
    EXPECT_EQ(PaintAttribute(c.topLeft, c.bottomRight), c.result) << std::hex << c.bottomRight;
    // A refused rectangle must leave even its top left cell, which is on the screen in every case,
    // in the old attribute.
    uint8_t expected = c.result == 0 ? 0x4E : 0x1F;
    EXPECT_EQ(pc.AttributeAt(c.topLeft >> 8, c.topLeft & 0xFF), expected);
  }
  ScreenFill(0x1F);
  ConsolePrint("%a1Fkeep");
  Console.attribute = 0x70;
  // Covers rows 0 to 1 and columns 1 to 2. Cell (1, 2) is the inclusive corner, while (0, 0) and
  // (1, 3) lie just outside.
  EXPECT_EQ(PaintAttribute(PackPosition(0, 1), PackPosition(1, 2)), 0);
  EXPECT_EQ(pc.RowTrimmed(0), "keep");
  EXPECT_EQ(pc.AttributeAt(0, 0), 0x1F);
  EXPECT_EQ(pc.AttributeAt(1, 2), 0x70);
  EXPECT_EQ(pc.AttributeAt(1, 3), 0x1F);
}

TEST_F(ConsoleCore, PlaceCursorRefusesOffScreenAndKeepsOnMinusOne) {
  struct Case {
    int16_t row;
    int16_t column;
    int16_t result;
    int endRow;
    int endColumn;
  };
  // Only -1 means keep, so -2 is refused. A refusal moves neither coordinate: (-1, 80) leaves the
  // cursor at (7, 9).
  const Case cases[] = {
      {25, 0, 1, 7, 9},   {0, 80, 1, 7, 9}, {-2, 0, 1, 7, 9},  {24, 79, 0, 24, 79},
      {-1, 10, 0, 7, 10}, {3, -1, 0, 3, 9}, {-1, -1, 0, 7, 9}, {-1, 80, 1, 7, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.row << "," << c.column);
    SetCursorPosition(7, 9);
    EXPECT_EQ(PlaceCursor(c.row, c.column), c.result);
    EXPECT_EQ(pc.CursorRow(), c.endRow);
    EXPECT_EQ(pc.CursorColumn(), c.endColumn);
  }
}

TEST_F(ConsoleCore, ScreenSetupAndClear) {
  // Samples rows 0, 8, 16 and 24 and columns 0 to 78 in steps of 13, before the test itself writes
  // anything.
  for (int row = 0; row < 25; row += 8) {
    for (int column = 0; column < 80; column += 13) {
      EXPECT_EQ(pc.AttributeAt(row, column), 0x1F);
      EXPECT_EQ(pc.CharAt(row, column), ' ');
    }
  }
  EXPECT_EQ(pc.CursorWord(), 0);

  ConsolePrint("%a47text");
  ScreenSetup(1);  // paints, keeps the characters
  EXPECT_EQ(pc.RowTrimmed(0), "text");
  EXPECT_EQ(pc.AttributeAt(0, 0), 0x1F);
  ScreenSetup(2);
  EXPECT_EQ(pc.CursorRow(), 24);
  EXPECT_EQ(pc.CursorColumn(), 1);
  // Modes other than 1 and 2 must leave the cursor where mode 2 put it.
  ScreenSetup(0);
  ScreenSetup(3);
  EXPECT_EQ(pc.CursorColumn(), 1);

  // In diagnostics mode the set-up leaves the colours, the clear uses the one under the cursor.
  SetConsoleDiagnostics(true);
  ScreenFill(0x07);
  ScreenSetup(1);
  ScreenClear();
  EXPECT_EQ(pc.AttributeAt(12, 40), 0x07);
  // Placing the cursor on the last row at exit applies in diagnostics mode too.
  ScreenSetup(2);
  EXPECT_EQ(pc.CursorRow(), 24);
}

TEST_F(ConsoleCore, ResetConsoleRestoresTheLoadValues) {
  // Changes fields and the diagnostics switch first, so that the checks below show the reset at
  // work. The load attribute is 7, not the 0x1F seen at the start of other tests.
  Console.attribute = 0x55;
  Console.windowSize = 0;
  SetConsoleDiagnostics(true);
  ResetConsole();
  EXPECT_EQ(Console.bottomRightOffset, 3998);
  EXPECT_EQ(Console.videoSegment, 0xB800);
  EXPECT_EQ(Console.windowBottomRight, PackPosition(24, 79));
  EXPECT_EQ(Console.windowSize, PackPosition(25, 80));
  EXPECT_EQ(Console.fillChar, ' ');
  EXPECT_EQ(Console.attribute, 7);
  EXPECT_FALSE(ConsoleDiagnostics());
}

}  // namespace
