#include "console/pc/tty_keyboard.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console/pc/key_decoder.h"

namespace {

// How long the rest of an escape sequence may take before a lone Esc is taken as the Esc key.
constexpr int kEscapeWaitMilliseconds = 25;

// Reads what standard input holds, waiting up to the timeout (-1: for ever) for the first byte.
bool ReadBytes(TtyKeyboard* k, int timeoutMilliseconds) {
  if (!k->present || k->ended || k->byteCount == sizeof k->bytes) return false;
  pollfd input{STDIN_FILENO, POLLIN, 0};
  int ready = poll(&input, 1, timeoutMilliseconds);
  if (ready <= 0) return false;
  ssize_t got = read(STDIN_FILENO, k->bytes + k->byteCount, sizeof k->bytes - k->byteCount);
  if (got < 0) {
    if (errno != EINTR && errno != EAGAIN) k->ended = true;
    return false;
  }
  if (got == 0) {
    k->ended = true;
    return false;
  }
  k->byteCount += static_cast<size_t>(got);
  return true;
}

void DecodeBytes(TtyKeyboard* k) {
  while (k->byteCount > 0) {
    DecodedKey key = DecodeKey(k->bytes, k->byteCount, k->ended);
    if (key.consumed == 0) {
      if (ReadBytes(k, kEscapeWaitMilliseconds)) continue;
      key = DecodeKey(k->bytes, k->byteCount, true);
    }
    // A full buffer drops the newest keys, as the BIOS does.
    if (key.hasKey && k->keyCount < sizeof k->keys / sizeof k->keys[0]) {
      k->keys[k->keyCount++] = key.keyWord;
    }
    std::memmove(k->bytes, k->bytes + key.consumed, k->byteCount - key.consumed);
    k->byteCount -= key.consumed;
  }
}

void Collect(TtyKeyboard* k, int timeoutMilliseconds) {
  ReadBytes(k, timeoutMilliseconds);
  DecodeBytes(k);
}

// Waits until a key is buffered; -1 when none will come.
int32_t TakeKeyWord(TtyKeyboard* k) {
  while (k->keyCount == 0 && k->present && !k->ended) Collect(k, -1);
  if (k->keyCount == 0) return -1;
  uint16_t keyWord = k->keys[0];
  std::memmove(k->keys, k->keys + 1, (k->keyCount - 1) * sizeof k->keys[0]);
  --k->keyCount;
  return keyWord;
}

}  // namespace

void OpenTtyKeyboard(TtyKeyboard* keyboard, bool present) {
  std::memset(keyboard, 0, sizeof *keyboard);
  keyboard->present = present;
  keyboard->pendingScan = -1;
}

bool TtyKeyWaiting(TtyKeyboard* keyboard) {
  if (keyboard->pendingScan >= 0) return true;
  Collect(keyboard, 0);
  return keyboard->keyCount > 0;
}

int16_t TtyReadCharNoEcho(TtyKeyboard* keyboard) {
  if (keyboard->pendingScan >= 0) {
    int16_t scan = keyboard->pendingScan;
    keyboard->pendingScan = -1;
    return scan;
  }
  int32_t keyWord = TakeKeyWord(keyboard);
  if (keyWord < 0) return -1;
  uint8_t character = static_cast<uint8_t>(keyWord & 0xFF);
  if (character == 0) keyboard->pendingScan = static_cast<int16_t>(keyWord >> 8);
  return character;
}

int32_t TtyReadKeyWord(TtyKeyboard* keyboard) {
  return TakeKeyWord(keyboard);
}
