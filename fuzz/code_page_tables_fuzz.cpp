// The code page table files: the input holds the four files of a country and code page, each
// with a 16-bit length before it, and then a text. A flag per file has the harness end that file
// with its right checksum, so that the fuzzer reaches what lies behind the check. The tables are
// loaded as NWInitUnicodeTables loads them, and the text is converted both ways, with and
// without the tables. Properties: every conversion ends within its area, with its NUL; with the
// tables loaded, the one pass that hands a text to the program gives what its three steps give.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dirclient/clean_text.h"
#include "dirclient/nls.h"
#include "dirclient/nls/nls_format.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr uint8_t kCodePage850Flag = 0x10;

// Takes a piece with a 16-bit little-endian length before it, cut to what is there.
std::string_view TakePiece(std::string_view* rest) {
  if (rest->size() < 2) {
    rest->remove_prefix(rest->size());
    return {};
  }
  size_t length = static_cast<uint8_t>((*rest)[0]) | static_cast<uint8_t>((*rest)[1]) << 8;
  rest->remove_prefix(2);
  std::string_view piece = rest->substr(0, length);
  rest->remove_prefix(piece.size());
  return piece;
}

void WriteTable(const std::string& name, std::string_view body, bool fixChecksum) {
  std::string file(body);
  if (fixChecksum) {
    uint32_t sum = NlsChecksum(reinterpret_cast<const uint8_t*>(file.data()), file.size());
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>(sum >> (8 * i) & 0xFF));
  }
  WriteScratchFile(name, file);
}

void ConvertBothWays(std::string_view text) {
  for (size_t areaBytes : {size_t{1}, size_t{2}, size_t{3}, size_t{kNameAreaBytes}}) {
    std::unique_ptr<char[]> area(new char[areaBytes]);
    Utf8ToLocal(text, area.get(), areaBytes);
    FUZZ_CHECK(strnlen(area.get(), areaBytes) < areaBytes);
  }
  if (CodePageTablesLoaded()) {
    std::string cleaned;
    ReplaceControlCharacters(text, &cleaned);
    for (size_t areaBytes : {size_t{1}, size_t{5}, size_t{kNameAreaBytes}}) {
      std::unique_ptr<char[]> once(new char[areaBytes]), steps(new char[areaBytes]);
      Utf8ToLocalWithoutControls(text, once.get(), areaBytes);
      FUZZ_CHECK(strnlen(once.get(), areaBytes) < areaBytes);
      Utf8ToLocal(cleaned, steps.get(), areaBytes);
      for (char* c = steps.get(); *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) *c = '?';
      FUZZ_CHECK(std::strcmp(once.get(), steps.get()) == 0);
    }
  }
  std::string utf8;
  LocalToUtf8(text, &utf8);
  FUZZ_CHECK(utf8.size() <= text.size() * 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];  // bits 0-3: fix the checksum of each file; bit 4: 850
  const int32_t codePage = flags & kCodePage850Flag ? 850 : 437;
  const std::string cp = std::to_string(codePage);
  const std::string names[4] = {"UNI_" + cp + ".001", "UNI_COL.001", "UNI_MON.001",
                                cp + "_UNI.001"};
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (int i = 0; i < 4; ++i) WriteTable(names[i], TakePiece(&rest), (flags >> i & 1) != 0);

  std::string message;
  DirStatus status = LoadCodePageTables(1, codePage, {ScratchFolder()}, &message);
  FUZZ_CHECK(status == kDirSuccess ? CodePageTablesLoaded() : !message.empty());
  ConvertBothWays(rest);
  FreeCodePageTables();
  ConvertBothWays(rest);
  return 0;
}
