/*
 * Feeds byte strings to DecodeKey and checks the key word, the number of bytes consumed and
 * whether there is a key at all. Complete keystrokes, unfinished sequences and sequences without a
 * key are tested apart, because they differ in which of the three results matters. The unfinished
 * ones are decoded both with final false and with final true.
 */
#include "console/pc/key_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

DecodedKey Decode(const std::string& bytes, bool final = true) {
  return DecodeKey(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), final);
}

TEST(KeyDecoder, KeysGiveTheirPcKeyWords) {
  struct Case {
    const char* name;
    std::string bytes;
    uint16_t keyWord;
    size_t consumed;
  };
  // A key word is the scan code times 256 plus the character: c is 0x2E and 0x63, so 0x2E63. Where
  // bytes of a second key follow, as in ab, only the first key may be consumed.
  const Case cases[] = {
      {"letter", "c", 0x2E63, 1},
      {"capital", "C", 0x2E43, 1},
      {"Enter", "\r", 0x1C0D, 1},
      {"Backspace", "\x7f", 0x0E08, 1},
      {"Tab", "\t", 0x0F09, 1},
      {"space", " ", 0x3920, 1},
      {"Ctrl-C", "\x03", 0x2E03, 1},
      {"lone Esc", "\x1b", 0x011B, 1},
      {"Up", "\x1b[A", 0x4800, 3},
      {"Down", "\x1bOB", 0x5000, 3},
      {"Left", "\x1b[D", 0x4B00, 3},
      {"Right", "\x1b[C", 0x4D00, 3},
      {"Home", "\x1b[1~", 0x4700, 4},
      {"End", "\x1b[F", 0x4F00, 3},
      {"Page Down", "\x1b[6~", 0x5100, 4},
      {"Delete", "\x1b[3~", 0x5300, 4},
      {"F1", "\x1bOP", 0x3B00, 3},
      {"F5", "\x1b[15~", 0x3F00, 5},
      {"F10", "\x1b[21~", 0x4400, 5},
      {"F12", "\x1b[24~", 0x8600, 5},
      {"Ctrl-Up", "\x1b[1;5A", 0x4800, 6},
      {"Esc then a letter", "\x1bx", 0x011B, 1},
      {"e acute", "\xc3\xa9", 0x0082, 2},
      {"block", "\xe2\x96\x88", 0x00DB, 3},
      {"two keys", "ab", 0x1E61, 1},
  };
  for (const Case& c : cases) {
    DecodedKey key = Decode(c.bytes);
    EXPECT_TRUE(key.hasKey) << c.name;
    EXPECT_EQ(key.keyWord, c.keyWord) << c.name;
    EXPECT_EQ(key.consumed, c.consumed) << c.name;
  }
}

TEST(KeyDecoder, UnfinishedSequencesWaitUnlessNothingMoreComes) {
  // The last entry is the first two of the three UTF-8 bytes of a block glyph.
  for (const std::string bytes : {"\x1b", "\x1b[", "\x1b[1;5", "\xe2\x96"}) {
    EXPECT_EQ(Decode(bytes, false).consumed, 0u) << bytes.size();
    EXPECT_GT(Decode(bytes, true).consumed, 0u) << bytes.size();
  }
  DecodedKey esc = Decode("\x1b[", true);
  EXPECT_TRUE(esc.hasKey);
  EXPECT_EQ(esc.keyWord, 0x011B);
  // One byte consumed leaves the bracket to be decoded as a key of its own.
  EXPECT_EQ(esc.consumed, 1u);
}

TEST(KeyDecoder, SequencesWithoutAPcKeyAreDropped) {
  for (const std::string bytes : {"\x1b[99~", "\x1b[M", "\xf0\x9f\x98\x80", "\x80"}) {
    DecodedKey key = Decode(bytes);
    EXPECT_FALSE(key.hasKey);
    // The whole sequence must be consumed, or its tail would be read as typed characters.
    EXPECT_EQ(key.consumed, bytes.size());
  }
}

}  // namespace
