// The schema parsers: each line of the input is one objectClasses definition. Over LDAP the
// lines are parsed as a server's subschema entry is, linked into one schema and turned into the
// exact base-class filter of every class; over LDIF they make the subschema entry of a file
// whose class list the client reads.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dirclient/dirclient.h"
#include "fuzz/fuzz_support.h"
#ifdef DIRCLIENT_WITH_LDAP
#include "dirclient/ldap/ldap_engine.h"
#endif

namespace {

constexpr size_t kMaxDefinitions = 64;

#ifdef DIRCLIENT_WITH_LDAP
void ParseAsServerSchema(const std::vector<std::string_view>& lines) {
  LdapSchema schema;
  for (std::string_view line : lines) {
    // A buffer of exactly the text and its NUL, so that a read past it is seen.
    std::unique_ptr<char[]> definition(new char[line.size() + 1]);
    std::memcpy(definition.get(), line.data(), line.size());
    definition[line.size()] = '\0';
    LdapClassDef def;
    std::string error;
    if (ParseLdapClassDef(definition.get(), &def, &error))
      schema.classes.push_back(std::move(def));
    else
      FUZZ_CHECK(!error.empty());
  }
  LinkLdapSchema(&schema);
  FUZZ_CHECK(schema.names.size() == schema.classes.size());
  for (const LdapClassDef& def : schema.classes) {
    for (const std::string& name : def.names) FUZZ_CHECK(FindLdapClass(schema, name) >= 0);
    std::string filter = ExactBaseClassFilter(schema, def.name);
    FUZZ_CHECK(!filter.empty() && filter.front() == '(' && filter.back() == ')');
  }
}
#endif

void ReadAsFileSchema(const std::vector<std::string_view>& lines) {
  std::string ldif = "dn: cn=schema\nobjectClass: subschema\n";
  for (std::string_view line : lines) {
    ldif += "objectClasses: ";
    ldif += line;
    ldif += '\n';
  }
  ldif += "\ndn: o=Acme\nobjectClass: organization\n";
  WriteScratchFile("directory.ldif", ldif);
  DirClientReset();
  DiscardClientMessages();
  if (NWCallsInit(nullptr, nullptr) != kDirSuccess) return;
  DirectoryContext context = NWDSCreateContext();
  FUZZ_CHECK(context >= 0);
  std::vector<std::string> classes = ReadClassNames(context);
  FUZZ_CHECK(!classes.empty());  // organization, at least
  for (const std::string& name : classes)
    SearchClassNames(context, "[Root]", kScopeSubtree, name.c_str(), nullptr);
  NWDSFreeContext(context);
  DirClientReset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = [] {
    PrepareScratchProgramFolder();
    WriteScratchFile("NET.CFG", "DIRECTORY = directory.ldif\n");
    return true;
  }();
  (void)prepared;
  InScratchFolder here;
  std::vector<std::string_view> lines = SplitInput(data, size, '\n', kMaxDefinitions);
#ifdef DIRCLIENT_WITH_LDAP
  ParseAsServerSchema(lines);
#endif
  ReadAsFileSchema(lines);
  return 0;
}
