// The schema parsers. Each line of the input is one objectClasses definition: the lines are
// parsed into the schema model both engines share, as a server's subschema entry is (the first
// definition of a name wins), linked, and asked for what the engines ask: every class by each of
// its names, the structural class of an entry listing the classes, and the exact base-class
// filter of the LDAP engine. The whole input is also a SCHEMA file of NET.CFG (an OpenLDAP
// .schema file, an LDIF schema file or an LDIF subschema entry), read by the client for a
// directory file whose entries list the classes it defines, or the lines are the subschema
// entry of a directory file. That directory is counted through the client, every class.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dirclient/dirclient.h"
#include "dirclient/schema_files.h"
#include "dirclient/schema_model.h"
#include "fuzz/fuzz_support.h"
#ifdef DIRCLIENT_WITH_LDAP
#include "dirclient/ldap/ldap_engine.h"
#endif

namespace {

constexpr size_t kMaxDefinitions = 64;
constexpr size_t kMaxEntries = 16;
constexpr char kSchemaFile[] = "acme.schema";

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

// The census over a directory file whose classes the schema defines. The client reads the class
// list and searches every class.
void CountThroughTheClient(const std::string& ldif) {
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

// The lines as the file's own subschema entry (which wins over the SCHEMA files).
void CountWithSubschemaEntry(const std::vector<std::string_view>& lines) {
  std::string ldif = "dn: cn=schema\nobjectClass: subschema\n";
  for (std::string_view line : lines) {
    ldif += "objectClasses: ";
    ldif += line;
    ldif += '\n';
  }
  ldif += "\ndn: o=Acme\nobjectClass: organization\n";
  CountThroughTheClient(ldif);
}

// The whole input as a SCHEMA file: parsed as the client reads it, then the schema of a
// directory file without a subschema entry, whose entries list the classes the file defines.
void CountWithSchemaFile(std::string_view text) {
  std::vector<SchemaClass> classes;
  std::string message;
  if (!ParseSchemaFileText(text, kSchemaFile, &classes, &message)) FUZZ_CHECK(!message.empty());
  WriteScratchFile(kSchemaFile, text);
  std::string ldif = "dn: o=Acme\nobjectClass: organization\n";
  for (size_t i = 0; i < classes.size() && i < kMaxEntries; ++i) {
    ldif += "\ndn: cn=e" + std::to_string(i) + ",o=Acme\nobjectClass: top\n";
    for (size_t k = i; k < classes.size() && k < i + 3; ++k) {
      if (classes[k].name.find('\n') != std::string::npos) continue;
      ldif += "objectClass: " + classes[k].name + "\n";
    }
  }
  CountThroughTheClient(ldif);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareScratchProgramFolder();
  static const bool schemaNamed = [] {
    WriteScratchFile("NET.CFG", std::string("DIRECTORY = ") + kDirectoryFile +
                                    "\nSCHEMA = " + kSchemaFile + "\n");
    return true;
  }();
  (void)schemaNamed;
  InScratchFolder here;
  std::vector<std::string_view> lines = SplitInput(data, size, '\n', kMaxDefinitions);
  ParseIntoModel(lines);
  // One count per run (each opens a directory): the input's last bit chooses which.
  if (size > 0 && (data[size - 1] & 1) != 0)
    CountWithSubschemaEntry(lines);
  else
    CountWithSchemaFile(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
