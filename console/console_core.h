// The console library's internal primitives beneath ConsolePrint, open to the library's tests.
#pragma once

#include <cstdint>

// The screen clear's load-time settings: the rows and columns it blanks.
struct ScreenSettings {
  uint8_t screenRows;
  uint8_t screenColumns;
};
extern const ScreenSettings ScreenInfo;

// Each writes at Console.cursor in Console.attribute, with wrap and scroll inside the window, and
// counts what it writes in Console.outputCount.
void WriteChar(uint8_t character);
// Writes Console.runBuffer (up to its NUL).
void WriteRun();
void WriteSpaces(uint8_t count);
// Moves the window up one row and blanks its bottom row; the cursor goes to the bottom row.
void ScrollUp();

// Whether PrintLine writes plain text to standard output.
bool ConsoleDiagnostics();
