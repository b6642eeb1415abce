// The paged coloured output: PrintLine with its page prompt, the screen set-up and clear, and the
// key wait.
#include <cstring>

#include "console/console.h"
#include "console/console_core.h"

namespace {

constexpr int16_t kLinesPerPage = 23;
constexpr int16_t kPromptAttribute = 30;
constexpr uint8_t kSetupAttribute = 31;
constexpr uint8_t kEsc = 27;

uint8_t AttributeOfColour(int16_t colour) {
  return static_cast<uint8_t>(colour >= 0 && colour <= 31 ? colour + 16 : 46);
}

// Shows the prompt, waits for one character and erases the prompt again; returns the character.
int16_t HoldPagePrompt() {
  Console.attribute = kPromptAttribute;
  ConsolePrint("%a*\nPress any key to continue ", kPromptAttribute);
  ConsolePrint("%a*(C for Continuous, ESC to end) ... ", kPromptAttribute);
  // The character input waits until a character is there. When the input has ended no answer
  // can ever come: the prompt is answered as C so that the listing runs to its end.
  int16_t answer = Pc().ReadCharNoEcho();
  if (answer < 0) answer = 'C';
  ConsolePrint("%a*\r                          ", Console.attribute);
  ConsolePrint("%a*                                   \n", Console.attribute);
  return answer;
}

}  // namespace

int16_t PrintLine(const char* text, int16_t colour, PageState* page) {
  Console.attribute = AttributeOfColour(colour);
  if (text == nullptr) return 0;
  // Without a screen (diagnostics mode, or no terminal to draw on) the text goes out as it is.
  if (ConsoleDiagnostics() || !Pc().HasScreen()) {
    Pc().WriteStdout(text, std::strlen(text));
    return 0;
  }
  ConsolePrint("%s", text);
  int16_t newlines = CountChar(text, '\n');
  if (newlines == 0) return 0;
  page->linesOnPage = static_cast<int16_t>(page->linesOnPage + newlines);
  if (page->linesOnPage < kLinesPerPage || page->pauseFlag == 0) return 0;

  int16_t answer = HoldPagePrompt();
  if (answer == 'C' || answer == 'c') page->pauseFlag = 0;
  if (answer == kEsc) return 1;
  page->linesOnPage = 0;
  return 0;
}

void ScreenSetup(int16_t mode) {
  if (mode == 1) {
    if (ConsoleDiagnostics()) return;
    Console.attribute = kSetupAttribute;
    PaintAttribute(PackPosition(0, 0), PackPosition(24, 79));
  } else if (mode == 2) {
    PlaceCursor(24, 1);
  }
}

void ScreenClear() {
  ScreenFill(Pc().AttributeAtCursor());
}

void ScreenFill(uint8_t attribute) {
  Pc().BlankRectangle(PackPosition(0, 0),
                      PackPosition(static_cast<uint8_t>(ScreenInfo.screenRows - 1),
                                   static_cast<uint8_t>(ScreenInfo.screenColumns - 1)),
                      attribute);
  SetCursorPosition(0, 0);
}

uint16_t WaitForKey() {
  while (Pc().KeyWaiting()) {
    if (Pc().ReadCharNoEcho() < 0) break;
  }
  // With no keyboard, or its input at an end, there is no keystroke to wait for: the wait ends
  // at once as if a key word of 0 had come.
  int32_t keyWord = Pc().ReadKeyWord();
  if (keyWord <= 0) keyWord = 0xFFFF;
  return static_cast<uint16_t>(keyWord & 0xFF);
}
