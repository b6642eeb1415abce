// The console printer on the memory PC: the input sets the output window, the cursor and the
// attribute, then its pieces between NUL bytes are formats printed one after the other (the last
// piece is the text every "%s" shows), and lines shown through PrintLine with its page prompt.
// Properties: the cursor always ends on the screen, and printing keeps to the video memory (the
// sanitizers watch that).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/pc/memory_pc.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxPieces = 24;

uint8_t Byte(const uint8_t* data, size_t size, size_t index) {
  return index < size ? data[index] : 0;
}

// A window inside the screen, its corners in order.
void SetWindow(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right) {
  top = static_cast<uint8_t>(top % kScreenRows);
  bottom = static_cast<uint8_t>(bottom % kScreenRows);
  left = static_cast<uint8_t>(left % kScreenColumns);
  right = static_cast<uint8_t>(right % kScreenColumns);
  if (top > bottom) std::swap(top, bottom);
  if (left > right) std::swap(left, right);
  Console.windowTopLeft = PackPosition(top, left);
  Console.windowBottomRight = PackPosition(bottom, right);
}

// The length of the format up to and with its first directive that takes an argument, or the
// whole length; *kind is 's', '*' or 0.
size_t FormatWithOneArgument(std::string_view format, char* kind) {
  *kind = 0;
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (format[i + 1] == 's') {
      *kind = 's';
      return i + 2;
    }
    if (format[i + 1] == 'a' && i + 2 < format.size() && format[i + 2] == '*') {
      *kind = '*';
      return i + 3;
    }
    ++i;  // the directive's letter is not a percent sign that starts another
  }
  return format.size();
}

void PrintFormats(std::string_view formats, const char* text, int attribute) {
  while (!formats.empty()) {
    char kind = 0;
    size_t length = FormatWithOneArgument(formats, &kind);
    std::unique_ptr<char[]> format(new char[length + 1]);
    std::memcpy(format.get(), formats.data(), length);
    format[length] = '\0';
    formats.remove_prefix(length);
    int16_t written = kind == 's'   ? ConsolePrint(format.get(), text)
                      : kind == '*' ? ConsolePrint(format.get(), attribute)
                                    : ConsolePrint(format.get());
    FUZZ_CHECK(written >= 0);
    FUZZ_CHECK((Pc().CursorWord() >> 8) < kScreenRows);
    FUZZ_CHECK((Pc().CursorWord() & 0xFF) < kScreenColumns);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kSetupBytes = 8;
  MemoryPc pc;
  pc.SetHasScreen((Byte(data, size, 7) & 1) == 0);
  pc.TypeAhead(std::string(Byte(data, size, 7) & 2 ? "\x1b" : "x"));
  SetPc(&pc);
  ResetConsole();
  SetWindow(Byte(data, size, 0), Byte(data, size, 1), Byte(data, size, 2), Byte(data, size, 3));
  SetCursorPosition(Byte(data, size, 4), Byte(data, size, 5));
  Console.attribute = Byte(data, size, 6);

  std::vector<std::string_view> pieces;
  if (size > kSetupBytes)
    pieces = SplitInput(data + kSetupBytes, size - kSetupBytes, '\0', kMaxPieces);
  if (!pieces.empty()) {
    std::string text(pieces.back());
    for (size_t i = 0; i + 1 < pieces.size(); ++i)
      PrintFormats(pieces[i], text.c_str(), static_cast<int>(i * 37));
    // The lines of the paged output, each in a colour of its own; the page prompt takes the
    // key typed ahead.
    PageState page{0, 1};
    for (size_t i = 0; i < pieces.size(); ++i) {
      std::string line(pieces[i]);
      PrintLine(line.c_str(), static_cast<int16_t>(static_cast<int>(i) * 5 - 3), &page);
      if (pc.HasScreen()) FUZZ_CHECK((Pc().CursorWord() >> 8) < kScreenRows);
    }
  }
  SetPc(nullptr);
  ResetConsole();
  return 0;
}
