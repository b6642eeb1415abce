// The keyboard read from standard input when it is a terminal: bytes are gathered as they come,
// decoded into PC key words and held in a small type-ahead buffer, as the BIOS holds keystrokes.
#pragma once

#include <cstddef>
#include <cstdint>

struct TtyKeyboard {
  bool present;  // false: no keyboard (standard input is not a terminal)
  bool ended;    // the input has ended; no key will come
  uint8_t bytes[64];
  size_t byteCount;
  uint16_t keys[32];  // type-ahead, oldest first
  size_t keyCount;
  int16_t pendingScan;  // second byte of a key without a character, for the character input
};

void OpenTtyKeyboard(TtyKeyboard* keyboard, bool present);

// Takes in what has been typed without waiting; true when a character can be read.
bool TtyKeyWaiting(TtyKeyboard* keyboard);
// Wait for a key. The character input gives a key without a character as 0 and then its scan
// code. Both return -1 when there is no keyboard or its input has ended.
int16_t TtyReadCharNoEcho(TtyKeyboard* keyboard);
int32_t TtyReadKeyWord(TtyKeyboard* keyboard);
