// Texts from outside the program (names of a directory, values of NET.CFG, a server's words)
// made harmless before they reach a screen or a terminal: control characters become '?'.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <string>
#include <string_view>

#if defined(__SSE2__)
// Of sixteen bytes, all ones where a byte is ASCII from blank to '~': above 0x1F as a signed
// byte, and not DEL.
inline __m128i PrintableAsciiBytes(__m128i bytes) {
  return _mm_andnot_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F)),
                          _mm_cmpgt_epi8(bytes, _mm_set1_epi8(0x1F)));
}
#endif

// Whether the UTF-8 text holds a control character: a byte below 0x20, DEL (0x7F), or one of
// the C1 controls U+0080 to U+009F. Bytes that are no valid UTF-8 are left to the converters.
bool HasControlCharacters(std::string_view utf8);

// Whether no byte of the text has its high bit set.
bool IsAsciiText(std::string_view text);
// Whether the text is all ASCII from blank to '~': no control characters, nothing to convert.
bool IsPrintableAscii(std::string_view text);
// The same, copying the text's first `copied` bytes (at most its length) to `to` as it looks:
// one pass for the names that are handed out as they are. False leaves `to` partly written.
bool CopyPrintableAscii(std::string_view text, size_t copied, char* to);

// Whether a byte of the text is below 0x20 or DEL: a text in a code page, where every other
// byte is a character.
bool HasC0OrDel(std::string_view text);

// The text with every control character (as above) replaced by one '?'.
void ReplaceControlCharacters(std::string_view utf8, std::string* out);

// A text quoted in a message: control characters replaced, and cut after 80 characters with
// "..." after the cut.
std::string QuotedForMessage(std::string_view utf8);
inline constexpr size_t kMaxQuotedCharacters = 80;
