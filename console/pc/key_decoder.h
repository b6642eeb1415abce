// Turns the bytes a terminal sends for keystrokes into PC key words: the character in the low
// byte, the PC scan code in the high byte. Cursor and function keys give character 0 and their
// scan code, as on the PC keyboard.
#pragma once

#include <cstddef>
#include <cstdint>

struct DecodedKey {
  size_t consumed;  // bytes used; 0 when the bytes may be the start of a longer sequence
  bool hasKey;      // false for sequences that stand for no PC key (they are dropped)
  uint16_t keyWord;
};

// Decodes the first keystroke of the bytes. With final false, an Esc or an escape sequence that
// may go on is left undecided (consumed 0) so that the caller can wait briefly for the rest;
// with final true, an Esc that nothing follows is the Esc key.
DecodedKey DecodeKey(const uint8_t* bytes, size_t length, bool final);
