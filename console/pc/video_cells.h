// The video memory and BIOS cursor that every PC implementation keeps for itself, with the video
// functions that only touch them.
#pragma once

#include <cstdint>

#include "console/pc/pc_services.h"

// Every cell a space in attribute 7, the screen as the PC starts in text mode.
void InitVideoCells(uint8_t* video);
// Video function 06h with AL 0; parts of the rectangle beyond the screen are left out.
void BlankCells(uint8_t* video, uint16_t topLeft, uint16_t bottomRight, uint8_t attribute);
// Video function 08h; a cursor set beyond the screen reads the nearest cell.
uint8_t AttributeUnderCursor(const uint8_t* video, uint16_t cursorWord);

// The part of a PC that holds the cells and the cursor word.
class VideoCellsPc : public PcServices {
 public:
  VideoCellsPc() { InitVideoCells(video_); }

  uint8_t* VideoMemory() override { return video_; }
  uint16_t CursorWord() const override { return cursorWord_; }
  void BlankRectangle(uint16_t topLeft, uint16_t bottomRight, uint8_t attribute) override {
    BlankCells(video_, topLeft, bottomRight, attribute);
  }
  uint8_t AttributeAtCursor() override { return AttributeUnderCursor(video_, cursorWord_); }

 protected:
  uint8_t video_[kVideoBytes];
  uint16_t cursorWord_ = 0;
};
