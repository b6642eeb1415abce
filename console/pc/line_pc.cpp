/*
 * Runs the PC services over the plain standard streams: text goes straight out, and keys come
 * through the tty keyboard. The constructor settles once which streams are terminals, and later
 * writes pick their path by that. The key calls bracket their work between entering and leaving
 * raw mode, while the cursor is only a stored word.
 */
#include "console/pc/line_pc.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "console/pc/cp437.h"
#include "console/pc/host_services.h"
#include "console/pc/video_cells.h"

namespace {

// A file or pipe gets the bytes unchanged; only a terminal gets the translated copy.
void WriteText(int fd, bool isTerminal, const char* text, size_t length) {
  if (!isTerminal) {
    WriteAll(fd, text, length);
    return;
  }
  std::string safe;
  AppendTerminalSafeText(text, length, &safe);
  WriteAll(fd, safe.data(), safe.size());
}

}  // namespace

void AppendTerminalSafeText(const char* text, size_t length, std::string* out) {
  // A lower bound, since a glyph can take three bytes.
  out->reserve(out->size() + length);
  for (size_t i = 0; i < length; ++i) {
    // Unsigned, so that bytes from 0x80 up reach Cp437Glyph as 128 to 255 even where char is
    // signed.
    uint8_t byte = static_cast<uint8_t>(text[i]);
    bool passes = (byte >= 0x20 && byte < 0x7F) || byte == '\n' || byte == '\r' || byte == '\t' ||
                  byte == '\b' || byte == '\a';
    if (passes) {
      out->push_back(static_cast<char>(byte));
    } else {
      out->append(Cp437Glyph(byte), Cp437GlyphLength(byte));
    }
  }
}

LinePc::LinePc() {
  OpenTtyKeyboard(&keyboard_, isatty(STDIN_FILENO) != 0 ? KeyboardInput::kTerminal
                                                        : KeyboardInput::kRedirected);
  stdoutIsTerminal_ = isatty(STDOUT_FILENO) != 0;
  stderrIsTerminal_ = isatty(STDERR_FILENO) != 0;
}

void LinePc::SetCursor(uint8_t row, uint8_t column) {
  // Row 3, column 4 gives 0x0304.
  cursorWord_ = static_cast<uint16_t>(row << 8 | column);
}

// The keyboard is raw only while a key is read, so that the user's terminal behaves as usual
// between reads.
bool LinePc::KeyWaiting() {
  if (!keyboard_.present) return false;
  EnterRawKeyboard();
  bool waiting = TtyKeyWaiting(&keyboard_);
  LeaveRawKeyboard();
  return waiting;
}

int16_t LinePc::ReadCharNoEcho() {
  EnterRawKeyboard();
  // The result is held in a variable so that raw mode ends before the caller gets the character.
  int16_t character = TtyReadCharNoEcho(&keyboard_);
  LeaveRawKeyboard();
  return character;
}

int32_t LinePc::ReadKeyWord() {
  EnterRawKeyboard();
  int32_t keyWord = TtyReadKeyWord(&keyboard_);
  LeaveRawKeyboard();
  return keyWord;
}

// No screen, no waiting: a bell in the text reaches the output as the bell character.
void LinePc::Tone(uint16_t, uint32_t) {}

DosDate LinePc::GetDate() {
  return HostDate();
}
DosTime LinePc::GetTime() {
  return HostTime();
}

void LinePc::WriteStdout(const char* text, size_t length) {
  WriteText(STDOUT_FILENO, stdoutIsTerminal_, text, length);
}

void LinePc::WriteStderr(const char* text, size_t length) {
  WriteText(STDERR_FILENO, stderrIsTerminal_, text, length);
}

void LinePc::Exit(int status) {
  std::exit(status);
}
