// The client calls over the LDAP engine: a class of more entries than one page and than one
// result buffer is read whole, chunk by chunk, with names or counted only, and an iteration
// closed early leaves the next search whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "dirclient/client_test_support.h"
#include "dirclient/dirclient.h"
#include "dirclient/ldap/ldap_engine.h"
#include "dirclient/ldap/testing/slapd_fixture.h"

namespace fs = std::filesystem;

namespace {

const std::string kAcmeLdif = std::string(OBJTALLY_LDAP_FIXTURES) + "/acme.ldif";
constexpr size_t kBulkDevices = 2500;  // more than two result buffers hold
constexpr size_t kDevices = 150 + kBulkDevices;

// The sample tree and a unit of many devices.
std::string AcmeWithBulk() {
  std::ifstream in(kAcmeLdif);
  std::string ldif((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ldif += "\ndn: ou=Bulk,o=Acme\nobjectClass: organizationalUnit\nou: Bulk\n";
  for (size_t i = 0; i < kBulkDevices; ++i) {
    const std::string cn = "Bulk device " + std::to_string(i);
    ldif += "\ndn: cn=" + cn + ",ou=Bulk,o=Acme\nobjectClass: device\ncn: " + cn + "\n";
  }
  return ldif;
}

class ClientOverLdapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SlapdOptions options;
    options.ldif = AcmeWithBulk();
    std::string error;
    ASSERT_TRUE(slapd_.Start(options, &error)) << error;
    std::string pattern = (fs::temp_directory_path() / "objtally-client-ldap-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    std::ofstream(folder_ / "NET.CFG")
        << "DIRECTORY = " << slapd_.server().ldapUri << "\nNAME CONTEXT = O=Acme\n";
    saved_ = fs::current_path();
    fs::current_path(folder_);
    DirClientReset();
    ASSERT_EQ(NWCallsInit(nullptr, nullptr), kDirSuccess);
    context_ = NWDSCreateContext();
    ASSERT_EQ(context_, 0);
    // Full names without type labels, in UTF-8.
    uint32_t flags = kContextFlagTypeless;
    ASSERT_EQ(NWDSSetContext(context_, kContextKeyFlags, &flags), kDirSuccess);
  }

  void TearDown() override {
    DirClientReset();
    SetLdapEngineTuning(LdapEngineTuning());
    // After a set-up that failed part way, only what it made is undone, and nothing throws.
    std::error_code ignored;
    if (!saved_.empty()) fs::current_path(saved_, ignored);
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  // Searches one class below O=Acme as the census does; stops after maxChunks chunks, closing
  // the iteration then.
  ClassSearch Search(const char* className, int32_t maxChunks = 1 << 30) {
    return SearchClass(context_, "Acme", kScopeSubtree, className, maxChunks);
  }

  ScopedSlapd slapd_;
  fs::path folder_;
  fs::path saved_;
  DirectoryContext context_ = -1;
};

TEST_F(ClientOverLdapTest, ReadsAClassOfManyPagesAndBuffersWhole) {
  for (int32_t pageSize : {7, 1000}) {
    SCOPED_TRACE(pageSize);
    LdapEngineTuning tuning;
    tuning.pageSize = pageSize;
    SetLdapEngineTuning(tuning);
    ClassSearch devices = Search("device");
    ASSERT_EQ(devices.status, kDirSuccess);
    EXPECT_EQ(devices.names.size(), kDevices);
    EXPECT_EQ(std::set<std::string>(devices.names.begin(), devices.names.end()).size(), kDevices);
    EXPECT_GT(devices.chunks, 2);
    EXPECT_EQ(devices.names.front().rfind("Laboratory instrument number ", 0), 0u);
    EXPECT_NE(devices.names.front().find(".Lab.Acme"), std::string::npos) << devices.names.front();
    EXPECT_EQ(devices.names.back(), "Bulk device 2499.Bulk.Acme");
  }
}

// A program that only counts gets the same counts chunk by chunk, without names kept.
TEST_F(ClientOverLdapTest, CountsAloneComeInTheSameChunks) {
  DirClientSetNamesWanted(false);
  ClassSearch devices = SearchClass(context_, "Acme", kScopeSubtree, "device", 1 << 30, false);
  EXPECT_EQ(devices.status, kDirSuccess);
  EXPECT_EQ(devices.objects, kDevices);
  EXPECT_GT(devices.chunks, 2);
  // Told that names are read after all, the client has them again.
  DirClientSetNamesWanted(true);
  EXPECT_EQ(Search("device").names.size(), kDevices);
}

TEST_F(ClientOverLdapTest, AnIterationClosedEarlyLeavesTheNextSearchWhole) {
  LdapEngineTuning tuning;
  tuning.pageSize = 10;
  SetLdapEngineTuning(tuning);
  ClassSearch first = Search("device", 1);
  ASSERT_EQ(first.status, kDirSuccess);
  EXPECT_LT(first.names.size(), kDevices);
  EXPECT_EQ(Search("device").names.size(), kDevices);
  EXPECT_EQ(Search("inetOrgPerson").names.size(), 3u);
  EXPECT_EQ(Search("PERSON").names.size(), 2u);
}

}  // namespace
