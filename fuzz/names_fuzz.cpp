// Names in their spellings: the input is one name, read as a DN sent by an LDAP server, as a DN
// of an LDIF file and as a dotted name a program types. Properties: each DN written back as a DN,
// and a dotted name written back in dotted form, reads as the same name.
#include <cstring>
#include <memory>
#include <string>

#include "dirclient/engine.h"
#include "dirclient/names.h"
#include "fuzz/fuzz_support.h"
#ifdef DIRCLIENT_WITH_LDAP
#include "dirclient/ldap/ldap_engine.h"
#endif

namespace {

bool AsciiEqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// Types without regard to case (dotted names write them in capitals), values exactly.
bool SameName(const DirName& a, const DirName& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!AsciiEqualIgnoringCase(a[i].type, b[i].type) || a[i].value != b[i].value ||
        a[i].joinedToNext != b[i].joinedToNext)
      return false;
  }
  return true;
}

void CheckDottedNameReadsBack(std::string_view text) {
  DottedName first;
  if (!ParseDottedName(text, &first) || first.root || first.name.empty()) return;
  for (bool typeful : {true, false}) {
    std::string written;
    AppendDottedName(first.name, 0, first.name.size(), typeful, &written);
    // A single typeless value that reads "[Root]" names the root in that form: as it must.
    if (AsciiEqualIgnoringCase(written, kRootName)) continue;
    DottedName again;
    FUZZ_CHECK(ParseDottedName(written, &again));
    FUZZ_CHECK(!again.root && !again.leadingDot && again.upLevels == 0);
    if (typeful) {
      FUZZ_CHECK(SameName(first.name, again.name));
    } else {
      FUZZ_CHECK(again.name.size() == first.name.size());
    }
  }
}

// A DN of an LDIF file (or a NAME CONTEXT given as a DN) written back as a DN reads as the same
// name.
void CheckLdifDnReadsBack(std::string_view text) {
  FUZZ_CHECK(LdapRdnLength(text) <= text.size());
  DirName name;
  std::string error;
  if (!ParseLdapDn(text, &name, &error)) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  std::string dn;
  AppendLdapDn(name, &dn);
  DirName again;
  FUZZ_CHECK(ParseLdapDn(dn, &again, &error));
  FUZZ_CHECK(SameName(name, again));
}

#ifdef DIRCLIENT_WITH_LDAP
void CheckServerDnReadsBack(std::string_view text) {
  DirName name;
  if (!LdapDnToDirName(text, &name)) return;
  std::string dn = DirNameToLdapDn(name);
  DirName again;
  FUZZ_CHECK(LdapDnToDirName(dn, &again));
  FUZZ_CHECK(SameName(name, again));
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text is not followed by a NUL, as a view into a server's message is not.
  std::string_view text(reinterpret_cast<const char*>(data), size);
#ifdef DIRCLIENT_WITH_LDAP
  CheckServerDnReadsBack(text);
#endif
  CheckLdifDnReadsBack(text);
  CheckDottedNameReadsBack(text);
  return 0;
}
