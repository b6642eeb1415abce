#include "console/pc/tty_keyboard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// Standard input replaced by a pipe the test writes the keystrokes into.
class TtyKeyboardOnPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds), 0);
    savedStdin = dup(STDIN_FILENO);
    ASSERT_GE(dup2(fds[0], STDIN_FILENO), 0);
    OpenTtyKeyboard(&keyboard, KeyboardInput::kTerminal);
  }
  // The same pipe read as redirected input.
  void Redirect() { OpenTtyKeyboard(&keyboard, KeyboardInput::kRedirected); }
  void TearDown() override {
    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  void Type(const std::string& bytes) {
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void EndInput() {
    close(fds[1]);
    fds[1] = -1;
  }

  int fds[2] = {-1, -1};
  int savedStdin = -1;
  TtyKeyboard keyboard;
};

TEST_F(TtyKeyboardOnPipe, TypedKeysComeInOrderThenTheEndOfInput) {
  EXPECT_FALSE(TtyKeyWaiting(&keyboard));
  Type("a\x1b[Bz\x1b");
  EXPECT_TRUE(TtyKeyWaiting(&keyboard));
  EXPECT_EQ(TtyReadCharNoEcho(&keyboard), 'a');
  EXPECT_EQ(TtyReadCharNoEcho(&keyboard), 0);  // Down: 0, then its scan code
  EXPECT_TRUE(TtyKeyWaiting(&keyboard));
  EXPECT_EQ(TtyReadCharNoEcho(&keyboard), 0x50);
  EXPECT_EQ(TtyReadKeyWord(&keyboard), 0x2C7A);
  // Nothing follows the Esc within the escape time: the Esc key.
  EXPECT_EQ(TtyReadKeyWord(&keyboard), 0x011B);
  EndInput();
  EXPECT_FALSE(TtyKeyWaiting(&keyboard));
  EXPECT_EQ(TtyReadCharNoEcho(&keyboard), -1);
  EXPECT_EQ(TtyReadKeyWord(&keyboard), -1);
}

TEST_F(TtyKeyboardOnPipe, KeysTypedBeforeTheEndAreStillRead) {
  Type("\x1b[A");
  EndInput();
  EXPECT_EQ(TtyReadKeyWord(&keyboard), 0x4800);
  EXPECT_EQ(TtyReadKeyWord(&keyboard), -1);
}

// From a file or a pipe each byte is one key, Esc included, and nothing counts as typed ahead:
// a flush of the type-ahead must not throw the input away.
TEST_F(TtyKeyboardOnPipe, RedirectedInputGivesEachByteAsAKey) {
  Redirect();
  Type("\x1b[Bx\x82");
  EXPECT_FALSE(TtyKeyWaiting(&keyboard));
  EXPECT_EQ(TtyReadCharNoEcho(&keyboard), 0x1b);
  EXPECT_FALSE(TtyKeyWaiting(&keyboard));
  EXPECT_EQ(TtyReadCharNoEcho(&keyboard), '[');
  EXPECT_EQ(TtyReadKeyWord(&keyboard) & 0xFF, 'B');
  EXPECT_EQ(TtyReadCharNoEcho(&keyboard), 'x');
  EXPECT_EQ(TtyReadCharNoEcho(&keyboard), 0x82);  // not UTF-8: the byte as it is
  EndInput();
  EXPECT_EQ(TtyReadCharNoEcho(&keyboard), -1);
  EXPECT_EQ(TtyReadKeyWord(&keyboard), -1);
}

// A wait for a key ends early when the wake descriptor becomes readable; keys still come after.
TEST_F(TtyKeyboardOnPipe, AWakeEndsTheWaitWithoutAKey) {
  int wake[2];
  ASSERT_EQ(pipe(wake), 0);
  keyboard.wakeFd = wake[0];
  ASSERT_EQ(write(wake[1], "w", 1), 1);
  EXPECT_EQ(TtyReadCharNoEcho(&keyboard), kTtyWoken);
  char drained;
  ASSERT_EQ(read(wake[0], &drained, 1), 1);
  Type("a");
  EXPECT_EQ(TtyReadCharNoEcho(&keyboard), 'a');
  close(wake[0]);
  close(wake[1]);
}

TEST(TtyKeyboard, NoKeyboardReadsNothing) {
  TtyKeyboard keyboard;
  OpenTtyKeyboard(&keyboard, KeyboardInput::kNone);
  EXPECT_FALSE(TtyKeyWaiting(&keyboard));
  EXPECT_EQ(TtyReadCharNoEcho(&keyboard), -1);
  EXPECT_EQ(TtyReadKeyWord(&keyboard), -1);
}

}  // namespace
