// The failpoint table: per call, a status for every call and statuses for numbered calls.
#include "dirclient/failpoints.h"

#include <cstdlib>
#include <vector>

// Parses a comma-separated list of entries into a table with one slot per DirCall value, then
// answers for each counted call whether a status should replace it. SetFailpoints clears the table
// and refills it through ParseEntry and ParseStatus. FailpointFires advances a slot's counter and
// looks for a match. The flag below turns true once one entry parses; until then CheckFailpoint
// stops at the flag, so calls are not counted either.
bool failpointsActive = false;

namespace {

// Indexed by DirCall value, so the order must follow the enumerators exactly.
const char* const kCallNames[] = {
    "NWCallsInit",          "NWLlocaleconv",      "NWInitUnicodeTables", "NWFreeUnicodeTables",
    "NWDSCreateContext",    "NWDSGetContext",     "NWDSSetContext",      "NWDSFreeContext",
    "NWDSAllocBuf",         "NWDSInitBuf",        "NWDSFreeBuf",         "NWDSReadClassDef",
    "NWDSGetClassDefCount", "NWDSGetClassDef",    "NWDSAllocFilter",     "NWDSAddFilterToken",
    "NWDSFreeFilter",       "NWDSPutFilter",      "NWDSSearch",          "NWDSGetObjectCount",
    "NWDSGetObjectName",    "NWDSCloseIteration",
};
// Compares only the number of names; two swapped names would still compile and fail the wrong
// call.
static_assert(sizeof kCallNames / sizeof kCallNames[0] == static_cast<size_t>(DirCall::kCount));

struct NumberedFailure {
  uint64_t callNumber;
  DirStatus status;
};

struct CallFailpoints {
  bool always = false;
  DirStatus alwaysStatus = 0;
  std::vector<NumberedFailure> numbered;
  uint64_t calls = 0;
};

CallFailpoints table[static_cast<size_t>(DirCall::kCount)];

bool ParseStatus(std::string_view text, DirStatus* status) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Six characters at most keep the sum within int32_t: the largest, 0xffffff, is 16777215.
  if (text.empty() || text.size() > 6) return false;
  int32_t value = 0;
  for (char c : text) {
    int digit = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : 99;
    if (digit >= base) return false;
    value = value * base + digit;
  }
  if (negative) value = -value;
  // Signed and unsigned spellings of a 16-bit status are both accepted: -649 and 0xfd77 (64887)
  // give the same bits.
  if (value < -32768 || value > 65535) return false;
  *status = static_cast<DirStatus>(static_cast<uint16_t>(value));
  return true;
}

bool ParseEntry(std::string_view entry) {
  size_t equals = entry.find('=');
  if (equals == std::string_view::npos) return false;
  std::string_view name = entry.substr(0, equals);
  DirStatus status;
  if (!ParseStatus(entry.substr(equals + 1), &status)) return false;
  uint64_t number = 0;
  size_t hash = name.find('#');
  if (hash != std::string_view::npos) {
    std::string_view digits = name.substr(hash + 1);
    // Twelve digits stay far below the uint64_t limit, so the sum cannot overflow.
    if (digits.empty() || digits.size() > 12) return false;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    // Zero is refused because below it stands for an entry without '#'.
    if (number == 0) return false;
    name = name.substr(0, hash);
  }
  for (size_t i = 0; i < static_cast<size_t>(DirCall::kCount); ++i) {
    if (name != kCallNames[i]) continue;
    if (number == 0) {
      // A repeated entry without a number replaces the earlier status, whereas for a repeated call
      // number the first one added wins.
      table[i].always = true;
      table[i].alwaysStatus = status;
    } else {
      table[i].numbered.push_back({number, status});
    }
    return true;
  }
  return false;
}

}  // namespace

void SetFailpoints(const char* text, std::string* message) {
  // Also sets the call counters back to zero, so numbering restarts at 1.
  for (CallFailpoints& call : table) call = CallFailpoints();
  failpointsActive = false;
  message->clear();
  if (text == nullptr) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    // Consumed before parsing, so a skipped entry cannot stall the loop.
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (ParseEntry(entry)) {
      failpointsActive = true;
    } else {
      if (message->empty()) message->assign("DIRCLIENT_FAILPOINTS: not understood, skipped:");
      message->append(" ").append(entry.substr(0, 100));
    }
  }
}

bool FailpointFires(DirCall call, DirStatus* status) {
  CallFailpoints& entry = table[static_cast<size_t>(call)];
  uint64_t number = ++entry.calls;
  // Numbered entries go first: with X=5,X#3=7 the third call of X gets 7, the others 5.
  for (const NumberedFailure& failure : entry.numbered) {
    if (failure.callNumber == number) {
      *status = failure.status;
      return true;
    }
  }
  if (entry.always) {
    *status = entry.alwaysStatus;
    return true;
  }
  return false;
}
