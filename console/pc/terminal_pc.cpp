#include "console/pc/terminal_pc.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "console/pc/host_services.h"
#include "console/pc/teletype.h"
#include "console/pc/video_cells.h"

namespace {

TerminalPc* activeTerminal = nullptr;

void RestoreActiveTerminal() {
  if (activeTerminal != nullptr) activeTerminal->Restore();
}

}  // namespace

bool TerminalCanShowScreen() {
  if (!isatty(STDOUT_FILENO)) return false;
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return false;
  return size.ws_row >= kScreenRows && size.ws_col >= kScreenColumns;
}

TerminalPc::TerminalPc() {
  ResetRenderer(&renderer_);
  output_.reserve(kVideoBytes * 8);
  OpenTtyKeyboard(&keyboard_, EnterRawKeyboard());
  stderrOnScreen_ = isatty(STDERR_FILENO) != 0;
  SetSignalRestoreBytes(kTerminalRestore);
  activeTerminal = this;
  std::atexit(RestoreActiveTerminal);
}

void TerminalPc::Flush() {
  output_.clear();
  RenderScreen(&renderer_, video_, cursorWord_, &output_);
  if (!output_.empty()) WriteAll(STDOUT_FILENO, output_.data(), output_.size());
}

void TerminalPc::Restore() {
  if (restored_) return;
  restored_ = true;
  Flush();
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

int16_t TerminalPc::ReadCharNoEcho() {
  Flush();
  return TtyReadCharNoEcho(&keyboard_);
}

int32_t TerminalPc::ReadKeyWord() {
  Flush();
  return TtyReadKeyWord(&keyboard_);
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
