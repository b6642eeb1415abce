// The console: paged coloured output on the 80 x 25 text screen, the console library core
// beneath it (character writer, printer, attribute painter, cursor), the key wait, the small text
// layout routines and the date and time texts.
#pragma once

#include <cstdint>

#include "console/pc/pc_services.h"

// Newlines shown since the last page prompt, and whether a prompt is held at each page end.
struct PageState {
  int16_t linesOnPage;
  uint16_t pauseFlag;
};

// The one line every screen text is formatted into: at most 99 characters and the NUL.
inline constexpr int kLineBufferSize = 100;
extern char LineBuffer[kLineBufferSize];

// The window, cursor and attribute of the console library; one static record.
struct ConsoleState {
  uint16_t bottomRightOffset;
  uint16_t topLeftOffset;
  uint16_t videoSegment;
  uint16_t windowTopLeft;
  uint16_t windowBottomRight;
  uint16_t windowSize;
  uint16_t rowSkip;
  uint16_t cursor;
  uint8_t fillChar;
  uint8_t attribute;
  uint16_t outputCount;
  char runBuffer[81];
};
extern ConsoleState Console;

// Puts ConsoleState and the diagnostics switch back to their load values (tests run many
// programs in one process).
void ResetConsole();

// Diagnostics mode: PrintLine writes plain text to standard output and ScreenSetup (1) does not
// colour the screen. Set once by the start-up after the options are scanned.
void SetConsoleDiagnostics(bool on);

// Shows text in the colour number (c + 16 for 0 <= c <= 31, else 46), counts its newlines and
// holds the page prompt. Returns 1 when the user pressed Esc at the prompt, else 0.
int16_t PrintLine(const char* text, int16_t colour, PageState* page);

// Mode 1 prepares the screen at start, mode 2 puts the cursor on the last row at exit.
void ScreenSetup(int16_t mode);
void ScreenClear();
void ScreenFill(uint8_t attribute);
void SetCursorPosition(uint8_t row, uint8_t column);

int16_t CountChar(const char* text, int16_t character);
// Cuts text to width or fills it with spaces to width; text must hold width + 1 bytes.
char* PadToWidth(char* text, int16_t width);
// Moves the trailing white space to the front, as spaces.
char* RightJustify(char* text);

// The console printer: literal text, "%s", "%a*" (attribute from the next int argument) and "%a"
// with one or two hexadecimal digits. Returns the characters written.
int16_t ConsolePrint(const char* format, ...);

// Packed positions: row in the high byte, column in the low byte.
inline constexpr uint16_t PackPosition(uint8_t row, uint8_t column) {
  return static_cast<uint16_t>(row << 8 | column);
}
int16_t PaintAttribute(uint16_t topLeft, uint16_t bottomRight);
int16_t PlaceCursor(int16_t row, int16_t column);

// Throws away keys typed ahead, waits for one keystroke, returns its character code.
uint16_t WaitForKey();

// Today's date and the present time as text, in static areas of their own.
extern const char* const MonthNames[13];
const char* DateText(int16_t style);
const char* TimeText(int16_t style);
