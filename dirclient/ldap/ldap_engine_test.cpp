// The LDAP engine against a private slapd loaded with testing/acme.ldif.
#include "dirclient/ldap/ldap_engine.h"

#include <gtest/gtest.h>
#include <ldap.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "dirclient/ldap/testing/slapd_fixture.h"

namespace {

const std::string kAcmeLdif = std::string(OBJTALLY_LDAP_FIXTURES) + "/acme.ldif";
constexpr int32_t kAcmeEntries = 163;

DirName Acme() {
  return {{"o", "Acme", false}};
}
DirName Sales() {
  return {{"ou", "Sales", false}, {"o", "Acme", false}};
}

// A temporary folder standing for the one NET.CFG was read from.
class SettingsFolder {
 public:
  SettingsFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "objtally-netcfg-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~SettingsFolder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

  std::string WritePassword(const std::string& password, mode_t mode) {
    std::string file = path_ + "/bind.pw";
    std::ofstream(file, std::ios::trunc) << password << "\n";
    chmod(file.c_str(), mode);
    return "bind.pw";
  }

 private:
  std::string path_;
};

RequesterSettings SettingsFor(const std::string& uri, const std::string& folder) {
  RequesterSettings settings;
  settings.configFolder = folder;
  settings.configPath = folder + "/NET.CFG";
  settings.directory = uri;
  settings.directoryLine = 1;
  return settings;
}

struct Opened {
  DirStatus status;
  std::string message;
  std::unique_ptr<DirectoryEngine> engine;
};

Opened Open(const RequesterSettings& settings) {
  Opened opened;
  opened.status = OpenLdapEngine(settings, &opened.engine, &opened.message);
  return opened;
}

// Runs one class search to its end: the status that ended it and the names it returned.
struct SearchRun {
  DirStatus status = kDirSuccess;
  std::vector<DirName> names;
};

SearchRun RunSearch(DirectoryEngine* engine, const DirName& base, int32_t scope,
                    std::string_view className) {
  SearchRun run;
  std::unique_ptr<SearchCursor> cursor;
  run.status = engine->Search(base, scope, className, &cursor);
  while (run.status == kDirSuccess) {
    const DirName* name = nullptr;
    run.status = cursor->Peek(&name);
    if (run.status != kDirSuccess || name == nullptr) break;
    run.names.push_back(*name);
    cursor->Advance();
  }
  return run;
}

// The count of every schema class that has entries, and the sum over all classes.
std::map<std::string, int32_t> Census(DirectoryEngine* engine, const DirName& base, int32_t scope,
                                      int32_t* total) {
  std::map<std::string, int32_t> counts;
  *total = 0;
  for (const std::string& className : engine->SchemaClasses()) {
    SearchRun run = RunSearch(engine, base, scope, className);
    EXPECT_EQ(run.status, kDirSuccess) << className;
    if (!run.names.empty()) counts[className] = static_cast<int32_t>(run.names.size());
    *total += static_cast<int32_t>(run.names.size());
  }
  return counts;
}

class LdapEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ScopedSlapd();
    SlapdOptions options;
    options.ldifPath = kAcmeLdif;
    // The chief is hidden from anonymous readers: a bound census sees one entry more.
    options.extraConfig = {"access to dn.exact=\"cn=Chief,o=Acme\" by users read by * none",
                           "access to * by * read"};
    std::string error;
    if (!server_->Start(options, &error)) FAIL() << error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_GT(server_->server().pid, 0) << "slapd did not start";
    SetLdapEngineTuning(LdapEngineTuning());
  }
  void TearDown() override { SetLdapEngineTuning(LdapEngineTuning()); }

  static const SlapdServer& server() { return server_->server(); }

  // Opened with a simple bind as the database's administrator.
  std::unique_ptr<DirectoryEngine> OpenAsAdmin() {
    RequesterSettings settings = SettingsFor(server().ldapUri, folder_.path());
    settings.bindDn = server().rootDn;
    settings.bindPasswordFile = folder_.WritePassword(server().rootPassword, 0600);
    Opened opened = Open(settings);
    EXPECT_EQ(opened.status, kDirSuccess) << opened.message;
    return std::move(opened.engine);
  }

  SettingsFolder folder_;
  static ScopedSlapd* server_;
};
ScopedSlapd* LdapEngineTest::server_ = nullptr;

TEST_F(LdapEngineTest, CountsEachEntryUnderItsOwnClassOnly) {
  std::unique_ptr<DirectoryEngine> engine = OpenAsAdmin();
  ASSERT_NE(engine, nullptr);
  int32_t total = 0;
  std::map<std::string, int32_t> counts = Census(engine.get(), Acme(), kScopeSubtree, &total);
  const std::map<std::string, int32_t> expected = {
      {"organization", 1},  {"organizationalUnit", 2}, {"person", 2},   {"organizationalPerson", 1},
      {"inetOrgPerson", 3}, {"organizationalRole", 2}, {"device", 150}, {"referral", 1},
      {"alias", 1}};
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(total, kAcmeEntries);
}

TEST_F(LdapEngineTest, ListsTheServersClassesInItsOrder) {
  std::unique_ptr<DirectoryEngine> engine = OpenAsAdmin();
  ASSERT_NE(engine, nullptr);
  const std::vector<std::string>& classes = engine->SchemaClasses();
  auto at = [&](const char* name) {
    return std::find(classes.begin(), classes.end(), name) - classes.begin();
  };
  ASSERT_GT(classes.size(), 50u);
  EXPECT_EQ(classes.front(), "top");
  // core before cosine before inetorgperson before nis, as the server loaded them
  EXPECT_LT(at("person"), at("pilotPerson"));
  EXPECT_LT(at("pilotPerson"), at("inetOrgPerson"));
  EXPECT_LT(at("inetOrgPerson"), at("posixGroup"));
  EXPECT_EQ(std::set<std::string>(classes.begin(), classes.end()).size(), classes.size());
  DirName context;
  ASSERT_TRUE(engine->DefaultNameContext(&context));
  EXPECT_EQ(DirNameToLdapDn(context), "o=Acme");
}

TEST_F(LdapEngineTest, OneLevelTakesTheImmediateSubordinatesAndSubtreeTheBaseToo) {
  std::unique_ptr<DirectoryEngine> engine = OpenAsAdmin();
  ASSERT_NE(engine, nullptr);
  int32_t total = 0;
  std::map<std::string, int32_t> counts = Census(engine.get(), Acme(), kScopeOneLevel, &total);
  EXPECT_EQ(total, 6);
  EXPECT_EQ(counts["organizationalUnit"], 2);
  EXPECT_EQ(counts.count("organization"), 0u);
  EXPECT_EQ(counts.count("device"), 0u);
  Census(engine.get(), Sales(), kScopeSubtree, &total);
  EXPECT_EQ(total, 7);
  Census(engine.get(), Sales(), kScopeOneLevel, &total);
  EXPECT_EQ(total, 6);
}

TEST_F(LdapEngineTest, ReadsClassesOfManyPagesWholeAndNamesUnescaped) {
  for (int32_t pageSize : {1, 7, 1000}) {
    LdapEngineTuning tuning;
    tuning.pageSize = pageSize;
    SetLdapEngineTuning(tuning);
    std::unique_ptr<DirectoryEngine> engine = OpenAsAdmin();
    ASSERT_NE(engine, nullptr);
    SearchRun devices = RunSearch(engine.get(), Acme(), kScopeSubtree, "device");
    ASSERT_EQ(devices.status, kDirSuccess);
    std::set<std::string> distinct;
    for (const DirName& name : devices.names) distinct.insert(DirNameToLdapDn(name));
    EXPECT_EQ(distinct.size(), 150u) << "page size " << pageSize;
    EXPECT_TRUE(distinct.count("cn=Laboratory instrument number 077,ou=Lab,o=Acme"));
  }
  std::unique_ptr<DirectoryEngine> engine = OpenAsAdmin();
  SearchRun people = RunSearch(engine.get(), Sales(), kScopeOneLevel, "inetorgperson");
  ASSERT_EQ(people.status, kDirSuccess);
  std::set<std::string> values;
  for (const DirName& name : people.names) {
    ASSERT_EQ(name.size(), 3u);
    EXPECT_EQ(name[1].value, "Sales");
    values.insert(name[0].value);
  }
  EXPECT_EQ(values, (std::set<std::string>{"J\xC3\xBCrgen M\xC3\xBCller", "Smith, John"}));
}

TEST_F(LdapEngineTest, ANameContextThatDoesNotExistIsNoSuchEntry) {
  std::unique_ptr<DirectoryEngine> engine = OpenAsAdmin();
  ASSERT_NE(engine, nullptr);
  const DirName missing = {{"ou", "Nowhere", false}, {"o", "Acme", false}};
  EXPECT_EQ(RunSearch(engine.get(), missing, kScopeSubtree, "person").status, kDirErrNoSuchEntry);
  EXPECT_EQ(RunSearch(engine.get(), {{"o", "Elsewhere", false}}, kScopeOneLevel, "person").status,
            kDirErrNoSuchEntry);
  bool exists = true;
  EXPECT_EQ(engine->EntryExists(missing, &exists), kDirSuccess);
  EXPECT_FALSE(exists);
  EXPECT_EQ(engine->EntryExists(Sales(), &exists), kDirSuccess);
  EXPECT_TRUE(exists);
  EXPECT_EQ(engine->EntryExists({}, &exists), kDirSuccess);
  EXPECT_TRUE(exists);
  // The referral object is an entry of its own, not a pointer elsewhere.
  EXPECT_EQ(engine->EntryExists({{"ou", "Elsewhere", false}, {"o", "Acme", false}}, &exists),
            kDirSuccess);
  EXPECT_TRUE(exists);
  // The search is usable afterwards.
  EXPECT_EQ(RunSearch(engine.get(), Acme(), kScopeSubtree, "person").names.size(), 2u);
}

// Names typed without types, or with underscores for spaces, name the entries they would name
// in a directory of this kind.
TEST_F(LdapEngineTest, NamesWithoutTypesOrWithUnderscoresFindTheirEntries) {
  std::unique_ptr<DirectoryEngine> engine = OpenAsAdmin();
  ASSERT_NE(engine, nullptr);
  struct NameCase {
    DirName name;
    bool exists;
  };
  const NameCase cases[] = {
      {{{"", "Sales", false}, {"", "Acme", false}}, true},
      {{{"", "SALES", false}, {"o", "acme", false}}, true},
      {{{"cn", "Plain_Person", false}, {"ou", "Sales", false}, {"o", "Acme", false}}, true},
      {{{"", "plain_person", false}, {"", "Sales", false}, {"", "Acme", false}}, true},
      {{{"", "Smith, John", false}, {"", "Sales", false}, {"", "Acme", false}}, true},
      {{{"", "Nobody", false}, {"", "Acme", false}}, false},
      {{{"cn", "Plain_Nobody", false}, {"ou", "Sales", false}, {"o", "Acme", false}}, false},
      {{{"", "Nowhere", false}}, false},
      {{{"ou", "Sales", false}, {"", "Elsewhere", false}}, false},
  };
  for (const NameCase& c : cases) {
    bool exists = !c.exists;
    EXPECT_EQ(engine->EntryExists(c.name, &exists), kDirSuccess) << DirNameToLdapDn(c.name);
    EXPECT_EQ(exists, c.exists) << DirNameToLdapDn(c.name);
  }
  const DirName typeless = {{"", "Sales", false}, {"", "Acme", false}};
  EXPECT_EQ(RunSearch(engine.get(), typeless, kScopeOneLevel, "person").names.size(), 2u);
  EXPECT_EQ(
      RunSearch(engine.get(), {{"", "Nobody", false}, {"", "Acme", false}}, kScopeSubtree, "person")
          .status,
      kDirErrNoSuchEntry);
}

// Each way of binding, and what the server's access rules then show: the chief only to a
// bound reader.
TEST_F(LdapEngineTest, BindsAnonymouslySimplyAndWithSaslExternal) {
  struct BindCase {
    const char* label;
    bool overLdapi;
    const char* bindDn;
    const char* password;
    const char* saslMech;
    size_t inetOrgPersons;
  };
  const BindCase cases[] = {
      {"anonymous", false, "", "", "", 2},
      {"anonymous over ldapi", true, "", "", "", 2},
      {"simple bind of a reader", false, "cn=Reader,o=Acme", "reader-secret", "", 3},
      {"SASL EXTERNAL over ldapi", true, "", "", "external", 3},
  };
  for (const BindCase& c : cases) {
    RequesterSettings settings =
        SettingsFor(c.overLdapi ? server().ldapiUri : server().ldapUri, folder_.path());
    settings.bindDn = c.bindDn;
    if (c.password[0] != '\0') settings.bindPasswordFile = folder_.WritePassword(c.password, 0600);
    settings.saslMech = c.saslMech;
    Opened opened = Open(settings);
    ASSERT_EQ(opened.status, kDirSuccess) << c.label << ": " << opened.message;
    EXPECT_EQ(RunSearch(opened.engine.get(), Acme(), kScopeSubtree, "inetOrgPerson").names.size(),
              c.inetOrgPersons)
        << c.label;
  }
}

// Every refusal at the start: 0x88FF and one line that names the server and the reason and
// never the password.
TEST_F(LdapEngineTest, RefusesToStartWithOneClearLine) {
  const std::string closedPort = "ldap://127.0.0.1:1";
  struct StartCase {
    const char* label;
    std::string uri;
    const char* bindDn;
    const char* password;
    mode_t mode;
    const char* saslMech;
    bool startTls;
    const char* reason;
  };
  const StartCase cases[] = {
      {"wrong password", server().ldapUri, "cn=Reader,o=Acme", "not-the-secret", 0600, "", false,
       "Invalid credentials"},
      {"world-readable password", server().ldapUri, "cn=Reader,o=Acme", "reader-secret", 0644, "",
       false, "must not be readable by group or others"},
      {"DN without password", server().ldapUri, "cn=Reader,o=Acme", "", 0, "", false,
       "needs a BIND PASSWORD FILE"},
      {"unreachable server", closedPort, "", "", 0, "", false, "cannot connect"},
      {"StartTLS on a server without TLS", server().ldapUri, "", "", 0, "", true,
       "StartTLS failed"},
      {"unknown SASL mechanism", server().ldapiUri, "", "", 0, "DIGEST-MD5", false,
       "not supported"},
      {"not a URI", "ldap://[bad", "", "", 0, "", false, "ldap://[bad"},
  };
  for (const StartCase& c : cases) {
    RequesterSettings settings = SettingsFor(c.uri, folder_.path());
    settings.bindDn = c.bindDn;
    if (c.password[0] != '\0')
      settings.bindPasswordFile = folder_.WritePassword(c.password, c.mode);
    settings.saslMech = c.saslMech;
    settings.startTls = c.startTls;
    Opened opened = Open(settings);
    EXPECT_EQ(opened.status, kDirNoRequester) << c.label;
    EXPECT_EQ(opened.engine, nullptr) << c.label;
    EXPECT_NE(opened.message.find(c.reason), std::string::npos)
        << c.label << ": " << opened.message;
    EXPECT_EQ(opened.message.find('\n'), std::string::npos) << c.label;
    if (c.password[0] != '\0') {
      EXPECT_EQ(opened.message.find(c.password), std::string::npos);
    }
    if (std::string(c.label) == "wrong password") {
      EXPECT_NE(opened.message.find(server().ldapUri), std::string::npos) << opened.message;
    }
  }
  // A FIFO as the password file is refused at once; opening it plainly waits for a writer.
  RequesterSettings settings = SettingsFor(server().ldapUri, folder_.path());
  settings.bindDn = "cn=Reader,o=Acme";
  settings.bindPasswordFile = folder_.path() + "/pipe.pw";
  ASSERT_EQ(mkfifo(settings.bindPasswordFile.c_str(), 0600), 0);
  Opened fifo = Open(settings);
  EXPECT_EQ(fifo.status, kDirNoRequester);
  EXPECT_NE(fifo.message.find("pipe.pw: cannot read the bind password file: a FIFO, not a regular "
                              "file"),
            std::string::npos)
      << fifo.message;
}

// A server restarted under the census: the search in flight fails, the next one connects again.
TEST_F(LdapEngineTest, ALostConnectionFailsTheCurrentSearchAndTheNextReconnects) {
  std::unique_ptr<DirectoryEngine> engine = OpenAsAdmin();
  ASSERT_NE(engine, nullptr);
  std::string error;
  ASSERT_TRUE(RestartSlapd(&server_->server(), &error)) << error;
  SearchRun lost = RunSearch(engine.get(), Acme(), kScopeSubtree, "device");
  EXPECT_EQ(lost.status, kDirErrTransportFailure);
  SearchRun again = RunSearch(engine.get(), Acme(), kScopeSubtree, "device");
  EXPECT_EQ(again.status, kDirSuccess);
  EXPECT_EQ(again.names.size(), 150u);
}

// The sample tree on a server whose size limit is below its 163 entries.
void StartWithSizeLimit(ScopedSlapd* server, int sizeLimit) {
  SlapdOptions options;
  options.ldifPath = kAcmeLdif;
  options.sizeLimit = sizeLimit;
  std::string error;
  ASSERT_TRUE(server->Start(options, &error)) << error;
}

class LdapServerLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SlapdOptions options;
    options.ldifPath = kAcmeLdif;
    std::string error;
    ASSERT_TRUE(server_.Start(options, &error)) << error;
  }
  void TearDown() override { SetLdapEngineTuning(LdapEngineTuning()); }

  ScopedSlapd server_;
  SettingsFolder folder_;
};

// The server goes away in the middle of a class with many pages, searched by itself because
// the server's size limit (155) ended the walk of all 163 entries: the search ends with a
// transport failure, and later searches fail at once instead of waiting.
TEST(LdapServerLossUnderALimitTest, AServerStoppedInTheMiddleEndsTheSearchWithAFailure) {
  ScopedSlapd server;
  ASSERT_NO_FATAL_FAILURE(StartWithSizeLimit(&server, 155));
  SettingsFolder folder;
  LdapEngineTuning tuning;
  tuning.pageSize = 10;
  SetLdapEngineTuning(tuning);
  Opened opened = Open(SettingsFor(server.server().ldapUri, folder.path()));
  ASSERT_EQ(opened.status, kDirSuccess) << opened.message;
  std::unique_ptr<SearchCursor> cursor;
  ASSERT_EQ(opened.engine->Search(Acme(), kScopeSubtree, "device", &cursor), kDirSuccess);
  const DirName* name = nullptr;
  ASSERT_EQ(cursor->Peek(&name), kDirSuccess);
  ASSERT_NE(name, nullptr);
  KillSlapd(&server.server());
  int32_t read = 0;
  DirStatus status = kDirSuccess;
  while ((status = cursor->Peek(&name)) == kDirSuccess && name != nullptr) {
    ++read;
    cursor->Advance();
  }
  EXPECT_EQ(status, kDirErrTransportFailure);
  EXPECT_LT(read, 150);
  EXPECT_EQ(cursor->Peek(&name), kDirErrTransportFailure);  // the failure stays
  cursor.reset();
  EXPECT_EQ(RunSearch(opened.engine.get(), Acme(), kScopeSubtree, "person").status,
            kDirErrTransportFailure);
  EXPECT_EQ(RunSearch(opened.engine.get(), Acme(), kScopeSubtree, "device").status,
            kDirErrTransportFailure);
  SetLdapEngineTuning(LdapEngineTuning());
}

// The server goes away after a walk: the classes of that walk are still served from its tally;
// a search that needs the server fails, and writing to the closed connection must not end the
// program (SIGPIPE).
TEST_F(LdapServerLossTest, AServerStoppedAfterAWalkFailsOnlyWhatNeedsTheServer) {
  Opened opened = Open(SettingsFor(server_.server().ldapUri, folder_.path()));
  ASSERT_EQ(opened.status, kDirSuccess) << opened.message;
  EXPECT_EQ(RunSearch(opened.engine.get(), Acme(), kScopeSubtree, "person").names.size(), 2u);
  KillSlapd(&server_.server());
  EXPECT_EQ(RunSearch(opened.engine.get(), Acme(), kScopeSubtree, "device").names.size(), 150u);
  EXPECT_EQ(RunSearch(opened.engine.get(), Sales(), kScopeOneLevel, "person").status,
            kDirErrTransportFailure);
}

// A server that stops answering is ended by TIMEOUT, at the start and during the census.
TEST_F(LdapServerLossTest, AHungServerIsEndedByTheTimeout) {
  RequesterSettings settings = SettingsFor(server_.server().ldapUri, folder_.path());
  settings.timeoutSeconds = 1;
  settings.timeoutLine = 2;
  Opened opened = Open(settings);
  ASSERT_EQ(opened.status, kDirSuccess) << opened.message;
  SuspendSlapd(server_.server());
  EXPECT_EQ(RunSearch(opened.engine.get(), Acme(), kScopeSubtree, "person").status, kDirErrTimeout);
  // One more try on a new connection, then the server is given up without waiting again.
  EXPECT_NE(RunSearch(opened.engine.get(), Acme(), kScopeSubtree, "person").status, kDirSuccess);
  EXPECT_EQ(RunSearch(opened.engine.get(), Acme(), kScopeSubtree, "device").status,
            kDirErrTransportFailure);
  Opened hung = Open(settings);
  EXPECT_EQ(hung.status, kDirNoRequester);
  EXPECT_NE(hung.message.find(server_.server().ldapUri), std::string::npos) << hung.message;
  ResumeSlapd(server_.server());
}

TEST(LdapLimitsTest, AServerSizeLimitFailsTheSearchInsteadOfCountingPart) {
  ScopedSlapd server;
  ASSERT_NO_FATAL_FAILURE(StartWithSizeLimit(&server, 20));
  SettingsFolder folder;
  for (int32_t pageSize : {5, 1000}) {
    LdapEngineTuning tuning;
    tuning.pageSize = pageSize;
    SetLdapEngineTuning(tuning);
    Opened opened = Open(SettingsFor(server.server().ldapUri, folder.path()));
    ASSERT_EQ(opened.status, kDirSuccess) << opened.message;
    SearchRun devices = RunSearch(opened.engine.get(), Acme(), kScopeSubtree, "device");
    EXPECT_EQ(devices.status, kDirErrLimitExceeded) << "page size " << pageSize;
    EXPECT_LE(devices.names.size(), 20u);
    // A class within the limit is still counted, on the same connection.
    SearchRun people = RunSearch(opened.engine.get(), Acme(), kScopeSubtree, "person");
    EXPECT_EQ(people.status, kDirSuccess);
    EXPECT_EQ(people.names.size(), 2u);
  }
  SetLdapEngineTuning(LdapEngineTuning());
}

// The cause of a TLS failure read from libldap's log lines about the handshake.
TEST(TlsFailureCause, NamesWhatTheHandshakeSaid) {
  struct CauseCase {
    const char* log;
    const char* uriHost;
    const char* cause;
  };
  const CauseCase cases[] = {
      {"TLS: hostname (127.0.0.1) does not match common name in certificate (dc1.example.test).\n"
       "TLS: can't connect: (unknown error code).\n",
       "127.0.0.1",
       "the server's certificate does not name 127.0.0.1, the host of the URI (it names "
       "dc1.example.test)"},
      {"TLS: hostname (vm) does not match common name in certificate (127.0.0.1).\n", "localhost",
       "the server's certificate does not name vm, the name libldap took for localhost, the host "
       "of the URI (it names 127.0.0.1)"},
      {"TLS: peer cert untrusted or revoked (0x42)\nTLS: can't connect: (unknown error code).\n",
       "h",
       "the server's certificate is not trusted: no CA certificate of libldap's configuration "
       "(TLS_CACERT in ldap.conf) signed it"},
      {"TLS: peer cert untrusted or revoked (0x402)\n", "h",
       "the server's certificate has expired"},
      {"TLS: could not use CA certificate file `/x/ca.pem': Error while reading file. (-64)\n", "h",
       "could not use CA certificate file `/x/ca.pem': Error while reading file. (-64)"},
      {"TLS: can't connect: (unknown error code).\n", "h", ""},
      {"", "h", ""},
  };
  for (const CauseCase& c : cases) EXPECT_EQ(TlsFailureCause(c.log, c.uriHost), c.cause) << c.log;
}

// libldap's configuration trusts the CA certificates of one file while the object lives.
class TrustedCa {
 public:
  explicit TrustedCa(const std::string& caFile) {
    ldap_get_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, &saved_);
    Use(caFile.c_str());
  }
  ~TrustedCa() {
    Use(saved_);
    if (saved_ != nullptr) ldap_memfree(saved_);
  }
  TrustedCa(const TrustedCa&) = delete;
  TrustedCa& operator=(const TrustedCa&) = delete;

 private:
  static void Use(const char* caFile) {
    int newContext = 0;
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, caFile);
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &newContext);
  }
  char* saved_ = nullptr;
};

// A server of the sample tree whose certificate carries the names given, and settings for
// StartTLS and for ldaps to it.
class LdapTlsTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& certificateNames) {
    SlapdOptions options;
    options.ldifPath = kAcmeLdif;
    options.withTls = true;
    options.certificateNames = certificateNames;
    std::string error;
    ASSERT_TRUE(server.Start(options, &error)) << error;
    startTls = SettingsFor(server.server().ldapUri, folder.path());
    startTls.startTls = true;
    ldaps = SettingsFor(server.server().ldapsUri, folder.path());
  }

  ScopedSlapd server;
  SettingsFolder folder;
  RequesterSettings startTls;
  RequesterSettings ldaps;
};

// StartTLS and ldaps with a certificate that libldap's configuration trusts, and the refusal of
// one it does not trust, or of every one when its CA file cannot be read, each with its cause.
TEST_F(LdapTlsTest, StartTlsAndLdapsCheckTheCertificate) {
  ASSERT_NO_FATAL_FAILURE(Start({"DNS:localhost", "IP:127.0.0.1"}));
  const std::string otherCa = folder.path() + "/other-ca.pem";
  ASSERT_EQ(
      RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:P-256", "-nodes", "-keyout", folder.path() + "/other.key",
                  "-out", otherCa, "-days", "2", "-subj", "/CN=another CA"},
                 nullptr),
      0);

  struct TrustCase {
    std::string caFile;
    const char* refusal;  // null: the connection is made
  };
  const TrustCase cases[] = {
      {server.server().caFile + ".none", "could not use CA certificate file"},
      {otherCa, "certificate is not trusted"},
      {server.server().caFile, nullptr},
  };
  for (const TrustCase& c : cases) {
    TrustedCa trusted(c.caFile);
    for (const RequesterSettings* settings : {&startTls, &ldaps}) {
      Opened opened = Open(*settings);
      if (c.refusal == nullptr) {
        ASSERT_EQ(opened.status, kDirSuccess) << settings->directory << ": " << opened.message;
        EXPECT_EQ(RunSearch(opened.engine.get(), Acme(), kScopeSubtree, "device").names.size(),
                  150u);
      } else {
        EXPECT_EQ(opened.status, kDirNoRequester) << settings->directory;
        EXPECT_EQ(opened.message.rfind(settings->directory + ": ", 0), 0u) << opened.message;
        EXPECT_NE(opened.message.find(c.refusal), std::string::npos) << opened.message;
      }
    }
  }
}

// A certificate that a trusted CA signed for another host is refused, and the message names
// the host of the URI and the name the certificate carries.
TEST_F(LdapTlsTest, ACertificateForAnotherHostIsRefusedWithBothNames) {
  ASSERT_NO_FATAL_FAILURE(Start({"DNS:dc1.example.test"}));
  TrustedCa trusted(server.server().caFile);
  for (const RequesterSettings* settings : {&startTls, &ldaps}) {
    Opened opened = Open(*settings);
    EXPECT_EQ(opened.status, kDirNoRequester) << settings->directory;
    EXPECT_NE(opened.message.find(settings->directory + ": "), std::string::npos) << opened.message;
    EXPECT_NE(opened.message.find("certificate does not name 127.0.0.1, the host of the URI (it "
                                  "names dc1.example.test)"),
              std::string::npos)
        << opened.message;
  }
}

}  // namespace
