/*
 * Tests the paged output and the key wait on a memory PC that photographs its screen at every
 * character read. The tests queue keys first, print numbered lines through PrintLine, and then
 * look at the returned value, the page state, the screen cells and the keys left over. The page
 * state lives in the fixture and carries over from one print to the next, so the table tests that
 * need a fresh page set it again for each row.
 */
#include <gtest/gtest.h>

#include <string>

#include "console/console.h"
#include "console/console_test_support.h"

namespace {

// As the screen shows it, without the trailing space.
constexpr char kPrompt[] = "Press any key to continue (C for Continuous, ESC to end) ...";

// Keeps what the screen showed when the page prompt read its answer.
class PromptWatchingPc : public MemoryPc {
 public:
  // The prompt is erased as soon as its answer is in, so the screen has to be recorded here,
  // before the key is handed over. The tests also use the read count as the number of prompts
  // shown.
  int16_t ReadCharNoEcho() override {
    ++reads;
    screenAtRead = ScreenText();
    cursorRowAtRead = CursorRow();
    cursorColumnAtRead = CursorColumn();
    attributeAtRead = AttributeAt(CursorRow(), 0);
    return MemoryPc::ReadCharNoEcho();
  }
  int reads = 0;
  std::string screenAtRead;
  int cursorRowAtRead = -1;
  int cursorColumnAtRead = -1;
  uint8_t attributeAtRead = 0;
};

class PagedOutput : public ConsoleOnPc<PromptWatchingPc> {
 protected:
  int16_t Print(const std::string& text, int16_t colour = 15) {
    return PrintLine(text.c_str(), colour, &page);
  }
  static std::string Lines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
  }

  // No lines counted yet and the pause switched on.
  PageState page = {0, 1};
};

TEST_F(PagedOutput, ColourNumberGivesTheAttribute) {
  struct Case {
    int16_t colour;
    uint8_t attribute;
  };
  // Colours 0 to 31 have 16 added, so 10 gives 26 (0x1A) and 31 gives 47 (0x2F). Numbers outside
  // that range, negative ones included, give 46 (0x2E).
  const Case cases[] = {{0, 0x10},  {10, 0x1A}, {15, 0x1F},    {31, 0x2F},
                        {32, 0x2E}, {-1, 0x2E}, {-32768, 0x2E}};
  for (const Case& c : cases) {
    Print("x", c.colour);
    // Without a newline the cursor stays on the row, so the character just printed is one column
    // to its left.
    EXPECT_EQ(pc.AttributeAt(pc.CursorRow(), pc.CursorColumn() - 1), c.attribute) << c.colour;
  }
}

TEST_F(PagedOutput, OnlyNewlinesCount) {
  // Forty texts of 99 characters are more than a 25 by 80 screen holds, yet without a newline they
  // add nothing to the count.
  std::string wide(99, 'w');
  for (int i = 0; i < 40; ++i) EXPECT_EQ(Print(wide), 0);
  EXPECT_EQ(page.linesOnPage, 0);
  EXPECT_EQ(pc.reads, 0);
  Print("a\nb\n\nc");
  EXPECT_EQ(page.linesOnPage, 3);
}

TEST_F(PagedOutput, PromptIsHeldWhenTheCountReaches23) {
  struct Case {
    int16_t before;
    int newlines;
    bool prompt;
  };
  // A call's newlines are added in one go before the count is compared with 23. So 20 + 5 prompts
  // once at 25, a count already past the limit prompts at the next newline, and -5 + 28 reaches 23
  // exactly.
  const Case cases[] = {{21, 1, false}, {22, 1, true},  {20, 5, true},
                        {30, 1, true},  {0, 22, false}, {-5, 28, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " + " << c.newlines);
    page = {c.before, 1};
    pc.reads = 0;
    // A key is ready in every case, so a prompt that should not appear would show up as a read
    // instead of going unnoticed.
    pc.Arrive("x");
    EXPECT_EQ(Print(Lines(c.newlines)), 0);
    EXPECT_EQ(pc.reads, c.prompt ? 1 : 0);
    EXPECT_EQ(page.linesOnPage, c.prompt ? 0 : c.before + c.newlines);
    if (!c.prompt) pc.ReadCharNoEcho();  // use up the unused key
  }
}

TEST_F(PagedOutput, PromptStandsOnANewLineAndIsErasedAfterTheAnswer) {
  pc.Arrive("x");
  Print(Lines(10));
  Print(Lines(13));  // the text before the prompt ends with a newline
  ASSERT_EQ(pc.reads, 1);
  // Shown: the row the prompt's newline skipped, then the prompt in yellow on blue.
  EXPECT_EQ(pc.cursorRowAtRead, 24);
  // The two halves of the prompt have 26 and 35 characters, so the cursor waits in column 61 of
  // the same row.
  EXPECT_EQ(pc.cursorColumnAtRead, 61);
  EXPECT_NE(pc.screenAtRead.find(std::string("line 12\n\n") + kPrompt + "\n"), std::string::npos)
      << pc.screenAtRead;
  EXPECT_EQ(pc.attributeAtRead, 0x1E);
  // Erased: two blank rows, in the prompt's colour, then the cursor at the start of the next.
  Print("next\n");
  EXPECT_EQ(pc.RowTrimmed(20), "line 12");
  EXPECT_EQ(pc.RowTrimmed(21), "");
  EXPECT_EQ(pc.RowTrimmed(22), "");
  EXPECT_EQ(pc.AttributeAt(22, 60), 0x1E);
  EXPECT_EQ(pc.RowTrimmed(23), "next");
}

TEST_F(PagedOutput, AnswersAtThePrompt) {
  struct Case {
    const char* name;
    uint16_t keyWord;
    int16_t result;
    int16_t linesAfter;
    uint16_t pauseAfter;
  };
  // Esc returns 1 before the count is reset, so 23 stays. The other answers start a new page at 0,
  // and C in either case also clears the pause flag.
  const Case cases[] = {
      {"any key", 'x', 0, 0, 1},
      {"Enter", kKeyWordEnter, 0, 0, 1},
      {"C", 'C', 0, 0, 0},
      {"c", 'c', 0, 0, 0},
      {"Esc keeps the count", kKeyWordEsc, 1, 23, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answers C and Esc leave a changed page state behind, which would spoil the next case.
    page = {0, 1};
    pc.ArriveKeyWord(c.keyWord);
    EXPECT_EQ(Print(Lines(23)), c.result);
    EXPECT_EQ(page.linesOnPage, c.linesAfter);
    EXPECT_EQ(page.pauseFlag, c.pauseAfter);
    EXPECT_EQ(pc.RowTrimmed(23), "");  // the prompt row is erased in every case
    EXPECT_EQ(pc.CursorColumn(), 0);
  }
}

TEST_F(PagedOutput, AfterCNoPromptIsShownAgain) {
  pc.Arrive("c");
  Print(Lines(23));
  // This key stays in the queue as a witness: a further prompt in the 150 lines below would
  // consume it.
  pc.Arrive("x");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Print(Lines(30)), 0);
  EXPECT_EQ(pc.reads, 1);
  EXPECT_EQ(pc.KeysLeft(), 1u);
}

TEST_F(PagedOutput, KeyTypedBeforeThePromptAnswersIt) {
  pc.TypeAhead("x");
  pc.Arrive("y");
  Print(Lines(23));
  EXPECT_EQ(pc.reads, 1);
  EXPECT_EQ(pc.KeysLeft(), 1u);  // the arriving key is still to come
}

TEST_F(PagedOutput, CursorKeyAnswersTwoPrompts) {
  // A cursor key is read as two characters. The first prompt takes the first of them, and the scan
  // code left behind answers the second prompt without a new keystroke.
  pc.ArriveKeyWord(kKeyWordUp);
  pc.Arrive("z");
  Print(Lines(23));
  EXPECT_TRUE(pc.KeyWaiting());  // the scan code waits
  EXPECT_EQ(Print(Lines(23)), 0);
  EXPECT_EQ(pc.reads, 2);
  EXPECT_EQ(pc.KeysLeft(), 1u);  // z was never needed
}

TEST_F(PagedOutput, PromptWithoutInputIsAnsweredAsContinuous) {
  // With no key queued the read reports the end of the input, which the prompt takes as C. The 60
  // lines printed later therefore cause no second read.
  EXPECT_EQ(Print(Lines(23)), 0);
  EXPECT_EQ(pc.EndOfInputReads(), 1);
  EXPECT_EQ(page.pauseFlag, 0);
  Print(Lines(60));
  EXPECT_EQ(pc.EndOfInputReads(), 1);
}

TEST_F(PagedOutput, DiagnosticsAndLineModeWritePlainTextWithoutPrompt) {
  // Each round sets just one of the two conditions, diagnostics on or screen missing, since either
  // alone must bypass the paging.
  for (bool lineMode : {false, true}) {
    SCOPED_TRACE(lineMode ? "line mode" : "diagnostics");
    SetConsoleDiagnostics(!lineMode);
    pc.SetHasScreen(!lineMode);
    pc.ClearStreams();
    ScreenFill(0x1F);
    page = {0, 1};
    // The bell and the colour sequence show that control bytes reach standard output unchanged.
    std::string text = Lines(30) + "\a\x1b[31m";
    EXPECT_EQ(Print(text, 12), 0);
    EXPECT_EQ(pc.reads, 0);
    EXPECT_EQ(page.linesOnPage, 0);
    EXPECT_EQ(pc.StdoutText(), text);
  }
}

TEST_F(PagedOutput, StandardOutputLandsOnTheScreenAtTheCursor) {
  Print("first ", 10);
  const char message[] = "NWDSSearch returned: 0xfeb8 (-328)\n";
  // The size of the array includes the terminator, which must not be written.
  pc.WriteStdout(message, sizeof message - 1);
  Print("below\n", 14);
  EXPECT_EQ(pc.RowTrimmed(0), "first NWDSSearch returned: 0xfeb8 (-328)");
  EXPECT_EQ(pc.AttributeAt(0, 10), 0x1F);  // the teletype keeps the cell's attribute
  EXPECT_EQ(pc.RowTrimmed(1), "below");
  EXPECT_EQ(pc.AttributeAt(1, 0), 0x1E);
  EXPECT_EQ(pc.StdoutText(), message);
}

TEST_F(PagedOutput, WaitForKeyThrowsAwayTypeAheadAndWaitsForOneKeystroke) {
  struct Case {
    const char* name;
    uint16_t keyWord;
    uint16_t result;
  };
  // The result is the low byte of the key word, which is 0 for cursor and function keys. Key word
  // 0 is turned into 0xFFFF first and so gives 0xFF.
  const Case cases[] = {{"Enter", kKeyWordEnter, 0x0D},
                        {"Esc", kKeyWordEsc, 0x1B},
                        {"cursor key", kKeyWordDown, 0},
                        {"function key", kKeyWordF1, 0},
                        {"key word 0", 0, 0xFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These three keystrokes are waiting before the call and have to be discarded. The one that
    // arrives afterwards gives the result.
    pc.TypeAhead("ab");
    pc.TypeAheadKeyWord(kKeyWordLeft);
    pc.ArriveKeyWord(c.keyWord);
    EXPECT_EQ(WaitForKey(), c.result);
    EXPECT_EQ(pc.KeysLeft(), 0u);
  }
  // No keyboard left to read: the wait ends at once.
  EXPECT_EQ(WaitForKey(), 0xFF);
  // Nothing was waiting, so the discarding loop did not read at all; the single read at the end of
  // input is the wait itself.
  EXPECT_EQ(pc.EndOfInputReads(), 1);
}

}  // namespace
