// The PC on a real terminal: the 80 x 25 cells drawn in the terminal's top-left corner with ANSI
// sequences (on a terminal of 24 rows, the 24 rows around the cursor), the keyboard read raw from
// standard input (or the bytes of a file or pipe there), the bell as the terminal's bell. The
// drawing stays on the terminal's own screen, so it is still there after the program ends. When
// the terminal changes its size the whole screen is drawn again; while it is too small, a notice
// stands in its place, and a program that ends then leaves the screen's rows as plain lines.
#pragma once

#include <string>

#include "console/pc/pc_services.h"
#include "console/pc/screen_renderer.h"
#include "console/pc/tty_keyboard.h"
#include "console/pc/video_cells.h"

class TerminalPc : public VideoCellsPc {
 public:
  // Standard output must be a terminal of at least 80 x 24.
  TerminalPc();

  // Sends the cells that changed and the cursor to the terminal, in one write.
  void Flush();
  // Shows the last screen, puts the terminal's colours and modes back. Safe to call again.
  void Restore();

  bool HasScreen() const override { return true; }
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
  void Teletype(const char* text, size_t length);
  // Takes in a change of the terminal's size: a full repaint, or the notice while too small.
  void FollowTerminalSize();
  void WriteScreenAsLines();

  ScreenRenderer renderer_;
  bool tooSmall_ = false;
  std::string output_;
  TtyKeyboard keyboard_;
  bool stderrOnScreen_;
  bool restored_ = false;
};

// True when standard output is a terminal big enough for the screen: 80 x 24 or more.
bool TerminalCanShowScreen();
