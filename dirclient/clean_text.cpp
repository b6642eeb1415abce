#include "dirclient/clean_text.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHighBits = 0x8080808080808080u;

// Whether any byte of the word is zero / below n (n at most 128).
constexpr uint64_t ZeroBytes(uint64_t word) {
  return (word - kOnes) & ~word & kHighBits;
}
constexpr uint64_t BytesBelow(uint64_t word, uint8_t n) {
  return (word - kOnes * n) & ~word & kHighBits;
}

// The length of a C1 control at text[i] in UTF-8 (0xC2 0x80 to 0xC2 0x9F), else 0.
size_t C1ControlLength(std::string_view text, size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
                 (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80
             ? 2
             : 0;
}

// The bits perWord finds in the text, eight bytes at a time (names are short, and most of them
// are plain); the last word is filled up with spaces, which no test here finds.
template <typename PerWord>
uint64_t ScanWords(std::string_view text, PerWord perWord) {
  uint64_t found = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    found |= perWord(word);
  }
  if (i < text.size()) {
    uint64_t word = kOnes * ' ';
    std::memcpy(&word, text.data() + i, text.size() - i);
    found |= perWord(word);
  }
  return found;
}

bool IsC0OrDel(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

}  // namespace

bool HasControlCharacters(std::string_view utf8) {
  const uint64_t suspects = ScanWords(utf8, [](uint64_t word) {
    return BytesBelow(word, 0x20) | ZeroBytes(word ^ (kOnes * 0x7F)) |
           ZeroBytes(word ^ (kOnes * 0xC2));
  });
  if (suspects == 0) return false;
  // A suspect byte: look at every byte once more (0xC2 also begins printable characters).
  for (size_t i = 0; i < utf8.size(); ++i) {
    if (IsC0OrDel(static_cast<unsigned char>(utf8[i])) || C1ControlLength(utf8, i) != 0)
      return true;
  }
  return false;
}

bool IsPrintableAscii(std::string_view text) {
  return ScanWords(text, [](uint64_t word) {
           return (word & kHighBits) | BytesBelow(word, 0x20) | ZeroBytes(word ^ (kOnes * 0x7F));
         }) == 0;
}

bool IsAsciiText(std::string_view text) {
  return ScanWords(text, [](uint64_t word) { return word & kHighBits; }) == 0;
}

void ReplaceControlCharacters(std::string_view utf8, std::string* out) {
  out->clear();
  out->reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const size_t c1 = C1ControlLength(utf8, i);
    if (c1 != 0) {
      out->push_back('?');
      i += c1 - 1;
    } else if (IsC0OrDel(static_cast<unsigned char>(utf8[i]))) {
      out->push_back('?');
    } else {
      out->push_back(utf8[i]);
    }
  }
}

std::string QuotedForMessage(std::string_view utf8) {
  std::string cleaned;
  ReplaceControlCharacters(utf8, &cleaned);
  // A character is a lead byte and the continuation bytes it announces; any other byte counts
  // as one character of its own.
  size_t characters = 0;
  int pending = 0;
  for (size_t i = 0; i < cleaned.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(cleaned[i]);
    if ((c & 0xC0) == 0x80 && pending > 0) {
      --pending;
      continue;
    }
    if (characters == kMaxQuotedCharacters) {
      cleaned.resize(i);
      cleaned += "...";
      break;
    }
    ++characters;
    pending = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  }
  return cleaned;
}
