// The PC console device's teletype: how plain text written to standard output lands on the text
// screen. Shared by the implementations that have a screen.
#pragma once

#include <cstddef>
#include <cstdint>

struct TeletypeResult {
  uint16_t cursorWord;  // where the cursor stands after the text
  int bells;            // bell characters met, for the caller to sound
};

// Writes the text at the cursor: a character takes the cell and keeps the attribute already in
// it; a newline is a carriage return and a line feed (as text-mode output gives it); carriage
// return, backspace and tab move the cursor; the screen wraps at column 79 and scrolls at row
// 24, the new bottom row blank in the attribute of the cell under the cursor.
TeletypeResult TeletypeWrite(uint8_t* video, uint16_t cursorWord, const char* text, size_t length);
