// The client calls over small LDIF directories written into temporary folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dirclient/dirclient.h"

namespace {

namespace fs = std::filesystem;

std::string messages;
void CollectMessage(const char* text, size_t length) {
  messages.append(text, length);
}

// A temporary folder with a NET.CFG and an LDIF file, made the current directory.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    original_ = fs::current_path();
    folder_ = fs::temp_directory_path() /
              ("dirclient_test_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    fs::current_path(folder_);
    DirClientReset();
    DirClientSetProgramFolder((folder_ / "nowhere").c_str());
    DirClientSetMessageSink(CollectMessage);
    messages.clear();
    unsetenv("DIRCLIENT_FAILPOINTS");
  }
  void TearDown() override {
    DirClientReset();
    DirClientSetProgramFolder(nullptr);
    DirClientSetMessageSink(nullptr);
    unsetenv("DIRCLIENT_FAILPOINTS");
    fs::current_path(original_);
    fs::remove_all(folder_);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }
  // NET.CFG naming directory.ldif, and the LDIF text.
  void Directory(const std::string& ldif, const std::string& extraSettings = "") {
    Write("NET.CFG", "DIRECTORY = directory.ldif\n" + extraSettings);
    Write("directory.ldif", ldif);
  }
  // Starts the client as the program does; returns the context.
  DirectoryContext Start() {
    EXPECT_EQ(NWCallsInit(nullptr, nullptr), kDirSuccess) << messages;
    DirectoryContext context = NWDSCreateContext();
    EXPECT_EQ(context, 0);
    return context;
  }
  fs::path folder_;
  fs::path original_;
};

const char kSmallTree[] =
    "version: 1\n"
    "\n"
    "dn: o=Acme\n"
    "objectClass: Organization\n"
    "\n"
    "dn: ou=Sales,o=Acme\n"
    "objectClass: Organizational Unit\n"
    "\n"
    "dn: cn=Admin,ou=Sales,o=Acme\n"
    "objectClass: User\n"
    "\n"
    "dn: cn=Anna Berg,ou=Sales,o=Acme\n"
    "objectClass: User\n"
    "\n"
    "dn: cn=Eve,ou=East,ou=Sales,o=Acme\n"
    "objectClass: User\n"
    "\n"
    "dn: ou=East,ou=Sales,o=Acme\n"
    "objectClass: Organizational Unit\n"
    "\n";

// Runs one search as the census does and returns the names read.
std::vector<std::string> SearchNames(DirectoryContext context, const char* base, int32_t scope,
                                     const char* className, DirStatus* failure = nullptr) {
  std::vector<std::string> names;
  DirBuffer* filter = nullptr;
  DirBuffer* results = nullptr;
  FilterCursor* cursor = nullptr;
  EXPECT_EQ(NWDSAllocBuf(kDirBufferSize, &filter), kDirSuccess);
  EXPECT_EQ(NWDSInitBuf(context, kDirOpSearchFilter, filter), kDirSuccess);
  EXPECT_EQ(NWDSAllocFilter(&cursor), kDirSuccess);
  EXPECT_EQ(NWDSAddFilterToken(cursor, kFilterTokenBaseClass, nullptr, kSyntaxNone), kDirSuccess);
  EXPECT_EQ(NWDSAddFilterToken(cursor, kFilterTokenName, className, kSyntaxCaseIgnoreString),
            kDirSuccess);
  EXPECT_EQ(NWDSAddFilterToken(cursor, kFilterTokenEnd, nullptr, kSyntaxNone), kDirSuccess);
  EXPECT_EQ(NWDSPutFilter(context, filter, cursor, nullptr), kDirSuccess);
  EXPECT_EQ(NWDSAllocBuf(kDirBufferSize, &results), kDirSuccess);
  int32_t iteration = kNoIteration;
  do {
    int32_t searched = 0;
    DirStatus status = NWDSSearch(context, base, scope, 0, filter, kInfoTypeNames, 0, nullptr,
                                  &iteration, 0, &searched, results);
    if (status != kDirSuccess) {
      if (failure != nullptr) *failure = status;
      break;
    }
    uint32_t count = 0;
    EXPECT_EQ(NWDSGetObjectCount(context, results, &count), kDirSuccess);
    for (uint32_t i = 0; i < count; ++i) {
      char name[kNameAreaBytes];
      uint32_t attributes = 1;
      DirObjectInfo info;
      EXPECT_EQ(NWDSGetObjectName(context, results, name, &attributes, &info), kDirSuccess);
      names.emplace_back(name);
    }
  } while (iteration != kNoIteration);
  if (iteration != kNoIteration) NWDSCloseIteration(context, iteration, kDirOpCloseIteration);
  NWDSFreeBuf(results);
  NWDSFreeBuf(filter);
  return names;
}

void UseTypelessFullNames(DirectoryContext context) {
  uint32_t flags = 0;
  ASSERT_EQ(NWDSGetContext(context, kContextKeyFlags, &flags), kDirSuccess);
  flags = (flags | kContextFlagTypeless) & ~kContextFlagRelative;
  ASSERT_EQ(NWDSSetContext(context, kContextKeyFlags, &flags), kDirSuccess);
}

TEST_F(ClientTest, StartsAndSearchesLikeTheCensus) {
  Directory(kSmallTree, "NAME CONTEXT = OU=Sales.O=Acme\n");
  DirectoryContext context = Start();
  char nameContext[kNameAreaBytes];
  ASSERT_EQ(NWDSGetContext(context, kContextKeyNameContext, nameContext), kDirSuccess);
  EXPECT_STREQ(nameContext, "OU=Sales.O=Acme");
  UseTypelessFullNames(context);
  EXPECT_EQ(SearchNames(context, nameContext, kScopeOneLevel, "User"),
            (std::vector<std::string>{"Admin.Sales.Acme", "Anna Berg.Sales.Acme"}));
  EXPECT_EQ(SearchNames(context, nameContext, kScopeSubtree, "User"),
            (std::vector<std::string>{"Admin.Sales.Acme", "Anna Berg.Sales.Acme",
                                      "Eve.East.Sales.Acme"}));
  // The base object itself belongs to its subtree; underscores stand for spaces.
  EXPECT_EQ(SearchNames(context, nameContext, kScopeSubtree, "organizational_unit"),
            (std::vector<std::string>{"Sales.Acme", "East.Sales.Acme"}));
}

}  // namespace
