// The PC without a screen, when standard output is not a terminal big enough for it: the cells
// are kept but never shown, and everything written to the standard streams goes out as plain
// text, in the order it was written. The keyboard is standard input: a terminal's keystrokes, or
// the bytes of a file or a pipe.
#pragma once

#include <string>

#include "console/pc/pc_services.h"
#include "console/pc/tty_keyboard.h"
#include "console/pc/video_cells.h"

class LinePc : public VideoCellsPc {
 public:
  LinePc();

  bool HasScreen() const override { return false; }
  void SetCursor(uint8_t row, uint8_t column) override;
  bool KeyWaiting() override;
  int16_t ReadCharNoEcho() override;
  int32_t ReadKeyWord() override;
  void Tone(uint16_t divisor, uint32_t microseconds) override;
  DosDate GetDate() override;
  DosTime GetTime() override;
  void WriteStdout(const char* text, size_t length) override;
  void WriteStderr(const char* text, size_t length) override;
  [[noreturn]] void Exit(int status) override;

 private:
  TtyKeyboard keyboard_;
  bool stdoutIsTerminal_;
  bool stderrIsTerminal_;
};

// Appends the text as a terminal may safely show it: newline, carriage return, tab, backspace and
// bell pass; every other control byte and every byte from 0x7F up becomes its code page 437 glyph.
void AppendTerminalSafeText(const char* text, size_t length, std::string* out);
