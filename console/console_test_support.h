// The fixture of the console tests: a fresh PC (a memory PC or a test's own kind of it) with the
// screen as the start-up leaves it (bright white on blue, blank, cursor top left).
#pragma once

#include <gtest/gtest.h>

#include "console/console.h"
#include "console/pc/memory_pc.h"

template <class PcType>
class ConsoleOnPc : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPc(&pc);
    ResetConsole();
    ScreenSetup(1);
    ScreenClear();
  }
  void TearDown() override {
    SetPc(nullptr);
    ResetConsole();
  }

  PcType pc;
};

using ConsoleOnMemoryPc = ConsoleOnPc<MemoryPc>;
