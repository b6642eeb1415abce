#include "console/pc/terminal_pc.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "console/pc/cp437.h"
#include "console/pc/host_services.h"
#include "console/pc/teletype.h"
#include "console/pc/video_cells.h"

namespace {

TerminalPc* activeTerminal = nullptr;

void RestoreActiveTerminal() {
  if (activeTerminal != nullptr) activeTerminal->Restore();
}

bool RoomForScreen(int rows, int columns) {
  return rows >= kFewestTerminalRows && columns >= kScreenColumns;
}

// Shown in place of the screen while the terminal is too small for it, cut to its width.
constexpr char kTooSmallNotice[] = "OBJTALLY needs a terminal of 80 x 24";

}  // namespace

bool TerminalCanShowScreen() {
  int rows = 0, columns = 0;
  return isatty(STDOUT_FILENO) && TerminalSize(&rows, &columns) && RoomForScreen(rows, columns);
}

TerminalPc::TerminalPc() {
  int rows = kScreenRows, columns = kScreenColumns;
  TerminalSize(&rows, &columns);
  ResetRenderer(&renderer_, rows);
  output_.reserve(kVideoBytes * 8);
  KeyboardInput input = KeyboardInput::kRedirected;
  if (isatty(STDIN_FILENO))
    input = EnterRawKeyboard() ? KeyboardInput::kTerminal : KeyboardInput::kNone;
  OpenTtyKeyboard(&keyboard_, input);
  keyboard_.wakeFd = WatchTerminalSize();
  stderrOnScreen_ = isatty(STDERR_FILENO) != 0;
  SetSignalRestoreBytes(kTerminalRestore);
  activeTerminal = this;
  std::atexit(RestoreActiveTerminal);
}

void TerminalPc::FollowTerminalSize() {
  int rows = 0, columns = 0;
  if (!TerminalSize(&rows, &columns)) return;
  tooSmall_ = !RoomForScreen(rows, columns);
  ResetRenderer(&renderer_, rows);
  if (!tooSmall_) return;
  output_.assign("\x1b[0m\x1b[H\x1b[2J");
  output_.append(kTooSmallNotice,
                 std::min<size_t>(sizeof kTooSmallNotice - 1,
                                  static_cast<size_t>(columns > 1 ? columns - 1 : 0)));
  WriteAll(STDOUT_FILENO, output_.data(), output_.size());
}

void TerminalPc::Flush() {
  if (TakeTerminalSizeChange()) FollowTerminalSize();
  if (tooSmall_) return;
  output_.clear();
  RenderScreen(&renderer_, video_, cursorWord_, &output_);
  if (!output_.empty()) WriteAll(STDOUT_FILENO, output_.data(), output_.size());
}

// The screen's rows as plain lines, for a terminal too small to draw it on: the program ends and
// what it showed must not be lost behind the notice.
void TerminalPc::WriteScreenAsLines() {
  output_.assign("\x1b[0m\x1b[H\x1b[2J");
  int cursorRow = std::min(cursorWord_ >> 8, kScreenRows - 1);
  bool started = false;
  for (int row = 0; row <= cursorRow; ++row) {
    const uint8_t* line = video_ + row * kScreenColumns * 2;
    int length = kScreenColumns;
    while (length > 0 && (line[(length - 1) * 2] == ' ' || line[(length - 1) * 2] == 0)) --length;
    if (length == 0 && !started) continue;
    started = true;
    for (int column = 0; column < length; ++column) {
      uint8_t character = line[column * 2] == 0 ? ' ' : line[column * 2];
      output_.append(Cp437Glyph(character), Cp437GlyphLength(character));
    }
    output_.append("\r\n");
  }
  WriteAll(STDOUT_FILENO, output_.data(), output_.size());
}

void TerminalPc::Restore() {
  if (restored_) return;
  restored_ = true;
  Flush();
  if (tooSmall_) WriteScreenAsLines();
  WriteAll(STDOUT_FILENO, kTerminalRestore, sizeof kTerminalRestore - 1);
  LeaveRawKeyboard();
}

void TerminalPc::SetCursor(uint8_t row, uint8_t column) {
  cursorWord_ = static_cast<uint16_t>(row << 8 | column);
  Flush();
}

bool TerminalPc::KeyWaiting() {
  return TtyKeyWaiting(&keyboard_);
}

// A change of size while the program waits for a key ends the wait: the screen is drawn again
// at the new size and the wait goes on.
int16_t TerminalPc::ReadCharNoEcho() {
  for (;;) {
    Flush();
    int16_t character = TtyReadCharNoEcho(&keyboard_);
    if (character != kTtyWoken) return character;
  }
}

int32_t TerminalPc::ReadKeyWord() {
  for (;;) {
    Flush();
    int32_t keyWord = TtyReadKeyWord(&keyboard_);
    if (keyWord != kTtyWoken) return keyWord;
  }
}

void TerminalPc::Tone(uint16_t, uint32_t microseconds) {
  WriteAll(STDOUT_FILENO, "\a", 1);
  SleepMicroseconds(microseconds);
}

DosDate TerminalPc::GetDate() {
  return HostDate();
}
DosTime TerminalPc::GetTime() {
  return HostTime();
}

void TerminalPc::Teletype(const char* text, size_t length) {
  TeletypeResult result = TeletypeWrite(video_, cursorWord_, text, length);
  cursorWord_ = result.cursorWord;
  for (int i = 0; i < result.bells; ++i) Tone(kBellDivisor, kBellMicroseconds);
  // The console device moves the cursor as it writes: show the text now.
  Flush();
}

void TerminalPc::WriteStdout(const char* text, size_t length) {
  Teletype(text, length);
}

void TerminalPc::WriteStderr(const char* text, size_t length) {
  if (stderrOnScreen_) {
    Teletype(text, length);
  } else {
    WriteAll(STDERR_FILENO, text, length);
  }
}

void TerminalPc::Exit(int status) {
  Restore();
  std::exit(status);
}
