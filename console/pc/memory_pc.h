// A PC held entirely in memory, for tests: the video cells, the cursor and the captured standard
// streams can be read back, the clock is fixed, keystrokes are scripted and Exit throws PcExit
// instead of ending the process. Nothing touches the real terminal.
//
// The keyboard has two parts. Keys "typed ahead" sit in the keyboard buffer at once: the input
// status reports them and a flush throws them away. Keys that "arrive" are held back until a read
// finds the buffer empty and waits; each such wait takes the next arriving key, as if the user
// pressed it just then. When both are used up, reads report the end of input (-1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "console/pc/pc_services.h"
#include "console/pc/video_cells.h"

// Thrown by MemoryPc::Exit; test harnesses catch it to see the exit status.
struct PcExit {
  int status;
};

// Key words: the scan code in the high byte, the character in the low byte (0 for the cursor and
// function keys).
inline constexpr uint16_t kKeyWordEnter = 0x1C0D;
inline constexpr uint16_t kKeyWordEsc = 0x011B;
inline constexpr uint16_t kKeyWordUp = 0x4800;
inline constexpr uint16_t kKeyWordDown = 0x5000;
inline constexpr uint16_t kKeyWordLeft = 0x4B00;
inline constexpr uint16_t kKeyWordRight = 0x4D00;
inline constexpr uint16_t kKeyWordF1 = 0x3B00;

struct ToneRecord {
  uint16_t divisor;
  uint32_t microseconds;
};

class MemoryPc : public VideoCellsPc {
 public:
  // A screen of blank cells in attribute 7, the cursor at the top left, and the given clock.
  explicit MemoryPc(DosDate date = {1995, 10, 8}, DosTime time = {14, 3, 27, 45},
                    bool hasScreen = true);

  // Line mode: HasScreen() is false, standard output is only captured.
  void SetHasScreen(bool hasScreen) { hasScreen_ = hasScreen; }
  void SetDate(DosDate date) { date_ = date; }
  void SetTime(DosTime time) { time_ = time; }

  // Keys already in the keyboard buffer. Each character of the text is one key (key word: the
  // character with scan code 0).
  void TypeAhead(const std::string& keys);
  void TypeAheadKeyWord(uint16_t keyWord);
  // Keys that come only while the program waits for one.
  void Arrive(const std::string& keys);
  void ArriveKeyWord(uint16_t keyWord);
  // Keys not yet read (typed ahead plus still to arrive), and waits that found no key at all.
  size_t KeysLeft() const { return buffer_.size() + arriving_.size() + (pendingScan_ >= 0); }
  int EndOfInputReads() const { return endOfInputReads_; }

  // The screen.
  uint8_t CharAt(int row, int column) const;
  uint8_t AttributeAt(int row, int column) const;
  // All 80 characters of the row.
  std::string RowText(int row) const;
  // The row without its trailing spaces.
  std::string RowTrimmed(int row) const;
  // The 25 trimmed rows, each followed by a newline: handy in failure messages.
  std::string ScreenText() const;
  uint8_t CursorRow() const { return static_cast<uint8_t>(cursorWord_ >> 8); }
  uint8_t CursorColumn() const { return static_cast<uint8_t>(cursorWord_ & 0xFF); }
  // How many times the cursor was set through video function 02h.
  int CursorMoves() const { return cursorMoves_; }

  // Everything written to the standard streams.
  const std::string& StdoutText() const { return stdout_; }
  const std::string& StderrText() const { return stderr_; }
  void ClearStreams() {
    stdout_.clear();
    stderr_.clear();
  }
  const std::vector<ToneRecord>& Tones() const { return tones_; }

  // PcServices.
  bool HasScreen() const override { return hasScreen_; }
  void SetCursor(uint8_t row, uint8_t column) override;
  bool KeyWaiting() override;
  int16_t ReadCharNoEcho() override;
  int32_t ReadKeyWord() override;
  void Tone(uint16_t divisor, uint32_t microseconds) override;
  DosDate GetDate() override { return date_; }
  DosTime GetTime() override { return time_; }
  // Captured; with a screen the text also goes onto the cells through the teletype.
  void WriteStdout(const char* text, size_t length) override;
  void WriteStderr(const char* text, size_t length) override;
  [[noreturn]] void Exit(int status) override;

 private:
  // With a screen, standard output and error land on the cells, as on the PC's console.
  void Teletype(const char* text, size_t length);
  // The next key word: from the buffer, else the next arriving key; -1 when none is left.
  int32_t NextKeyWord();

  int cursorMoves_ = 0;
  bool hasScreen_;
  DosDate date_;
  DosTime time_;
  std::deque<uint16_t> buffer_;
  std::deque<uint16_t> arriving_;
  int16_t pendingScan_ = -1;  // second byte of a key without a character, for ReadCharNoEcho
  int endOfInputReads_ = 0;
  std::string stdout_;
  std::string stderr_;
  std::vector<ToneRecord> tones_;
};
