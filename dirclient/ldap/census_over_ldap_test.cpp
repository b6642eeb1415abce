// The whole program against a private slapd: the same tree counted over LDIF and over LDAP gives
// the same screen and the same report, and a server that goes away in the middle of a census
// leaves a finished run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "dirclient/ldap/testing/census_run.h"
#include "dirclient/ldap/testing/slapd_fixture.h"
#include "testing/shell_test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string kAcmeLdif = std::string(OBJTALLY_LDAP_FIXTURES) + "/acme.ldif";

ProgramRun RunObjtally(const Folder& folder, const std::string& arguments) {
  return RunObjtallyIn(OBJTALLY_BINARY, folder, arguments);
}

// The report with its time stamp taken out and the objects of each class in sorted order.
std::string Comparable(const std::string& report) {
  std::istringstream in(report);
  std::string line, out;
  std::vector<std::string> objects;
  auto flush = [&] {
    std::sort(objects.begin(), objects.end());
    for (const std::string& o : objects) out += o + "\n";
    objects.clear();
  };
  while (std::getline(in, line)) {
    if (line.rfind("             ", 0) == 0 && line.find("---") == std::string::npos) {
      objects.push_back(line);
      continue;
    }
    flush();
    if (line.rfind("Report file (OBJTALLY.RPT) generated on", 0) == 0) line = "(time stamp)";
    out += line + "\n";
  }
  flush();
  return out;
}

// The fixture tree as an LDIF file: the server's own export of its entries, led by its
// subschema entry, so that the LDIF engine sees the same classes in the same order.
std::string ExportAsLdif(const SlapdServer& server) {
  std::string schema, entries;
  RunProgram({"/usr/bin/ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", server.ldapUri, "-b",
              "cn=Subschema", "-s", "base", "(objectClass=*)", "objectClasses"},
             &schema);
  RunProgram({"/usr/sbin/slapcat", "-f", server.folder + "/slapd.conf", "-b", server.suffix, "-o",
              "ldif-wrap=no"},
             &entries);
  return schema + "\n" + entries;
}

class CensusOverLdapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SlapdOptions options;
    options.ldifPath = kAcmeLdif;
    std::string error;
    ASSERT_TRUE(slapd_.Start(options, &error)) << error;
  }

  void UseLdap(const Folder& folder, const std::string& extra = "") {
    folder.Write("NET.CFG", "DIRECTORY = " + slapd_.server().ldapUri + "\n" + extra);
  }

  ScopedSlapd slapd_;
};

TEST_F(CensusOverLdapTest, CountsTheSameTreeOverLdifAndOverLdapAlike) {
  Folder ldif, ldap;
  ldif.Write("acme.ldif", ExportAsLdif(slapd_.server()));
  ldif.Write("NET.CFG", "DIRECTORY = acme.ldif\nNAME CONTEXT = O=Acme\n");
  UseLdap(ldap, "NAME CONTEXT = O=Acme\n");
  for (const char* arguments : {"-s -r -c", "-r -c", "-s -r -c -n inetOrgPerson"}) {
    SCOPED_TRACE(arguments);
    ProgramRun overLdif = RunObjtally(ldif, arguments);
    ProgramRun overLdap = RunObjtally(ldap, arguments);
    EXPECT_EQ(overLdif.status, 0) << overLdif.errors;
    EXPECT_EQ(overLdap.status, 0) << overLdap.errors;
    EXPECT_EQ(overLdap.errors, "");
    EXPECT_EQ(overLdap.screen, overLdif.screen);
    EXPECT_EQ(Comparable(overLdap.report), Comparable(overLdif.report));
  }
  // The subtree census counts every entry once, under its own class only.
  ProgramRun subtree = RunObjtally(ldap, "-s -c");
  EXPECT_NE(subtree.screen.find("Total objects found:    163"), std::string::npos)
      << subtree.screen;
  const std::pair<const char*, int> rows[] = {{"person", 2},        {"organizationalPerson", 1},
                                              {"inetOrgPerson", 3}, {"device", 150},
                                              {"referral", 1},      {"alias", 1}};
  for (const auto& [className, count] : rows) {
    char row[64];
    snprintf(row, sizeof(row), "\n%-25s   %6d\n", className, count);
    EXPECT_NE(subtree.screen.find(row), std::string::npos) << row << subtree.screen;
  }
  // Names with UTF-8 letters, escaped commas and dots, as dotted names.
  ProgramRun report = RunObjtally(ldap, "-s -r -c -n inetOrgPerson");
  EXPECT_NE(report.report.find("Smith,_John.Sales.Acme"), std::string::npos) << report.report;
  EXPECT_NE(report.report.find("Chief.Acme"), std::string::npos) << report.report;
}

TEST_F(CensusOverLdapTest, TheServersFirstNamingContextIsTheDefault) {
  Folder folder;
  UseLdap(folder);
  ProgramRun run = RunObjtally(folder, "-c");
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_NE(run.screen.find("Searching context <O=Acme> only"), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("Total objects found:      6"), std::string::npos) << run.screen;
}

// The requester refuses a name context that names no entry of the server, as it does for an
// LDIF directory.
TEST_F(CensusOverLdapTest, ANameContextThatDoesNotExistIsRefusedAtTheStart) {
  Folder folder;
  UseLdap(folder, "NAME CONTEXT = OU=Nowhere.O=Acme\n");
  ProgramRun run = RunObjtally(folder, "-s -c");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("OU=Nowhere.O=Acme"), std::string::npos) << run.errors;
  EXPECT_EQ(run.screen.find("Total objects found"), std::string::npos) << run.screen;
}

TEST_F(CensusOverLdapTest, AStartFailureNamesTheServerOnStandardError) {
  Folder folder;
  folder.Write("NET.CFG", "DIRECTORY = ldap://127.0.0.1:1\n");
  ProgramRun run = RunObjtally(folder, "-c");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("ldap://127.0.0.1:1: cannot connect"), std::string::npos) << run.errors;
  EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
}

// A server whose size limit (100) is below the entries in scope: the walk of the tree fails, so
// every class is searched by itself; the one class above the limit fails with its status and
// is not counted in part, the others are counted.
TEST(CensusOverLdapLimitTest, AClassOverTheServersSizeLimitFailsAndTheOthersAreCounted) {
  ScopedSlapd slapd;
  SlapdOptions options;
  options.ldifPath = kAcmeLdif;
  options.sizeLimit = 100;
  std::string error;
  ASSERT_TRUE(slapd.Start(options, &error)) << error;
  Folder folder;
  folder.Write("NET.CFG", "DIRECTORY = " + slapd.server().ldapUri + "\nNAME CONTEXT = O=Acme\n");
  for (const char* arguments : {"-s -c", "-s -r -c"}) {
    ProgramRun run = RunObjtally(folder, arguments);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_NE(run.screen.find("NWDSSearch returned: 0xfd77 (-649)\ndevice                        "
                              "   0\n"),
              std::string::npos)
        << run.screen;
    EXPECT_NE(run.screen.find("\ninetOrgPerson                    3\n"), std::string::npos)
        << run.screen;
    EXPECT_NE(run.screen.find("Total objects found:     13"), std::string::npos) << run.screen;
  }
}

// The server is stopped while the census waits at its first page prompt: the classes still
// come from the one walk of the tree made for the first class, so the run finishes whole, with
// status 0 and a finished report, and nothing waits for the server.
TEST_F(CensusOverLdapTest, AServerStoppedInTheMiddleOfACensusLeavesAFinishedRun) {
  if (RunProgram({"/bin/sh", "-c", "command -v tmux"}, nullptr) != 0) GTEST_SKIP() << "no tmux";
  Folder folder;
  UseLdap(folder, "NAME CONTEXT = O=Acme\nTIMEOUT = 5\n");
  const std::string socket = "objtally-ldap-" + std::to_string(getpid());
  auto tmux = [&](const std::string& arguments) {
    std::string output;
    RunProgram({"/bin/sh", "-c", "tmux -L " + socket + " -f /dev/null " + arguments + " 2>&1"},
               &output);
    return output;
  };
  const std::string command = "cd " + ShellQuoted(folder.path().string()) + " && " +
                              ShellQuoted(OBJTALLY_BINARY) +
                              " -s -r; echo $? > status; exec sleep 60";
  // The tmux server keeps the standard output it was started with: that one is not read.
  RunProgram({"/bin/sh", "-c",
              "tmux -L " + socket + " -f /dev/null new-session -d -x 80 -y 25 -s census " +
                  ShellQuoted("sh -c " + ShellQuoted(command))},
             nullptr);
  auto waitFor = [&](const std::function<bool()>& done) {
    for (int tries = 0; tries < 400 && !done(); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };
  bool prompted = waitFor(
      [&] { return tmux("capture-pane -p -t census").find("Press any key") != std::string::npos; });
  EXPECT_TRUE(prompted) << tmux("capture-pane -p -t census");
  KillSlapd(&slapd_.server());
  tmux("send-keys -t census C");
  bool ended = waitFor([&] { return !ReadWholeFile(folder.path() / "status").empty(); });
  const std::string screen = tmux("capture-pane -p -t census");
  tmux("kill-server");
  ASSERT_TRUE(ended) << screen;
  EXPECT_EQ(ReadWholeFile(folder.path() / "status"), "0\n");
  EXPECT_EQ(screen.find("returned"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Total objects found:    163"), std::string::npos) << screen;
  const std::string report = ReadWholeFile(folder.path() / "OBJTALLY.RPT");
  EXPECT_NE(report.find("*** End of Report ***"), std::string::npos) << report;
}

}  // namespace
