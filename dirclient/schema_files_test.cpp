// Schema files in their three forms, and how their mistakes are reported.
#include "dirclient/schema_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// One line for each class, such as "acmeTruck structural <acmeVehicle", with one "<" part per
// superior. The enum value indexes kKinds, so the order of the words must follow the order of
// SchemaClassKind.
std::vector<std::string> Summary(const std::vector<SchemaClass>& classes) {
  static const char* const kKinds[] = {"abstract", "structural", "auxiliary"};
  std::vector<std::string> out;
  for (const SchemaClass& c : classes) {
    std::string line = c.name + " " + kKinds[static_cast<int>(c.kind)];
    for (const std::string& sup : c.superiors) line += " <" + sup;
    out.push_back(line);
  }
  return out;
}

struct FormCase {
  const char* form;
  const char* text;
};

// The three texts define the same three classes, so one expectation serves them all. Between them
// they exercise comments inside a definition, tab and space continuations, a byte order mark, a
// folded word, a base64 value, "{n}" prefixes and CRLF line ends.
TEST(SchemaFiles, ReadsTheClassesOfEveryForm) {
  const FormCase cases[] = {
      {"OpenLDAP .schema",
       "# a comment\n"
       "objectidentifier AcmeOC 1.3.6.1.4.1.32473.5\n"
       "attributetype ( 1.3.6.1.4.1.32473.6.1 NAME 'acmeBadge' SYNTAX "
       "1.3.6.1.4.1.1466.115.121.1.15 )\n"
       "objectclass ( AcmeOC:1 NAME 'acmeVehicle'\n"
       "# a comment inside\n"
       "\tDESC 'continued on lines that start with a blank'\n"
       "  SUP top STRUCTURAL )\n"
       "\n"
       "objectClass\t( 1.3.6.1.4.1.32473.5.2 NAME ( 'acmeTruck' 'truck' ) SUP acmeVehicle )\n"
       "objectclass ( 1.3.6.1.4.1.32473.5.3 NAME 'acmeAux' AUXILIARY )\n"},
      {"OpenLDAP LDIF",
       "\xEF\xBB\xBF# written by slapcat\n"
       "dn: cn=acme,cn=schema,cn=config\n"
       "objectClass: olcSchemaConfig\n"
       "olcObjectClasses: {0}( 1.3.6.1.4.1.32473.5.1 NAME 'acmeVehicle' SUP top STRUC\n"
       " TURAL )\n"
       "olcObjectClasses:: "
       "ezF9KCAxLjMuNi4xLjQuMS4zMjQ3My41LjIgTkFNRSAoICdhY21lVHJ1Y2snICd0cnVjaycgKSBTVVAgYWNtZVZlaGl"
       "jbGUgKQ==\n"
       "olcObjectClasses: {2}( 1.3.6.1.4.1.32473.5.3 NAME 'acmeAux' AUXILIARY )\n"},
      {"subschema entry",
       "version: 1\n\n"
       "dn: cn=Subschema\r\n"
       "objectClass: subschema\r\n"
       "objectClasses: ( 1.3.6.1.4.1.32473.5.1 NAME 'acmeVehicle' SUP top STRUCTURAL )\r\n"
       "objectClasses: ( 1.3.6.1.4.1.32473.5.2 NAME ( 'acmeTruck' 'truck' ) SUP acmeVehicle )\r\n"
       "attributeTypes: ( 1.3.6.1.4.1.32473.6.1 NAME 'acmeBadge' )\r\n"
       "objectClasses: ( 1.3.6.1.4.1.32473.5.3 NAME 'acmeAux' AUXILIARY )\r\n"},
  };
  for (const FormCase& c : cases) {
    std::vector<SchemaClass> classes;
    std::string message;
    // The path is only used in messages, so no file called "acme" is needed.
    ASSERT_TRUE(ParseSchemaFileText(c.text, "acme", &classes, &message)) << c.form << message;
    // acmeTruck names no kind in any of the texts and must come out structural, the default.
    EXPECT_EQ(Summary(classes),
              (std::vector<std::string>{"acmeVehicle structural <top",
                                        "acmeTruck structural <acmeVehicle", "acmeAux auxiliary"}))
        << c.form;
    // Stops here when the count is wrong, since the next line indexes the list.
    ASSERT_EQ(classes.size(), 3u);
    // Summary shows just the first name, so the second one is checked separately.
    EXPECT_EQ(classes[1].names[1], "truck") << c.form;
  }
}

TEST(SchemaFiles, AMalformedDefinitionIsReportedWithFileAndLine) {
  using namespace std::string_view_literals;
  const struct {
    const char* message;
    // A view, not a char pointer: with the sv suffix the last case keeps its NUL, where a pointer
    // would end the text just before it.
    std::string_view text;
  } cases[] = {
      {"acme:3: a class definition is malformed",
       "# one\n\nobjectclass ( 1.3.6.1.4.1.32473.5.1 NAME 'acmeVehicle'\n  SUP top\n"},
      {"acme:3: a class definition is malformed",
       "dn: cn=acme,cn=schema,cn=config\nobjectClass: olcSchemaConfig\n"
       "olcObjectClasses: {0}( 1.3.6.1.4.1.32473.5.1 NAME\n"},
      {"acme:2: a line without ':'", "dn: cn=schema\nobjectClasses ( 1.2 NAME 'x' )\n"},
      {"acme:2: a bad base64 value", "dn: cn=schema\nobjectClasses:: %%%\n"},
      {"acme: a NUL byte", "objectclass ( 1.2 NAME 'x' )\n\0"sv},
  };
  for (const auto& c : cases) {
    std::vector<SchemaClass> classes;
    std::string message;
    EXPECT_FALSE(ParseSchemaFileText(c.text, "acme", &classes, &message)) << c.text;
    // rfind with position 0 can only match at the start, so this tests that the message begins
    // with the expected text.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
  }
}

TEST(SchemaFiles, FilesAreFoundBesideNetCfgAndMissingOnesNamed) {
  // The process id keeps runs that happen at the same time out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("schema_files_" + std::to_string(getpid()));
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "a.schema") << "objectclass ( 1.3.6.1.4.1.32473.5.1 NAME 'first' )\n";
  std::ofstream(folder / "sub" / "b.ldif")
      << "dn: cn=schema\nobjectClasses: ( 1.3.6.1.4.1.32473.5.2 NAME 'second' )\n";
  // Filled in by hand instead of read from a NET.CFG, which is never written. configPath and
  // schemaLine only have to show up in the messages, as "NET.CFG:4:".
  RequesterSettings settings;
  settings.configPath = (folder / "NET.CFG").string();
  settings.configFolder = folder.string();
  settings.schemaLine = 4;
  // One file of each form, one of them in a subfolder, both relative to configFolder.
  settings.schemaFiles = {"a.schema", "sub/b.ldif"};
  std::vector<SchemaClass> classes;
  std::string message;
  ASSERT_TRUE(ReadSchemaFiles(settings, &classes, &message)) << message;
  ASSERT_EQ(classes.size(), 2u);
  EXPECT_EQ(classes[1].name, "second");

  // The first file is still good, so the message must name the second one. The list is not emptied
  // between calls, which is why only the result and the message are checked from here on.
  settings.schemaFiles = {"a.schema", "gone.schema"};
  EXPECT_FALSE(ReadSchemaFiles(settings, &classes, &message));
  EXPECT_EQ(message, settings.configPath + ":4: SCHEMA " + (folder / "gone.schema").string() +
                         ": No such file or directory");
  // A folder can be opened for reading, so it is the check of the descriptor's kind that refuses
  // it, not the open.
  settings.schemaFiles = {"sub"};
  EXPECT_FALSE(ReadSchemaFiles(settings, &classes, &message));
  EXPECT_NE(message.find("sub: a folder, not a regular file"), std::string::npos) << message;
  // A FIFO is refused at once: opened plainly, it would wait for a writer.
  ASSERT_EQ(mkfifo((folder / "pipe.schema").c_str(), 0644), 0);
  settings.schemaFiles = {"pipe.schema"};
  EXPECT_FALSE(ReadSchemaFiles(settings, &classes, &message));
  EXPECT_NE(message.find("pipe.schema: a FIFO, not a regular file"), std::string::npos) << message;
  fs::remove_all(folder);
}

// The schema files of Debian's slapd, where installed: both forms of each give the same classes.
TEST(SchemaFiles, ReadsTheSchemaFilesOfOpenLdap) {
  const fs::path folder = "/etc/ldap/schema";
  if (!fs::exists(folder / "core.schema")) GTEST_SKIP() << "no " << folder;
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // Only .schema files with an .ldif of the same name beside them are compared; the others are
    // passed over.
    if (entry.path().extension() != ".schema") continue;
    fs::path ldif = entry.path();
    ldif.replace_extension(".ldif");
    if (!fs::exists(ldif)) continue;
    std::vector<std::vector<std::string>> forms;
    // The order matters below: forms[0] comes from the .schema file and forms[1] from the .ldif.
    for (const fs::path& path : {entry.path(), ldif}) {
      RequesterSettings settings;
      settings.schemaFiles = {path.string()};
      std::vector<SchemaClass> classes;
      std::string message;
      // A failed read is recorded without leaving the test, so both summaries are always pushed
      // and forms[1] exists.
      EXPECT_TRUE(ReadSchemaFiles(settings, &classes, &message)) << message;
      forms.push_back(Summary(classes));
    }
    // Compares names, kinds, superiors and the order of the classes; further names and OIDs are
    // not part of a summary.
    EXPECT_EQ(forms[0], forms[1]) << entry.path();
    ++files;
  }
  // Without this, a folder holding no pairs would pass with nothing compared.
  EXPECT_GT(files, 0u);
}

}  // namespace
