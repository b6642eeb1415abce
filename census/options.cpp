// The option scanner and the small text routines that prepare a class name from the command line.
#include <cstring>

#include "census/census.h"

OptionScanState OptionScan = {0, nullptr, 1, nullptr};

namespace {

void WriteStderrText(const char* text) {
  Pc().WriteStderr(text, std::strlen(text));
}

// Argument 0, the message, the letter and a line end, each written as it comes.
void ReportOptionError(char* const* arguments, const char* message, char letter) {
  if (OptionScan.reportOptionErrors != 1) return;
  WriteStderrText(arguments[0] != nullptr ? arguments[0] : "");
  WriteStderrText(message);
  Pc().WriteStderr(&letter, 1);
  WriteStderrText("\r\n");
}

bool IsWhiteSpace(char c) {
  return c == ' ' || (c >= 9 && c <= 13);
}

}  // namespace

void AdvanceArgument() {
  ++OptionScan.optionIndex;
  OptionScan.nextOptionChar = nullptr;
}

int16_t ScanOption(int /*argumentCount*/, char* const* arguments, const char* optionList) {
  OptionScan.optionArgument = nullptr;
  if (OptionScan.optionIndex == 0) {
    OptionScan.nextOptionChar = nullptr;
    OptionScan.optionIndex = 1;
    // A list without even the program's own name has nothing at index 1 to look at.
    if (arguments[0] == nullptr) OptionScan.optionIndex = 0;
  }
  if (OptionScan.optionIndex == 0) return -1;

  if (OptionScan.nextOptionChar == nullptr) {
    for (;;) {
      const char* argument = arguments[OptionScan.optionIndex];
      if (argument == nullptr) return -1;
      if (argument[0] != '-') return -1;
      if (argument[1] == '-') {
        AdvanceArgument();
        return -1;
      }
      if (argument[1] != '\0') {
        OptionScan.nextOptionChar = argument + 1;
        break;
      }
      AdvanceArgument();  // a lone "-" is skipped
    }
  }

  const char letter = *OptionScan.nextOptionChar++;
  const char* found = letter == ':' ? nullptr : std::strchr(optionList, letter);
  const bool takesArgument = found != nullptr && found[1] == ':';

  if (!takesArgument) {
    if (*OptionScan.nextOptionChar == '\0') AdvanceArgument();
    if (found != nullptr) return static_cast<unsigned char>(letter);
    ReportOptionError(arguments, ": illegal option ", letter);
    return '?';
  }

  const char* argument;
  if (*OptionScan.nextOptionChar != '\0') {
    argument = OptionScan.nextOptionChar;
  } else {
    ++OptionScan.optionIndex;
    argument = arguments[OptionScan.optionIndex];
  }
  if (argument != nullptr) {
    AdvanceArgument();
    OptionScan.optionArgument = argument;
    return static_cast<unsigned char>(letter);
  }
  // The index stays on the list's closing null, so that a later call ends there too instead of
  // reading past it.
  OptionScan.nextOptionChar = nullptr;
  ReportOptionError(arguments, ": option requires an argument ", letter);
  return -1;
}

int16_t IsBlank(const char* text) {
  for (; *text != '\0'; ++text) {
    if (!IsWhiteSpace(*text)) return 0;
  }
  return 1;
}

char* TrimLeft(char* text) {
  size_t skip = 0;
  while (text[skip] != '\0' && IsWhiteSpace(text[skip])) ++skip;
  if (skip > 0) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
  return text;
}

char* TrimRight(char* text) {
  size_t length = std::strlen(text);
  while (length > 0 && IsWhiteSpace(text[length - 1])) --length;
  text[length] = '\0';
  return text;
}

char* SpacesToUnderscores(char* text) {
  for (char* space = std::strchr(text, ' '); space != nullptr;
       space = std::strchr(space + 1, ' ')) {
    *space = '_';
  }
  return text;
}

void SetClassFilter(const char* argument) {
  if (IsBlank(argument) == 1) return;
  Settings.classFilterGiven = 1;
  // Leading white space is skipped before the cut, so that it cannot crowd the name out.
  while (IsWhiteSpace(*argument)) ++argument;
  const size_t length = strnlen(argument, kClassFilterChars);
  std::memcpy(Settings.classFilter, argument, length);
  Settings.classFilter[length] = '\0';
  SpacesToUnderscores(TrimRight(TrimLeft(Settings.classFilter)));
}
