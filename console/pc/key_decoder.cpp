/*
 * Turns the bytes a terminal sends into PC key words, with the scan code in the high byte and the
 * character in the low one. DecodeKey takes one key from the front of the buffer and picks the
 * route by the first byte: UTF-8, a plain byte or an escape sequence. The result gives the bytes
 * used, whether they made a key, and the key word. Zero bytes used means more input is needed;
 * with final set, an unfinished sequence is settled at once.
 */
#include "console/pc/key_decoder.h"

#include <cstring>
#include <initializer_list>

#include "console/pc/cp437.h"

namespace {

constexpr uint8_t kEsc = 0x1B;

// Scan codes of the US keyboard for the printable characters, unshifted and shifted.
uint8_t ScanCodeOf(uint8_t character) {
  static const char* const kRows[] = {"1234567890-=", "qwertyuiop[]", "asdfghjkl;'`",
                                      "\\zxcvbnm,./"};
  static const char* const kShiftedRows[] = {"!@#$%^&*()_+", "QWERTYUIOP{}", "ASDFGHJKL:\"~",
                                             "|ZXCVBNM<>?"};
  // Keys in a row have consecutive scan codes, so the position is added to the first: 's' is one
  // after 'a' and gives 0x1F.
  static const uint8_t kFirstScan[] = {0x02, 0x10, 0x1E, 0x2B};
  if (character == ' ') return 0x39;
  for (int r = 0; r < 4; ++r) {
    for (const char* row : {kRows[r], kShiftedRows[r]}) {
      const char* found = std::strchr(row, character);
      // strchr also finds the terminator, so character 0 would match without the second test.
      if (found != nullptr && character != 0) {
        return static_cast<uint8_t>(kFirstScan[r] + (found - row));
      }
    }
  }
  return 0;
}

uint16_t Word(uint8_t scan, uint8_t character) {
  return static_cast<uint16_t>(scan << 8 | character);
}

uint16_t KeyWordOfByte(uint8_t byte) {
  switch (byte) {
    case 0x00:
      return Word(0x03, 0);  // Ctrl-@
    // Terminals differ in which of these two bytes the Backspace key sends.
    case 0x08:
    case 0x7F:
      return Word(0x0E, 0x08);  // Backspace
    case 0x09:
      return Word(0x0F, 0x09);
    case 0x0A:
      return Word(0x1C, 0x0A);  // Ctrl-Enter
    case 0x0D:
      return Word(0x1C, 0x0D);
    case kEsc:
      return Word(0x01, kEsc);
    default:
      break;
  }
  // Control bytes take the scan code of their letter: 0x01 leads to 'a', so Ctrl-A is 0x1E01.
  if (byte < 0x20) return Word(ScanCodeOf(static_cast<uint8_t>(byte + 'a' - 1)), byte);
  return Word(ScanCodeOf(byte), byte);
}

// The scan code of "Esc [ n ~".
uint8_t ScanOfTildeKey(int number) {
  switch (number) {
    case 1:
    case 7:
      return 0x47;  // Home
    case 2:
      return 0x52;  // Insert
    case 3:
      return 0x53;  // Delete
    case 4:
    case 8:
      return 0x4F;  // End
    case 5:
      return 0x49;  // Page Up
    case 6:
      return 0x51;  // Page Down
    case 23:
      return 0x85;  // F11
    case 24:
      return 0x86;  // F12
    default:
      break;
  }
  // The numbers skip 16 while the scan codes do not, hence two ranges: 15 gives 0x3F and 17 gives
  // 0x40.
  if (number >= 11 && number <= 15) return static_cast<uint8_t>(0x3B + number - 11);  // F1-F5
  if (number >= 17 && number <= 21) return static_cast<uint8_t>(0x40 + number - 17);  // F6-F10
  return 0;
}

uint8_t ScanOfFinalLetter(uint8_t letter) {
  switch (letter) {
    case 'A':
      return 0x48;
    case 'B':
      return 0x50;
    case 'C':
      return 0x4D;
    case 'D':
      return 0x4B;
    case 'H':
      return 0x47;
    case 'F':
      return 0x4F;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return static_cast<uint8_t>(0x3B + letter - 'P');  // F1-F4
    case 'Z':
      return 0x0F;  // Shift-Tab
    default:
      return 0;
  }
}

// "Esc [" or "Esc O": parameter bytes, intermediate bytes, then one final byte.
DecodedKey DecodeEscapeSequence(const uint8_t* bytes, size_t length, bool final) {
  size_t i = 2;
  int firstNumber = 0;
  bool inFirstNumber = true;
  while (i < length && bytes[i] >= 0x20 && bytes[i] <= 0x3F) {
    // The first number alone selects the key. In "Esc [ 3 ; 5 ~" the 3 means Delete, and the
    // modifier 5 is passed over.
    if (bytes[i] >= '0' && bytes[i] <= '9' && inFirstNumber) {
      // Stops growing at four digits, so a long run of digits cannot overflow; the digits are
      // still consumed.
      if (firstNumber < 1000) firstNumber = firstNumber * 10 + (bytes[i] - '0');
    } else {
      inFirstNumber = false;
    }
    ++i;
  }
  if (i == length) {
    // Cut off: wait for the rest, or, when nothing more comes, it was the Esc key itself.
    if (!final) return {0, false, 0};
    return {1, true, KeyWordOfByte(kEsc)};
  }
  uint8_t last = bytes[i];
  // Not a valid final byte, so just the Esc is used up and the bytes after it are decoded as keys
  // of their own.
  if (last < 0x40 || last > 0x7E) return {1, true, KeyWordOfByte(kEsc)};
  uint8_t scan = last == '~' ? ScanOfTildeKey(firstNumber) : ScanOfFinalLetter(last);
  // A complete but unknown sequence is swallowed whole, so its bytes do not appear as typed
  // characters.
  if (scan == 0) return {i + 1, false, 0};
  return {i + 1, true, Word(scan, 0)};
}

// A multi-byte UTF-8 character; the key is its code page 437 byte when the code page has it.
DecodedKey DecodeUtf8(const uint8_t* bytes, size_t length, bool final) {
  uint8_t lead = bytes[0];
  size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A stray continuation byte or an impossible lead byte is dropped alone, and decoding resumes at
  // the next one.
  if (needed == 1 || lead >= 0xF8) return {1, false, 0};
  size_t have = 1;
  while (have < needed && have < length && (bytes[have] & 0xC0) == 0x80) ++have;
  if (have < needed) {
    if (have == length && !final) return {0, false, 0};
    // The byte that broke the character off is not counted and starts the next key.
    return {have, false, 0};
  }
  // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four. C3
  // A9 gives 3, then 0xE9.
  uint32_t codePoint = lead & (0x7F >> needed);
  for (size_t k = 1; k < needed; ++k) codePoint = codePoint << 6 | (bytes[k] & 0x3F);
  int byte = Cp437FromCodePoint(codePoint);
  if (byte < 0) return {needed, false, 0};
  return {needed, true, Word(0, static_cast<uint8_t>(byte))};
}

}  // namespace

DecodedKey DecodeKey(const uint8_t* bytes, size_t length, bool final) {
  if (length == 0) return {0, false, 0};
  uint8_t first = bytes[0];
  if (first >= 0x80) return DecodeUtf8(bytes, length, final);
  if (first != kEsc) return {1, true, KeyWordOfByte(first)};
  if (length == 1) {
    if (!final) return {0, false, 0};
    return {1, true, KeyWordOfByte(kEsc)};
  }
  if (bytes[1] == '[' || bytes[1] == 'O') return DecodeEscapeSequence(bytes, length, final);
  // Esc followed by another byte is a key by itself; that byte is left for the next call.
  return {1, true, KeyWordOfByte(kEsc)};
}
