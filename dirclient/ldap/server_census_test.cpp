// The whole program against real directory servers that the tests start themselves: a Samba
// Active Directory domain controller, a 389 Directory Server and OpenLDAP's slapd indexed as
// Debian configures it, in a network namespace of this process's own. What the census counts
// is held against an independent tally of the same server.
//
// Each server runs once per test process: ctest runs one process per server (see
// CMakeLists.txt). The tests skip, saying why, when they may not start a server (not root, no
// namespaces, packages missing).
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "dirclient/ldap/testing/census_run.h"
#include "dirclient/ldap/testing/dirsrv_fixture.h"
#include "dirclient/ldap/testing/ldap_tally.h"
#include "dirclient/ldap/testing/private_network.h"
#include "dirclient/ldap/testing/samba_fixture.h"
#include "dirclient/ldap/testing/slapd_fixture.h"

namespace {

using ClassCounts = std::vector<std::pair<std::string, size_t>>;

// The counts a census screen shows, by lower-case class name, and its total.
struct CensusRows {
  std::map<std::string, size_t> counts;
  std::vector<std::string> repeated;  // classes shown more than once
  long total = -1;
};

CensusRows ReadCensusRows(const std::string& screen) {
  CensusRows rows;
  std::istringstream lines(screen);
  bool inTable = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("-----", 0) == 0) {
      inTable = true;
      continue;
    }
    const size_t total = line.find("Total objects found:");
    if (total != std::string::npos) {
      rows.total = std::atol(line.c_str() + total + 20);
      break;
    }
    const size_t gap = line.find_last_of(' ');
    if (!inTable || line.empty() || line[0] == ' ' || gap == std::string::npos) continue;
    const std::string count = line.substr(gap + 1);
    if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string name = line.substr(0, line.find(' '));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!rows.counts.emplace(name, std::stoul(count)).second) rows.repeated.push_back(name);
  }
  return rows;
}

// The report's text (in code page 437, the census's default) in UTF-8, as the server has it.
std::string FromCodePage437(const std::string& text) {
  iconv_t converter = iconv_open("UTF-8", "CP437");
  if (converter == reinterpret_cast<iconv_t>(-1)) return text;
  std::string out(text.size() * 3, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* to = out.data();
  size_t outLeft = out.size();
  iconv(converter, &in, &inLeft, &to, &outLeft);
  iconv_close(converter);
  out.resize(out.size() - outLeft);
  return out;
}

// The objects a report lists, by class name as the report writes it.
std::map<std::string, std::vector<std::string>> ReadReportObjects(const std::string& report) {
  std::map<std::string, std::vector<std::string>> objects;
  std::istringstream lines(FromCodePage437(report));
  std::string className;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("ObjectClass: ", 0) == 0) {
      className = line.substr(13);
      objects[className];
    } else if (line.find("*** End of Report ***") != std::string::npos) {
      break;
    } else if (!className.empty() && line.rfind("             ", 0) == 0 &&
               line.find("--- None Found ---") == std::string::npos) {
      objects[className].push_back(line.substr(13));
    }
  }
  return objects;
}

struct SambaDc {
  static bool Installed(std::string* why) { return SambaInstalled(why); }
  static bool Start(TestServer* server, std::string* error) {
    return StartSamba(SambaOptions(), server, error);
  }
  static constexpr const char* kNameContext = "DC=example.DC=test";
  static constexpr const char* kLoadedBase = "OU=Objtally,DC=example,DC=test";
  static ClassCounts Loaded() {
    return {
        {"organizationalUnit", 5}, {"user", 121}, {"computer", 30}, {"contact", 12}, {"group", 10}};
  }
  // A class with subclasses among the entries, and one of them.
  static constexpr const char* kSuperclass = "user";
  static constexpr const char* kSubclass = "computer";
};

struct Dirsrv {
  static bool Installed(std::string* why) { return DirsrvInstalled(why); }
  static bool Start(TestServer* server, std::string* error) {
    return StartDirsrv(DirsrvOptions(), server, error);
  }
  static constexpr const char* kNameContext = "DC=example.DC=test";
  static constexpr const char* kLoadedBase = "ou=Objtally,dc=example,dc=test";
  static ClassCounts Loaded() {
    return {{"organizationalUnit", 5},
            {"inetOrgPerson", 60},
            {"organizationalPerson", 10},
            {"person", 6},
            {"device", 20},
            {"groupOfNames", 8},
            {"groupOfUniqueNames", 4}};
  }
  static constexpr const char* kSuperclass = "person";
  static constexpr const char* kSubclass = "inetOrgPerson";
};

// OpenLDAP as Debian configures it (objectClass the only index), with the tests' own tree.
struct OpenLdap {
  static bool Installed(std::string* why) {
    *why = "slapd is missing (scripts/bootstrap.sh installs it)";
    return access("/usr/sbin/slapd", X_OK) == 0;
  }
  static bool Start(TestServer* server, std::string* error) {
    SlapdOptions options;
    options.ldifPath = std::string(OBJTALLY_LDAP_FIXTURES) + "/acme.ldif";
    options.withTls = true;
    options.certificateNames = {"IP:127.0.0.1"};
    options.equalityIndexes = {"objectClass"};
    SlapdServer slapd;
    if (!StartSlapd(options, &slapd, error)) return false;
    // From here on the server is the TestServer's: stopped by its PID, its folder removed.
    *server = TestServer();
    server->kind = "OpenLDAP slapd";
    server->folder = slapd.folder;
    server->pid = slapd.pid;
    server->ldapUri = slapd.ldapUri;
    server->ldapsUri = slapd.ldapsUri;
    server->caFile = slapd.caFile;
    server->baseDn = slapd.suffix;
    server->bindDn = slapd.rootDn;
    server->bindPassword = slapd.rootPassword;
    server->passwordFile = slapd.folder + "/bind.pw";
    server->logFile = slapd.folder + "/slapd.log";
    server->command = SlapdCommand(slapd);
    server->outputLog = server->logFile;
    if (WriteTextFile(server->passwordFile, slapd.rootPassword) &&
        chmod(server->passwordFile.c_str(), 0600) == 0)
      return true;
    *error = "cannot write " + server->passwordFile;
    return false;
  }
  static constexpr const char* kNameContext = "O=Acme";
  static constexpr const char* kLoadedBase = "o=Acme";
  static ClassCounts Loaded() {
    return {{"organization", 1},  {"organizationalUnit", 2},
            {"person", 2},        {"organizationalPerson", 1},
            {"inetOrgPerson", 3}, {"organizationalRole", 2},
            {"device", 150},      {"alias", 1},
            {"referral", 1}};
  }
  static constexpr const char* kSuperclass = "person";
  static constexpr const char* kSubclass = "inetOrgPerson";
};

class ServerNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    if (std::is_same_v<T, SambaDc>) return "Samba";
    return std::is_same_v<T, Dirsrv> ? "Dirsrv" : "OpenLdap";
  }
};

template <typename Server>
class ServerCensusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Server::Installed(&skipReason_) || !EnterPrivateNetwork(&skipReason_)) return;
    skipReason_.clear();
    if (!Server::Start(&server_, &startError_)) startError_ += "\n(could not start the server)";
  }
  static void TearDownTestSuite() { StopTestServer(&server_); }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    ASSERT_EQ(startError_, "");
  }

  static const TestServer& server() { return server_; }

  // How a census reaches the server: by default over its ldap:// URI, bound as its reader, from
  // the name context of the tree the test loaded.
  struct Reach {
    std::string uri;
    std::string nameContext;
    bool anonymous = false;
    std::string environment;  // assignments for sh before the program, such as LDAPTLS_CACERT=
  };
  static Reach OverUri(const std::string& uri, const std::string& environment) {
    Reach reach;
    reach.uri = uri;
    reach.environment = environment;
    return reach;
  }
  static Reach FromContext(const std::string& nameContext) {
    Reach reach;
    reach.nameContext = nameContext;
    return reach;
  }
  static Reach Anonymously() {
    Reach reach;
    reach.anonymous = true;
    return reach;
  }

  static ProgramRun Census(const std::string& arguments, const Reach& reach = {}) {
    Folder folder;
    std::string settings =
        "DIRECTORY = " + (reach.uri.empty() ? server_.ldapUri : reach.uri) + "\nNAME CONTEXT = " +
        (reach.nameContext.empty() ? Server::kNameContext : reach.nameContext) + "\nTIMEOUT = 60\n";
    if (!reach.anonymous)
      settings +=
          "BIND DN = " + server_.bindDn + "\nBIND PASSWORD FILE = " + server_.passwordFile + "\n";
    folder.Write("NET.CFG", settings);
    return RunObjtallyIn(OBJTALLY_BINARY, folder, arguments, reach.environment);
  }

  static bool ReissueCertificate(const std::string& names, std::string* error) {
    return ReissueTestServerCertificate(&server_, names, error);
  }

  static ServerTally Tally(const std::string& base, bool subtree) {
    ServerTally tally;
    std::string error;
    EXPECT_TRUE(TallyServer(server_, base, subtree, &tally, &error)) << error;
    return tally;
  }

  // The naming contexts that the server's root DSE lists.
  static std::vector<std::string> NamingContexts() {
    std::string rootDse;
    EXPECT_EQ(SearchTestServer(
                  server_, {"-b", "", "-s", "base", "(objectClass=*)", "namingContexts"}, &rootDse),
              0)
        << rootDse;
    std::vector<std::string> contexts;
    std::istringstream lines(rootDse);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("namingContexts: ", 0) == 0) contexts.push_back(line.substr(16));
    return contexts;
  }

 private:
  static inline TestServer server_;
  static inline std::string skipReason_;
  static inline std::string startError_;
};

using Servers = ::testing::Types<SambaDc, Dirsrv, OpenLdap>;
TYPED_TEST_SUITE(ServerCensusTest, Servers, ServerNames);

// The server holds what the fixture loaded, and the tally sees every entry of the tree, each
// under exactly one class.
TYPED_TEST(ServerCensusTest, TheTallySeesEveryEntryOfTheLoadedTree) {
  const TestServer& server = this->server();
  std::string listing;
  ASSERT_EQ(SearchTestServer(server,
                             {"-b", server.baseDn, "-s", "sub", "-M", "-E", "pr=500/noprompt",
                              "(objectClass=*)", "1.1"},
                             &listing),
            0)
      << listing;
  size_t listed = 0;
  for (size_t at = listing.find("dn:"); at != std::string::npos; at = listing.find("\ndn:", at + 1))
    ++listed;
  const ServerTally whole = this->Tally(server.baseDn, true);
  EXPECT_EQ(whole.entries, listed);
  EXPECT_GT(whole.schemaClasses, 50u);
  for (const std::string& entry : whole.unclassified) ADD_FAILURE() << entry;

  const ServerTally loaded = this->Tally(TypeParam::kLoadedBase, true);
  size_t expected = 0;
  for (const auto& [className, counted] : loaded.classes)
    printf("{\"%s\", %zu}, ", counted.name.c_str(), counted.dns.size());
  for (const auto& [className, count] : TypeParam::Loaded()) {
    EXPECT_EQ(TalliedCount(loaded, className), count) << className;
    expected += count;
  }
  EXPECT_EQ(loaded.entries, expected);
}

// The census of the name context matches the tally of it, class by class.
void ExpectCensusEqualsTally(const ProgramRun& run, const ServerTally& tally) {
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
  const CensusRows rows = ReadCensusRows(run.screen);
  EXPECT_EQ(rows.total, static_cast<long>(tally.entries)) << run.screen;
  for (const std::string& name : rows.repeated) ADD_FAILURE() << name << " is shown twice";
  for (const auto& [name, count] : rows.counts) EXPECT_EQ(count, TalliedCount(tally, name)) << name;
  for (const auto& [name, counted] : tally.classes)
    EXPECT_TRUE(rows.counts.count(name)) << counted.name << " is not shown" << run.screen;
}

// Every class the census shows counts what the tally counts under it, and every class the
// tally found is shown, in both scopes.
TYPED_TEST(ServerCensusTest, EveryClassCountsAsTheTallyInBothScopes) {
  for (const bool subtree : {true, false}) {
    SCOPED_TRACE(subtree ? "subtree" : "one level");
    ExpectCensusEqualsTally(this->Census(subtree ? "-s -c" : "-c"),
                            this->Tally(this->server().baseDn, subtree));
  }
}

// Each naming context of the server (Active Directory has its configuration and schema apart
// from the domain) counts as the tally of it, in both scopes.
TYPED_TEST(ServerCensusTest, EveryNamingContextCountsAsTheTally) {
  const std::vector<std::string> contexts = this->NamingContexts();
  ASSERT_FALSE(contexts.empty());
  for (const std::string& context : contexts) {
    for (const bool subtree : {true, false}) {
      SCOPED_TRACE(context + (subtree ? " subtree" : " one level"));
      ExpectCensusEqualsTally(this->Census(subtree ? "-s -c" : "-c", this->FromContext(context)),
                              this->Tally(context, subtree));
    }
  }
}

// An anonymous census counts what an anonymous reader sees; where the server lets anonymous
// readers see nothing (Active Directory), the start-up line says that a bind is needed.
TYPED_TEST(ServerCensusTest, AnAnonymousCensusCountsWhatAnAnonymousReaderSees) {
  TestServer anonymous = this->server();
  anonymous.bindDn.clear();
  ServerTally tally;
  std::string error;
  const bool readable = TallyServer(anonymous, anonymous.baseDn, true, &tally, &error);
  const ProgramRun run = this->Census("-s -c", this->Anonymously());
  if (readable) {
    ExpectCensusEqualsTally(run, tally);
  } else {
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find("; the server needs a bind: give a BIND DN and a BIND PASSWORD FILE "
                              "in NET.CFG"),
              std::string::npos)
        << run.errors << "\n(the tally: " << error << ")";
  }
}

// Counting one class counts only the entries whose own class it is, not its subclasses'.
TYPED_TEST(ServerCensusTest, OneClassCountsWithoutItsSubclasses) {
  const ServerTally tally = this->Tally(this->server().baseDn, true);
  ASSERT_GT(TalliedCount(tally, TypeParam::kSubclass), 0u);
  for (const char* className : {TypeParam::kSuperclass, TypeParam::kSubclass}) {
    SCOPED_TRACE(className);
    const ProgramRun run = this->Census(std::string("-s -c -n ") + className);
    ASSERT_EQ(run.status, 0) << run.errors;
    const CensusRows rows = ReadCensusRows(run.screen);
    EXPECT_EQ(rows.counts.size(), 1u) << run.screen;
    EXPECT_EQ(rows.total, static_cast<long>(TalliedCount(tally, className))) << run.screen;
  }
}

// The report lists every entry of the tree once, under its own class.
TYPED_TEST(ServerCensusTest, TheReportListsEveryEntryOnceUnderItsClass) {
  const ServerTally tally = this->Tally(this->server().baseDn, true);
  const ProgramRun run = this->Census("-s -r -c");
  ASSERT_EQ(run.status, 0) << run.errors;
  // Each entry as "class: name", once for each time it is counted or listed.
  std::vector<std::string> expected, listed;
  for (const auto& [name, counted] : tally.classes)
    for (const std::string& dn : counted.dns) expected.push_back(name + ": " + DnAsDottedName(dn));
  for (const auto& [className, names] : ReadReportObjects(run.report)) {
    std::string name = className;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& object : names) listed.push_back(name + ": " + object);
  }
  std::sort(expected.begin(), expected.end());
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> missing, extra;
  std::set_difference(expected.begin(), expected.end(), listed.begin(), listed.end(),
                      std::back_inserter(missing));
  std::set_difference(listed.begin(), listed.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  for (const std::string& entry : missing) ADD_FAILURE() << "not in the report: " << entry;
  for (const std::string& entry : extra) ADD_FAILURE() << "not in the tally: " << entry;
  EXPECT_EQ(listed.size(), tally.entries);
}

// ldaps with a certificate of the test's own, trusted through libldap's own setting; the same
// server under a name its certificate does not carry, or with no authority trusted, is refused
// at the start with the cause.
TYPED_TEST(ServerCensusTest, TlsTakesTheTestsCertificateAndRefusesAWrongNameOrAuthority) {
  const TestServer& server = this->server();
  const std::string trust = "LDAPTLS_CACERT=" + ShellQuoted(server.caFile);
  const ServerTally tally = this->Tally(server.baseDn, false);
  const ProgramRun secure = this->Census("-c", this->OverUri(server.ldapsUri, trust));
  EXPECT_EQ(secure.status, 0) << secure.errors;
  EXPECT_EQ(secure.errors, "");
  EXPECT_EQ(ReadCensusRows(secure.screen).total, static_cast<long>(tally.entries)) << secure.screen;

  // Without the test's authority libldap trusts no certificate of the server.
  const ProgramRun untrusted =
      this->Census("-c", this->OverUri(server.ldapsUri, "LDAPTLS_CACERT=/dev/null"));
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.errors.find(server.ldapsUri + ": cannot connect: the server's certificate "
                                                    "is not trusted"),
            std::string::npos)
      << untrusted.errors;

  // The server presents a certificate for another host.
  std::string error;
  ASSERT_TRUE(this->ReissueCertificate("DNS:ldap.example.test", &error)) << error;
  const ProgramRun refused = this->Census("-c", this->OverUri(server.ldapsUri, trust));
  EXPECT_TRUE(this->ReissueCertificate("IP:127.0.0.1", &error)) << error;
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.screen.find("Total objects found"), std::string::npos) << refused.screen;
  EXPECT_EQ(refused.errors, server.ldapsUri +
                                ": cannot connect: the server's certificate does not name "
                                "127.0.0.1, the host of the URI (it names ldap.example.test)\n");
}

}  // namespace
