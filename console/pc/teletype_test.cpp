/*
 * Runs the teletype on an in-memory screen and checks the characters, attributes, cursor word and
 * bell count it leaves. The fixture stores each returned cursor, so successive writes would
 * continue where the last one stopped. Tests set the cursor or single attribute bytes directly
 * before writing.
 */
#include "console/pc/teletype.h"

#include <gtest/gtest.h>

#include <string>

#include "console/pc/video_cells.h"

namespace {

struct Screen {
  uint8_t video[kVideoBytes];
  uint16_t cursor = 0;
  Screen() { InitVideoCells(video); }
  TeletypeResult Write(const std::string& text) {
    TeletypeResult result = TeletypeWrite(video, cursor, text.data(), text.size());
    cursor = result.cursorWord;
    return result;
  }
  // Takes the even bytes of a 160-byte row and trims trailing spaces. For a blank row the search
  // gives npos, and adding 1 wraps to 0, so the result is empty.
  std::string Row(int row) const {
    std::string text(reinterpret_cast<const char*>(video) + row * 160, 160);
    std::string characters;
    for (size_t i = 0; i < text.size(); i += 2) characters += text[i];
    return characters.substr(0, characters.find_last_not_of(' ') + 1);
  }
  uint8_t Attribute(int row, int column) const { return video[row * 160 + column * 2 + 1]; }
};

TEST(Teletype, WritesCharactersInTheCellsOwnAttribute) {
  Screen screen;
  screen.video[1] = 0x1E;
  // The tab fills columns 2 to 7, and the backspace at column 0 of row 1 does nothing, so Y lands
  // there.
  screen.Write("ok\tX\r\n\bY\a");
  EXPECT_EQ(screen.Row(0), "ok      X");
  EXPECT_EQ(screen.Attribute(0, 0), 0x1E);
  EXPECT_EQ(screen.Attribute(0, 1), 0x07);
  EXPECT_EQ(screen.Row(1), "Y");
  EXPECT_EQ(screen.cursor, 0x0101);
}

TEST(Teletype, NewlineReturnsWrapsAndScrolls) {
  Screen screen;
  screen.cursor = 24 << 8 | 78;
  // Column 0 matters here: b fills column 79 and wraps before the first scroll, so the fill
  // attribute is read from this cell.
  screen.video[24 * 160 + 1] = 0x4F;
  TeletypeResult result = screen.Write("abc\nd\a\a");
  EXPECT_EQ(screen.Row(22), std::string(78, ' ') + "ab");
  EXPECT_EQ(screen.Row(23), "c");
  EXPECT_EQ(screen.Row(24), "d");
  // The new bottom rows took the attribute of the cell under the cursor.
  EXPECT_EQ(screen.Attribute(23, 5), 0x4F);
  EXPECT_EQ(screen.Attribute(24, 70), 0x4F);
  EXPECT_EQ(screen.Attribute(22, 5), 0x07);
  EXPECT_EQ(result.bells, 2);
  EXPECT_EQ(screen.cursor, 24 << 8 | 1);
}

TEST(Teletype, CursorBeyondTheScreenWritesAtTheNearestCell) {
  Screen screen;
  screen.cursor = 0xFFFF;
  screen.Write("z");
  EXPECT_EQ(screen.Row(23), std::string(79, ' ') + "z");
  EXPECT_EQ(screen.cursor, 24 << 8);
}

}  // namespace
