// Screen lines through LineBuffer, and plain texts on the standard output stream.
#include <cstdarg>
#include <cstring>

#include "census/census.h"

namespace {

// Room for the longest plain text: a class name, the class filter and the words around them.
constexpr size_t kPlainTextBytes = 1024;

// An empty result or a formatting error writes nothing. Text too long for the buffer is cut, not
// split over several writes.
void WriteFormatted(const char* format, va_list arguments) {
  char text[kPlainTextBytes];
  const int written = std::vsnprintf(text, sizeof text, format, arguments);
  if (written <= 0) return;
  // vsnprintf returns the length the full text would need: for 1500 characters, 1023 are in the
  // buffer and 1023 are written.
  const size_t length =
      static_cast<size_t>(written) < sizeof text ? static_cast<size_t>(written) : sizeof text - 1;
  Pc().WriteStdout(text, length);
}

}  // namespace

void FormatLine(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(LineBuffer, kLineBufferSize, format, arguments);
  va_end(arguments);
}

// Overwrites whatever FormatLine left in LineBuffer, so no argument may point into that buffer.
int16_t ShowLine(int16_t colour, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(LineBuffer, kLineBufferSize, format, arguments);
  va_end(arguments);
  return PrintLine(LineBuffer, colour, &Page);
}

void WriteStdoutText(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteFormatted(format, arguments);
  va_end(arguments);
}

// The format must take an unsigned and then an int, both made from the low 16 bits: -601 is passed
// as 64935 (0xFDA7) and -601.
void WriteStatusText(const char* format, int32_t status) {
  const unsigned lowBits = static_cast<uint16_t>(status);
  const int signedValue = static_cast<int16_t>(lowBits);
  WriteStdoutText(format, lowBits, signedValue);
}

bool ClassNamesEqual(const char* left, const char* right) {
  auto fold = [](unsigned char c) -> unsigned char {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
  };
  for (;; ++left, ++right) {
    const unsigned char a = fold(static_cast<unsigned char>(*left));
    const unsigned char b = fold(static_cast<unsigned char>(*right));
    // Testing for a difference first means neither pointer runs past the shorter string's NUL.
    if (a != b) return false;
    if (a == '\0') return true;
  }
}
