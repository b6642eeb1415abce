// The LDIF engine through a whole census over the client calls. The input is the directory
// file. Every class the schema lists is searched in the whole tree and every name is read, in
// both name forms (typeless in the local code page, typeful in UTF-8); then, below a name context
// taken from the names found, with names relative to it. Properties: both forms find the same
// number of objects, and every typeful name read names an entry a search can start from; read
// again with every entry added a record late, as a reader of many parents adds them, the file
// gives the same names, or is refused with the same message.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dirclient/dirclient.h"
#include "dirclient/ldif_records.h"
#include "dirclient/names.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr uint32_t kTypelessLocal = kContextFlagTypeless | kContextFlagLocalCodePage;
constexpr uint32_t kTypefulUtf8 = 0;
constexpr size_t kNamesCheckedPerInput = 8;

void SetFlags(DirectoryContext context, uint32_t flags) {
  FUZZ_CHECK(NWDSSetContext(context, kContextKeyFlags, &flags) == kDirSuccess);
}

// Every class searched below base in scope; the names of each class in order.
std::vector<std::vector<std::string>> CensusNames(DirectoryContext context,
                                                  const std::vector<std::string>& classes,
                                                  const char* base, int32_t scope) {
  std::vector<std::vector<std::string>> names(classes.size());
  for (size_t i = 0; i < classes.size(); ++i)
    SearchClassNames(context, base, scope, classes[i].c_str(), &names[i]);
  return names;
}

// Whether another class is handed out as the same text: names that differ only in characters
// the code page lacks, or only after the class name area's end, cannot be told apart, and a
// search by that text counts one of them.
bool HandedOutAlike(const std::vector<std::string>& classes, size_t i) {
  for (size_t j = 0; j < classes.size(); ++j)
    if (j != i && FoldedClassName(classes[j]) == FoldedClassName(classes[i])) return true;
  return false;
}

// Whether a typeful name has a component with an empty value (cn=,o=Acme is a DN; the dotted
// form cannot say CN=.O=Acme): such names are counted but cannot be typed back.
bool HasEmptyValue(const std::string& name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\') {
      ++i;
    } else if (name[i] == '=' &&
               (i + 1 == name.size() || name[i + 1] == '.' || name[i + 1] == '+')) {
      return true;
    }
  }
  return false;
}

// A name read can be searched from again, unless it was cut to the area (a cut ends on a whole
// UTF-8 character, up to 3 bytes short of the area's end), holds characters that the client
// replaced, or has an empty value.
bool NameCanBeSearched(const std::string& name) {
  return name.size() + 4 < static_cast<size_t>(kNameAreaBytes) &&
         name.find('?') == std::string::npos && !HasEmptyValue(name);
}

void CheckNamesAreSearchBases(DirectoryContext context, const std::vector<std::string>& classes,
                              const std::vector<std::vector<std::string>>& names) {
  size_t checked = 0;
  for (size_t i = 0; i < classes.size() && checked < kNamesCheckedPerInput; ++i) {
    for (const std::string& name : names[i]) {
      if (checked == kNamesCheckedPerInput) break;
      if (!NameCanBeSearched(name)) continue;
      ++checked;
      DirStatus status =
          SearchClassNames(context, name.c_str(), kScopeBaseObject, classes[i].c_str(), nullptr);
      if (status != kDirSuccess) std::fprintf(stderr, "name read: \"%s\"\n", name.c_str());
      FUZZ_CHECK(status == kDirSuccess);
    }
  }
}

std::string clientMessages;

void KeepClientMessage(const char* text, size_t length) {
  clientMessages.append(text, length);
}

// The typeful names of every class in the whole tree, read with every entry added a record late;
// false, with the client's messages, where the file is refused.
bool CensusWithEntriesAddedLate(std::vector<std::vector<std::string>>* names) {
  SetLdifEntriesAddedLateForTesting(true);
  DirClientReset();
  clientMessages.clear();
  const bool opened = NWCallsInit(nullptr, nullptr) == kDirSuccess;
  SetLdifEntriesAddedLateForTesting(false);
  if (!opened) return false;
  FUZZ_CHECK(NWInitUnicodeTables(1, 437) == kDirSuccess);
  DirectoryContext context = NWDSCreateContext();
  FUZZ_CHECK(context >= 0);
  SetFlags(context, kTypefulUtf8);
  *names = CensusNames(context, ReadClassNames(context), "[Root]", kScopeSubtree);
  NWDSFreeContext(context);
  NWFreeUnicodeTables();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareScratchProgramFolder();
  InScratchFolder here;
  WriteScratchFile(kDirectoryFile, std::string_view(reinterpret_cast<const char*>(data), size));

  DirClientReset();
  DirClientSetMessageSink(KeepClientMessage);
  clientMessages.clear();
  std::vector<std::vector<std::string>> late;
  if (NWCallsInit(nullptr, nullptr) != kDirSuccess) {
    const std::string refusal = clientMessages;
    FUZZ_CHECK(!CensusWithEntriesAddedLate(&late) && clientMessages == refusal);
    DirClientReset();
    return 0;
  }
  FUZZ_CHECK(NWInitUnicodeTables(1, 437) == kDirSuccess);
  DirectoryContext context = NWDSCreateContext();
  FUZZ_CHECK(context >= 0);

  // Class names come in the code page of the flags they were read with: read again for each.
  SetFlags(context, kTypelessLocal);
  std::vector<std::string> localClasses = ReadClassNames(context);
  auto typeless = CensusNames(context, localClasses, "[Root]", kScopeSubtree);
  SetFlags(context, kTypefulUtf8);
  std::vector<std::string> classes = ReadClassNames(context);
  FUZZ_CHECK(classes.size() == localClasses.size());
  auto typeful = CensusNames(context, classes, "[Root]", kScopeSubtree);
  for (size_t i = 0; i < classes.size(); ++i)
    if (!HandedOutAlike(localClasses, i) && !HandedOutAlike(classes, i))
      FUZZ_CHECK(typeless[i].size() == typeful[i].size());
  CheckNamesAreSearchBases(context, classes, typeful);

  // A name context picked by the input's size among the names found, and names relative to it:
  // those outside its subtree come with trailing dots.
  std::vector<const std::string*> candidates;
  for (const auto& names : typeful)
    for (const std::string& name : names)
      if (NameCanBeSearched(name)) candidates.push_back(&name);
  if (!candidates.empty()) {
    const std::string& nameContext = *candidates[size % candidates.size()];
    SetFlags(context, kContextFlagRelative);
    FUZZ_CHECK(NWDSSetContext(context, kContextKeyNameContext, nameContext.c_str()) == kDirSuccess);
    auto relative = CensusNames(context, classes, "[Root]", kScopeSubtree);
    for (size_t i = 0; i < classes.size(); ++i) FUZZ_CHECK(relative[i].size() == typeful[i].size());
    CheckNamesAreSearchBases(context, classes, relative);
    SetFlags(context, kContextFlagRelative | kContextFlagTypeless);
    std::string fromRoot = "." + nameContext;
    CensusNames(context, classes, fromRoot.c_str(), kScopeOneLevel);
  }
  NWDSFreeContext(context);
  NWFreeUnicodeTables();
  FUZZ_CHECK(CensusWithEntriesAddedLate(&late) && late == typeful);
  DirClientReset();
  return 0;
}
