// The keyboard read from standard input: bytes are gathered as they come, decoded into PC key
// words and held in a small type-ahead buffer, as the BIOS holds keystrokes. From a terminal the
// bytes are keystrokes and escape sequences; from a file or a pipe every byte is one key.
#pragma once

#include <cstddef>
#include <cstdint>

enum class KeyboardInput : uint8_t {
  kNone,        // nothing to read: every read reports the end of input
  kTerminal,    // standard input is a terminal in raw mode
  kRedirected,  // standard input is a file or a pipe
};

// What the reads return when the wake descriptor became readable before a key came.
inline constexpr int16_t kTtyWoken = -2;

struct TtyKeyboard {
  bool present;       // false: no keyboard to read
  bool bytesAreKeys;  // redirected input: each byte is a key, nothing is typed ahead
  bool ended;         // the input has ended; no key will come
  int wakeFd;         // -1, or a descriptor whose readiness ends a wait (kTtyWoken)
  uint8_t bytes[64];
  size_t byteCount;
  uint16_t keys[32];  // type-ahead, oldest first
  size_t keyCount;
  int16_t pendingScan;  // second byte of a key without a character, for the character input
};

void OpenTtyKeyboard(TtyKeyboard* keyboard, KeyboardInput input);

// Takes in what has been typed without waiting; true when a character can be read. Redirected
// input holds no keys typed ahead (the next byte is the next key only when a read asks for it):
// always false there, so that a flush of the type-ahead throws none of its bytes away.
bool TtyKeyWaiting(TtyKeyboard* keyboard);
// Wait for a key. The character input gives a key without a character as 0 and then its scan
// code. Both return -1 when there is no keyboard or its input has ended, and kTtyWoken when the
// wake descriptor became readable first (the caller clears it and reads again).
int16_t TtyReadCharNoEcho(TtyKeyboard* keyboard);
int32_t TtyReadKeyWord(TtyKeyboard* keyboard);
