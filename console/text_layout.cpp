// The small text routines that lay lines out for the screen.
#include <cstring>

#include "console/console.h"

// Bytes compare as signed values, so 0xE9 matches -23 and not 233. The terminator is never
// counted.
int16_t CountChar(const char* text, int16_t character) {
  int16_t count = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (static_cast<signed char>(*p) == character) ++count;
  }
  return count;
}

// Works in place, so the buffer needs width + 1 bytes. Longer text is cut, and a negative width
// empties it.
char* PadToWidth(char* text, int16_t width) {
  if (width < 0) width = 0;
  size_t length = strnlen(text, static_cast<size_t>(width));
  std::memset(text + length, ' ', static_cast<size_t>(width) - length);
  text[width] = '\0';
  return text;
}

char* RightJustify(char* text) {
  size_t length = std::strlen(text);
  size_t end = length;
  while (end > 0 && std::strchr(" \t\n\v\f\r", text[end - 1]) != nullptr) --end;
  // Text that is all white space keeps its original bytes, tabs included.
  if (end == 0 || end == length) return text;
  size_t blanks = length - end;
  std::memmove(text + blanks, text, end);
  std::memset(text, ' ', blanks);
  return text;
}
