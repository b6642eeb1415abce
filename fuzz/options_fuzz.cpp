// The option scanner: the input's pieces between NUL bytes are the arguments of the program's
// command line, scanned as the program scans them; and, with the first piece as the option list,
// scanned letter by letter. Property: the scan ends, taking at most one call per letter.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "census/census.h"
#include "console/pc/memory_pc.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxArguments = 32;

// The arguments in buffers of exactly their text and NUL, and the null pointer after them.
struct ArgumentList {
  std::vector<std::unique_ptr<char[]>> texts;
  std::vector<char*> pointers;

  void Add(std::string_view text) {
    texts.emplace_back(new char[text.size() + 1]);
    std::memcpy(texts.back().get(), text.data(), text.size());
    texts.back()[text.size()] = '\0';
  }
  char** Finish() {
    pointers.clear();
    for (auto& text : texts) pointers.push_back(text.get());
    pointers.push_back(nullptr);
    return pointers.data();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> pieces = SplitInput(data, size, '\0', kMaxArguments);
  MemoryPc pc;
  pc.SetHasScreen(false);  // the messages are only kept, not drawn (the teletype has its own)
  SetPc(&pc);

  ArgumentList arguments;
  arguments.Add("objtally");
  size_t letters = 0;
  for (size_t i = 1; i < pieces.size(); ++i) {
    arguments.Add(pieces[i]);
    letters += pieces[i].size();
  }
  char** argv = arguments.Finish();
  const int argc = static_cast<int>(arguments.texts.size());

  ResetRunState();
  int16_t errors = ScanCommandLine(argc, argv);
  FUZZ_CHECK(errors >= 0 && static_cast<size_t>(errors) <= letters);
  FUZZ_CHECK(std::strlen(Settings.classFilter) <= static_cast<size_t>(kClassFilterChars));
  FUZZ_CHECK(OptionScan.optionIndex >= 0 && OptionScan.optionIndex <= argc);

  ArgumentList list;
  list.Add(pieces[0]);
  const char* optionList = list.Finish()[0];
  ResetRunState();
  size_t calls = 0;
  while (ScanOption(argc, argv, optionList) != -1) {
    ++calls;
    FUZZ_CHECK(calls <= letters);
  }
  ResetRunState();
  SetPc(nullptr);
  return 0;
}
