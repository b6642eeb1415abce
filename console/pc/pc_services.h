// The PC services that the console library stands on: the colour text screen, the BIOS cursor,
// the video, keyboard and DOS console services, the speaker, the DOS clock and the standard
// streams. One implementation is installed for the whole run: the terminal, line mode (no
// screen) or the memory PC of the tests.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kScreenRows = 25;
inline constexpr int kScreenColumns = 80;
inline constexpr size_t kVideoBytes = kScreenRows * kScreenColumns * 2;

// The bell: 1,193,180 Hz / 4661 is about 256 Hz, for about a quarter of a second.
inline constexpr uint16_t kBellDivisor = 4661;
inline constexpr uint32_t kBellMicroseconds = 249856;

struct DosDate {
  uint16_t year;  // 1980 to 2099 on the PC; other sources may give other years
  uint8_t month;  // 1 to 12
  uint8_t day;    // 1 to 31
};

struct DosTime {
  uint8_t hour;  // 0 to 23
  uint8_t minute;
  uint8_t second;
  uint8_t hundredths;
};

class PcServices {
 public:
  virtual ~PcServices() = default;

  // False in line mode: nothing is drawn, PrintLine writes plain text to standard output.
  virtual bool HasScreen() const = 0;

  // The colour text video memory: 80 x 25 cells, each the character byte then the attribute byte;
  // the cell at row r, column c lies at offset r * 160 + c * 2.
  virtual uint8_t* VideoMemory() = 0;

  // The BIOS data area cursor word of page 0: row in the high byte, column in the low byte.
  virtual uint16_t CursorWord() const = 0;

  // Video function 02h, page 0: move the cursor. The terminal shows the screen at this point.
  virtual void SetCursor(uint8_t row, uint8_t column) = 0;

  // Video function 06h with AL 0: blank the rectangle in the attribute. Positions are packed,
  // row in the high byte.
  virtual void BlankRectangle(uint16_t topLeft, uint16_t bottomRight, uint8_t attribute) = 0;

  // Video function 08h, page 0: the attribute of the cell under the cursor.
  virtual uint8_t AttributeAtCursor() = 0;

  // DOS function 0Bh: true when a character waits to be read.
  virtual bool KeyWaiting() = 0;

  // DOS function 08h: waits for and returns one character (0 to 255) without echo; -1 when the
  // input has ended and no character will ever come.
  virtual int16_t ReadCharNoEcho() = 0;

  // BIOS keyboard function 00h: waits for a keystroke and returns its key word (scan code in the
  // high byte, character in the low byte); -1 when there is no keyboard to read.
  virtual int32_t ReadKeyWord() = 0;

  // The speaker: a square wave of 1,193,180 Hz / divisor for the given time; returns after it.
  virtual void Tone(uint16_t divisor, uint32_t microseconds) = 0;

  // DOS functions 2Ah and 2Ch: local date and time.
  virtual DosDate GetDate() = 0;
  virtual DosTime GetTime() = 0;

  // The standard streams. On the terminal, standard output lands on the emulated screen at the
  // cursor, as the PC's console device shows it; in line mode it is plain text in order.
  virtual void WriteStdout(const char* text, size_t length) = 0;
  virtual void WriteStderr(const char* text, size_t length) = 0;

  // Ends the process with the status, after restoring whatever the implementation changed.
  [[noreturn]] virtual void Exit(int status) = 0;
};

// The installed implementation. Before SetPc is called, the host's: the terminal when standard
// output is a terminal of at least 80 x 24, else line mode.
PcServices& Pc();

// Installs an implementation for the rest of the run (tests install a memory PC); nullptr puts the
// host's back. The caller keeps ownership.
void SetPc(PcServices* services);
