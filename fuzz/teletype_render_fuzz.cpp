// The teletype and the terminal renderer: the input is a script of steps on the 80 x 25 cells
// (text written through the teletype, the cursor set anywhere, attributes painted, the terminal
// forgotten), each step followed by a render. Properties: the cursor ends on the screen, a
// render of unchanged cells sends nothing, and the terminal gets only well-formed CSI
// sequences and UTF-8 glyphs, never a raw control byte.
#include <algorithm>
#include <string>

#include "console/pc/screen_renderer.h"
#include "console/pc/teletype.h"
#include "console/pc/video_cells.h"
#include "fuzz/fuzz_support.h"

namespace {

// Each step starts with a byte: its top bit clear, text of the low 7 bits' length follows;
// 10xxxxxx sets the cursor word from the next two bytes; 110xxxxx paints the attribute of the
// third byte over (low bits) cells from the cell the next two bytes number; 0xFF has the
// renderer forget what the terminal shows, the next byte's low bit choosing a terminal of 24
// rows (a view that follows the cursor) or of 25. A full repaint costs a hundred times a small
// change: every input starts from a renderer that has drawn the blank screen already, and
// forgetting is one byte value only, so that the fuzzer spends its time on the changes.
constexpr size_t kMaxSteps = 16;

// CSI sequences (ESC '[' parameters final byte) and UTF-8 characters of 1 to 3 bytes only.
bool WellFormedTerminalBytes(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b == 0x1B) {
      if (i + 1 >= bytes.size() || bytes[i + 1] != '[') return false;
      size_t end = i + 2;
      while (end < bytes.size() && bytes[end] >= 0x20 && bytes[end] <= 0x3F) ++end;
      if (end >= bytes.size() || bytes[end] < 0x40 || bytes[end] > 0x7E) return false;
      i = end + 1;
      continue;
    }
    if (b < 0x20 || b == 0x7F) return false;
    size_t length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 0;
    if (length == 0 || i + length > bytes.size()) return false;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScreenRenderer blankScreenDrawn = [] {
    uint8_t blank[kVideoBytes];
    InitVideoCells(blank);
    ScreenRenderer drawn;
    ResetRenderer(&drawn);
    std::string ignored;
    RenderScreen(&drawn, blank, 0, &ignored);
    return drawn;
  }();
  uint8_t video[kVideoBytes];
  InitVideoCells(video);
  ScreenRenderer renderer = blankScreenDrawn;
  uint16_t cursor = 0;
  std::string out;

  size_t p = 0;
  for (size_t steps = 0; p < size && steps < kMaxSteps; ++steps) {
    const uint8_t step = data[p++];
    if ((step & 0x80) == 0) {
      size_t length = std::min<size_t>(step, size - p);
      TeletypeResult result =
          TeletypeWrite(video, cursor, reinterpret_cast<const char*>(data + p), length);
      p += length;
      FUZZ_CHECK((result.cursorWord >> 8) < kScreenRows);
      FUZZ_CHECK((result.cursorWord & 0xFF) < kScreenColumns);
      FUZZ_CHECK(result.bells >= 0 && static_cast<size_t>(result.bells) <= length);
      cursor = result.cursorWord;
    } else if ((step & 0xC0) == 0x80) {
      if (size - p < 2) break;
      cursor = static_cast<uint16_t>(data[p] << 8 | data[p + 1]);
      p += 2;
    } else if (step != 0xFF) {
      if (size - p < 3) break;
      size_t cell = (static_cast<size_t>(data[p]) << 8 | data[p + 1]) % (kVideoBytes / 2);
      for (size_t k = 0; k < (step & 0x1Fu) && cell + k < kVideoBytes / 2; ++k)
        video[(cell + k) * 2 + 1] = data[p + 2];
      p += 3;
    } else {
      if (size - p < 1) break;
      ResetRenderer(&renderer, (data[p++] & 1) != 0 ? kFewestTerminalRows : kScreenRows);
    }
    out.clear();
    RenderScreen(&renderer, video, cursor, &out);
    FUZZ_CHECK(WellFormedTerminalBytes(out));
    out.clear();
    FUZZ_CHECK(RenderScreen(&renderer, video, cursor, &out) == 0);
  }
  return 0;
}
