// The schema parsers: each line of the input is one objectClasses definition. The lines are
// parsed into the schema model both engines share, as a server's subschema entry is (the first
// definition of a name wins), linked, and asked for what the engines ask: every class by each of
// its names, the structural class of an entry listing the classes, and the exact base-class
// filter of the LDAP engine. Over LDIF the lines make the subschema entry of a file whose class
// list the client reads and whose every class is searched.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dirclient/dirclient.h"
#include "dirclient/schema_model.h"
#include "fuzz/fuzz_support.h"
#ifdef DIRCLIENT_WITH_LDAP
#include "dirclient/ldap/ldap_engine.h"
#endif

namespace {

constexpr size_t kMaxDefinitions = 64;

void ParseIntoModel(const std::vector<std::string_view>& lines) {
  SchemaModel model;
  for (std::string_view line : lines) {
    // A buffer of exactly the text, so that a read past it is seen.
    std::unique_ptr<char[]> definition(new char[line.size()]);
    std::memcpy(definition.get(), line.data(), line.size());
    SchemaClass parsed;
    std::string error;
    if (ParseSchemaClass(std::string_view(definition.get(), line.size()), &parsed, &error))
      AddSchemaClass(&model, std::move(parsed));
    else
      FUZZ_CHECK(!error.empty());
  }
  LinkSchemaModel(&model);
  FUZZ_CHECK(model.names.size() == model.classes.size());
  std::vector<std::string_view> everyName;
  for (uint32_t i = 0; i < model.classes.size(); ++i) {
    for (const std::string& name : model.classes[i].names) {
      FUZZ_CHECK(FindSchemaClass(model, name) >= 0);
      everyName.push_back(name);
    }
    for (uint32_t ancestor : model.ancestors[i]) {
      FUZZ_CHECK(ancestor != i);
      FUZZ_CHECK(IsSchemaSubclass(model, i, ancestor));
    }
#ifdef DIRCLIENT_WITH_LDAP
    std::string filter = ExactBaseClassFilter(model, model.classes[i].name);
    FUZZ_CHECK(!filter.empty() && filter.front() == '(' && filter.back() == ')');
#endif
  }
  // An entry that lists every name: its class, when it has one, is one of them.
  int32_t votes = ClassListOrderVote(model, everyName);
  std::string_view structural =
      StructuralClassOf(model, everyName, std::string_view(), ClassListOrderOf(votes));
  bool given = structural.empty();
  for (std::string_view name : everyName) given = given || name.data() == structural.data();
  FUZZ_CHECK(given);
}

void ReadAsFileSchema(const std::vector<std::string_view>& lines) {
  std::string ldif = "dn: cn=schema\nobjectClass: subschema\n";
  for (std::string_view line : lines) {
    ldif += "objectClasses: ";
    ldif += line;
    ldif += '\n';
  }
  ldif += "\ndn: o=Acme\nobjectClass: organization\n";
  WriteScratchFile(kDirectoryFile, ldif);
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
  PrepareScratchProgramFolder();
  InScratchFolder here;
  std::vector<std::string_view> lines = SplitInput(data, size, '\n', kMaxDefinitions);
  ParseIntoModel(lines);
  ReadAsFileSchema(lines);
  return 0;
}
