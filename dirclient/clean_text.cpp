#include "dirclient/clean_text.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// are plain). The bytes after the last whole word are found in the text's last eight bytes, read
// once more; a text shorter than a word is filled up with spaces, which no test here finds.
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
    if (text.size() >= 8)
      std::memcpy(&word, text.data() + text.size() - 8, sizeof word);
    else
      std::memcpy(&word, text.data() + i, text.size() - i);
    found |= perWord(word);
  }
  return found;
}

// The bytes of a word that are not printable ASCII get their high bit.
constexpr uint64_t NotPrintableAscii(uint64_t word) {
  return (word & kHighBits) | BytesBelow(word, 0x20) | ZeroBytes(word ^ (kOnes * 0x7F));
}

bool IsC0OrDel(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

bool IsPrintableAsciiByte(unsigned char c) {
  return c >= 0x20 && c < 0x7F;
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
  return ScanWords(text, NotPrintableAscii) == 0;
}

bool CopyPrintableAscii(std::string_view text, size_t copied, char* to) {
#if defined(__SSE2__)
  if (copied >= 16) {
    // Sixteen bytes a step.
    __m128i printable = _mm_set1_epi8(-1);
    auto copy = [&](size_t at) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
      printable = _mm_and_si128(printable, PrintableAsciiBytes(bytes));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), bytes);
    };
    size_t i = 0;
    for (; i + 16 <= copied; i += 16) copy(i);
    if (i < copied) copy(copied - 16);  // the last sixteen bytes copied, once more
    if (_mm_movemask_epi8(printable) != 0xFFFF) return false;
    for (size_t at = copied; at < text.size(); ++at)  // mostly none, or the byte after a cut
      if (!IsPrintableAsciiByte(static_cast<unsigned char>(text[at]))) return false;
    return true;
  }
#endif
  if (copied < 8) {
    if (copied > 0) std::memcpy(to, text.data(), copied);
    return IsPrintableAscii(text);
  }
  uint64_t found = 0;
  size_t i = 0;
  for (; i + 8 <= copied; i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    found |= NotPrintableAscii(word);
    std::memcpy(to + i, &word, sizeof word);
  }
  if (i < copied) {  // the last eight bytes copied, once more
    uint64_t word;
    std::memcpy(&word, text.data() + copied - 8, sizeof word);
    found |= NotPrintableAscii(word);
    std::memcpy(to + copied - 8, &word, sizeof word);
  }
  return found == 0 && IsPrintableAscii(text.substr(copied));
}

bool HasC0OrDel(std::string_view text) {
  // The words' suspects looked at byte by byte: a borrow may mark a byte after a low one.
  if (ScanWords(text, [](uint64_t word) {
        return BytesBelow(word, 0x20) | ZeroBytes(word ^ (kOnes * 0x7F));
      }) == 0)
    return false;
  for (char c : text)
    if (IsC0OrDel(static_cast<unsigned char>(c))) return true;
  return false;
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
