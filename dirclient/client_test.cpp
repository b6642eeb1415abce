// The client calls over small LDIF directories written into temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dirclient/client_test_support.h"
#include "dirclient/dirclient.h"
#include "dirclient/engine.h"
#include "dirclient/ldif_names.h"
#include "testing/base64_text.h"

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
    std::error_code ignored;
    fs::current_path(original_, ignored);
    fs::remove_all(folder_, ignored);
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
  ClassSearch search = SearchClass(context, base, scope, className);
  if (failure != nullptr && search.status != kDirSuccess) *failure = search.status;
  return search.names;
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

// NAME CONTEXT as a typeful or typeless dotted name or as an LDAP DN: the same entry, read back as
// a dotted name that searches take as their base.
TEST_F(ClientTest, TheNameContextMayBeWrittenAsADottedNameOrAnLdapDn) {
  const struct {
    const char* written;
    const char* read;
  } cases[] = {
      {"OU=Sales.O=Acme", "OU=Sales.O=Acme"},
      {"ou=Sales,o=Acme", "OU=Sales.O=Acme"},
      {" OU = Sales ; O=Acme", "OU=Sales.O=Acme"},
      {"Sales.Acme", "Sales.Acme"},
      {"o=Acme", "O=Acme"},
      {"[Root]", "[Root]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    DirClientReset();
    Directory(kSmallTree, std::string("NAME CONTEXT = \"") + c.written + "\"\n");
    DirectoryContext context = Start();
    char nameContext[kNameAreaBytes];
    ASSERT_EQ(NWDSGetContext(context, kContextKeyNameContext, nameContext), kDirSuccess);
    EXPECT_STREQ(nameContext, c.read);
    UseTypelessFullNames(context);
    EXPECT_EQ(SearchNames(context, nameContext, kScopeSubtree, "User").size(), 3u);
  }
}

TEST_F(ClientTest, ContextsAreNumberedFromZeroAndKeepTheirOwnSettings) {
  Directory(kSmallTree);
  ASSERT_EQ(NWDSCreateContext(), kDirErrContextCreation);  // no requester yet
  ASSERT_EQ(NWCallsInit(nullptr, nullptr), kDirSuccess) << messages;
  EXPECT_EQ(NWDSCreateContext(), 0);
  EXPECT_EQ(NWDSCreateContext(), 1);
  uint32_t flags = 0;
  ASSERT_EQ(NWDSGetContext(1, kContextKeyFlags, &flags), kDirSuccess);
  EXPECT_EQ(flags, 0x13u);
  char text[kNameAreaBytes];
  ASSERT_EQ(NWDSGetContext(1, kContextKeyNameContext, text), kDirSuccess);
  EXPECT_STREQ(text, "[Root]");  // NET.CFG names no context

  ASSERT_EQ(NWDSSetContext(1, kContextKeyNameContext, "Sales.Acme"), kDirSuccess);
  ASSERT_EQ(NWDSGetContext(1, kContextKeyNameContext, text), kDirSuccess);
  EXPECT_STREQ(text, "Sales.Acme");
  ASSERT_EQ(NWDSGetContext(0, kContextKeyNameContext, text), kDirSuccess);
  EXPECT_STREQ(text, "[Root]");
  EXPECT_EQ(NWDSGetContext(1, 2, text), kDirErrBadKey);
  EXPECT_EQ(NWDSSetContext(1, 99, &flags), kDirErrBadKey);
  EXPECT_EQ(NWDSSetContext(1, kContextKeyNameContext, "a..b"), kDirErrBadName);
  std::string tooLong(kMaxNameChars + 1, 'x');  // no terminator within 257 bytes
  EXPECT_EQ(NWDSSetContext(1, kContextKeyNameContext, tooLong.data()), kDirErrBadName);
  std::string longest(kMaxNameChars, 'x');
  EXPECT_EQ(NWDSSetContext(1, kContextKeyNameContext, longest.c_str()), kDirSuccess);

  EXPECT_EQ(NWDSFreeContext(1), kDirSuccess);
  for (DirectoryContext bad : {1, 2, -1, static_cast<int>(kDirErrContextCreation)})
    EXPECT_EQ(NWDSFreeContext(bad), kDirErrBadContext) << bad;
  EXPECT_EQ(NWDSGetContext(1, kContextKeyFlags, &flags), kDirErrBadContext);
  EXPECT_EQ(NWDSCreateContext(), 2);  // handles are not reused
}

TEST_F(ClientTest, NamesAreTypelessTypefulOrRelativeAsTheFlagsSay) {
  Directory(
      "dn: o=Acme\nobjectClass: Organization\n\n"
      "dn: ou=Sales,o=Acme\nobjectClass: Unit\n\n"
      "dn: cn=J.R. Smith,ou=Sales,o=Acme\nobjectClass: User\n\n"
      "dn: ou=East,ou=Sales,o=Acme\nobjectClass: Unit\n\n"
      "dn: cn=Eve,ou=East,ou=Sales,o=Acme\nobjectClass: User\n\n"
      "dn: cn=Boss,o=Acme\nobjectClass: User\n\n",
      "NAME CONTEXT = OU=Sales.O=Acme\n");
  DirectoryContext context = Start();
  struct Case {
    uint32_t flags;
    const char* base;
    std::vector<std::string> users;
    std::vector<std::string> units;
  } cases[] = {
      {kContextFlagTypeless,
       "[Root]",
       {"J\\.R\\. Smith.Sales.Acme", "Eve.East.Sales.Acme", "Boss.Acme"},
       {"Sales.Acme", "East.Sales.Acme"}},
      {0,
       "OU=Sales.O=Acme",
       {"CN=J\\.R\\. Smith.OU=Sales.O=Acme", "CN=Eve.OU=East.OU=Sales.O=Acme"},
       {"OU=Sales.O=Acme", "OU=East.OU=Sales.O=Acme"}},
      // Relative to OU=Sales.O=Acme: each trailing dot goes one level up from the context.
      {kContextFlagTypeless | kContextFlagRelative,
       ".Acme",
       {"J\\.R\\. Smith", "Eve.East", "Boss."},
       {"Sales.", "East"}},
      {kContextFlagRelative, "OU=East", {"CN=Eve.OU=East"}, {"OU=East"}},
      {kContextFlagTypeless | kContextFlagRelative,
       "[Root]",
       {"J\\.R\\. Smith", "Eve.East", "Boss."},
       {"Sales.", "East"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(NWDSSetContext(context, kContextKeyFlags, &c.flags), kDirSuccess);
    EXPECT_EQ(SearchNames(context, c.base, kScopeSubtree, "User"), c.users)
        << c.flags << " " << c.base;
    EXPECT_EQ(SearchNames(context, c.base, kScopeSubtree, "Unit"), c.units)
        << c.flags << " " << c.base;
  }
}

// A multi-valued RDN is one level: ou=Sales+o=Acme shares nothing with ou=Sales,o=Acme, and a
// relative name read is a base that finds its entry again.
TEST_F(ClientTest, RelativeNamesCountAMultiValuedRdnAsOneLevel) {
  Directory(
      "dn: ou=Sales+o=Acme\nobjectClass: Unit\n\n"
      "dn: cn=In,ou=Sales+o=Acme\nobjectClass: User\n\n"
      "dn: cn=Out,ou=Sales,o=Acme\nobjectClass: User\n\n"
      "dn: cn=Top+sn=T\nobjectClass: User\n\n",
      "NAME CONTEXT = OU=Sales+O=Acme\n");
  DirectoryContext context = Start();
  uint32_t flags = kContextFlagRelative;
  ASSERT_EQ(NWDSSetContext(context, kContextKeyFlags, &flags), kDirSuccess);
  std::vector<std::string> users = SearchNames(context, "[Root]", kScopeSubtree, "User");
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"CN=In", "CN=Out.OU=Sales.O=Acme.", "CN=Top+SN=T."}));
  for (const std::string& name : users)
    EXPECT_EQ(SearchNames(context, name.c_str(), kScopeBaseObject, "User").size(), 1u) << name;
}

TEST_F(ClientTest, SearchBasesThatNameNoEntryFailWithNoSuchEntry) {
  Directory(kSmallTree);
  DirectoryContext context = Start();
  UseTypelessFullNames(context);
  for (const char* base : {"Nowhere.Acme", "CN=Sales.O=Acme", "Acme.Sales"}) {
    DirStatus failure = kDirSuccess;
    EXPECT_TRUE(SearchNames(context, base, kScopeOneLevel, "User", &failure).empty());
    EXPECT_EQ(failure, kDirErrNoSuchEntry) << base;
  }
  // A name context typed with underscores names the same entry.
  EXPECT_EQ(SearchNames(context, "ou=sales.O=ACME", kScopeOneLevel, "user").size(), 2u);
  ASSERT_EQ(NWDSSetContext(context, kContextKeyNameContext, "OU=Nowhere.O=Acme"), kDirSuccess);
  DirStatus failure = kDirSuccess;
  std::vector<std::string> none =
      SearchNames(context, "OU=Nowhere.O=Acme", kScopeSubtree, "User", &failure);
  EXPECT_EQ(failure, kDirErrNoSuchEntry);
}

// A directory of one unit with count users; names long enough to need several chunks.
std::string ManyUsers(int count, const std::string& nameSuffix = "") {
  std::string ldif = "dn: o=Acme\nobjectClass: Organization\n\n";
  for (int i = 0; i < count; ++i)
    ldif +=
        "dn: cn=User Number " + std::to_string(i) + nameSuffix + ",o=Acme\nobjectClass: User\n\n";
  return ldif;
}

TEST_F(ClientTest, ResultsComeInFullBuffersAndTheLastOneEndsTheIteration) {
  Directory(ManyUsers(2500));
  DirectoryContext context = Start();
  UseTypelessFullNames(context);
  std::vector<std::string> names = SearchNames(context, "Acme", kScopeOneLevel, "User");
  ASSERT_EQ(names.size(), 2500u);
  EXPECT_EQ(names.front(), "User Number 0.Acme");
  EXPECT_EQ(names.back(), "User Number 2499.Acme");

  // The chunks: more than one, each full but the last, every entry exactly once.
  DirBuffer* filter = ClassFilter(context, "User");
  DirBuffer* results = nullptr;
  ASSERT_EQ(NWDSAllocBuf(kDirBufferSize, &results), kDirSuccess);
  int32_t iteration = kNoIteration;
  std::vector<uint32_t> chunks;
  do {
    int32_t searched = 0;
    ASSERT_EQ(NWDSSearch(context, "Acme", kScopeOneLevel, 0, filter, kInfoTypeNames, 0, nullptr,
                         &iteration, 0, &searched, results),
              kDirSuccess);
    uint32_t count = 0;
    ASSERT_EQ(NWDSGetObjectCount(context, results, &count), kDirSuccess);
    chunks.push_back(count);
    if (chunks.size() == 1) {
      EXPECT_NE(iteration, kNoIteration);
      // Reading past the chunk's entries is an error, not the next chunk.
      char name[kNameAreaBytes];
      for (uint32_t i = 0; i < count; ++i)
        ASSERT_EQ(NWDSGetObjectName(context, results, name, nullptr, nullptr), kDirSuccess);
      EXPECT_EQ(NWDSGetObjectName(context, results, name, nullptr, nullptr), kDirErrBufferEmpty);
      // A chunk buffer is not a class buffer.
      EXPECT_EQ(NWDSGetClassDefCount(context, results, &count), kDirErrBadBufferOperation);
    }
  } while (iteration != kNoIteration);
  ASSERT_GT(chunks.size(), 1u);
  uint32_t total = 0;
  for (uint32_t count : chunks) total += count;
  EXPECT_EQ(total, 2500u);
  for (size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], chunks[0]);
  EXPECT_LE(chunks.back(), chunks[0]);

  // An unfinished search is dropped by NWDSCloseIteration, with 3 or the search's own 6.
  for (uint32_t operation : {kDirOpCloseIteration, kDirOpSearch}) {
    iteration = kNoIteration;
    int32_t searched = 0;
    ASSERT_EQ(NWDSSearch(context, "Acme", kScopeOneLevel, 0, filter, kInfoTypeNames, 0, nullptr,
                         &iteration, 0, &searched, results),
              kDirSuccess);
    ASSERT_NE(iteration, kNoIteration);
    EXPECT_EQ(NWDSCloseIteration(context, iteration, kDirOpReadClassDef), kDirErrBadParameter);
    EXPECT_EQ(NWDSCloseIteration(context, iteration, operation), kDirSuccess);
    EXPECT_EQ(NWDSCloseIteration(context, iteration, operation), kDirErrBadIteration);
    EXPECT_EQ(NWDSSearch(context, "Acme", kScopeOneLevel, 0, filter, kInfoTypeNames, 0, nullptr,
                         &iteration, 0, &searched, results),
              kDirErrBadIteration);
  }
  EXPECT_EQ(NWDSCloseIteration(context, kNoIteration, kDirOpCloseIteration), kDirErrBadIteration);
  NWDSFreeBuf(results);
  NWDSFreeBuf(filter);
}

// A search whose entries fill its last buffer to the end is over with that buffer: no empty one
// follows.
TEST_F(ClientTest, ASearchThatFillsItsLastBufferEndsWithIt) {
  auto search = [this](uint32_t users, int32_t maxChunks) {
    DirClientReset();
    Directory(ManyUsers(static_cast<int>(users)));
    return SearchClass(Start(), "Acme", kScopeOneLevel, "User", maxChunks, false);
  };
  const uint32_t room = search(1500, 1).objects;
  ASSERT_LT(room, 1500u);
  for (int32_t buffers : {1, 2}) {
    const ClassSearch filled = search(static_cast<uint32_t>(buffers) * room, 4);
    EXPECT_EQ(filled.status, kDirSuccess);
    EXPECT_EQ(filled.chunks, buffers);
    EXPECT_EQ(filled.objects, static_cast<uint32_t>(buffers) * room);
  }
}

// Names read from two searches by turns, or again after a read that failed, are each search's
// own names in its order, though the engine hands names over many at a time.
TEST_F(ClientTest, NamesReadByTurnsFromTwoSearchesAreEachSearchsOwn) {
  std::string ldif = ManyUsers(2500);
  for (int i = 0; i < 1200; ++i)
    ldif += "dn: cn=Device " + std::to_string(i) + ",o=Acme\nobjectClass: Device\n\n";
  Directory(ldif);
  setenv("DIRCLIENT_FAILPOINTS", "NWDSGetObjectName#900=-601", 1);
  DirClientReset();
  DirectoryContext context = Start();
  UseTypelessFullNames(context);
  const char* classes[2] = {"Device", "User"};
  DirBuffer* filters[2];
  DirBuffer* results[2];
  int32_t iterations[2] = {kNoIteration, kNoIteration};
  uint32_t counts[2] = {0, 0};
  std::vector<std::string> read[2];
  int failures = 0;
  auto readNames = [&](size_t k, size_t upTo) {
    while (read[k].size() < std::min<size_t>(upTo, counts[k])) {
      char name[kNameAreaBytes];
      const DirStatus status = NWDSGetObjectName(context, results[k], name, nullptr, nullptr);
      if (status == static_cast<DirStatus>(-601)) {
        ++failures;  // the same entry is read the next time
        continue;
      }
      ASSERT_EQ(status, kDirSuccess);
      read[k].emplace_back(name);
    }
  };
  // Each search is read in part right after it; then by turns.
  for (size_t k = 0; k < 2; ++k) {
    filters[k] = ClassFilter(context, classes[k]);
    ASSERT_EQ(NWDSAllocBuf(kDirBufferSize, &results[k]), kDirSuccess);
    int32_t searched = 0;
    ASSERT_EQ(NWDSSearch(context, "Acme", kScopeSubtree, 0, filters[k], kInfoTypeNames, 0, nullptr,
                         &iterations[k], 0, &searched, results[k]),
              kDirSuccess);
    ASSERT_EQ(NWDSGetObjectCount(context, results[k], &counts[k]), kDirSuccess);
    readNames(k, 5);
  }
  ASSERT_GT(counts[0], 1000u);  // the first chunk of each
  for (size_t turn = 0; read[0].size() < counts[0] || read[1].size() < counts[1]; ++turn)
    readNames(turn % 2, read[turn % 2].size() + 1 + turn % 3);
  EXPECT_EQ(failures, 1);
  for (size_t k = 0; k < 2; ++k) {
    if (iterations[k] != kNoIteration)
      NWDSCloseIteration(context, iterations[k], kDirOpCloseIteration);
    NWDSFreeBuf(results[k]);
    NWDSFreeBuf(filters[k]);
  }
  for (size_t k = 0; k < 2; ++k) {
    std::vector<std::string> expected = SearchNames(context, "Acme", kScopeSubtree, classes[k]);
    expected.resize(counts[k]);
    EXPECT_EQ(read[k], expected) << classes[k];
  }
  EXPECT_EQ(read[0][1000], "Device 1000.Acme");
}

// The names written ahead for one context are handed out only to it, as it is: a context that
// changes its name context, or another context reading the same buffer, gets each name as it
// spells it then, and a freed one none.
TEST_F(ClientTest, NamesOfABufferAreSpelledForTheContextReadingThem) {
  Directory(ManyUsers(300));
  DirClientSetProgramFolder(DIRCLIENT_TEST_BINARY_DIR);  // its NLS folder has the tables
  DirectoryContext context = Start();
  ASSERT_EQ(NWInitUnicodeTables(1, 437), kDirSuccess) << messages;
  DirectoryContext other = NWDSCreateContext();
  // Full names from [Root], relative ones from Acme.
  auto use = [](DirectoryContext c, const char* nameContext) {
    const uint32_t flags = kContextFlagTypeless | kContextFlagRelative | kContextFlagLocalCodePage;
    ASSERT_EQ(NWDSSetContext(c, kContextKeyFlags, &flags), kDirSuccess);
    ASSERT_EQ(NWDSSetContext(c, kContextKeyNameContext, nameContext), kDirSuccess);
  };
  use(context, "[Root]");
  use(other, "Acme");
  DirBuffer* filter = ClassFilter(context, "User");
  DirBuffer* results = nullptr;
  ASSERT_EQ(NWDSAllocBuf(kDirBufferSize, &results), kDirSuccess);
  std::vector<std::string> read, expected;
  auto search = [&](DirectoryContext c) {
    int32_t iteration = kNoIteration, searched = 0;
    ASSERT_EQ(NWDSSearch(c, "Acme", kScopeSubtree, 0, filter, kInfoTypeNames, 0, nullptr,
                         &iteration, 0, &searched, results),
              kDirSuccess);
    ASSERT_EQ(iteration, kNoIteration);
    read.clear();
  };
  auto readFor = [&](DirectoryContext c, bool full) {
    for (int i = 0; i < 20; ++i) {
      char name[kNameAreaBytes];
      ASSERT_EQ(NWDSGetObjectName(c, results, name, nullptr, nullptr), kDirSuccess);
      expected.push_back("User Number " + std::to_string(read.size()) + (full ? ".Acme" : ""));
      read.emplace_back(name);
    }
  };
  search(context);
  readFor(context, true);
  use(context, "Acme");
  readFor(context, false);
  use(context, "[Root]");
  readFor(context, true);
  EXPECT_EQ(read, expected);
  expected.clear();
  search(context);
  readFor(context, true);
  readFor(other, false);
  readFor(context, true);
  EXPECT_EQ(read, expected);
  expected.clear();
  use(other, "[Root]");
  search(other);
  readFor(other, true);
  ASSERT_EQ(NWDSFreeContext(other), kDirSuccess);
  char name[kNameAreaBytes];
  EXPECT_EQ(NWDSGetObjectName(other, results, name, nullptr, nullptr), kDirErrBadContext);
  readFor(context, true);
  EXPECT_EQ(read, expected);
  NWDSFreeBuf(results);
  NWDSFreeBuf(filter);
}

// The class names as the census reads them, batch by batch.
std::vector<std::vector<std::string>> ClassBatches(DirectoryContext context) {
  std::vector<std::vector<std::string>> batches;
  DirBuffer* buffer = nullptr;
  EXPECT_EQ(NWDSAllocBuf(kDirBufferSize, &buffer), kDirSuccess);
  int32_t iteration = kNoIteration;
  do {
    EXPECT_EQ(NWDSReadClassDef(context, kInfoTypeNames, 1, nullptr, &iteration, buffer),
              kDirSuccess);
    uint32_t count = 0;
    EXPECT_EQ(NWDSGetClassDefCount(context, buffer, &count), kDirSuccess);
    batches.emplace_back();
    for (uint32_t i = 0; i < count; ++i) {
      char name[kClassNameAreaBytes];
      DirClassInfo info;
      EXPECT_EQ(NWDSGetClassDef(context, buffer, name, &info), kDirSuccess);
      batches.back().emplace_back(name);
    }
  } while (iteration != kNoIteration && batches.size() < 100);
  NWDSFreeBuf(buffer);
  return batches;
}

TEST_F(ClientTest, ClassNamesComeInBatchesInSchemaOrder) {
  std::string schema = "dn: cn=schema\nobjectClass: subschema\n";
  for (int i = 0; i < 400; ++i)
    schema += "objectClasses: ( 1." + std::to_string(i) + " NAME 'A Rather Long Class Name " +
              std::to_string(i) + "' )\n";
  Directory(schema + "\n" + std::string(kSmallTree).substr(std::strlen("version: 1\n")));
  DirectoryContext context = Start();
  std::vector<std::vector<std::string>> batches = ClassBatches(context);
  ASSERT_GT(batches.size(), 1u);
  std::vector<std::string> all;
  for (const auto& batch : batches) all.insert(all.end(), batch.begin(), batch.end());
  ASSERT_EQ(all.size(), 403u);  // the schema's, then the three that only entries name
  EXPECT_EQ(all[0], "A Rather Long Class Name 0");
  EXPECT_EQ(all[399], "A Rather Long Class Name 399");
  EXPECT_EQ((std::vector<std::string>(all.begin() + 400, all.end())),
            (std::vector<std::string>{"Organization", "Organizational Unit", "User"}));

  // A small schema comes in one batch that ends the enumeration at once.
  DirClientReset();
  Directory(kSmallTree);
  context = Start();
  EXPECT_EQ(ClassBatches(context).size(), 1u);
}

TEST_F(ClientTest, LongNamesAreCutToTheCallersArea) {
  std::string longValue(300, 'n');
  std::string longClass(300, 'c');
  Directory("dn: o=Acme\nobjectClass: Organization\n\ndn: cn=" + longValue +
            ",o=Acme\nobjectClass: " + longClass + "\n\n");
  DirectoryContext context = Start();
  UseTypelessFullNames(context);
  // Each area is followed by guard bytes that must stay as they were.
  DirBuffer* classes = nullptr;
  ASSERT_EQ(NWDSAllocBuf(kDirBufferSize, &classes), kDirSuccess);
  int32_t iteration = kNoIteration;
  ASSERT_EQ(NWDSReadClassDef(context, kInfoTypeNames, 1, nullptr, &iteration, classes),
            kDirSuccess);
  char className[kClassNameAreaBytes + 8];
  std::memset(className, '#', sizeof className);
  ASSERT_EQ(NWDSGetClassDef(context, classes, className, nullptr), kDirSuccess);
  ASSERT_EQ(NWDSGetClassDef(context, classes, className, nullptr), kDirSuccess);
  EXPECT_EQ(std::string(className), longClass.substr(0, kClassNameAreaBytes - 1));
  EXPECT_EQ(std::string(className + kClassNameAreaBytes, 8), std::string(8, '#'));
  NWDSFreeBuf(classes);

  DirBuffer* filter = ClassFilter(context, longClass.c_str());
  DirBuffer* results = nullptr;
  ASSERT_EQ(NWDSAllocBuf(kDirBufferSize, &results), kDirSuccess);
  int32_t searched = 0;
  ASSERT_EQ(NWDSSearch(context, "Acme", kScopeOneLevel, 0, filter, kInfoTypeNames, 0, nullptr,
                       &iteration, 0, &searched, results),
            kDirSuccess);
  char name[kNameAreaBytes + 8];
  std::memset(name, '#', sizeof name);
  ASSERT_EQ(NWDSGetObjectName(context, results, name, nullptr, nullptr), kDirSuccess);
  EXPECT_EQ(std::string(name), std::string(kMaxNameChars, 'n'));
  EXPECT_EQ(std::string(name + kNameAreaBytes, 8), std::string(8, '#'));
  NWDSFreeBuf(results);
  NWDSFreeBuf(filter);
  // The class as it was handed out, cut, still finds its objects.
  EXPECT_EQ(SearchNames(context, "Acme", kScopeOneLevel, className).size(), 1u);
}

// Control characters in names would clear the screen, forge rows, move the cursor, ring the
// bell or reach a terminal as escape sequences: they leave the client as '?', in UTF-8 and in
// the code page, and the names handed out still find what they name.
TEST_F(ClientTest, NamesLeaveWithoutControlCharactersAndStillFindTheirEntries) {
  const std::string evilClass = "Evil\x1B]0;owned\x07\x1B[31mClass\x7F";
  const std::string rowDn =
      "cn=Row\nUser  99\tx\r\b\f\xC2\x9B"
      "2J,o=Ac\x1Bme";
  const std::string tree = "dn:: " + Base64("o=Ac\x1Bme") + "\nobjectClass: Organization\n\n" +
                           "dn:: " + Base64(rowDn) + "\nobjectClass: " + evilClass + "\n\n" +
                           "dn:: " + Base64("cn=Smile\xE2\x98\xBA,o=Ac\x1Bme") +
                           "\nobjectClass: " + evilClass + "\n\n";
  struct Case {
    bool tables;
    const char* smileName;
  } cases[] = {
      {false, "Smile\xE2\x98\xBA.Ac?me"},
      // The code page shows U+263A on the code 1, a control character anywhere else.
      {true, "Smile?.Ac?me"},
  };
  for (const Case& c : cases) {
    DirClientReset();
    DirClientSetProgramFolder(DIRCLIENT_TEST_BINARY_DIR);
    Directory(tree, "NAME CONTEXT = \"O=Ac\x1Bme\"\n");
    DirectoryContext context = Start();
    if (c.tables) {
      ASSERT_EQ(NWInitUnicodeTables(1, 437), kDirSuccess) << messages;
    }
    UseTypelessFullNames(context);
    char nameContext[kNameAreaBytes];
    ASSERT_EQ(NWDSGetContext(context, kContextKeyNameContext, nameContext), kDirSuccess);
    EXPECT_STREQ(nameContext, "O=Ac?me");

    DirBuffer* classes = nullptr;
    ASSERT_EQ(NWDSAllocBuf(kDirBufferSize, &classes), kDirSuccess);
    int32_t iteration = kNoIteration;
    ASSERT_EQ(NWDSReadClassDef(context, kInfoTypeNames, 1, nullptr, &iteration, classes),
              kDirSuccess);
    std::vector<std::string> classNames;
    uint32_t count = 0;
    ASSERT_EQ(NWDSGetClassDefCount(context, classes, &count), kDirSuccess);
    for (uint32_t i = 0; i < count; ++i) {
      char className[kClassNameAreaBytes];
      ASSERT_EQ(NWDSGetClassDef(context, classes, className, nullptr), kDirSuccess);
      classNames.emplace_back(className);
    }
    NWDSFreeBuf(classes);
    ASSERT_EQ(classNames, (std::vector<std::string>{"Organization", "Evil?]0;owned??[31mClass?"}));
    EXPECT_EQ(SearchNames(context, nameContext, kScopeOneLevel, classNames[1].c_str()),
              (std::vector<std::string>{"Row?User  99?x????2J.Ac?me", c.smileName}))
        << c.tables;
    if (c.tables) NWFreeUnicodeTables();
  }
}

TEST_F(ClientTest, FiltersTakeBaseClassEqualsNameAndPutFilterAlwaysTakesTheCursor) {
  Directory(kSmallTree);
  DirectoryContext context = Start();
  FilterCursor* cursor = nullptr;
  ASSERT_EQ(NWDSAllocFilter(&cursor), kDirSuccess);
  EXPECT_EQ(NWDSAddFilterToken(cursor, kFilterTokenName, "User", kSyntaxCaseIgnoreString),
            kDirErrBadFilter);
  ASSERT_EQ(NWDSAddFilterToken(cursor, kFilterTokenBaseClass, nullptr, kSyntaxNone), kDirSuccess);
  EXPECT_EQ(NWDSAddFilterToken(cursor, kFilterTokenName, "User", kSyntaxNone), kDirErrBadFilter);
  EXPECT_EQ(NWDSAddFilterToken(cursor, kFilterTokenName, nullptr, kSyntaxCaseIgnoreString),
            kDirErrBadName);
  EXPECT_EQ(NWDSAddFilterToken(cursor, 99, nullptr, kSyntaxNone), kDirErrBadFilter);
  EXPECT_EQ(NWDSFreeFilter(cursor, nullptr), kDirSuccess);
  EXPECT_EQ(NWDSFreeFilter(cursor, nullptr), kDirErrBadParameter);

  // Failing or not, NWDSPutFilter frees the cursor and hands its values to the release routine.
  static int released;
  released = 0;
  FilterValueRelease release = [](void* value) {
    ++released;
    EXPECT_STREQ(static_cast<char*>(value), "User");
  };
  DirBuffer* notAFilter = nullptr;
  ASSERT_EQ(NWDSAllocBuf(kDirBufferSize, &notAFilter), kDirSuccess);
  ASSERT_EQ(NWDSInitBuf(context, kDirOpSearch, notAFilter), kDirSuccess);
  char value[] = "User";
  struct Put {
    bool complete;
    bool filterBuffer;
    DirStatus status;
  } puts[] = {{true, false, kDirErrBadBufferOperation},
              {false, true, kDirErrBadFilter},
              {true, true, kDirSuccess}};
  DirBuffer* filter = nullptr;
  ASSERT_EQ(NWDSAllocBuf(kDirBufferSize, &filter), kDirSuccess);
  ASSERT_EQ(NWDSInitBuf(context, kDirOpSearchFilter, filter), kDirSuccess);
  for (const Put& put : puts) {
    ASSERT_EQ(NWDSAllocFilter(&cursor), kDirSuccess);
    NWDSAddFilterToken(cursor, kFilterTokenBaseClass, nullptr, kSyntaxNone);
    NWDSAddFilterToken(cursor, kFilterTokenName, value, kSyntaxCaseIgnoreString);
    if (put.complete) NWDSAddFilterToken(cursor, kFilterTokenEnd, nullptr, kSyntaxNone);
    int before = released;
    EXPECT_EQ(NWDSPutFilter(context, put.filterBuffer ? filter : notAFilter, cursor, release),
              put.status);
    EXPECT_EQ(released, before + 1);
    EXPECT_EQ(NWDSFreeFilter(cursor, nullptr), kDirErrBadParameter);  // already freed
  }
  // A search needs a filter buffer that a filter was put into.
  DirBuffer* results = nullptr;
  ASSERT_EQ(NWDSAllocBuf(kDirBufferSize, &results), kDirSuccess);
  int32_t iteration = kNoIteration;
  int32_t searched = 0;
  EXPECT_EQ(NWDSSearch(context, "[Root]", kScopeSubtree, 0, notAFilter, kInfoTypeNames, 0, nullptr,
                       &iteration, 0, &searched, results),
            kDirErrBadBufferOperation);
  EXPECT_EQ(NWDSSearch(context, "[Root]", 7, 0, filter, kInfoTypeNames, 0, nullptr, &iteration, 0,
                       &searched, results),
            kDirErrBadParameter);
  EXPECT_EQ(NWDSFreeBuf(results), kDirSuccess);
  EXPECT_EQ(NWDSFreeBuf(results), kDirErrBadParameter);
  NWDSFreeBuf(filter);
  NWDSFreeBuf(notAFilter);
}

TEST_F(ClientTest, TextsCrossInTheLocalCodePage) {
  // Long names with an é (two bytes of UTF-8, one of the code page) first, last and past the cut.
  const std::string a255(255, 'a');
  const std::string tree =
      "dn: o=Acme\nobjectClass: Organization\n\n"
      "dn:: b3U9U8O4cmVuLG89QWNtZQ==\nobjectClass: Unit\n\n"  // ou=Søren,o=Acme
      "dn: cn=Jos\xC3\xA9,ou=S\xC3\xB8ren,o=Acme\nobjectClass: Zo\xC3\xAB Class\n\n"
      "dn: cn=\xC3\xA9" +
      a255 +
      "a,ou=S\xC3\xB8ren,o=Acme\nobjectClass: Long\n\n"
      "dn: cn=" +
      a255 + "\xC3\xA9" +
      "a,ou=S\xC3\xB8ren,o=Acme\nobjectClass: Long\n\n"
      "dn: cn=" +
      a255 + "a\xC3\xA9,ou=S\xC3\xB8ren,o=Acme\nobjectClass: Long\n\n";
  struct Case {
    const char* codePage;
    const char* context;  // typed in the code page
    const char* filter;
    const char* name;
  } cases[] = {
      {"437", "OU=S\x9Bren.O=Acme", "Zo\x89 Class", nullptr},  // 437 has no ø: the context fails
      {"850", "OU=S\x9Bren.O=Acme", "Zo\x89 Class", "Jos\x82.S\x9Bren.Acme"},
  };
  for (const Case& c : cases) {
    DirClientReset();
    DirClientSetProgramFolder(DIRCLIENT_TEST_BINARY_DIR);  // its NLS folder has the tables
    Directory(tree, std::string("CODE PAGE = ") + c.codePage + "\n");
    DirectoryContext context = Start();
    DirLocale locale;
    ASSERT_EQ(NWLlocaleconv(&locale), &locale);
    EXPECT_EQ(locale.codePage, std::atoi(c.codePage));
    EXPECT_EQ(locale.country, 1);
    ASSERT_EQ(NWInitUnicodeTables(locale.country, locale.codePage), kDirSuccess) << messages;
    UseTypelessFullNames(context);
    ASSERT_EQ(NWDSSetContext(context, kContextKeyNameContext, c.context), kDirSuccess);
    DirStatus failure = kDirSuccess;
    std::vector<std::string> names =
        SearchNames(context, c.context, kScopeOneLevel, c.filter, &failure);
    if (c.name == nullptr) {
      EXPECT_EQ(failure, kDirErrNoSuchEntry) << c.codePage;
      // Names leave in the code page; what it lacks becomes '?'.
      EXPECT_EQ(SearchNames(context, "[Root]", kScopeSubtree, "unit"),
                (std::vector<std::string>{"S?ren.Acme"}));
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{c.name})) << c.codePage;
      // The cut comes after 256 characters of the code page, not after 256 bytes of UTF-8.
      EXPECT_EQ(SearchNames(context, c.context, kScopeOneLevel, "Long"),
                (std::vector<std::string>{"\x82" + a255, a255 + "\x82", a255 + "a"}));
    }
    NWFreeUnicodeTables();
  }
}

// The names of a subtree, read as the census reads them, come from the names written ahead, in
// the code page when the tables are loaded: the same names as those read one by one below their
// parent, for names of every kind and length, with the tables loaded, changed and freed between
// searches.
TEST_F(ClientTest, NamesWrittenAheadLeaveAsNamesReadOneByOne) {
  const std::string a300(300, 'a');
  const std::string rdns[] = {
      "cn=Al",
      "cn=Anna Berg",
      "cn=" + std::string(60, 'm'),
      "cn=" + std::string(70, 'n') + "\xC3\xA9",
      "cn=Zo\xC3\xAB S\xC3\xB8ren",
      "cn=Smile\xE2\x98\xBA",
      "cn=Bell\x07 and\x1B[31m\xC2\x9B",
      "cn=" + a300,
      "cn=\xC3\xA9" + a300,
      "cn=Dot\\.ted",
  };
  std::string tree =
      "dn: o=Acme\nobjectClass: Organization\n\n"
      "dn: ou=Sales,o=Acme\nobjectClass: Unit\n\n";
  for (int copy = 0; copy < 3; ++copy)
    for (const std::string& rdn : rdns)
      tree += "dn:: " + Base64(rdn + std::to_string(copy) + ",ou=Sales,o=Acme") +
              "\nobjectClass: User\n\n";
  struct SmallWindows {
    SmallWindows() { SetLdifNameWindowsForTesting(5, 2); }
    ~SmallWindows() { SetLdifNameWindowsForTesting(0, 0); }
  } smallWindows;
  DirClientSetProgramFolder(DIRCLIENT_TEST_BINARY_DIR);  // its NLS folder has the tables
  Directory(tree);
  DirectoryContext context = Start();
  UseTypelessFullNames(context);
  for (int codePage : {437, 0, 850, 437}) {
    if (codePage != 0) {
      ASSERT_EQ(NWInitUnicodeTables(1, codePage), kDirSuccess) << messages;
    } else {
      NWFreeUnicodeTables();
    }
    const std::vector<std::string> oneByOne =
        SearchNames(context, "Sales.Acme", kScopeOneLevel, "User");
    ASSERT_EQ(oneByOne.size(), 3 * std::size(rdns));
    EXPECT_EQ(SearchNames(context, "[Root]", kScopeSubtree, "User"), oneByOne) << codePage;
  }
}

TEST_F(ClientTest, TheRequesterSaysWhatItCouldNotFindOrRead) {
  struct Case {
    const char* settings;  // NET.CFG in the current directory; null for none
    const char* ldif;
    const char* message;
  } cases[] = {
      {nullptr, nullptr, "NET.CFG: not found in the current directory"},
      {"DIRECTORY = missing.ldif\n", nullptr, "./missing.ldif: No such file or directory"},
      {"DIRECTORY = directory.ldif\nNAME CONTEXT = OU=Nowhere.O=Acme\n", kSmallTree,
       "./NET.CFG:2: NAME CONTEXT OU=Nowhere.O=Acme: no such entry in the directory (looked for "
       "OU=Nowhere.O=Acme, the LDAP DN OU=Nowhere,O=Acme)\n"},
      {"DIRECTORY = directory.ldif\nNAME CONTEXT = dc=example,dc=com\n", kSmallTree,
       "./NET.CFG:2: NAME CONTEXT dc=example,dc=com: no such entry in the directory (looked for "
       "DC=example.DC=com, the LDAP DN dc=example,dc=com)\n"},
      {"DIRECTORY = directory.ldif\nNAME CONTEXT = ou=a,,o=b\n", kSmallTree,
       "./NET.CFG:2: NAME CONTEXT ou=a,,o=b: not a directory name"},
      {"DIRECTORY = directory.ldif\nNAME CONTEXT = a..b\n", kSmallTree,
       "./NET.CFG:2: NAME CONTEXT a..b: not a directory name"},
      {"DIRECTORY = directory.ldif\n", "dn: o=A\nobjectClass: O\n\nbroken\n",
       "./directory.ldif:4: a line without ':'"},
      {"COUNTRY = 1\n", nullptr, "./NET.CFG:1: COUNTRY needs three digits"},
      // A quoted text rings no bell and is cut.
      {"\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a"
       "\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a\a = 1\n",
       nullptr,
       "./NET.CFG:1: unknown key ????????????????????????????????????????????????????????????????"
       "????????????????...\n"},
      {"DIRECTORY = directory.ldif\n",
       "dn:: Y249YQdiLG89QQ==\nobjectClass: O\n\ndn:: Y249YQdiLG89QQ==\n",
       "./directory.ldif:4: a duplicate entry cn=a?b,o=A (first on line 1)"},
#ifndef DIRCLIENT_WITH_LDAP
      {"DIRECTORY = ldap://localhost\n", nullptr,
       "./NET.CFG:1: ldap://localhost: LDAP directories are not supported in this build"},
#endif
  };
  for (const Case& c : cases) {
    DirClientReset();
    fs::remove(folder_ / "NET.CFG");
    if (c.settings != nullptr) Write("NET.CFG", c.settings);
    if (c.ldif != nullptr) Write("directory.ldif", c.ldif);
    messages.clear();
    EXPECT_EQ(NWCallsInit(nullptr, nullptr), kDirNoRequester) << c.message;
    EXPECT_EQ(messages.rfind(c.message, 0), 0u) << messages;
    EXPECT_EQ(messages.back(), '\n');
    EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
  }
}

// A FIFO, a device or a socket in the place of NET.CFG or the directory is refused at once
// (a FIFO would block the open for ever), and a NET.CFG that is there but cannot be read stops
// the run: the search path never skips it for another folder's.
TEST_F(ClientTest, SettingsAndDirectoriesThatAreNoRegularFilesAreRefusedAtOnce) {
  fs::create_directories(folder_ / "program");
  std::ofstream(folder_ / "program/NET.CFG") << "DIRECTORY = tree.ldif\n";
  std::ofstream(folder_ / "program/tree.ldif") << kSmallTree;
  DirClientSetProgramFolder((folder_ / "program").c_str());
  struct Case {
    const char* title;
    void (*make)(const fs::path& folder);
    const char* message;
  } cases[] = {
      {"fifo settings", [](const fs::path& f) { mkfifo((f / "NET.CFG").c_str(), 0644); },
       "./NET.CFG: cannot be read: a FIFO, not a regular file"},
      {"dangling link", [](const fs::path& f) { fs::create_symlink("gone", f / "NET.CFG"); },
       "./NET.CFG: cannot be read: a link to a file that does not exist"},
      {"looping link", [](const fs::path& f) { fs::create_symlink("NET.CFG", f / "NET.CFG"); },
       "./NET.CFG: cannot be read: Too many levels of symbolic links"},
      {"folder", [](const fs::path& f) { fs::create_directory(f / "NET.CFG"); },
       "./NET.CFG: cannot be read: a folder, not a regular file"},
      {"device settings", [](const fs::path& f) { fs::create_symlink("/dev/zero", f / "NET.CFG"); },
       "./NET.CFG: cannot be read: a character device, not a regular file"},
      {"fifo directory",
       [](const fs::path& f) {
         std::ofstream(f / "NET.CFG") << "DIRECTORY = pipe.ldif\n";
         mkfifo((f / "pipe.ldif").c_str(), 0644);
       },
       "./pipe.ldif: a FIFO, not a regular file"},
  };
  for (const Case& c : cases) {
    DirClientReset();
    fs::remove_all(folder_ / "NET.CFG");
    fs::remove_all(folder_ / "pipe.ldif");
    c.make(folder_);
    messages.clear();
    EXPECT_EQ(NWCallsInit(nullptr, nullptr), kDirNoRequester) << c.title;
    EXPECT_EQ(messages, std::string(c.message) + "\n") << c.title;
  }
  // Nothing in its place: the program's own NET.CFG is used.
  DirClientReset();
  fs::remove_all(folder_ / "NET.CFG");
  EXPECT_EQ(NWCallsInit(nullptr, nullptr), kDirSuccess) << messages;
}

TEST_F(ClientTest, NetCfgIsLookedForHereThenBesideTheProgramThenInTheHomeFolder) {
  fs::create_directories(folder_ / "program");
  fs::create_directories(folder_ / "home/.config/objtally");
  fs::create_directories(folder_ / "work");
  std::ofstream(folder_ / "program/NET.CFG") << "DIRECTORY = tree.ldif\n";
  std::ofstream(folder_ / "program/tree.ldif") << kSmallTree;
  std::ofstream(folder_ / "home/.config/objtally/NET.CFG") << "DIRECTORY = broken\n";
  const char* home = std::getenv("HOME");
  std::string savedHome = home != nullptr ? home : "";
  setenv("HOME", (folder_ / "home").c_str(), 1);
  fs::current_path(folder_ / "work");
  DirClientSetProgramFolder((folder_ / "program").c_str());
  // Beside the program, with the LDIF path taken from NET.CFG's folder.
  EXPECT_EQ(NWCallsInit(nullptr, nullptr), kDirSuccess) << messages;
  DirClientReset();
  // Without it, the home folder's, which names a missing file.
  DirClientSetProgramFolder((folder_ / "nowhere").c_str());
  EXPECT_EQ(NWCallsInit(nullptr, nullptr), kDirNoRequester);
  EXPECT_NE(messages.find("home/.config/objtally/broken"), std::string::npos) << messages;
  // The current directory's comes first.
  DirClientReset();
  std::ofstream(folder_ / "work/NET.CFG") << "DIRECTORY = ../program/tree.ldif\n";
  EXPECT_EQ(NWCallsInit(nullptr, nullptr), kDirSuccess) << messages;
  setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(ClientTest, TheUnicodeTablesAreLookedForHereBesideTheProgramAndOnPath) {
  Directory(kSmallTree);
  ASSERT_EQ(NWCallsInit(nullptr, nullptr), kDirSuccess);
  EXPECT_EQ(NWInitUnicodeTables(1, 437), kDirErrUnicodeTables);
  EXPECT_NE(messages.find("UNI_437.001: not found"), std::string::npos) << messages;
  // A sibling NLS folder of the program's folder.
  fs::create_directories(folder_ / "bin");
  fs::copy(DIRCLIENT_TEST_NLS_DIR, folder_ / "NLS");
  DirClientSetProgramFolder((folder_ / "bin").c_str());
  EXPECT_EQ(NWInitUnicodeTables(1, 437), kDirSuccess) << messages;
  EXPECT_EQ(NWInitUnicodeTables(1, 850), kDirSuccess) << messages;
  EXPECT_EQ(NWInitUnicodeTables(1, 852), kDirErrUnicodeTables);
  // A damaged table in the current directory is found first and spoils the load.
  std::ofstream(folder_ / "UNI_MON.001") << "damaged";
  messages.clear();
  EXPECT_EQ(NWInitUnicodeTables(1, 437), kDirErrUnicodeTables);
  EXPECT_NE(messages.find("UNI_MON.001: not a code page table"), std::string::npos) << messages;
  fs::remove(folder_ / "UNI_MON.001");
  // On PATH.
  fs::rename(folder_ / "NLS", folder_ / "tables");
  std::string savedPath = std::getenv("PATH");
  setenv("PATH", ("/nonexistent:" + (folder_ / "tables").string()).c_str(), 1);
  EXPECT_EQ(NWInitUnicodeTables(1, 437), kDirSuccess) << messages;
  setenv("PATH", savedPath.c_str(), 1);
  EXPECT_EQ(NWFreeUnicodeTables(), kDirSuccess);
}

TEST_F(ClientTest, FailpointsFailTheNamedCallsByCount) {
  Directory(kSmallTree);
  setenv("DIRCLIENT_FAILPOINTS",
         "NWDSSearch#2=-601, NWDSGetObjectName=0xfed3,bogus,NWDSCreateContext#2=-328", 1);
  DirClientReset();
  DirectoryContext context = Start();
  EXPECT_NE(messages.find("DIRCLIENT_FAILPOINTS: not understood, skipped: bogus"),
            std::string::npos);
  EXPECT_EQ(NWDSCreateContext(), kDirErrContextCreation);
  EXPECT_EQ(NWDSCreateContext(), 1);
  UseTypelessFullNames(context);
  DirStatus failure = kDirSuccess;
  // First search: names fail; second search: the search fails; third: names fail again.
  SearchNames(context, "Acme", kScopeOneLevel, "Organization", &failure);
  EXPECT_EQ(failure, kDirSuccess);
  char name[kNameAreaBytes];
  EXPECT_EQ(NWDSGetObjectName(context, nullptr, name, nullptr, nullptr),
            static_cast<DirStatus>(-301));
  SearchNames(context, "Acme", kScopeOneLevel, "User", &failure);
  EXPECT_EQ(failure, kDirErrNoSuchEntry);
  // A fresh run counts from 1 again; start-up calls can fail too.
  setenv("DIRCLIENT_FAILPOINTS", "NWCallsInit#1=0x88FF,NWInitUnicodeTables=-331", 1);
  DirClientReset();
  EXPECT_EQ(NWCallsInit(nullptr, nullptr), kDirNoRequester);
  EXPECT_EQ(NWCallsInit(nullptr, nullptr), kDirSuccess);
  EXPECT_EQ(NWInitUnicodeTables(1, 437), kDirErrUnicodeTables);
  unsetenv("DIRCLIENT_FAILPOINTS");
  DirClientReset();
  EXPECT_EQ(NWCallsInit(nullptr, nullptr), kDirSuccess);
  EXPECT_EQ(NWDSCreateContext(), 0);
}

TEST_F(ClientTest, ResetMakesTheNextRunReadTheDirectoryAfresh) {
  Directory(kSmallTree);
  DirectoryContext context = Start();
  UseTypelessFullNames(context);
  EXPECT_EQ(SearchNames(context, "[Root]", kScopeSubtree, "User").size(), 3u);
  DirBuffer* leaked = nullptr;
  ASSERT_EQ(NWDSAllocBuf(kDirBufferSize, &leaked), kDirSuccess);  // freed by the reset
  DirClientReset();
  Directory(ManyUsers(5));
  context = Start();
  UseTypelessFullNames(context);
  EXPECT_EQ(SearchNames(context, "[Root]", kScopeSubtree, "User").size(), 5u);
}

// An engine like a server's: its cursor hands out names one by one (no handles) and can fail
// after a number of entries.
struct ServerScript {
  int entries = 0;
  int failAfter = -1;  // entries handed out before the failure; -1 for none
  DirStatus failure = kDirErrTransportFailure;
  int* cursorsOpen = nullptr;
};

class ServerCursor : public SearchCursor {
 public:
  explicit ServerCursor(const ServerScript& script) : script_(script) { ++*script_.cursorsOpen; }
  ~ServerCursor() override { --*script_.cursorsOpen; }
  DirStatus Peek(const DirName** name) override {
    if (next_ == script_.failAfter) return script_.failure;
    if (next_ >= script_.entries) {
      *name = nullptr;
      return kDirSuccess;
    }
    name_ = {{"cn", "Person " + std::to_string(next_), false},
             {"ou", "Staff", false},
             {"o", "Net", false}};
    *name = &name_;
    return kDirSuccess;
  }
  void Advance() override { ++next_; }

 private:
  ServerScript script_;
  int next_ = 0;
  DirName name_;
};

class ServerEngine : public DirectoryEngine {
 public:
  explicit ServerEngine(const ServerScript& script) : script_(script) {}
  const std::vector<std::string>& SchemaClasses() const override { return classes_; }
  DirStatus EntryExists(const DirName&, bool* exists) override {
    *exists = true;
    return kDirSuccess;
  }
  DirStatus Search(const DirName&, int32_t, std::string_view,
                   std::unique_ptr<SearchCursor>* cursor) override {
    *cursor = std::make_unique<ServerCursor>(script_);
    return kDirSuccess;
  }

 private:
  ServerScript script_;
  std::vector<std::string> classes_ = {"User"};
};

// The chunk counts of one search, and the status that ended it.
std::vector<uint32_t> Chunks(DirectoryContext context, DirStatus* end, int32_t* iteration) {
  DirBuffer* filter = ClassFilter(context, "User");
  DirBuffer* results = nullptr;
  EXPECT_EQ(NWDSAllocBuf(kDirBufferSize, &results), kDirSuccess);
  std::vector<uint32_t> chunks;
  *iteration = kNoIteration;
  do {
    int32_t searched = 0;
    *end = NWDSSearch(context, "[Root]", kScopeSubtree, 0, filter, kInfoTypeNames, 0, nullptr,
                      iteration, 0, &searched, results);
    if (*end != kDirSuccess) break;
    uint32_t count = 0;
    EXPECT_EQ(NWDSGetObjectCount(context, results, &count), kDirSuccess);
    chunks.push_back(count);
    char name[kNameAreaBytes];
    for (uint32_t i = 0; i < count; ++i)
      EXPECT_EQ(NWDSGetObjectName(context, results, name, nullptr, nullptr), kDirSuccess);
    if (count > 0) {
      EXPECT_EQ(std::string(name).find("Person "), 0u) << name;
    }
  } while (*iteration != kNoIteration);
  NWDSFreeBuf(results);
  NWDSFreeBuf(filter);
  return chunks;
}

TEST_F(ClientTest, NamesFromAServerFillBuffersAndItsFailuresComeAfterWhatWasRead) {
  int cursorsOpen = 0;
  struct Case {
    int entries, failAfter;
    std::vector<uint32_t> chunks;  // 4096 bytes take 190 names such as "Person 123.Staff.Net"
    DirStatus end;
  } cases[] = {
      {300, -1, {190, 110}, kDirSuccess},
      {0, -1, {0}, kDirSuccess},
      // The failure is met while the second chunk fills: that chunk comes, the next call fails.
      {300, 200, {190, 10}, kDirErrTransportFailure},
      {300, 0, {}, kDirErrTransportFailure},
  };
  for (const Case& c : cases) {
    DirClientReset();
    Directory(kSmallTree);
    ServerScript script;
    script.entries = c.entries;
    script.failAfter = c.failAfter;
    script.cursorsOpen = &cursorsOpen;
    DirClientInstallEngineForTesting(std::make_unique<ServerEngine>(script));
    DirectoryContext context = Start();
    UseTypelessFullNames(context);
    DirStatus end = kDirSuccess;
    int32_t iteration = kNoIteration;
    std::vector<uint32_t> chunks = Chunks(context, &end, &iteration);
    EXPECT_EQ(end, c.end) << c.entries << " " << c.failAfter;
    EXPECT_EQ(chunks, c.chunks) << c.entries << " " << c.failAfter;
    // A failed search is left open for the caller to close, unless it failed at once.
    EXPECT_EQ(iteration != kNoIteration, c.failAfter > 0);
    if (iteration != kNoIteration) {
      EXPECT_EQ(NWDSCloseIteration(context, iteration, kDirOpCloseIteration), kDirSuccess);
    }
    EXPECT_EQ(cursorsOpen, 0);
  }
}

}  // namespace
