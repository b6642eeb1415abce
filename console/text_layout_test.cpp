/*
 * Checks the layout routines on local buffers, since padding and justifying both edit their
 * argument in place. Tables cover cutting, filling, empty and all-blank text, and a further test
 * chains the two routines as a line would use them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "console/console.h"

namespace {

TEST(TextLayout, PadToWidthCutsOrFills) {
  struct Case {
    const char* text;
    int16_t width;
    const char* result;
  };
  const Case cases[] = {
      {"abc", 5, "abc  "}, {"abc", 2, "ab"}, {"abc", 3, "abc"}, {"abc", 0, ""}, {"", 4, "    "}};
  for (const Case& c : cases) {
    char buffer[16];
    // The Z bytes past the copied text serve as markers for a write that runs too far.
    std::memset(buffer, 'Z', sizeof buffer);
    std::snprintf(buffer, sizeof buffer, "%s", c.text);
    EXPECT_STREQ(PadToWidth(buffer, c.width), c.result) << c.text << " to " << c.width;
    // A cut leaves old text after the new terminator: "abc" cut to 0 still has b at index 1, so
    // the marker is checked only when nothing was cut.
    if (c.width >= static_cast<int16_t>(std::strlen(c.text))) {
      EXPECT_EQ(buffer[c.width + 1], 'Z');  // nothing written beyond the terminator
    }
  }
}

TEST(TextLayout, RightJustifyMovesTrailingWhiteSpaceToTheFront) {
  struct Case {
    const char* text;
    const char* result;
  };
  const Case cases[] = {
      {"abc  ", "  abc"}, {"a b\t\n", "  a b"},  {"abc", "abc"}, {"   ", "   "},
      {"", ""},           {" x\r\v\f", "    x"},
  };
  for (const Case& c : cases) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%s", c.text);
    EXPECT_STREQ(RightJustify(buffer), c.result) << '"' << c.text << '"';
  }
}

TEST(TextLayout, PadThenRightJustifyEndsInTheLastColumn) {
  char line[kLineBufferSize] = "Total:";
  // Padding must come first, as it supplies the 14 trailing spaces that are then moved in front of
  // the six characters.
  RightJustify(PadToWidth(line, 20));
  EXPECT_EQ(std::string(line), std::string(14, ' ') + "Total:");
}

TEST(TextLayout, CountCharComparesSignedBytes) {
  EXPECT_EQ(CountChar("a\nb\n\n", '\n'), 3);
  EXPECT_EQ(CountChar("", '\n'), 0);
  EXPECT_EQ(CountChar("\xE9x\xE9", static_cast<signed char>('\xE9')), 2);
  EXPECT_EQ(CountChar("\xE9x\xE9", 0xE9), 0);  // a byte above 127 is negative
}

}  // namespace
