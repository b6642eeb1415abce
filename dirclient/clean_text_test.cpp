// Texts from outside made harmless: control characters out, quotes cut.
#include "dirclient/clean_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CleanText, ControlCharactersBecomeQuestionMarks) {
  struct Case {
    std::string text;
    std::string cleaned;
  } cases[] = {
      {"Plain name with spaces", "Plain name with spaces"},
      {std::string("a\0b", 3), "a?b"},
      {"\x1B[2J\x1B]0;title\x07", "?[2J?]0;title?"},
      {"tab\there\nline\rcr\bbs\ffeed\x7F", "tab?here?line?cr?bs?feed?"},
      // C1 controls are two bytes of UTF-8 and become one '?'; U+00A0 and U+00E9 stay.
      {"\xC2\x9B"
       "31m\xC2\x80\xC2\x9F",
       "?31m??"},
      {"\xC2\xA0\xC3\xA9\xC2", "\xC2\xA0\xC3\xA9\xC2"},
      // Past the first eight bytes, and at the very end.
      {"0123456789abcdef\x1B", "0123456789abcdef?"},
      {"0123456789abcdef\xC2\x85", "0123456789abcdef?"},
  };
  for (const Case& c : cases) {
    std::string out;
    ReplaceControlCharacters(c.text, &out);
    EXPECT_EQ(out, c.cleaned) << c.text;
    EXPECT_EQ(HasControlCharacters(c.text), c.text != c.cleaned) << c.text;
  }
}

TEST(CleanText, PrintableAsciiIsFoundByEveryByteAtEveryPlace) {
  // Every byte value in every place of a word, the word after it and the short tail; copied
  // whole or but its last byte, which is still looked at.
  for (size_t length :
       {size_t{1}, size_t{7}, size_t{8}, size_t{17}, size_t{16}, size_t{31}, size_t{40}}) {
    for (size_t place = 0; place < length; ++place) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string text(length, 'k');
        text[place] = static_cast<char>(byte);
        const bool printable = byte >= 0x20 && byte < 0x7F;
        EXPECT_EQ(IsPrintableAscii(text), printable)
            << "byte " << byte << " at " << place << " of " << length;
        EXPECT_EQ(HasC0OrDel(text), byte < 0x20 || byte == 0x7F)
            << "byte " << byte << " at " << place << " of " << length;
        for (size_t copied : {length, length - 1}) {
          std::string to(length, '#');
          EXPECT_EQ(CopyPrintableAscii(text, copied, to.data()), printable)
              << "byte " << byte << " at " << place << " of " << length << " copying " << copied;
          if (printable) {
            EXPECT_EQ(to, text.substr(0, copied) + std::string(length - copied, '#'));
          }
        }
      }
    }
  }
  EXPECT_TRUE(IsPrintableAscii(""));
  EXPECT_TRUE(CopyPrintableAscii("", 0, nullptr));
}

TEST(CleanText, QuotesAreCleanedAndCutAfterEightyCharacters) {
  EXPECT_EQ(QuotedForMessage(std::string(80, 'k')), std::string(80, 'k'));
  EXPECT_EQ(QuotedForMessage(std::string(4000, '\a')), std::string(80, '?') + "...");
  // Characters, not bytes: 81 two-byte letters are cut after the 80th whole one.
  std::string letters;
  for (int i = 0; i < 81; ++i) letters += "\xC3\xA9";
  EXPECT_EQ(QuotedForMessage(letters), letters.substr(0, 160) + "...");
  // Stray continuation bytes count one each, so that no text escapes the cut.
  EXPECT_EQ(QuotedForMessage(std::string(200, '\x80')), std::string(80, '\x80') + "...");
}

}  // namespace
