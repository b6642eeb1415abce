// Base64 values of LDIF files (the RFC 4648 alphabet, with padding).
#include "dirclient/base64.h"

#include <cstdint>

namespace {

// Decodes base64 in one pass: alphabet characters become six-bit digits, gathered in an
// accumulator that yields a byte once eight bits wait.
int Base64Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool DecodeBase64(std::string_view text, std::string* out) {
  out->clear();
  uint32_t bits = 0;
  int bitCount = 0;
  size_t padding = 0;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    int digit = Base64Digit(c);
    // A failure leaves the bytes decoded so far in *out.
    if (digit < 0 || padding > 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(digit);
    bitCount += 6;
    // After TW, bits is 19 * 64 + 22 = 1238 with 12 waiting; shifted right by 4 it gives 77, 'M'.
    if (bitCount >= 8) {
      bitCount -= 8;
      out->push_back(static_cast<char>((bits >> bitCount) & 0xFF));
    }
  }
  return padding <= 2;
}
