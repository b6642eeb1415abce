/*
 * Checks the renderer by playing its bytes into a small terminal model and comparing the model's
 * cells with the video cells. The Renderer fixture keeps one renderer and one terminal per test,
 * so a render builds on the state left by the one before, as on a real terminal. Besides the
 * resulting picture, one test pins the exact bytes sent, and the random ones run many rounds of
 * small changes.
 */
#include "console/pc/screen_renderer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "console/pc/cp437.h"
#include "console/pc/video_cells.h"

namespace {

uint16_t PackCursor(uint8_t row, uint8_t column) {
  return static_cast<uint16_t>(row << 8 | column);
}

// A small ANSI terminal that understands what the renderer may send: cursor moves, clearing,
// SGR colours and UTF-8 glyphs. Anything else fails the test.
struct ReplayTerminal {
  uint8_t cells[kVideoBytes];
  int row = 0;
  int column = 0;
  int attribute = 0x07;
  int cursorMoves = 0;

  // 0xEE in character and attribute makes cells that were neither cleared nor drawn stand out in
  // the comparison.
  ReplayTerminal() { std::memset(cells, 0xEE, sizeof cells); }

  void Play(const std::string& bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
      uint8_t b = static_cast<uint8_t>(bytes[i]);
      if (b == 0x1B) {
        ASSERT_LT(i + 1, bytes.size());
        ASSERT_EQ(bytes[i + 1], '[');
        // Parameters run up to the final byte, the first one in 0x40 to 0x7E.
        size_t end = i + 2;
        while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7E)) ++end;
        ASSERT_LT(end, bytes.size());
        Control(bytes.substr(i + 2, end - i - 2), bytes[end]);
        i = end + 1;
        continue;
      }
      ASSERT_GE(b, 0x20) << "raw control byte " << int(b) << " at " << i;
      // Code page 437 glyphs lie below U+10000, so three bytes are the most. The bytes e2 96 88
      // give 2, then 0x96, then 0x2588, the full block.
      size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
      uint32_t cp = length == 1 ? b : length == 2 ? b & 0x1F : b & 0x0F;
      for (size_t k = 1; k < length; ++k) cp = cp << 6 | (bytes[i + k] & 0x3F);
      i += length;
      int byte = Cp437FromCodePoint(cp);
      ASSERT_GE(byte, 0) << "no glyph " << cp;
      // Column 80 is allowed after the last glyph of a row; only a further glyph without a cursor
      // move fails.
      ASSERT_LT(column, kScreenColumns) << "the renderer relied on the terminal's wrap";
      cells[row * 160 + column * 2] = static_cast<uint8_t>(byte);
      cells[row * 160 + column * 2 + 1] = static_cast<uint8_t>(attribute);
      ++column;
    }
  }

  void Control(const std::string& parameters, char final) {
    if (final == 'H') {
      ++cursorMoves;
      // Home without parameters matches nothing in sscanf and keeps 1, 1.
      int r = 1, c = 1;
      std::sscanf(parameters.c_str(), "%d;%d", &r, &c);
      row = r - 1;
      column = c - 1;
    } else if (final == 'J') {
      // Erased cells take the default colours; the cursor stays where it is, as with the ANSI
      // erase.
      for (size_t k = 0; k < kVideoBytes; k += 2) {
        cells[k] = ' ';
        cells[k + 1] = 0x07;
      }
    } else if (final == 'm') {
      attribute = SgrToAttribute(parameters);
    } else {
      EXPECT_EQ(parameters + final, "?25h");
    }
  }

  // Reverses AttributeSgr one parameter at a time: 0;93;41;5 gives 0x07, 0x0E, 0x4E and at last
  // 0xCE.
  static int SgrToAttribute(const std::string& parameters) {
    static const int kPcColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    int result = 0x07;
    size_t start = 0;
    // The equal sign lets an empty parameter list through once; atoi then gives 0, a reset.
    while (start <= parameters.size()) {
      size_t end = parameters.find(';', start);
      if (end == std::string::npos) end = parameters.size();
      int n = std::atoi(parameters.substr(start, end - start).c_str());
      if (n == 0) result = 0x07;
      if (n >= 30 && n <= 37) result = (result & 0xF0) | kPcColour[n - 30];
      if (n >= 90 && n <= 97) result = (result & 0xF0) | (8 + kPcColour[n - 90]);
      if (n >= 40 && n <= 47) result = (result & 0x8F) | kPcColour[n - 40] << 4;
      if (n == 5) result |= 0x80;
      start = end + 1;
    }
    return result;
  }

  // Byte 0 shows as a space: compare it so. The terminal's rows 0 to rows - 1 show the screen
  // from row top on.
  void ExpectShows(const uint8_t* video, int top = 0, int rows = kScreenRows) const {
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < kScreenColumns; ++c) {
        int k = r * 160 + c * 2;
        int v = (r + top) * 160 + c * 2;
        uint8_t expected = video[v] == 0 ? ' ' : video[v];
        ASSERT_EQ(cells[k], expected) << "cell " << r << "," << c;
        ASSERT_EQ(cells[k + 1], video[v + 1]) << "attribute " << r << "," << c;
      }
    }
  }
};

class Renderer : public ::testing::Test {
 protected:
  void SetUp() override {
    InitVideoCells(video);
    ResetRenderer(&renderer);
  }
  // Returns the bytes of this render alone, after the terminal has played them.
  std::string Render(uint16_t cursorWord) {
    std::string out;
    RenderScreen(&renderer, video, cursorWord, &out);
    terminal.Play(out);
    return out;
  }

  uint8_t video[kVideoBytes];
  ScreenRenderer renderer;
  ReplayTerminal terminal;
};

TEST_F(Renderer, FullRepaintShowsEveryByteAsAGlyphInItsColours) {
  // The 2000 cells run through the 256 characters nearly eight times, and the attribute, which
  // changes every seven cells, reaches 0xFF at cell 1785 and so takes every value.
  for (size_t k = 0; k < kVideoBytes; k += 2) {
    video[k] = static_cast<uint8_t>(k / 2);
    video[k + 1] = static_cast<uint8_t>(k / 2 / 7);
  }
  Render(PackCursor(24, 1));
  terminal.ExpectShows(video);
  EXPECT_EQ(terminal.row, 24);
  EXPECT_EQ(terminal.column, 1);
}

TEST_F(Renderer, RedrawsOnlyWhatChanged) {
  Render(0);
  EXPECT_EQ(Render(0), "");
  std::string cursorOnly = Render(PackCursor(3, 4));
  EXPECT_EQ(cursorOnly, "\x1b[4;5H");
  std::memcpy(video + 10 * 160, "H\x1fi\x1f", 4);
  std::string oneRow = Render(PackCursor(10, 2));
  // Writing Hi from column 0 leaves the cursor at column 2, where it is wanted, so no second move
  // follows.
  EXPECT_EQ(oneRow, "\x1b[11;1H\x1b[0;97;44mHi");
  terminal.ExpectShows(video);
  // A cursor beyond the screen is shown at the nearest cell.
  Render(PackCursor(200, 200));
  EXPECT_EQ(terminal.row, 24);
  EXPECT_EQ(terminal.column, 79);
}

TEST_F(Renderer, ReplayedChangesAlwaysMatchTheCells) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 random(12345);
  Render(0);
  for (int round = 0; round < 200; ++round) {
    int changes = static_cast<int>(random() % 40);
    for (int i = 0; i < changes; ++i) {
      size_t cell = random() % (kVideoBytes / 2);
      // Runs of neighbouring cells with few attributes exercise the short-gap rewrite.
      for (size_t k = cell; k < cell + random() % 6 && k < kVideoBytes / 2; ++k) {
        // The loop draws a new limit before each cell, so runs differ in length and may be empty.
        video[k * 2] = static_cast<uint8_t>(random());
        video[k * 2 + 1] = static_cast<uint8_t>(0x1A + random() % 3);
      }
    }
    uint16_t cursor =
        PackCursor(static_cast<uint8_t>(random() % 25), static_cast<uint8_t>(random() % 80));
    Render(cursor);
    // An ASSERT inside ExpectShows ends only that function; the wrapper ends the test too.
    ASSERT_NO_FATAL_FAILURE(terminal.ExpectShows(video)) << "round " << round;
    ASSERT_EQ(terminal.row, cursor >> 8);
    ASSERT_EQ(terminal.column, cursor & 0xFF);
  }
}

// On a terminal of 24 rows the view holds the cursor: rows 0 to 23 while the cursor is on row 0,
// rows 1 to 24 once it is below. The terminal always shows the view's cells and the cursor.
TEST_F(Renderer, TwentyFourRowsFollowTheCursor) {
  EXPECT_EQ(ViewTop(24, PackCursor(0, 5)), 0);
  EXPECT_EQ(ViewTop(24, PackCursor(1, 0)), 1);
  EXPECT_EQ(ViewTop(24, PackCursor(24, 1)), 1);
  EXPECT_EQ(ViewTop(25, PackCursor(24, 1)), 0);
  // SetUp chose 25 rows; this starts over with 24 before anything is drawn.
  ResetRenderer(&renderer, 24);
  std::mt19937 random(777);
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 30; ++i) {
      size_t cell = random() % (kVideoBytes / 2);
      video[cell * 2] = static_cast<uint8_t>('A' + random() % 26);
      video[cell * 2 + 1] = static_cast<uint8_t>(0x1A + random() % 3);
    }
    // The cursor mostly low, sometimes on row 0, as the program moves it.
    uint8_t row = random() % 4 == 0 ? 0 : static_cast<uint8_t>(1 + random() % 24);
    Render(PackCursor(row, static_cast<uint8_t>(random() % 80)));
    // The cursor row is 0 to 24, so the top is 0 or 1, and row 24 lands on terminal row 23.
    const int top = row == 0 ? 0 : 1;
    ASSERT_NO_FATAL_FAILURE(terminal.ExpectShows(video, top, 24)) << "round " << round;
    ASSERT_EQ(terminal.row, row - top);
  }
}

// 0xCE is blink, background 4 and foreground 14, so PC red 4 becomes 41 and yellow 14 becomes 93.
TEST(RendererColours, AttributeToSgr) {
  EXPECT_STREQ(AttributeSgr(0x1F), "\x1b[0;97;44m");
  EXPECT_STREQ(AttributeSgr(0x07), "\x1b[0;37;40m");
  EXPECT_STREQ(AttributeSgr(0x2E), "\x1b[0;93;42m");
  EXPECT_STREQ(AttributeSgr(0xCE), "\x1b[0;93;41;5m");
  EXPECT_STREQ(AttributeSgr(0x1C), "\x1b[0;91;44m");
}

}  // namespace
