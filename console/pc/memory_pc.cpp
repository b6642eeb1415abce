/*
 * Plays the PC from memory: scripted keys go in through two queues, and output is captured in
 * strings and, with a screen, also drawn on the cells. Character reads and key word reads both
 * draw from NextKeyWord, which empties the typed-ahead queue before it takes an arriving key. The
 * screen readers go through CharAt and AttributeAt, where a position off the screen reads as 0.
 */
#include "console/pc/memory_pc.h"

#include "console/pc/teletype.h"
#include "console/pc/video_cells.h"

namespace {

// Row 1, column 2 gives 160 + 4 = 164; the attribute is the byte after it.
int CellOffset(int row, int column) {
  return row * kScreenColumns * 2 + column * 2;
}

bool OnScreen(int row, int column) {
  return row >= 0 && row < kScreenRows && column >= 0 && column < kScreenColumns;
}

}  // namespace

MemoryPc::MemoryPc(DosDate date, DosTime time, bool hasScreen)
    : hasScreen_(hasScreen), date_(date), time_(time) {}

void MemoryPc::TypeAhead(const std::string& keys) {
  // The cast keeps the high byte 0: 0x82 becomes 0x0082, not 0xFF82 where char is signed.
  for (char key : keys) buffer_.push_back(static_cast<uint8_t>(key));
}

void MemoryPc::TypeAheadKeyWord(uint16_t keyWord) {
  buffer_.push_back(keyWord);
}

void MemoryPc::Arrive(const std::string& keys) {
  for (char key : keys) arriving_.push_back(static_cast<uint8_t>(key));
}

void MemoryPc::ArriveKeyWord(uint16_t keyWord) {
  arriving_.push_back(keyWord);
}

uint8_t MemoryPc::CharAt(int row, int column) const {
  return OnScreen(row, column) ? video_[CellOffset(row, column)] : 0;
}

uint8_t MemoryPc::AttributeAt(int row, int column) const {
  return OnScreen(row, column) ? video_[CellOffset(row, column) + 1] : 0;
}

std::string MemoryPc::RowText(int row) const {
  std::string text;
  for (int column = 0; column < kScreenColumns; ++column) {
    text.push_back(static_cast<char>(CharAt(row, column)));
  }
  return text;
}

std::string MemoryPc::RowTrimmed(int row) const {
  std::string text = RowText(row);
  // In a row of spaces the search gives npos, and npos + 1 wraps to 0, so the whole row is erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

std::string MemoryPc::ScreenText() const {
  std::string text;
  for (int row = 0; row < kScreenRows; ++row) text += RowTrimmed(row) + "\n";
  return text;
}

void MemoryPc::SetCursor(uint8_t row, uint8_t column) {
  cursorWord_ = static_cast<uint16_t>(row << 8 | column);
  ++cursorMoves_;
}

// Arriving keys are not reported, since they count as not yet pressed.
bool MemoryPc::KeyWaiting() {
  return pendingScan_ >= 0 || !buffer_.empty();
}

int32_t MemoryPc::NextKeyWord() {
  std::deque<uint16_t>& source = buffer_.empty() ? arriving_ : buffer_;
  if (source.empty()) {
    ++endOfInputReads_;
    return -1;
  }
  uint16_t keyWord = source.front();
  source.pop_front();
  return keyWord;
}

int16_t MemoryPc::ReadCharNoEcho() {
  if (pendingScan_ >= 0) {
    int16_t scan = pendingScan_;
    pendingScan_ = -1;
    return scan;
  }
  int32_t keyWord = NextKeyWord();
  if (keyWord < 0) return -1;
  uint8_t character = static_cast<uint8_t>(keyWord & 0xFF);
  // A key without a character takes two reads: Up, 0x4800, gives 0 now and 0x48 on the next call.
  if (character == 0) pendingScan_ = static_cast<int16_t>(keyWord >> 8);
  return character;
}

int32_t MemoryPc::ReadKeyWord() {
  return NextKeyWord();
}

void MemoryPc::Tone(uint16_t divisor, uint32_t microseconds) {
  tones_.push_back({divisor, microseconds});
}

void MemoryPc::Teletype(const char* text, size_t length) {
  if (!hasScreen_) return;
  TeletypeResult result = TeletypeWrite(video_, cursorWord_, text, length);
  // Set directly rather than through SetCursor, so that printing does not count as a cursor move.
  cursorWord_ = result.cursorWord;
  for (int i = 0; i < result.bells; ++i) Tone(kBellDivisor, kBellMicroseconds);
}

void MemoryPc::WriteStdout(const char* text, size_t length) {
  stdout_.append(text, length);
  Teletype(text, length);
}

void MemoryPc::WriteStderr(const char* text, size_t length) {
  stderr_.append(text, length);
  Teletype(text, length);
}

void MemoryPc::Exit(int status) {
  throw PcExit{status};
}
