// The base class of every entry of an LDIF export, whatever style wrote it.
#include "dirclient/ldif_classes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dirclient/ldif_engine.h"
#include "dirclient/schema_files.h"

namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::string>;

// Each test writes its LDIF text to one temporary file, opens it through the engine and compares
// the rows of its census. Order matters in that comparison, as do rows with a count of 0.
class ExportStyleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from writing to each other's
    // file.
    path_ =
        (fs::temp_directory_path() / ("ldif_classes_test_" + std::to_string(getpid()) + ".ldif"))
            .string();
  }
  // A test that never wrote the file passes here too: removing a missing file is no error.
  void TearDown() override { fs::remove(path_); }

  // The census of the whole file: "class=count" for every class of the class list, in order.
  Rows Census(const std::string& text, const std::vector<SchemaClass>& schemaFileClasses = {}) {
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the engine opens it.
    std::ofstream(path_, std::ios::binary) << text;
    std::unique_ptr<DirectoryEngine> engine;
    std::string message;
    // A refused file gives its message as the only row: a test can examine it, and any other test
    // shows it in its failed comparison.
    if (OpenLdifFile(path_, schemaFileClasses, &engine, &message) != kDirSuccess) return {message};
    Rows rows;
    for (const std::string& className : engine->SchemaClasses()) {
      std::unique_ptr<SearchCursor> cursor;
      EXPECT_EQ(engine->Search({}, kScopeSubtree, className, &cursor), kDirSuccess);
      int count = 0;
      // Peek leaves the cursor where it is, so Advance is what moves the count on. A null name
      // ends the entries.
      for (const DirName* name = nullptr; cursor->Peek(&name) == kDirSuccess && name != nullptr;
           cursor->Advance())
        ++count;
      rows.push_back(className + "=" + std::to_string(count));
    }
    return rows;
  }

  std::string path_;
};

TEST_F(ExportStyleTest, TopFirstAsMostServersWriteThem) {
  // The auxiliary dcObject comes last but does not displace organization. No schema names
  // organizationalunit here, so it keeps the spelling of its entry. Rows follow the first
  // appearance of each class in the file.
  EXPECT_EQ(Census("dn: dc=example,dc=com\nobjectClass: top\nobjectClass: organization\n"
                   "objectClass: dcObject\n\n"
                   "dn: ou=People,dc=example,dc=com\nobjectClass: top\n"
                   "objectClass: organizationalunit\n\n"
                   "dn: cn=Ann,ou=People,dc=example,dc=com\nobjectClass: top\n"
                   "objectClass: person\nobjectClass: organizationalPerson\n"
                   "objectClass: inetOrgPerson\n\n"
                   "dn: cn=Bob,ou=People,dc=example,dc=com\nobjectClass: top\n"
                   "objectClass: person\n\n"),
            (Rows{"organization=1", "organizationalunit=1", "inetOrgPerson=1", "person=1"}));
}

TEST_F(ExportStyleTest, AuxiliaryClassesFirstAndTopLast) {
  // The auxiliary classes stand before the structural one in ann, and on both sides of it in box,
  // even after top. In staff, posixGroup has only top beside it and is taken.
  EXPECT_EQ(Census("dn: o=Acme\nobjectClass: organization\nobjectClass: top\n\n"
                   "dn: uid=ann,o=Acme\nobjectClass: posixAccount\nobjectClass: account\n"
                   "objectClass: top\n\n"
                   "dn: cn=box,o=Acme\nobjectClass: ipHost\nobjectClass: device\n"
                   "objectClass: top\nobjectClass: ieee802Device\n\n"
                   "dn: cn=staff,o=Acme\nobjectClass: posixGroup\nobjectClass: top\n\n"),
            (Rows{"organization=1", "account=1", "device=1", "posixGroup=1"}));
}

TEST_F(ExportStyleTest, MostDerivedFirstWithAnUnknownAuxiliaryClass) {
  // In Ann's list the unknown class stands after known ones and must not displace inetOrgPerson.
  // Gadget has no known class but top, so only the order of the lists can decide.
  EXPECT_EQ(Census("dn: o=Acme\nobjectClass: organization\n\n"
                   "dn: cn=Ann,o=Acme\nobjectClass: inetOrgPerson\n"
                   "objectClass: organizationalPerson\nobjectClass: person\n"
                   "objectClass: xyzLoginProperties\nobjectClass: top\n\n"
                   // Only unknown classes: the file lists superclasses last.
                   "dn: cn=Gadget,o=Acme\nobjectClass: xyzGadget\nobjectClass: xyzThing\n"
                   "objectClass: top\n\n"),
            (Rows{"organization=1", "inetOrgPerson=1", "xyzGadget=1"}));
}

TEST_F(ExportStyleTest, MicrosoftLdifdeFiles) {
  // Covers a byte order mark before the first comment, lines ending in CR LF, a control line, and
  // changetype in two spellings. Ann lists both user and inetOrgPerson, and the later one is
  // expected.
  EXPECT_EQ(Census("\xEF\xBB\xBF# written by ldifde\r\n\r\n"
                   "dn: DC=ad,DC=example\r\nchangetype: add\r\nobjectClass: top\r\n"
                   "objectClass: domain\r\nobjectClass: domainDNS\r\n\r\n"
                   "dn: CN=WS01,DC=ad,DC=example\r\ncontrol: 1.2.840.113556.1.4.1504 true\r\n"
                   "changetype: add\r\nobjectClass: top\r\nobjectClass: person\r\n"
                   "objectClass: organizationalPerson\r\nobjectClass: user\r\n"
                   "objectClass: computer\r\ncn: WS01\r\n\r\n"
                   "dn: CN=Ann,DC=ad,DC=example\r\nchangetype: Add\r\nobjectClass: top\r\n"
                   "objectClass: person\r\nobjectClass: organizationalPerson\r\n"
                   "objectClass: user\r\nobjectClass: inetOrgPerson\r\n\r\n"
                   "dn: CN=Staff,DC=ad,DC=example\r\nchangetype: add\r\nobjectClass: top\r\n"
                   "objectClass: group\r\n\r\n"),
            (Rows{"domainDNS=1", "computer=1", "inetOrgPerson=1", "group=1"}));
}

TEST_F(ExportStyleTest, LdapsearchOutputWithItsCommentsAndClosingRecord) {
  // The closing record has no dn and must not count as an entry, or a row Unknown=1 would appear.
  // In the paged text below, the first closing record runs into the next page's comments without a
  // blank line.
  EXPECT_EQ(Census("# extended LDIF\n#\n# LDAPv3\n# base <o=Acme> with scope subtree\n"
                   "# filter: (objectclass=*)\n# requesting: ALL\n#\n\n"
                   "# Acme\ndn: o=Acme\nobjectClass: organization\no: Acme\n\n"
                   "# Ann, Acme\ndn: cn=Ann,o=Acme\nobjectClass: person\ncn: Ann\n\n"
                   "# search result\nsearch: 2\nresult: 0 Success\n\n"
                   "# numResponses: 3\n# numEntries: 2\n"),
            (Rows{"organization=1", "person=1"}));
  // A paged search (-E pr=1/noprompt): a closing record after every page, with its control.
  EXPECT_EQ(Census("# extended LDIF\n#\n\n# Acme\ndn: o=Acme\nobjectClass: organization\n\n"
                   "# search result\nsearch: 2\nresult: 0 Success\n"
                   "control: 1.2.840.113556.1.4.319 false MA0CAQAECGQAAAAAAAAA\n"
                   "pagedresults: cookie=ZAAAAAAAAAA=\n# extended LDIF\n#\n\n"
                   "# Ann, Acme\ndn: cn=Ann,o=Acme\nobjectClass: person\n\n"
                   "# search result\nsearch: 3\nresult: 0 Success\n"
                   "control: 1.2.840.113556.1.4.319 false MAUCAQAEAA==\npagedresults: cookie=\n\n"),
            (Rows{"organization=1", "person=1"}));
}

// In the second text the cn=schema entry supplies definitions and gets no row of its own.
TEST_F(ExportStyleTest, EntriesWithoutClassesCountAsUnknown) {
  // A partial export (ldapsearch ... dn): every entry still counts.
  EXPECT_EQ(Census("dn: o=Acme\n\ndn: cn=Ann,o=Acme\n\ndn: cn=Bob,o=Acme\nobjectClass: person\n\n"),
            (Rows{"Unknown=2", "person=1"}));
  // The schema lacks Unknown: it follows the schema's classes.
  EXPECT_EQ(Census("dn: cn=schema\nobjectClass: subschema\n"
                   "objectClasses: ( 1.3.6.1.4.1.32473.9.1 NAME 'person' SUP top STRUCTURAL )\n\n"
                   "dn: cn=Ann\nobjectClass: person\n\ndn: cn=Bob\n\n"),
            (Rows{"person=1", "Unknown=1"}));
}

// Each distinct list gets one number, in order of first appearance, however many lists there
// are and however alike their first bytes; every entry is counted under its list.
TEST(ClassListsTest, EachListKeepsOneNumber) {
  ClassLists lists;
  ClassKey key;
  // The key is cleared and built anew for each list, as a reader does for each entry, so nothing
  // of the list before remains in it.
  const auto note = [&lists, &key](const std::vector<std::string>& values) {
    key.Clear();
    for (const std::string& value : values) key.AppendValue(value);
    return NoteClassList(&lists, key);
  };
  // With a one-digit second value the key is 60 + 1 + 1 + 1 = 63 bytes, past the 48 a slot holds.
  // Such lists go through NoteClassListProbing and differ only in the part compared in keys.
  const std::string longClass(60, 'a');  // lists alike in more than their first 48 bytes
  // The first round creates 200 lists and doubles the table four times, from 64 to 1024 slots, at
  // the 17th, 33rd, 65th and 129th list. The other two rounds must find every list under the
  // number it had before the table grew.
  for (int round = 0; round < 3; ++round) {
    for (uint32_t i = 0; i < 100; ++i) {
      // The two kinds of list alternate, so i = 7 gives numbers 14 and 15.
      EXPECT_EQ(note({longClass, std::to_string(i)}), 2 * i);
      EXPECT_EQ(note({"c" + std::to_string(i)}), 2 * i + 1);
    }
  }
  // The empty key, that of an entry without classes, is a list like the others and takes the next
  // number.
  EXPECT_EQ(note({}), 200u);
  key.Clear();
  key.AppendValue(longClass);
  // The key is again 63 bytes and agrees with list 0 in its first 61. Only the last two differ:
  // NUL then "0" here, "0" then NUL there.
  key.AppendStructural("0");  // the same bytes but a structural class: another list
  EXPECT_EQ(NoteClassList(&lists, key), 201u);
  // Stops the test here on a wrong count, since the checks below index up to 201.
  ASSERT_EQ(lists.keys.size(), 202u);
  // The NULs are appended as characters; as a string literal, "\0" would append nothing.
  EXPECT_EQ(lists.keys[0], longClass + '\0' + "0" + '\0');
  EXPECT_EQ(lists.keys[201], longClass + '\0' + '\0' + "0");
  // List 0 was noted once in each of the three rounds, the empty list once in all.
  EXPECT_EQ(lists.entries[0], 3u);
  EXPECT_EQ(lists.entries[200], 1u);
}

TEST_F(ExportStyleTest, TheFilesOwnSubschemaWinsOverTheStandardClasses) {
  // The device defined here is auxiliary, unlike the standard one, so Bob's entry must change from
  // device to account. The row device=0 remains, since every class of the schema is listed whether
  // or not an entry has it.
  const std::string schema =
      "dn: cn=schema\nobjectClass: top\nobjectClass: subschema\n"
      "objectClasses: ( 1.3.6.1.4.1.32473.9.2 NAME ( 'acmeEmployee' 'acmeEmp' ) SUP "
      "inetOrgPerson STRUCTURAL )\n"
      "objectClasses: ( 1.3.6.1.4.1.32473.9.3 NAME 'device' SUP top AUXILIARY )\n"
      "objectClasses: ( 1.3.6.1.4.1.32473.9.4 NAME 'account' SUP top STRUCTURAL )\n\n";
  // The same entries are read alone and after the schema, so any difference in the rows comes from
  // the subschema entry.
  const std::string entries =
      "dn: cn=Ann\nobjectClass: top\nobjectClass: inetOrgPerson\nobjectClass: acmeEmp\n\n"
      "dn: cn=Bob\nobjectClass: top\nobjectClass: account\nobjectClass: device\n\n";
  // Without it, the known structural class goes before the unknown one, and of the two
  // unrelated structural classes the one listed last is taken.
  EXPECT_EQ(Census(entries), (Rows{"inetOrgPerson=1", "device=1"}));
  // With it, aliases count under the class's first name, in the schema's order.
  EXPECT_EQ(Census(schema + entries), (Rows{"acmeEmployee=1", "device=0", "account=1"}));
}

TEST_F(ExportStyleTest, SchemaFilesDefineWhatTheFileLacksAndGiveTheOrder) {
  std::vector<SchemaClass> classes;
  std::string message;
  // Without the parsed classes the later comparisons would mean nothing, so a failure ends the
  // test and shows the parser's message.
  ASSERT_TRUE(ParseSchemaFileText(
      "objectclass ( 1.3.6.1.4.1.32473.9.5 NAME 'acmeVehicle' SUP top STRUCTURAL )\n"
      "objectclass ( 1.3.6.1.4.1.32473.9.6 NAME 'acmeTruck' SUP acmeVehicle STRUCTURAL )\n",
      "acme.schema", &classes, &message))
      << message;
  const std::string entries =
      "dn: o=Acme\nobjectClass: organization\n\n"
      "dn: cn=T1,o=Acme\nobjectClass: acmeTruck\nobjectClass: acmeVehicle\nobjectClass: top\n\n";
  // Without the schema file: the file lists top last, so the first unknown class is taken.
  EXPECT_EQ(Census(entries), (Rows{"organization=1", "acmeTruck=1"}));
  // The schema file's classes come first in their own order, even acmeVehicle, which no entry has
  // as its base class. The standard class organization follows them, although its entry is first
  // in the file. In the next case the subschema entry gives the order instead, and the row
  // acmeVehicle=0 is gone.
  EXPECT_EQ(Census(entries, classes), (Rows{"acmeVehicle=0", "acmeTruck=1", "organization=1"}));
  // The file's subschema gives the order, the schema file still the hierarchy.
  EXPECT_EQ(Census("dn: cn=schema\nobjectClass: subschema\nobjectClasses: ( 1.3.6.1.4.1.32473.9.7 "
                   "NAME 'organization' SUP top STRUCTURAL )\n\n" +
                       entries,
                   classes),
            (Rows{"organization=1", "acmeTruck=1"}));
}

TEST_F(ExportStyleTest, AMalformedSubschemaDefinitionIsRefusedWithItsLine) {
  // The definition of 'broken' lacks its closing parenthesis. It stands on the fourth line of the
  // text, after the dn, the objectClass and a well-formed definition.
  Rows rows = Census(
      "dn: cn=schema\nobjectClass: subschema\n"
      "objectClasses: ( 1.3.6.1.4.1.32473.9.1 NAME 'ok' )\n"
      "objectClasses: ( 1.3.6.1.4.1.32473.9.2 NAME 'broken'\n\n");
  // Census must have returned the message alone; rows[0] is read next.
  ASSERT_EQ(rows.size(), 1u);
  // The colons around the 4 tie the match to the line number, so another 4 in the message or path
  // does not satisfy it.
  EXPECT_NE(rows[0].find(":4: a class definition of the subschema entry is malformed"),
            std::string::npos)
      << rows[0];
}

}  // namespace
