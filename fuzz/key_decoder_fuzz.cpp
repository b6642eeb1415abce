// The key decoder: the input is what a terminal sends, decoded key by key as the keyboard reads
// it, first as bytes that may go on (an unfinished sequence waits), then as the last bytes there
// are. Properties: a decode never takes more than it is given, and with nothing more to come it
// always takes something, so that reading ends.
#include "console/pc/key_decoder.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t position = 0;
  while (position < size) {
    const size_t left = size - position;
    DecodedKey key = DecodeKey(data + position, left, false);
    FUZZ_CHECK(key.consumed <= left);
    if (key.consumed == 0) {
      key = DecodeKey(data + position, left, true);
      FUZZ_CHECK(key.consumed > 0 && key.consumed <= left);
    }
    if (key.hasKey) FUZZ_CHECK(key.keyWord != 0);
    position += key.consumed;
  }
  return 0;
}
