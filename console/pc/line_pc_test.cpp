/*
 * Checks that text bound for a terminal keeps its layout characters while Esc and other control
 * bytes come out as UTF-8 glyphs.
 */
#include "console/pc/line_pc.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LineMode, TextForATerminalCarriesNoControlSequences) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // The explicit length 2 in the last case keeps the zero byte, which would otherwise end the
  // string.
  const Case cases[] = {
      {"plain line\r\n", "plain line\r\n"},
      {"tab\tbs\bbell\a", "tab\tbs\bbell\a"},
      {"\x1b[2Jgone", "\xe2\x86\x90[2Jgone"},
      {"\x01\x7f", "\xe2\x98\xba\xe2\x8c\x82"},
      {"caf\x82", "caf\xc3\xa9"},
      {std::string("\0x", 2), " x"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendTerminalSafeText(c.text.data(), c.text.size(), &out);
    EXPECT_EQ(out, c.shown);
  }
}

}  // namespace
