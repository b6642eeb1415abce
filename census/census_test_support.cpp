/*
 * Runs the whole program inside the test process and supplies the directories and expected texts
 * for it. A FixtureFolder writes the directory and its settings to disk and makes their folder the
 * working directory, which is how RunProgram, given no path, works on them; the folder must
 * therefore live until the run's files have been read. Working directory, environment and the
 * installed PC belong to the whole process, so runs must not overlap.
 */
#include "census/census_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "census/census.h"
#include "console/console.h"
#include "dirclient/dirclient.h"

namespace fs = std::filesystem;

FixtureFolder::FixtureFolder(const std::string& ldif, const std::string& nameContext) {
  // mkdtemp overwrites the six X's in place, so pattern holds the real path afterwards.
  std::string pattern = (fs::temp_directory_path() / "objtally-census-XXXXXX").string();
  const char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  path_ = pattern;
  previousFolder_ = fs::current_path().string();
  WriteFile("directory.ldif", ldif);
  std::string config = "; requester settings of the test\nDIRECTORY = directory.ldif\n";
  if (!nameContext.empty()) config += "NAME CONTEXT = \"" + nameContext + "\"\n";
  WriteFile("NET.CFG", config);
  std::error_code failed;
  fs::current_path(path_, failed);
  EXPECT_FALSE(failed) << path_ << ": " << failed.message();
}

FixtureFolder::~FixtureFolder() {
  std::error_code ignored;
  // Step out before deleting, so the process is not left in a removed folder. The error_code
  // overloads keep the destructor from throwing.
  fs::current_path(previousFolder_, ignored);
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

// A missing file reads as an empty string; use Exists to tell the two apart.
std::string FixtureFolder::ReadFile(const std::string& name) const {
  std::ifstream in(fs::path(path_) / name, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

void FixtureFolder::WriteFile(const std::string& name, const std::string& contents) const {
  std::ofstream out(fs::path(path_) / name, std::ios::binary);
  out << contents;
}

bool FixtureFolder::Exists(const std::string& name) const {
  // symlink_status does not follow links, so a dangling link counts as existing.
  return fs::exists(fs::symlink_status(fs::path(path_) / name));
}

int RunProgram(MemoryPc& pc, const std::vector<std::string>& arguments,
               const std::string& failpoints) {
  if (failpoints.empty()) {
    unsetenv("DIRCLIENT_FAILPOINTS");
  } else {
    setenv("DIRCLIENT_FAILPOINTS", failpoints.c_str(), 1);
  }
  ResetConsole();
  DirClientReset();

  std::vector<std::string> texts = {"objtally"};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of texts, which must not change from here on. The closing null is
  // left out of the argument count.
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  SetPc(&pc);
  int status = -1;
  // RunObjtally never returns: the exit status arrives as a PcExit exception.
  try {
    RunObjtally(static_cast<int>(texts.size()), argv.data());
  } catch (const PcExit& exit) {
    status = exit.status;
  }
  SetPc(nullptr);
  unsetenv("DIRCLIENT_FAILPOINTS");
  ResetRunState();
  DirClientReset();
  return status;
}

const std::string& SmallDirectory() {
  // Of the four Users, two lie directly below Sales, Bob only in its subtree, and Guest outside
  // it. Backup Job has no entry at all.
  static const std::string ldif = R"(version: 1

dn: cn=schema
objectClass: subschema
objectClasses: ( 1.1.1 NAME 'Top' )
objectClasses: ( 1.1.2 NAME 'Organization' )
objectClasses: ( 1.1.3 NAME 'Organizational Unit' )
objectClasses: ( 1.1.4 NAME 'User' )
objectClasses: ( 1.1.5 NAME 'Volume' )
objectClasses: ( 1.1.6 NAME 'Printer Agent' )
objectClasses: ( 1.1.7 NAME 'Backup Job' )

dn: o=Acme
objectClass: Organization

dn: ou=Sales,o=Acme
objectClass: Organizational Unit

dn: cn=Admin,ou=Sales,o=Acme
objectClass: User

dn: cn=Jane Doe,ou=Sales,o=Acme
objectClass: User

dn: cn=SYS,ou=Sales,o=Acme
objectClass: Volume

dn: ou=East,ou=Sales,o=Acme
objectClass: Organizational Unit

dn: cn=Bob,ou=East,ou=Sales,o=Acme
objectClass: User

dn: cn=Laser 1,ou=East,ou=Sales,o=Acme
objectClass: Printer Agent

dn: cn=Guest,o=Acme
objectClass: User
)";
  return ldif;
}

std::string ManyClassDirectory(int classes) {
  std::string schema = "version: 1\n\ndn: cn=schema\nobjectClass: subschema\n";
  std::string entries = "dn: o=Acme\nobjectClass: Organization\n\n";
  schema += "objectClasses: ( 1.2.0 NAME 'Organization' )\n";
  for (int i = 1; i <= classes; ++i) {
    // "Class" and at most ten digits, plus the terminator, just fill the 16 bytes.
    char name[16];
    std::snprintf(name, sizeof name, "Class%02d", i);
    schema += "objectClasses: ( 1.2." + std::to_string(i) + " NAME '" + name + "' )\n";
    entries += "dn: cn=Object" + std::to_string(i) + ",o=Acme\nobjectClass: " + name + "\n\n";
  }
  return schema + "\n" + entries;
}

std::string ReadTestData(const std::string& name) {
  std::ifstream in(fs::path(CENSUS_TESTDATA_DIR) / name, std::ios::binary);
  // EXPECT, since ASSERT cannot be used in a function that returns a value; the caller goes on
  // with an empty string.
  EXPECT_TRUE(in.good()) << "missing test data " << name;
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

void ExpectGolden(const std::string& actual, const std::string& name) {
  const char* update = std::getenv("CENSUS_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream out(fs::path(CENSUS_TESTDATA_DIR) / name, std::ios::binary);
    out << actual;
    return;
  }
  EXPECT_EQ(actual, ReadTestData(name)) << "golden file " << name;
}
