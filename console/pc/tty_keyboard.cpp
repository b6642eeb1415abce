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
// A wait for ever also ends when the wake descriptor becomes readable (*woken set).
bool ReadBytes(TtyKeyboard* k, int timeoutMilliseconds, bool* woken) {
  if (!k->present || k->ended || k->byteCount == sizeof k->bytes) return false;
  pollfd input[2] = {{STDIN_FILENO, POLLIN, 0}, {k->wakeFd, POLLIN, 0}};
  nfds_t count = timeoutMilliseconds < 0 && k->wakeFd >= 0 ? 2 : 1;
  int ready = poll(input, count, timeoutMilliseconds);
  if (ready <= 0) return false;
  if (input[0].revents == 0) {
    if (woken != nullptr) *woken = true;
    return false;
  }
  // A key from redirected input is taken only when a read asks for it: one byte at a time.
  size_t room = k->bytesAreKeys ? 1 : sizeof k->bytes - k->byteCount;
  ssize_t got = read(STDIN_FILENO, k->bytes + k->byteCount, room);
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
    // From a file or a pipe an Esc byte is the Esc key: no escape sequences are looked for.
    DecodedKey key =
        DecodeKey(k->bytes, k->bytesAreKeys ? 1 : k->byteCount, k->ended || k->bytesAreKeys);
    if (key.consumed == 0) {
      if (ReadBytes(k, kEscapeWaitMilliseconds, nullptr)) continue;
      key = DecodeKey(k->bytes, k->byteCount, true);
    }
    if (k->bytesAreKeys && !key.hasKey) key = {1, true, k->bytes[0]};
    // A full buffer drops the newest keys, as the BIOS does.
    if (key.hasKey && k->keyCount < sizeof k->keys / sizeof k->keys[0]) {
      k->keys[k->keyCount++] = key.keyWord;
    }
    std::memmove(k->bytes, k->bytes + key.consumed, k->byteCount - key.consumed);
    k->byteCount -= key.consumed;
  }
}

// Reads and decodes what is there; false when the wake descriptor ended the wait.
bool Collect(TtyKeyboard* k, int timeoutMilliseconds) {
  bool woken = false;
  ReadBytes(k, timeoutMilliseconds, &woken);
  DecodeBytes(k);
  return !woken;
}

// Waits until a key is buffered; -1 when none will come, kTtyWoken when woken first.
int32_t TakeKeyWord(TtyKeyboard* k) {
  while (k->keyCount == 0 && k->present && !k->ended) {
    if (!Collect(k, -1) && k->keyCount == 0) return kTtyWoken;
  }
  if (k->keyCount == 0) return -1;
  uint16_t keyWord = k->keys[0];
  std::memmove(k->keys, k->keys + 1, (k->keyCount - 1) * sizeof k->keys[0]);
  --k->keyCount;
  return keyWord;
}

}  // namespace

void OpenTtyKeyboard(TtyKeyboard* keyboard, KeyboardInput input) {
  std::memset(keyboard, 0, sizeof *keyboard);
  keyboard->present = input != KeyboardInput::kNone;
  keyboard->bytesAreKeys = input == KeyboardInput::kRedirected;
  keyboard->wakeFd = -1;
  keyboard->pendingScan = -1;
}

bool TtyKeyWaiting(TtyKeyboard* keyboard) {
  if (keyboard->pendingScan >= 0) return true;
  if (keyboard->bytesAreKeys) return false;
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
  if (keyWord < 0) return static_cast<int16_t>(keyWord);
  uint8_t character = static_cast<uint8_t>(keyWord & 0xFF);
  if (character == 0) keyboard->pendingScan = static_cast<int16_t>(keyWord >> 8);
  return character;
}

int32_t TtyReadKeyWord(TtyKeyboard* keyboard) {
  return TakeKeyWord(keyboard);
}
