// The LDIF engine: what it reads, what it refuses, and how it answers searches.
#include "dirclient/ldif_engine.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>

#include "dirclient/clean_text.h"
#include "dirclient/ldif_names.h"
#include "dirclient/ldif_tree.h"
#include "dirclient/names.h"

namespace {

namespace fs = std::filesystem;

class LdifEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (fs::temp_directory_path() / ("ldif_engine_test_" + std::to_string(getpid()) + ".ldif"))
                .string();
  }
  void TearDown() override { fs::remove(path_); }

  // Opens the text as a directory; the message is left in message_.
  bool Open(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    engine_.reset();
    message_.clear();
    return OpenLdifFile(path_, &engine_, &message_) == kDirSuccess;
  }
  // The typeful names of a search, in the order the engine gives them.
  std::vector<std::string> Found(const std::string& base, int32_t scope,
                                 const std::string& className) {
    DottedName parsed;
    DirName baseName;
    if (base != "[Root]") {
      EXPECT_TRUE(ParseDottedName(base, &parsed)) << base;
      baseName = parsed.name;
    }
    std::unique_ptr<SearchCursor> cursor;
    std::vector<std::string> names;
    EXPECT_EQ(engine_->Search(baseName, scope, className, &cursor), kDirSuccess) << base;
    if (!cursor) return names;
    for (;;) {
      const DirName* name = nullptr;
      EXPECT_EQ(cursor->Peek(&name), kDirSuccess);
      if (name == nullptr) break;
      std::string text;
      AppendDottedName(*name, 0, name->size(), true, &text);
      names.push_back(text);
      cursor->Advance();
    }
    return names;
  }
  std::string Refusal(const std::string& text) {
    EXPECT_FALSE(Open(text)) << text;
    EXPECT_EQ(message_.rfind(path_ + ":", 0), 0u) << message_;
    return message_.substr(std::min(message_.size(), path_.size() + 1));
  }

  std::string path_;
  std::unique_ptr<DirectoryEngine> engine_;
  std::string message_;
};

using Names = std::vector<std::string>;

// Runs the process on the first of its processors alone, *all given the ones it had.
bool PinToOneProcessor(cpu_set_t* all) {
  if (sched_getaffinity(0, sizeof *all, all) != 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, all)) {
      CPU_SET(cpu, &one);
      break;
    }
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

TEST_F(LdifEngineTest, ReadsFoldingBase64CommentsCrlfAndEscapes) {
  ASSERT_TRUE(
      Open("version: 1\n"
           "# a comment\n"
           "#  folded on\n"
           " to here\n"
           "\n"
           "dn: o=Acme\r\n"
           "objectClass: Organization\r\n"
           "\r\n"
           "dn: cn=Anna Be\n"
           " rg,o=Acme\n"
           "description: skipped\n"
           "  and its continuation\n"
           "objectClass: Us\n"
           " er\n"
           "\n"
           "dn:: Y249Sm9zw6ksbz1BY21l\n"  // cn=José,o=Acme
           "objectClass:: VXNlcg==\n"
           "\n"
           "dn: cn=Smith\\, John,o=Acme\n"
           "# a comment inside a record\n"
           "objectClass: User\n"
           "\n"
           "dn: CN=J.R. Smith,O=ACME\n"
           "objectClass: user\n"))
      << message_;
  EXPECT_EQ(Found("O=Acme", kScopeOneLevel, "User"),
            (Names{"CN=Anna Berg.O=Acme", "CN=Jos\xC3\xA9.O=Acme", "CN=Smith, John.O=Acme",
                   "CN=J\\.R\\. Smith.O=Acme"}));
  EXPECT_EQ(engine_->SchemaClasses(), (Names{"Organization", "User"}));
}

// Common records are read by a quicker path than the others: every spelling at the edge between
// them reads as the same entry of the same class.
TEST_F(LdifEngineTest, EverySpellingOfARecordReadsAsItsEntry) {
  const std::string longName(40, 'a'), longClass = "User" + std::string(60, 'x');
  const std::string cases[] = {
      "dn: cn=A,o=X\nobjectClass: User\n",
      "DN: cn=A,o=X\r\nOBJECTCLASS: User  \r\n\r\n",
      "dn:   cn=A,o=X   \nobjectclass:User\n",
      "dn: cn=A,o=X\n# a comment\nobjectClass: User\n",
      "dn: cn=A,o=X\ndescription: x\n continued: y\nobjectClass: User\n",
      "dn: cn=A,o=X\nobjectClass: Us\n er\n",
      "dn: cn=A,\n o=X\nobjectClass: User\n",
      "dn:: Y249QSxvPVg=\nobjectClass:: VXNlcg==\n",
      "dn: cn=A,o=X\nobjectClass;lang-de: User\n",
      "dn: cn=A,o=X\nstructuralObjectClass: User\nobjectClass: top\n",
      "dn: cn=A,o=X\nchangetype: add\nobjectClass: User\n",
      "dn: cn=A,o=X\n" + longName + ": a value: with colons\n " + longName +
          "\nobjectClass: User\n",
      "dn: cn=A,o=X\n" + longName + ";lang-de: x\nobjectClass: User\n",
      // Names as long as those looked at, with their first letter, are skipped like others.
      "dn: cn=A,o=X\ndo: x\nobjectclasz: y\nchangetypo: z\nstructuralObjectClasz: w\n"
      "objectClass: User\n",
      "dn: cn=A,o=X\nobjectClass: User\n\r",
  };
  for (const std::string& record : cases) {
    ASSERT_TRUE(Open("dn: o=X\nobjectClass: organization\n\n" + record)) << record << message_;
    EXPECT_EQ(Found("[Root]", kScopeSubtree, "User"), Names{"CN=A.O=X"}) << record;
  }
  ASSERT_TRUE(Open("dn: cn=A,o=X\nobjectClass: " + longClass + "\n")) << message_;
  EXPECT_EQ(Found("[Root]", kScopeSubtree, longClass), Names{"CN=A.O=X"});
  // A subschema entry, found by its name or its class, is no entry.
  for (const char* schema : {"dn: cn=Schema\nobjectClass: top\n",
                             "dn: cn=Other\nobjectClass: top\nobjectClass: subSchema\n"}) {
    ASSERT_TRUE(Open(std::string(schema) + "\ndn: cn=A,o=X\nobjectClass: User\n")) << message_;
    for (const char* className : {"top", "subschema"})
      EXPECT_EQ(Found("[Root]", kScopeSubtree, className), Names{}) << schema;
  }
}

TEST_F(LdifEngineTest, AnEmptyExportIsAnEmptyDirectory) {
  for (const char* text :
       {"", "version: 1\n", "# nothing but a comment\n\n\n", "\xEF\xBB\xBF", "\xEF\xBB\xBF\n"}) {
    ASSERT_TRUE(Open(text)) << message_;
    EXPECT_TRUE(engine_->SchemaClasses().empty()) << text;
    EXPECT_EQ(Found("[Root]", kScopeSubtree, "top"), Names{});
  }
}

TEST_F(LdifEngineTest, RefusesWhatIsNotADirectoryExportWithFileAndLine) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"dn: o=A\nobjectClass: O\n\ndn: cn=b,o=A\nchangetype: modify\n", "5: a change record"},
      {"dn: cn=b,o=A\ncontrol: 1.2.840.113556.1.4.805 true\nchangetype: delete\n",
       "3: a change record"},
      {"dn: cn=b,o=A\nchangetype: modrdn\nnewrdn: cn=c\n", "2: a change record"},
      {"dn: cn=b,o=A\nchangetype:: YWRk\n", "2: a change record"},
      {"dn: o=A\nobjectClass: O\n\ndn: cn=b,o=A\n-\n", "5: a change record"},
      {"dn: o=A\njpegPhoto:< file:///etc/passwd\n", "2: jpegPhoto: a URL value (:<) is not read"},
      {"dn: o=A\nno colon here\n", "2: a line without ':'"},
      {"\n\nobjectClass: O\n", "3: a record must start with dn:"},
      {"dn: o=A\nobjectClass:: %%%%\n", "2: a bad base64 value"},
      {"version: 2\n", "1: only LDIF version 1 is read"},
      // Two records run together, and names or classes that are empty, hold a NUL or are not
      // UTF-8.
      {"dn: o=A\nobjectClass: O\ndn: o=B\nobjectClass: O\n", "3: a second dn: line"},
      {"dn: o=A\nobjectClass: O\n\ndn:\nobjectClass: top\n", "4: the DN is empty"},
      {"dn:: \nobjectClass: top\n", "1: the DN is empty"},
      {"dn:: bz1BAGI=\nobjectClass: O\n", "1: the DN holds a NUL byte"},
      {"dn: o=A\xC3\nobjectClass: O\n", "1: the DN is not valid UTF-8"},
      {"dn:: bz3A6g==\nobjectClass: O\n", "1: the DN is not valid UTF-8"},  // overlong
      {"dn: o=\xE2\x82\xAC and \xA9\nobjectClass: O\n", "1: the DN is not valid UTF-8"},
      {"dn: o=A\nobjectClass: top\nobjectClass:\n", "3: an objectClass value is empty"},
      {"dn: o=A\nobjectClass:: T0FC\nobjectClass:: TwBC\n",
       "3: an objectClass value holds a NUL byte"},
      {"dn: o=A\nobjectClass: \xFF\n", "2: an objectClass value is not valid UTF-8"},
      {"dn: o=A\nstructuralObjectClass:\n", "2: a structuralObjectClass value is empty"},
      // ldapsearch's closing record is read, but only when the search ended well.
      {"dn: o=A\nobjectClass: O\n\nsearch: 2\nresult: 4 Size limit exceeded\n",
       "5: the search that wrote this file ended with result 4 Size limit exceeded"},
      {"dn: o=A\nobjectClass: O\n\nsearch: 2\nresult: 0 Success\nobjectClass: O\n",
       "6: a record must start with dn:"},
      {"dn: o=A\nobjectClass: O\n\ndn: junk,o=A\nobjectClass: O\n", "4: a malformed DN"},
      {"dn: cn=a,\nobjectClass: O\n", "1: a malformed DN"},
      {"dn: o=A\nobjectClass: O\n\ndn: cn=b,o=A\nobjectClass: U\n\n# x\ndn: CN=B, "
       "O=a\nobjectClass: U\n",
       "8: a duplicate entry CN=B, O=a (first on line 4)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.text).rfind(c.reason, 0), 0u) << message_;

  // Many copies of one name: the first repeat is reported however many follow.
  std::string copies = "dn: o=A\nobjectClass: O\n\n";
  for (int i = 0; i < 40; ++i) copies += "dn: cn=Same,o=A\nobjectClass: U\n\n";
  EXPECT_EQ(Refusal(copies), "7: a duplicate entry cn=Same,o=A (first on line 4)");
}

// Names and classes are checked for bytes that are not plain ASCII many bytes at a time: such a
// byte is found at every place of a value of every length around those steps.
TEST_F(LdifEngineTest, AByteThatIsNotPlainIsFoundAtEveryPlaceOfAValue) {
  for (size_t length : {3, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 63, 64, 65}) {
    const std::string plain = "o=" + std::string(length - 2, 'a');
    ASSERT_TRUE(Open("dn: " + plain + "\nobjectClass: " + plain + "\n")) << message_;
    for (size_t at = 2; at < length; ++at) {
      std::string value = plain;
      value[at] = '\xFF';
      EXPECT_EQ(Refusal("dn: " + value + "\nobjectClass: top\n"), "1: the DN is not valid UTF-8")
          << length << " " << at;
      EXPECT_EQ(Refusal("dn: o=a\nobjectClass: " + value + "\n"),
                "2: an objectClass value is not valid UTF-8")
          << length << " " << at;
      // A character of two bytes there is read; its first byte alone, before a plain one or last,
      // is not.
      const std::string accented = plain.substr(0, at) + "\xC3\xA9" + plain.substr(at + 1);
      ASSERT_TRUE(Open("dn: " + accented + "\nobjectClass: " + accented + "\n"))
          << length << " " << at << message_;
      value[at] = '\xC3';
      EXPECT_EQ(Refusal("dn: " + value + "\nobjectClass: top\n"), "1: the DN is not valid UTF-8")
          << length << " " << at;
    }
  }
}

TEST_F(LdifEngineTest, MissingParentsAreImpliedAndEntriesMayComeBeforeTheirParents) {
  ASSERT_TRUE(Open(
      "dn: cn=Eve,ou=East,ou=Sales,o=Acme\nobjectClass: User\n\n"  // parents come later or never
      "dn: cn=Bob,ou=Gone,o=Acme\nobjectClass: User\n\n"           // ou=Gone never appears
      "dn: o=Acme\nobjectClass: Organization\n\n"
      "dn: ou=Sales,o=Acme\nobjectClass: Unit\n\n"
      "dn: cn=Ann,ou=Sales,o=Acme\nobjectClass: User\n\n"
      "dn: ou=East,ou=Sales,o=Acme\nobjectClass: Unit\n\n"))
      << message_;
  // Tree order: each entry followed by its subtree, children in the order the file names them.
  EXPECT_EQ(
      Found("O=Acme", kScopeSubtree, "User"),
      (Names{"CN=Ann.OU=Sales.O=Acme", "CN=Eve.OU=East.OU=Sales.O=Acme", "CN=Bob.OU=Gone.O=Acme"}));
  EXPECT_EQ(Found("OU=Sales.O=Acme", kScopeOneLevel, "User"), (Names{"CN=Ann.OU=Sales.O=Acme"}));
  // Below an implied entry, the subtree holds what the file names there; one level holds
  // nothing, as no object has immediate subordinates.
  EXPECT_EQ(Found("Gone.Acme", kScopeSubtree, "User"), (Names{"CN=Bob.OU=Gone.O=Acme"}));
  EXPECT_EQ(Found("Gone.Acme", kScopeOneLevel, "User"), Names{});
  // The implied unit is part of the tree but no object: no search finds it.
  EXPECT_EQ(Found("[Root]", kScopeSubtree, "Unit"),
            (Names{"OU=Sales.O=Acme", "OU=East.OU=Sales.O=Acme"}));
  bool exists = false;
  DottedName gone;
  ASSERT_TRUE(ParseDottedName("OU=Gone.O=Acme", &gone));
  EXPECT_EQ(engine_->EntryExists(gone.name, &exists), kDirSuccess);
  EXPECT_TRUE(exists);
  ASSERT_TRUE(ParseDottedName("OU=Nowhere.O=Acme", &gone));
  std::unique_ptr<SearchCursor> cursor;
  EXPECT_EQ(engine_->Search(gone.name, kScopeSubtree, "User", &cursor), kDirErrNoSuchEntry);

  // Far more implied entries than records: two entries under a chain of 3,000 that no record
  // names, the second sharing the first's upper half.
  std::string chain, half;
  for (int i = 0; i < 3000; ++i) chain += ",ou=L" + std::to_string(i);
  for (int i = 1500; i < 3000; ++i) half += ",ou=L" + std::to_string(i);
  ASSERT_TRUE(Open("dn: cn=Deep" + chain + "\nobjectClass: User\n\n" + "dn: cn=Half" + half +
                   "\nobjectClass: User\n\n"))
      << message_;
  EXPECT_EQ(Found("[Root]", kScopeSubtree, "User").size(), 2u);
  const std::vector<std::string> below = Found("OU=L2998.OU=L2999", kScopeSubtree, "User");
  ASSERT_EQ(below.size(), 2u);  // a record before the implied entries under the same parent
  EXPECT_EQ(below[0].substr(0, 22), "CN=Half.OU=L1500.OU=L1");
  EXPECT_EQ(below[1].substr(0, 19), "CN=Deep.OU=L0.OU=L1");
}

TEST_F(LdifEngineTest, AnEntryNamedAfterItsDescendantsKeepsThemAndThoseThatFollow) {
  ASSERT_TRUE(
      Open("dn: cn=a,ou=East,ou=Sales,o=Acme\nobjectClass: User\n\n"
           "dn: ou=Sales,o=Acme\nobjectClass: Unit\n\n"
           "dn: cn=b,ou=East,ou=Sales,o=Acme\nobjectClass: User\n\n"
           "dn: cn=c,ou=Sales,o=Acme\nobjectClass: User\n\n"
           "dn: ou=East,ou=Sales,o=Acme\nobjectClass: Unit\n\n"
           "dn: cn=d,ou=East,ou=Sales,o=Acme\nobjectClass: User\n\n"
           "dn: o=Acme\nobjectClass: Organization\n\n"))
      << message_;
  EXPECT_EQ(Found("OU=East.OU=Sales.O=Acme", kScopeOneLevel, "User"),
            (Names{"CN=a.OU=East.OU=Sales.O=Acme", "CN=b.OU=East.OU=Sales.O=Acme",
                   "CN=d.OU=East.OU=Sales.O=Acme"}));
  EXPECT_EQ(Found("OU=Sales.O=Acme", kScopeOneLevel, "Unit"), (Names{"OU=East.OU=Sales.O=Acme"}));
  EXPECT_EQ(Found("O=Acme", kScopeSubtree, "User").size(), 4u);
}

TEST_F(LdifEngineTest, ScopesAndBaseClasses) {
  ASSERT_TRUE(
      Open("dn: o=Acme\nobjectClass: top\nstructuralObjectClass: Organization\n\n"
           "dn: ou=Sales,o=Acme\nobjectClass: Organizational Unit\nobjectClass: top\n\n"
           "dn: ou=East,ou=Sales,o=Acme\nobjectClass: Organizational Unit\n\n"
           "dn: cn=NoClass,o=Acme\ncn: NoClass\n\n"))
      << message_;
  // structuralObjectClass wins over the first objectClass; spaces and underscores are alike.
  EXPECT_EQ(Found("[Root]", kScopeSubtree, "ORGANIZATION"), (Names{"O=Acme"}));
  EXPECT_EQ(Found("[Root]", kScopeSubtree, "top"), Names{});
  EXPECT_EQ(Found("OU=Sales.O=Acme", kScopeBaseObject, "organizational_unit"),
            (Names{"OU=Sales.O=Acme"}));
  EXPECT_EQ(Found("OU=Sales.O=Acme", kScopeOneLevel, "Organizational Unit"),
            (Names{"OU=East.OU=Sales.O=Acme"}));
  EXPECT_EQ(Found("OU=Sales.O=Acme", kScopeSubtree, "Organizational Unit"),
            (Names{"OU=Sales.O=Acme", "OU=East.OU=Sales.O=Acme"}));
  EXPECT_EQ(Found("[Root]", kScopeOneLevel, "Organization"), (Names{"O=Acme"}));
  EXPECT_EQ(Found("O=Acme", kScopeSubtree, "No Such Class"), Names{});
}

TEST_F(LdifEngineTest, TheSubschemaEntryGivesTheClassOrderAndIsNoObject) {
  ASSERT_TRUE(
      Open("dn: o=Acme\nobjectClass: Organization\n\n"
           "dn: cn=x,o=Acme\nobjectClass: Extra Class\n\n"
           "dn: cn=Subschema\nobjectClass: top\nobjectClass: subentry\n"
           "objectClasses: ( 1.3.6.1.4.1.32473.9.4 NAME 'Organization' SUP top )\n"
           "objectClasses: ( 1.1 NAME ( 'Organizational Unit' 'ou' ) SUP top )\n"
           "objectClasses: ( 1.2 NAME 'Vol\n ume' )\n"
           "objectClasses: ( 1.3 DESC 'no name' )\n\n"))
      << message_;
  EXPECT_EQ(engine_->SchemaClasses(),
            (Names{"Organization", "Organizational Unit", "Volume", "Extra Class"}));
  EXPECT_EQ(Found("[Root]", kScopeSubtree, "top"), Names{});
  EXPECT_EQ(Found("[Root]", kScopeSubtree, "subentry"), Names{});
}

TEST_F(LdifEngineTest, LargeFilesReadInSlicesKeepTheirLineNumbersAndTreeOrder) {
  // About 10 MB, so that the file is cut into slices on machines with several cores.
  std::string text = "dn: o=Big\nobjectClass: Organization\n\n";
  const int kUnits = 40, kUsers = 1000;
  for (int u = 0; u < kUnits; ++u) {
    text += "dn: ou=Unit " + std::to_string(u) + ",o=Big\nobjectClass: Unit\n\n";
    for (int i = 0; i < kUsers; ++i)
      text += "dn: cn=User " + std::to_string(i) + ",ou=Unit " + std::to_string(u) +
              ",o=Big\nobjectClass: User\ndescription: " + std::string(180, 'x') + "\n\n";
  }
  ASSERT_TRUE(Open(text)) << message_;
  Names users = Found("O=Big", kScopeSubtree, "User");
  ASSERT_EQ(users.size(), size_t(kUnits * kUsers));
  EXPECT_EQ(users.front(), "CN=User 0.OU=Unit 0.O=Big");
  EXPECT_EQ(users.back(), "CN=User 999.OU=Unit 39.O=Big");
  EXPECT_EQ(Found("Unit 39.Big", kScopeOneLevel, "User").size(), size_t(kUsers));
  // The leaves copied for reading names, by several threads, give the same names.
  DirectoryEngine* dotted = engine_.get();
  std::unique_ptr<SearchCursor> cursor;
  ASSERT_EQ(engine_->Search({}, kScopeSubtree, "User", &cursor), kDirSuccess);
  std::vector<uint32_t> handles(users.size());
  ASSERT_EQ(cursor->TakeHandles(handles.data(), handles.size()), users.size());
  for (size_t i = 0; i < handles.size(); ++i) {
    std::string_view name;
    ASSERT_EQ(dotted->DottedNameOf(handles[i], true, &name), kDirSuccess);
    ASSERT_EQ(name, users[i]) << i;
  }

  // A duplicate far from its first appearance, and the line of a fault near the end.
  std::string duplicated = text + "dn: cn=User 5,ou=Unit 0,o=Big\nobjectClass: User\n\n";
  size_t lines = std::count(text.begin(), text.end(), '\n');
  const std::string duplicateRefusal =
      std::to_string(lines + 1) +
      ": a duplicate entry cn=User 5,ou=Unit 0,o=Big (first on line 27)";
  const std::string faultRefusal = std::to_string(lines + 2) + ": a line without ':'";
  EXPECT_EQ(Refusal(duplicated), duplicateRefusal);
  EXPECT_EQ(Refusal(text + "dn: cn=z,o=Big\nbroken\n"), faultRefusal);

  // On one processor, one thread reads every slice in turn, keeping what it learnt of the
  // parents from one slice to the next: the same tree, names and lines.
  cpu_set_t all;
  ASSERT_TRUE(PinToOneProcessor(&all));
  ASSERT_TRUE(Open(text)) << message_;
  EXPECT_EQ(Found("O=Big", kScopeSubtree, "User"), users);
  EXPECT_EQ(Refusal(duplicated), duplicateRefusal);
  EXPECT_EQ(Refusal(text + "dn: cn=z,o=Big\nbroken\n"), faultRefusal);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// A DN whose parent was read before is kept as its head alone, the parent's text shared: the
// whole DN is put together again where a duplicate is told, and a parent that no record names
// is found the same way from every child, whichever of them keeps the parent's text.
TEST_F(LdifEngineTest, NamesKeptWithoutTheirParentsText) {
  const std::string text =
      "dn: o=A\nobjectClass: Organization\n\n"
      "dn: ou=U,o=A\nobjectClass: Unit\n\n"
      "dn: cn=x,ou=U,o=A\nobjectClass: User\n\n"
      "dn: cn=y,  ou=U,o=A\nobjectClass: User\n\n"  // blanks after the separator, in the head
      "dn: cn=p,ou=Gone,o=A\nobjectClass: User\n\n"
      "dn: cn=q,ou=Gone,o=A\nobjectClass: User\n\n"
      "dn: cn=r,OU=gone,o=A\nobjectClass: User\n\n";  // the implied parent spelled otherwise
  ASSERT_TRUE(Open(text)) << message_;
  EXPECT_EQ(Found("U.A", kScopeOneLevel, "User"), (Names{"CN=x.OU=U.O=A", "CN=y.OU=U.O=A"}));
  EXPECT_EQ(Found("Gone.A", kScopeSubtree, "User"),
            (Names{"CN=p.OU=Gone.O=A", "CN=q.OU=Gone.O=A", "CN=r.OU=Gone.O=A"}));
  EXPECT_EQ(Refusal(text + "dn: cn=q,ou=Gone,o=A\nobjectClass: User\n\n"),
            "22: a duplicate entry cn=q,ou=Gone,o=A (first on line 16)");
  EXPECT_EQ(Refusal(text + "dn: CN=Y,ou=U,o=A\nobjectClass: User\n\n"),
            "22: a duplicate entry CN=Y,ou=U,o=A (first on line 10)");
  // Heads with blanks after the separator, a few and hundreds: told whole, and found as the
  // parent of the entry after them.
  for (size_t blanks : {3, 300}) {
    const std::string dn = "cn=x," + std::string(blanks, ' ') + "ou=U,o=A";
    EXPECT_EQ(Refusal(text + "dn: " + dn + "\nobjectClass: User\n\n"),
              "22: a duplicate entry " + QuotedForMessage(dn) + " (first on line 7)");
    const std::string parent = "cn=z," + std::string(blanks, ' ') + "ou=U,o=A";
    ASSERT_TRUE(Open(text + "dn: " + parent + "\nobjectClass: User\n\ndn: cn=w," + parent +
                     "\nobjectClass: User\n\n"))
        << message_;
    EXPECT_EQ(Found("z.U.A", kScopeOneLevel, "User"), Names{"CN=w.CN=z.OU=U.O=A"});
  }
}

// The table of names keeps small node numbers in narrow slots, large ones in wide: both forms,
// and the change from one to the other while implied entries are added, find the same parents
// and tell the same duplicates.
TEST_F(LdifEngineTest, TheTableOfNamesInItsNarrowAndWideForms) {
  std::string chain;
  for (int i = 0; i < 3000; ++i) chain += ",ou=L" + std::to_string(i);
  const std::string text =
      "dn: o=A\nobjectClass: Organization\n\n"
      "dn: cn=x,ou=U,o=A\nobjectClass: User\n\n"
      "dn: ou=U,o=A\nobjectClass: Unit\n\n"
      "dn: cn=Deep" +
      chain +
      "\nobjectClass: User\n\n"
      "dn: cn=y,OU=u,o=A\nobjectClass: User\n\n";
  for (uint32_t limit : {1u, 3u, 1000u, 0u}) {
    SetLdifNarrowNodesForTesting(limit);
    ASSERT_TRUE(Open(text)) << message_ << " " << limit;
    EXPECT_EQ(Found("U.A", kScopeOneLevel, "User"), (Names{"CN=x.OU=U.O=A", "CN=y.OU=U.O=A"}))
        << limit;
    EXPECT_EQ(Found("OU=L2998.OU=L2999", kScopeSubtree, "User").size(), 1u) << limit;
    EXPECT_EQ(Refusal(text + "dn: CN=X,ou=U,o=A\nobjectClass: User\n\n"),
              "16: a duplicate entry CN=X,ou=U,o=A (first on line 4)")
        << limit;
  }
  SetLdifNarrowNodesForTesting(0);
}

// The file is read through a buffer of a few hundred kilobytes, in pieces cut at blank lines: a
// record far longer than the buffer (a value of megabytes, a DN folded over thousands of lines),
// blank lines of CR LF and comments where a piece may end, and line numbers across all of them.
TEST_F(LdifEngineTest, RecordsLongerThanTheReadBufferAndPiecesCutAtEveryBlankLine) {
  std::string longValue;
  for (int i = 0; i < 40000; ++i) longValue += " " + std::string(75, 'b') + "\r\n";
  std::string longLeaf(120000, 'L');
  std::string foldedDn = "dn: cn=" + longLeaf.substr(0, 70) + "\n";
  for (size_t at = 70; at < longLeaf.size(); at += 70)
    foldedDn += " " + longLeaf.substr(at, 70) + "\n";
  foldedDn += " ,o=Acme\n";
  std::string text = "dn: o=Acme\nobjectClass: Organization\n\n";
  for (int i = 0; i < 30000; ++i) {
    const std::string end = i % 3 == 0 ? "\r\n" : "\n";
    text += "dn: cn=User " + std::to_string(i) + ",o=Acme" + end + "objectClass: User" + end;
    if (i == 7000) text += "jpegPhoto:: " + end + longValue;
    if (i == 20000) text += "# a comment" + end + end + foldedDn + "objectClass: User" + end;
    text += end;
    if (i % 7 == 0) text += "# between records" + end + end;
  }
  ASSERT_TRUE(Open(text)) << message_;
  const Names users = Found("O=Acme", kScopeOneLevel, "User");
  ASSERT_EQ(users.size(), 30001u);
  EXPECT_NE(std::find(users.begin(), users.end(), "CN=" + longLeaf + ".O=Acme"), users.end());
  EXPECT_EQ(users.back(), "CN=User 29999.O=Acme");
  const size_t lines = std::count(text.begin(), text.end(), '\n');
  EXPECT_EQ(Refusal(text + "dn: cn=z,o=Acme\nbroken\n"),
            std::to_string(lines + 2) + ": a line without ':'");
  // A duplicate of a record that follows tens of thousands of lines of one value.
  const size_t first =
      std::count(text.begin(), text.begin() + text.find("dn: cn=User 7001,"), '\n');
  EXPECT_EQ(Refusal(text + "dn: cn=user 7001,o=acme\nobjectClass: User\n\n"),
            std::to_string(lines + 1) + ": a duplicate entry cn=user 7001,o=acme (first on line " +
                std::to_string(first + 1) + ")");
}

// The same entries in any order give the same tree: each entry right after its parent, children
// of many units mixed, children before parents, and shuffled. The file is large enough to be read
// in slices, with parents spelled otherwise than their own records, a chain 300 deep, a unit of
// many children and parents no record names. Names come in tree order, siblings as the file
// lists them, so only searches whose siblings keep their order are compared.
TEST_F(LdifEngineTest, EveryOrderOfTheEntriesGivesTheSameTree) {
  std::vector<std::string> records;  // in tree order
  auto add = [&records](const std::string& dn, const std::string& cls) {
    records.push_back("dn: " + dn + "\nobjectClass: " + cls +
                      "\ndescription: " + std::string(1500, 'x') + "\n\n");
  };
  add("o=Acme", "Organization");
  for (int u = 0; u < 40; ++u) {
    std::string unit = "ou=Unit " + std::to_string(u) + ",o=Acme";
    add(unit, "Unit");
    // Children name their parent in other spellings now and then.
    std::string spelled = u % 3 == 0 ? "OU=unit_" + std::to_string(u) + ", O=ACME" : unit;
    for (int i = 0; i < 100; ++i)
      add("cn=User " + std::to_string(i) + (i % 7 == 0 ? "+sn=x\\,y" : "") + "," + spelled, "User");
    add("cn=Gone " + std::to_string(u) + ",ou=Missing " + std::to_string(u) + "," + unit, "User");
  }
  std::string chain = "o=Acme";
  for (int depth = 0; depth < 300; ++depth) {
    chain = "ou=d" + std::to_string(depth % 2) + "," + chain;
    add(chain, "Unit");
  }
  auto answers = [this]() {
    std::vector<Names> found;
    for (const char* cls : {"User", "Unit", "Organization"})
      found.push_back(Found("[Root]", kScopeSubtree, cls));
    for (const char* base : {"Unit 7.Acme", "Missing 5.Unit 5.Acme", "OU=Unit 0.O=Acme"}) {
      found.push_back(Found(base, kScopeOneLevel, "User"));
      found.push_back(Found(base, kScopeSubtree, "User"));
    }
    return found;
  };
  auto join = [](const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += part;
    return text;
  };
  ASSERT_TRUE(Open(join(records))) << message_;
  const std::vector<Names> expected = answers();
  ASSERT_EQ(expected[0].size(), 40u * 101);
  EXPECT_EQ(expected[1].size(), 40u + 300);
  EXPECT_EQ(expected[2].size(), 1u);
  EXPECT_EQ(expected[7].size(), 100u);  // below OU=unit_0, O=ACME as well as ou=Unit 0,o=Acme
  EXPECT_EQ(expected[5], Names{});      // one level below an implied unit
  EXPECT_EQ(expected[6], Names{"CN=Gone 5.OU=Missing 5.OU=Unit 5.O=Acme"});

  std::mt19937 random(13);
  std::vector<std::string> reversed(records.rbegin(), records.rend());
  std::vector<std::string> shuffled = records;
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  // Units and the chain first, then the users of all units mixed, each after its unit.
  std::vector<std::string> interleaved, users;
  for (const std::string& record : records)
    (record.find("objectClass: User") != std::string::npos ? users : interleaved).push_back(record);
  std::shuffle(users.begin(), users.end(), random);
  interleaved.insert(interleaved.end(), users.begin(), users.end());
  for (const auto* order : {&reversed, &shuffled, &interleaved}) {
    ASSERT_TRUE(Open(join(*order))) << message_;
    std::vector<Names> found = answers();
    // The subtree searches list siblings in the order of the file: compare them as sets.
    for (size_t i = 0; i < found.size(); ++i) {
      Names want = expected[i];
      std::sort(found[i].begin(), found[i].end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(found[i], want) << i;
    }
  }

  // Three more records of a name in the shuffled file: the second of the four is the duplicate.
  std::vector<std::string> copies = shuffled;
  const std::string same = "dn: cn=User 5,ou=Unit 8,o=Acme\nobjectClass: User\n\n";
  for (size_t at : {size_t{3000}, size_t{100}, size_t{2000}})
    copies.insert(copies.begin() + at, same);
  size_t line = 1, first = 0, second = 0;
  for (const std::string& record : copies) {
    if (record.rfind("dn: cn=User 5,ou=Unit 8,o=Acme\n", 0) == 0)
      (first == 0 ? first : second) = line;
    if (second != 0) break;
    line += std::count(record.begin(), record.end(), '\n');
  }
  EXPECT_EQ(Refusal(join(copies)),
            std::to_string(second) +
                ": a duplicate entry cn=User 5,ou=Unit 8,o=Acme (first on line " +
                std::to_string(first) + ")");
}

// The names along a long chain share their text, each being the end of those below it, in any
// order of the file: leaves under every link, a link that no record names, and duplicates told
// in their own spelling.
TEST_F(LdifEngineTest, TheNamesOfALongChainInEveryOrder) {
  const std::string base = "o=" + std::string(300, 'A');
  std::vector<std::string> records{"dn: " + base + "\nobjectClass: Organization\n\n"};
  std::vector<std::string> links{base}, dotted{"O=" + std::string(300, 'A')};
  Names users;
  for (int depth = 1; depth <= 150; ++depth) {
    links.push_back("ou=d" + std::to_string(depth % 2) + "," + links.back());
    dotted.push_back("OU=d" + std::to_string(depth % 2) + "." + dotted.back());
    if (depth != 100) records.push_back("dn: " + links.back() + "\nobjectClass: Unit\n\n");
    for (const char* leaf : {"cn=a,", "CN=b,  "})
      records.push_back("dn: " + std::string(leaf) + links.back() + "\nobjectClass: User\n\n");
    users.push_back("CN=a." + dotted.back());
    users.push_back("CN=b." + dotted.back());
  }
  std::sort(users.begin(), users.end());
  auto join = [](const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += part;
    return text;
  };
  std::vector<std::string> reversed(records.rbegin(), records.rend()), shuffled = records;
  std::mt19937 random(7);
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  for (const auto* order : {&records, &reversed, &shuffled}) {
    ASSERT_TRUE(Open(join(*order))) << message_;
    Names found = Found("[Root]", kScopeSubtree, "User");
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, users);
    EXPECT_EQ(Found("[Root]", kScopeSubtree, "Unit").size(), 149u);
    EXPECT_EQ(Found(dotted[100], kScopeOneLevel, "User"), Names{});  // the implied link
    EXPECT_EQ(Found(dotted[100], kScopeSubtree, "User").size(), 2u * 51);
    for (int depth : {30, 101, 140}) {
      found = Found(dotted[depth], kScopeOneLevel, "User");
      std::sort(found.begin(), found.end());
      EXPECT_EQ(found, (Names{"CN=a." + dotted[depth], "CN=b." + dotted[depth]})) << depth;
    }
  }
  // Copies of leaves and links spelled otherwise, after the file.
  const std::string text = join(records);
  const size_t lines = std::count(text.begin(), text.end(), '\n');
  for (int depth : {20, 40, 140}) {
    for (bool leaf : {true, false}) {
      const std::string copy = leaf ? "CN=A," + links[depth] : "OU=D" + links[depth].substr(4);
      const std::string original = "dn: " + (leaf ? "cn=a," + links[depth] : links[depth]) + "\n";
      const size_t first = std::count(text.begin(), text.begin() + text.find(original), '\n');
      const std::string refusal = Refusal(text + "dn: " + copy + "\nobjectClass: User\n\n");
      EXPECT_EQ(
          refusal.rfind(std::to_string(lines + 1) + ": a duplicate entry " + copy.substr(0, 9), 0),
          0u)
          << refusal;
      EXPECT_NE(refusal.find("(first on line " + std::to_string(first + 1) + ")"),
                std::string::npos)
          << refusal;
    }
  }
}

// Children of more units than a thread keeps in its caches, mixed in the file, and enough entries
// for several threads: each unit lists its children in the order of the file, the units in theirs.
TEST_F(LdifEngineTest, ChildrenOfManyUnitsMixedKeepTheOrderOfTheFile) {
  constexpr int kUnits = 70000, kChildren = 2;
  std::string text = "dn: o=T\nobjectClass: Organization\n\n";
  for (int u = 0; u < kUnits; ++u)
    text += "dn: ou=u" + std::to_string(u) + ",o=T\nobjectClass: Unit\n\n";
  std::vector<int> units(kUnits);
  std::iota(units.begin(), units.end(), 0);
  std::mt19937 random(7);
  for (int c = 0; c < kChildren; ++c) {
    std::shuffle(units.begin(), units.end(), random);
    for (int u : units)
      text += "dn: cn=c" + std::to_string(c) + ",ou=u" + std::to_string(u) +
              ",o=T\nobjectClass: User\n\n";
  }
  ASSERT_TRUE(Open(text)) << message_;
  Names expected;
  for (int u = 0; u < kUnits; ++u)
    for (int c = 0; c < kChildren; ++c)
      expected.push_back("CN=c" + std::to_string(c) + ".OU=u" + std::to_string(u) + ".O=T");
  EXPECT_EQ(Found("[Root]", kScopeSubtree, "User"), expected);
  EXPECT_EQ(Found("u69999.T", kScopeOneLevel, "User"),
            Names(expected.end() - kChildren, expected.end()));
  EXPECT_EQ(Found("T", kScopeOneLevel, "Unit").size(), size_t(kUnits));
}

// A reader that meets more parents than the processor's caches hold adds each entry a record
// late: read by one thread, a file of 20,000 units whose children come later, of two classes in
// turn, counts each child under its class and below its unit, and refuses a fault after such an
// entry, or in it, on its own line.
TEST_F(LdifEngineTest, EntriesOfAFileOfManyParentsAreAddedInTheirOrder) {
  constexpr int kUnits = 20000;
  std::string text = "dn: o=T\nobjectClass: Organization\n\n";
  for (int u = 0; u < kUnits; ++u)
    text += "dn: ou=u" + std::to_string(u) + ",o=T\nobjectClass: Unit\n\n";
  const std::string padding = "description: " + std::string(400, 'x') + "\n";
  std::vector<int> units(kUnits);
  std::iota(units.begin(), units.end(), 0);
  std::shuffle(units.begin(), units.end(), std::mt19937(11));
  for (int c = 0; c < 2; ++c)
    for (int u : units)
      text += "dn: cn=c" + std::to_string(c) + ",ou=u" + std::to_string(u) +
              ",o=T\nobjectClass: " + ((u + c) % 2 == 0 ? "User" : "Device") + "\n" + padding +
              "\n";
  cpu_set_t all;
  ASSERT_TRUE(PinToOneProcessor(&all));
  const size_t lines = std::count(text.begin(), text.end(), '\n');
  const std::string fault = Refusal(text + "dn: cn=z,o=T\nbroken\n\n");
  const std::string malformed =
      Refusal(text + "dn: cn=y,o=T\nobjectClass: User\n\ndn: =x,o=T\nobjectClass: User\n\n");
  const bool opened = Open(text);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_TRUE(opened) << message_;
  EXPECT_EQ(Found("T", kScopeSubtree, "User").size(), size_t(kUnits));
  EXPECT_EQ(Found("T", kScopeSubtree, "Device").size(), size_t(kUnits));
  EXPECT_EQ(Found("u19999.T", kScopeOneLevel, "User"), Names{"CN=c1.OU=u19999.O=T"});
  EXPECT_EQ(Found("u19999.T", kScopeOneLevel, "Device"), Names{"CN=c0.OU=u19999.O=T"});
  EXPECT_EQ(fault, std::to_string(lines + 2) + ": a line without ':'");
  EXPECT_EQ(malformed.rfind(std::to_string(lines + 4) + ": a malformed DN", 0), 0u) << malformed;
}

// The engine's own dotted names are the text AppendDottedName writes for the parsed names, for
// every form of leaf and parent, in both spellings: read in the order the handles came in (from
// the leaves copied per class, also from the middle of a class's list), out of that order (from
// the file), and for a leaf too long to be copied.
// The engine reads the file as it was when opened: emptied, cut or replaced afterwards, it
// changes no answer (a mapping of the file faulted on pages that were cut off).
TEST_F(LdifEngineTest, AFileChangedAfterTheOpenChangesNothing) {
  std::string text = "dn: o=Acme\nobjectClass: Organization\n\n";
  for (int i = 0; i < 3000; ++i)
    text += "dn: cn=User " + std::to_string(i) + ",o=Acme\nobjectClass: User\n\n";
  ASSERT_TRUE(Open(text)) << message_;
  const std::vector<std::string> before = Found("O=Acme", kScopeSubtree, "User");
  ASSERT_EQ(before.size(), 3000u);
  for (const char* change : {"truncated", "replaced"}) {
    if (std::string(change) == "truncated") {
      ASSERT_EQ(truncate(path_.c_str(), 0), 0);
    } else {
      std::ofstream(path_ + ".new") << "dn: o=Other\nobjectClass: Organization\n\n";
      fs::rename(path_ + ".new", path_);
    }
    EXPECT_EQ(Found("O=Acme", kScopeSubtree, "User"), before) << change;
    DirectoryEngine* dotted = engine_.get();
    std::unique_ptr<SearchCursor> cursor;
    ASSERT_EQ(engine_->Search({{"o", "Acme"}}, kScopeSubtree, "User", &cursor), kDirSuccess);
    uint32_t handles[4096];
    const size_t taken = cursor->TakeHandles(handles, 4096);
    ASSERT_EQ(taken, 3000u);
    std::string_view name;
    ASSERT_EQ(dotted->DottedNameOf(handles[2999], false, &name), kDirSuccess);
    EXPECT_EQ(name, "User 2999.Acme");
  }
}

// Runs work in a child process allowed cpuSeconds of processor time; true when it finished in
// them and returned true. A guard against work that grows with the square of the input, which
// takes hours where it should take a blink, never a measure of speed.
bool FinishesWithin(int cpuSeconds, const std::function<bool()>& work) {
  const pid_t child = fork();
  if (child == 0) {
    struct rlimit limit = {static_cast<rlim_t>(cpuSeconds), static_cast<rlim_t>(cpuSeconds + 1)};
    setrlimit(RLIMIT_CPU, &limit);
    _exit(work() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// 40,000 siblings of one value under different types (a0=v, a1=v, ...): placed before their
// parent, and searched from the last of them as a name context with a class each. Both took
// time with the square of the count: every sibling shared one chain of the placement table,
// and every search parsed every sibling to find its base.
TEST_F(LdifEngineTest, SiblingsOfOneValueUnderManyTypesCostNoSquareTime) {
  constexpr int kSiblings = 40000;
  std::string placed, found = "dn: o=A\nobjectClass: Organization\n\n";
  for (int i = 0; i < kSiblings; ++i) {
    const std::string dn = "dn: a" + std::to_string(i) + "=v,o=A\n";
    placed += dn + "objectClass: Thing\n\n";
    found += dn + "objectClass: Thing" + std::to_string(i) + "\n\n";
  }
  placed += "dn: o=A\nobjectClass: Organization\n\n";
  EXPECT_TRUE(FinishesWithin(10, [&] {
    return Open(placed) && Found("A123=v.O=A", kScopeBaseObject, "Thing").size() == 1 &&
           Found("O=A", kScopeOneLevel, "Thing").size() == kSiblings;
  })) << "placing the siblings";
  EXPECT_TRUE(FinishesWithin(10, [&] {
    if (!Open(found)) return false;
    const DirName base = {{"a" + std::to_string(kSiblings - 1), "v"}, {"o", "A"}};
    for (int i = 0; i < kSiblings; ++i) {
      std::unique_ptr<SearchCursor> cursor;
      if (engine_->Search(base, kScopeSubtree, "Thing" + std::to_string(i), &cursor) != kDirSuccess)
        return false;
    }
    // Without types the first sibling of the value is found; with them, exactly the one named.
    return Found("v.A", kScopeBaseObject, "Thing0").size() +
               Found("A777=v.O=A", kScopeBaseObject, "Thing777").size() ==
           2;
  })) << "searching from one of the siblings";
}

TEST_F(LdifEngineTest, DottedNamesOfTheEngineAreThoseOfTheParsedNames) {
  ASSERT_TRUE(
      Open("dn: o=Acme\nobjectClass: Organization\n\n"
           "dn: cn=Top,o=Acme\nobjectClass: Person\n\n"
           "dn: ou=Sales\\, East+l=Bonn,o=Acme\nobjectClass: Unit\n\n"
           "dn: ou=R.and=D,o=Acme\nobjectClass: Unit\n\n"
           "dn: cn=a.b=c,ou=R.and=D,o=Acme\nobjectClass: Person\n\n"
           "dn: cn=Anna Berg  ,ou=Sales\\, East+l=Bonn,o=Acme\nobjectClass: Person\n\n"
           "dn:: Y249QW5uYSBEdXByw6ksb3U9UiYmRCxvPUFjbWU=\n"  // cn=Anna Dupré,ou=R&&D,o=Acme
           "objectClass: Person\n\n"
           "dn: cn=Back\\\\slash+sn=Plus\\+,ou=R.and=D,o=Acme\nobjectClass: Person\n\n"
           "dn: cn=\"Quoted, Name\",ou=Sales\\, East+l=Bonn,o=Acme\nobjectClass: Person\n\n"
           "dn: CN = Spaced ,ou=R.and=D,o=Acme\nobjectClass: Person\n\n"
           "dn: cn=" +
           std::string(300, 'x') +
           ",ou=R.and=D,o=Acme\nobjectClass: Person\n\n"
           "dn: cn=Hex,ou=R\\2Eand\\3DD,o=Acme\nobjectClass: Person\n\n"
           // Dots before, at and after sixteen bytes of a value.
           "dn: cn=0123456789abcde.fg,o=Acme\nobjectClass: Person\n\n"
           "dn: cn=0123456789abcdef.g,o=Acme\nobjectClass: Person\n\n"
           "dn: cn=0123456789abcdef0123456789abcdef.x.,o=Acme\nobjectClass: Person\n\n"
           // An escape or a blank where most leaves have none.
           "dn: cn=0123456789abcdef0123456789abcde\\,f,o=Acme\nobjectClass: Person\n\n"
           "dn: cn= Lead,o=Acme\nobjectClass: Person\n\n"
           "dn: Cn=a=b=c,o=Acme\nobjectClass: Person\n\n"
           "dn: uid=#0401,o=Acme\nobjectClass: Person\n\n"
           "dn: 2.5.4.3=Oid type,o=Acme\nobjectClass: Person\n\n"
           "dn: cn=Root child\nobjectClass: Person\n\n"));
  DirectoryEngine* dotted = engine_.get();
  DottedName unit;
  ASSERT_TRUE(ParseDottedName("R\\.and\\=D.Acme", &unit));
  struct Case {
    DirName base;
    const char* className;
  } cases[] = {{{}, "Person"}, {{}, "Unit"}, {{}, "Organization"}, {unit.name, "Person"}};
  for (bool typeful : {true, false}) {
    for (const Case& c : cases) {
      std::unique_ptr<SearchCursor> cursor;
      ASSERT_EQ(engine_->Search(c.base, kScopeSubtree, c.className, &cursor), kDirSuccess);
      std::vector<uint32_t> handles(64);
      handles.resize(cursor->TakeHandles(handles.data(), handles.size()));
      ASSERT_FALSE(handles.empty()) << c.className;
      std::vector<std::string> inOrder, reversed, expected;
      for (uint32_t handle : handles) {
        std::string_view text;
        ASSERT_EQ(dotted->DottedNameOf(handle, typeful, &text), kDirSuccess);
        inOrder.emplace_back(text);
      }
      for (size_t i = handles.size(); i-- > 0;) {
        std::string_view text;
        ASSERT_EQ(dotted->DottedNameOf(handles[i], typeful, &text), kDirSuccess);
        reversed.emplace(reversed.begin(), text);
      }
      for (uint32_t handle : handles) {
        const DirName* name = nullptr;
        ASSERT_EQ(engine_->NameOf(handle, &name), kDirSuccess);
        expected.emplace_back();
        AppendDottedName(*name, 0, name->size(), typeful, &expected.back());
      }
      EXPECT_EQ(inOrder, expected) << c.className << " typeful " << typeful;
      EXPECT_EQ(reversed, expected) << c.className << " typeful " << typeful;
    }
  }
  EXPECT_EQ(dotted->DottedNameOf(1u << 30, true, nullptr), kDirErrBadParameter);
}

// A form of names for the engine's runs, as a client's would be: dots as slashes, or capitals,
// cut to the area.
constexpr int kDots = 1, kCapitals = 2;
size_t WriteTestForm(uint32_t flags, std::string_view utf8, char* area, size_t areaBytes) {
  const size_t length = std::min(utf8.size(), areaBytes - 1);
  for (size_t i = 0; i < length; ++i) {
    const char c = utf8[i];
    area[i] = flags == kDots && c == '.' ? '/'
              : flags == kCapitals ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                                   : c;
  }
  area[length] = '\0';
  return length;
}

// Names written ahead by the worker threads, window by window and part by part, are the names
// written when read, however the classes are searched and read: in the schema's order or not,
// partly, from another base, with the spelling changed between classes. Names longer than the
// workers write whole (below long parents, or long themselves) are written when read whole;
// their starts, when only those are wanted, are the starts of the whole names. Runs of names
// handed over at once are the same names, and so are their texts in the form set last, if any
// (with a form, a run may hand its names over only in it).
TEST_F(LdifEngineTest, NamesWrittenAheadAreThoseWrittenWhenRead) {
  const std::string longUnit = "ou=" + std::string(300, 'u') + ",o=Acme";
  const std::string deepUnit = "ou=" + std::string(250, 'v') + "," + longUnit;
  const std::string deeperUnit = "ou=" + std::string(200, 'w') + "," + deepUnit;
  const std::string deepestUnit = "ou=" + std::string(400, 'z') + "," + deeperUnit;
  std::string text = "dn: o=Acme\nobjectClass: Organization\n\n";
  for (const std::string& unit :
       {longUnit, deepUnit, deeperUnit, deepestUnit, std::string("ou=U0,o=Acme"),
        std::string("ou=U1,o=Acme"), std::string("ou=U.2,o=Acme")})
    text += "dn: " + unit + "\nobjectClass: Unit\n\n";
  const char* kClasses[] = {"Person", "Device", "Group"};
  const char* kUnits[] = {"ou=U0,o=Acme", "ou=U1,o=Acme", "ou=U.2,o=Acme"};
  for (int i = 0; i < 60; ++i) {
    std::string n = std::to_string(i);
    // Leaves the parser reads, long ones, and short ones with something to escape before,
    // in or after their last sixteen bytes.
    std::string rdn = i % 5 == 0    ? "cn=Sales\\, " + n + "+l=Bonn"
                      : i % 7 == 0  ? "cn=" + std::string(520, 'x') + n
                      : i % 11 == 3 ? "commonName=Ann.Lee" + n
                      : i % 13 == 4 ? "cn=" + std::string(17, 'y') + "." + n
                      : i % 17 == 8 ? "cn=Ann.Lee " + std::string(9, 'z') + n
                                    : "cn=Name." + n;
    const std::string* kLong[] = {&longUnit, &deepUnit, &deeperUnit, &deepestUnit};
    std::string parent = i % 4 == 0 ? *kLong[i / 4 % 4] : kUnits[i % 3];
    text += "dn: " + rdn + "," + parent + "\nobjectClass: " + kClasses[i % 3] + "\n\n";
  }
  ASSERT_TRUE(Open(text)) << message_;
  struct SmallWindows {
    SmallWindows() { SetLdifNameWindowsForTesting(5, 2); }
    ~SmallWindows() { SetLdifNameWindowsForTesting(0, 0); }
  } smallWindows;
  DottedName unit;
  ASSERT_TRUE(ParseDottedName("U1.Acme", &unit));

  struct Reading {
    const char* what;
    std::vector<std::string> classes;
    DirName base;
    size_t namesRead;        // of each class, from its first
    bool typefulEveryOther;  // the spelling changes from class to class
    size_t wanted;           // of each name; 0: whole
    bool inRuns = false;     // the names after each one read taken in runs, as the client does
    int form = 0;            // of the runs' texts: none, kDots or kCapitals
  } readings[] = {
      {"schema order", {"Organization", "Unit", "Person", "Device", "Group"}, {}, 1000, false, 0},
      {"spelling changed",
       {"Organization", "Unit", "Person", "Device", "Group"},
       {},
       1000,
       true,
       0},
      {"another order", {"Group", "Person", "Unit", "Device"}, {}, 1000, false, 0},
      {"first names only", {"Unit", "Person", "Device", "Group"}, {}, 3, false, 0},
      {"below a unit", {"Person", "Device", "Group"}, unit.name, 1000, false, 0},
      {"the root again", {"Unit", "Person", "Device", "Group"}, {}, 1000, true, 0},
      {"starts", {"Organization", "Unit", "Person", "Device", "Group"}, {}, 1000, true, 1036},
      {"starts, another order", {"Person", "Unit", "Group"}, {}, 1000, false, 1036},
      {"runs", {"Organization", "Unit", "Person", "Device", "Group"}, {}, 1000, true, 1036, true},
      {"runs, first names only", {"Unit", "Person", "Group"}, {}, 3, false, 1036, true},
      {"runs below a unit", {"Person", "Device", "Group"}, unit.name, 1000, false, 1036, true},
      {"runs in a form", {"Unit", "Person", "Device", "Group"}, {}, 1000, true, 1036, true, kDots},
      {"runs in another", {"Person", "Device", "Group"}, {}, 1000, false, 1036, true, kCapitals},
      {"runs below a unit, in a form",
       {"Person", "Group"},
       unit.name,
       1000,
       false,
       1036,
       true,
       kDots},
  };
  // The two forms: dots as slashes in an area of 41 bytes, or capitals in one of 600.
  const DirectoryEngine::NameTextForm forms[] = {
      {},
      {WriteTestForm, kDots, 41},
      {WriteTestForm, kCapitals, 600},
  };
  for (const Reading& reading : readings) {
    engine_->SetNameTextForm(forms[reading.form]);
    for (size_t c = 0; c < reading.classes.size(); ++c) {
      const bool typeful = reading.typefulEveryOther && c % 2 == 1;
      std::vector<std::string> formed, formedExpected;
      // Of read: the run names handed over in the form, and those handed over only in it.
      std::vector<size_t> formedAt, formedOnly;
      std::unique_ptr<SearchCursor> cursor;
      ASSERT_EQ(engine_->Search(reading.base, kScopeSubtree, reading.classes[c], &cursor),
                kDirSuccess);
      std::vector<uint32_t> handles;
      for (;;) {  // taken a few at a time, as the client fills its buffers
        uint32_t taken[7];
        size_t count = cursor->TakeHandles(taken, 7);
        if (count == 0) break;
        handles.insert(handles.end(), taken, taken + count);
      }
      std::vector<std::string> read, expected;
      cursor.reset();
      ASSERT_EQ(engine_->Search(reading.base, kScopeSubtree, reading.classes[c], &cursor),
                kDirSuccess);
      while (reading.inRuns && read.size() < std::min(handles.size(), reading.namesRead)) {
        uint32_t taken[7];
        const size_t count = cursor->TakeHandles(taken, 7);
        ASSERT_GT(count, 0u);
        for (size_t k = 0; k < count && read.size() < reading.namesRead;) {
          std::string_view name;
          ASSERT_EQ(engine_->DottedNameStartOf(taken[k], typeful, reading.wanted, &name),
                    kDirSuccess);
          read.emplace_back(name);
          ++k;
          DirectoryEngine::DottedNameRun run;
          engine_->TakeDottedNameRun(taken + k, count - k, typeful, &run);
          ASSERT_LE(run.count, count - k);
          EXPECT_TRUE(run.count == 0 || (run.formed != nullptr) == (reading.form != 0))
              << reading.what;
          EXPECT_TRUE(run.count == 0 || run.bytes != nullptr || run.formed != nullptr)
              << reading.what;
          for (size_t r = 0; r < run.count && read.size() < reading.namesRead; ++r, ++k) {
            if (run.bytes != nullptr) {
              const uint32_t start = r == 0 ? run.start : run.ends[r - 1];
              read.emplace_back(run.bytes + start, run.ends[r] - start);
            } else {
              formedOnly.push_back(read.size());
              read.emplace_back();  // the name itself, below
            }
            if (run.formed == nullptr) continue;
            formedAt.push_back(read.size() - 1);
            const uint32_t formedStart = r == 0 ? run.formedStart : run.formedEnds[r - 1];
            formed.emplace_back(run.formed + formedStart, run.formedEnds[r] - formedStart);
          }
        }
      }
      for (size_t i = 0; !reading.inRuns && i < handles.size(); ++i) {
        uint32_t handle;
        ASSERT_EQ(cursor->TakeHandles(&handle, 1), 1u);
        if (i >= reading.namesRead) continue;
        std::string_view name;
        if (reading.wanted == 0) {
          ASSERT_EQ(engine_->DottedNameOf(handle, typeful, &name), kDirSuccess);
        } else {
          ASSERT_EQ(engine_->DottedNameStartOf(handle, typeful, reading.wanted, &name),
                    kDirSuccess);
        }
        read.emplace_back(name);
      }
      for (size_t i = 0; i < handles.size() && i < reading.namesRead; ++i) {
        const DirName* name = nullptr;
        ASSERT_EQ(engine_->NameOf(handles[i], &name), kDirSuccess);
        expected.emplace_back();
        AppendDottedName(*name, 0, name->size(), typeful, &expected.back());
        // A start given for a longer name: as much of the name as wanted, or more.
        if (reading.wanted != 0 && i < read.size() && read[i].size() < expected.back().size() &&
            read[i].size() >= reading.wanted && expected.back().rfind(read[i], 0) == 0)
          expected.back() = read[i];
      }
      // Names handed over in the form: the form of the names themselves.
      for (size_t i : formedOnly) read[i] = expected[i];
      for (size_t i : formedAt) {
        const DirectoryEngine::NameTextForm& form = forms[reading.form];
        std::string area(form.areaBytes, '\0');
        area.resize(form.write(form.flags, read[i], area.data(), area.size()));
        formedExpected.push_back(area);
      }
      EXPECT_EQ(read, expected) << reading.what << ", " << reading.classes[c];
      EXPECT_EQ(formed, formedExpected) << reading.what << ", " << reading.classes[c];
    }
  }
  engine_->SetNameTextForm({});
  // Every Person is found and read, long names too.
  EXPECT_EQ(Found("[Root]", kScopeSubtree, "Person").size(), 20u);
}

}  // namespace
