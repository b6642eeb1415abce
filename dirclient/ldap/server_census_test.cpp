// The whole program against real directory servers that the tests start themselves: a Samba
// Active Directory domain controller and a 389 Directory Server, each in a network namespace
// of this process's own. What the census counts is held against an independent tally of the
// same server.
//
// Each server runs once per test process: ctest runs one process per server (see
// CMakeLists.txt). The tests skip, saying why, when they may not start a server (not root, no
// namespaces, packages missing).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "dirclient/ldap/testing/census_run.h"
#include "dirclient/ldap/testing/dirsrv_fixture.h"
#include "dirclient/ldap/testing/ldap_tally.h"
#include "dirclient/ldap/testing/private_network.h"
#include "dirclient/ldap/testing/samba_fixture.h"

namespace {

using ClassCounts = std::vector<std::pair<std::string, size_t>>;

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
};

class ServerNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, SambaDc> ? "Samba" : "Dirsrv";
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

  static ServerTally Tally(const std::string& base, bool subtree) {
    ServerTally tally;
    std::string error;
    EXPECT_TRUE(TallyServer(server_, base, subtree, &tally, &error)) << error;
    return tally;
  }

 private:
  static inline TestServer server_;
  static inline std::string skipReason_;
  static inline std::string startError_;
};

using Servers = ::testing::Types<SambaDc, Dirsrv>;
TYPED_TEST_SUITE(ServerCensusTest, Servers, ServerNames);

// The server holds what the fixture loaded, and the tally sees every entry of the tree, each
// under exactly one class.
TYPED_TEST(ServerCensusTest, TheTallySeesEveryEntryOfTheLoadedTree) {
  const TestServer& server = this->server();
  std::string listing;
  ASSERT_EQ(SearchTestServer(server,
                             {"-b", server.baseDn, "-s", "sub", "-E", "pr=500/noprompt",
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
  for (const auto& [className, count] : TypeParam::Loaded()) {
    EXPECT_EQ(TalliedCount(loaded, className), count) << className;
    expected += count;
  }
  EXPECT_EQ(loaded.entries, expected);
}

}  // namespace
