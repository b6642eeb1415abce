// Text typed at the workstation, such as a class name on the command line, into the local code
// page: from the locale's character set to UTF-8 with iconv, then through the code page tables.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "dirclient/dirclient.h"
#include "dirclient/nls.h"

namespace {

// The character set of LC_CTYPE as the environment sets it (LC_ALL, LC_CTYPE, LANG), without
// changing the program's own locale. Empty when it is UTF-8 or plain ASCII: the C locale's
// ASCII is taken as UTF-8, which every terminal that shows more than ASCII sends.
std::string LocaleCharset() {
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return std::string();
  std::string charset = nl_langinfo_l(CODESET, locale);
  freelocale(locale);
  if (charset == "UTF-8" || charset == "ANSI_X3.4-1968") return std::string();
  return charset;
}

// Bytes that the character set does not know become '?'.
void ConvertToUtf8(const char* charset, std::string_view typed, std::string* utf8) {
  iconv_t converter = iconv_open("UTF-8", charset);
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    utf8->append(typed.data(), typed.size());
    return;
  }
  char* in = const_cast<char*>(typed.data());
  size_t inLeft = typed.size();
  char chunk[256];
  while (inLeft > 0) {
    char* out = chunk;
    size_t outLeft = sizeof chunk;
    size_t done = iconv(converter, &in, &inLeft, &out, &outLeft);
    utf8->append(chunk, sizeof chunk - outLeft);
    if (done == static_cast<size_t>(-1) && errno != E2BIG) {
      utf8->push_back('?');
      ++in;
      --inLeft;
    }
  }
  iconv_close(converter);
}

}  // namespace

void DirTypedTextToLocal(const char* typed, const char* charset, char* area, size_t areaBytes) {
  if (areaBytes == 0) return;
  const std::string localeCharset = charset == nullptr ? LocaleCharset() : std::string();
  const char* from = charset != nullptr ? charset : localeCharset.c_str();
  if (from[0] == '\0' || std::strcmp(from, "UTF-8") == 0) {
    Utf8ToLocal(typed, area, areaBytes);
    return;
  }
  std::string utf8;
  ConvertToUtf8(from, typed, &utf8);
  Utf8ToLocal(utf8, area, areaBytes);
}
