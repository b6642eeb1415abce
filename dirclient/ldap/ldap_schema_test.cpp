/*
 * Exercises schema parsing, the exact base-class filter, the mapping of LDAP result codes and the
 * reading of a bind password from disk. The schema tests build a linked schema from definition
 * texts through SchemaOf() and then look classes up by position or name, so the order of the
 * definitions is part of what they expect. The password tests work on a real file in a temporary
 * folder, because the file's mode decides whether it is accepted.
 */
#include <gtest/gtest.h>
#include <ldap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "dirclient/ldap/ldap_engine.h"
#include "testing/guarded_text.h"

namespace {

// Links once, after the last definition is in, because a SUP may name a class that is defined
// later, as in the cycle test. A definition that fails to parse is reported but still pushed, so
// the positions of the others stay as listed.
LdapSchema SchemaOf(const std::vector<const char*>& definitions) {
  LdapSchema schema;
  for (const char* text : definitions) {
    LdapClassDef def;
    std::string error;
    EXPECT_TRUE(ParseLdapClassDef(text, &def, &error)) << text << ": " << error;
    schema.classes.push_back(def);
  }
  LinkLdapSchema(&schema);
  return schema;
}

// The person line of the core schemas, an auxiliary class, a class with two superiors, and
// one named by OID only in its subclass.
const std::vector<const char*> kPersonSchema = {
    "( 1.3.6.1.4.1.32473.3.1 NAME 'top' ABSTRACT MUST objectClass )",
    "( 1.3.6.1.4.1.32473.3.2 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) )",
    "( 1.3.6.1.4.1.32473.3.3 NAME 'organizationalPerson' SUP person STRUCTURAL )",
    "( 1.3.6.1.4.1.32473.3.4 NAME 'inetOrgPerson' SUP organizationalPerson STRUCTURAL )",
    "( 1.3.6.1.4.1.32473.3.5 NAME 'residentialPerson' SUP 1.3.6.1.4.1.32473.3.2 STRUCTURAL )",
    "( 1.3.6.1.4.1.32473.3.6 NAME 'posixAccount' SUP top AUXILIARY )",
    "( 1.3.6.1.4.1.32473.3.7 NAME 'organization' SUP top STRUCTURAL )",
    "( 1.3.6.1.4.1.32473.3.8 NAME 'organizationalUnit' SUP top STRUCTURAL )",
    "( 1.3.6.1.4.1.32473.3.9 NAME ( 'pilotOrganization' 'pilotOrg' ) "
    "SUP ( organization $ organizationalUnit ) STRUCTURAL )",
};

// Positions follow kPersonSchema from 0. For a class with two names the first one is its name in
// the schema, yet lookup by the second, "pilotorg", also gives 8.
TEST(LdapSchema, ParsesNamesKindsAndOrder) {
  LdapSchema schema = SchemaOf(kPersonSchema);
  ASSERT_EQ(schema.names.size(), kPersonSchema.size());
  EXPECT_EQ(schema.names[0], "top");
  EXPECT_EQ(schema.names[3], "inetOrgPerson");
  EXPECT_EQ(schema.names[8], "pilotOrganization");
  EXPECT_EQ(schema.classes[0].kind, LdapClassKind::kAbstract);
  EXPECT_EQ(schema.classes[1].kind, LdapClassKind::kStructural);
  EXPECT_EQ(schema.classes[5].kind, LdapClassKind::kAuxiliary);
  // Any name, and the OID, finds a class, without regard to case.
  EXPECT_EQ(FindLdapClass(schema, "INETORGPERSON"), 3);
  EXPECT_EQ(FindLdapClass(schema, "pilotorg"), 8);
  EXPECT_EQ(FindLdapClass(schema, "1.3.6.1.4.1.32473.3.2"), 1);
  EXPECT_EQ(FindLdapClass(schema, "volume"), -1);
}

// libldap leaves its error position past the end of a truncated definition: the message must
// not read there (a server's subschema may hold such a value).
TEST(LdapSchema, ATruncatedDefinitionIsRefusedWithoutReadingPastIt) {
  // The cuts fall after SUP and its space, directly after SUP, and after the OID.
  for (const char* text : {"( 1.2.3.4 NAME 'abc' SUP ", "( 1.2.3.4 NAME 'abc' SUP", "( 1.2.3.4 "}) {
    GuardedText guarded(text, true);
    ASSERT_TRUE(guarded.Ready());
    LdapClassDef def;
    std::string error;
    EXPECT_FALSE(ParseLdapClassDef(guarded.Data(), &def, &error)) << text;
    // The message must still have its part quoting the place of the error, even where that place
    // lies past the end.
    EXPECT_NE(error.find(" near \""), std::string::npos) << error;
  }
}

TEST(LdapSchema, RefusesMalformedDefinitions) {
  // An empty text, a missing closing parenthesis and a missing opening one; each must also leave a
  // message.
  for (const char* text : {"", "( 1.3.6.1.4.1.32473.3.2 NAME 'person'", "NAME 'x'"}) {
    LdapClassDef def;
    std::string error;
    EXPECT_FALSE(ParseLdapClassDef(text, &def, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

struct FilterCase {
  const char* className;
  const char* filter;
};

// A class with structural descendants excludes every one of them, through every line of
// descent (an equality on objectClass matches every entry of a subclass too).
TEST(ExactBaseClassFilter, ExcludesEveryStructuralDescendant) {
  LdapSchema schema = SchemaOf(kPersonSchema);
  // The whole filter text is compared, so the order of the exclusions counts: it is that of the
  // definitions. For "PERSON", inetOrgPerson is reached through organizationalPerson, and
  // residentialPerson through a superior given as an OID. organizationalUnit finds
  // pilotOrganization through the second of its two superiors. The unknown name shows the
  // escaping: '(' is \28, '*' is \2a and ')' is \29.
  const FilterCase cases[] = {
      {"inetOrgPerson", "(objectClass=inetOrgPerson)"},
      {"organizationalPerson",
       "(&(objectClass=organizationalPerson)"
       "(!(objectClass=inetOrgPerson)))"},
      {"PERSON",
       "(&(objectClass=person)(!(objectClass=organizationalPerson))"
       "(!(objectClass=inetOrgPerson))(!(objectClass=residentialPerson)))"},
      {"organizationalUnit",
       "(&(objectClass=organizationalUnit)"
       "(!(objectClass=pilotOrganization)))"},
      {"posixAccount", "(objectClass=posixAccount)"},
      {"unknown(*)", "(objectClass=unknown\\28\\2a\\29)"},
  };
  for (const FilterCase& c : cases) EXPECT_EQ(ExactBaseClassFilter(schema, c.className), c.filter);
  // The abstract root excludes every structural class, each once.
  EXPECT_EQ(ExactBaseClassFilter(schema, "top"),
            "(&(objectClass=top)(!(objectClass=person))"
            "(!(objectClass=organizationalPerson))"
            "(!(objectClass=inetOrgPerson))(!(objectClass=residentialPerson))"
            "(!(objectClass=organization))(!(objectClass=organizationalUnit))"
            "(!(objectClass=pilotOrganization)))");
}

// Going down from a leads to b and back to a. The class itself must stay out of its own
// exclusions, or the filter would demand and forbid the same value and match nothing.
TEST(ExactBaseClassFilter, EndsOnACycleOfSuperiors) {
  LdapSchema schema =
      SchemaOf({"( 1.1 NAME 'a' SUP b STRUCTURAL )", "( 1.2 NAME 'b' SUP a STRUCTURAL )"});
  EXPECT_EQ(ExactBaseClassFilter(schema, "a"), "(&(objectClass=a)(!(objectClass=b)))");
}

// A server's limits fail the search; a lost or silent server is a transport failure or a
// timeout, which the engine answers by connecting again.
TEST(LdapResultToStatus, MapsTheResultsTheCensusMustTellApart) {
  // LDAP_TIMELIMIT_EXCEEDED is the server's own limit and LDAP_TIMEOUT the client's wait running
  // out, so the two must not share a status.
  const std::pair<int, DirStatus> cases[] = {
      {LDAP_SUCCESS, kDirSuccess},
      {LDAP_SIZELIMIT_EXCEEDED, kDirErrLimitExceeded},
      {LDAP_TIMELIMIT_EXCEEDED, kDirErrLimitExceeded},
      {LDAP_ADMINLIMIT_EXCEEDED, kDirErrLimitExceeded},
      {LDAP_NO_SUCH_OBJECT, kDirErrNoSuchEntry},
      {LDAP_SERVER_DOWN, kDirErrTransportFailure},
      {LDAP_CONNECT_ERROR, kDirErrTransportFailure},
      {LDAP_UNAVAILABLE, kDirErrTransportFailure},
      {LDAP_TIMEOUT, kDirErrTimeout},
      {LDAP_INSUFFICIENT_ACCESS, kLdapErrNoAccess},
      {LDAP_UNWILLING_TO_PERFORM, kLdapErrServerFailure},
      {LDAP_UNAVAILABLE_CRITICAL_EXTENSION, kLdapErrServerFailure},
  };
  for (const auto& [code, status] : cases) EXPECT_EQ(LdapResultToStatus(code), status) << code;
}

// Each test gets a folder of its own, removed with its content afterwards, so no file or mode
// carries over from one test to the next.
class BindPasswordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "objtally-password-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the pattern holds the real folder name only after
    // this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Writes the same path each time, replacing the former content. The temporary stream is closed
  // at the end of its statement, so the content is on file before chmod, and chmod sets the exact
  // mode whatever the umask. After a mode without owner write, such as 0400, an ordinary user
  // cannot write the file again: keep such a call last in a test.
  std::string Write(const std::string& content, mode_t mode) {
    std::string path = folder_ + "/password";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    chmod(path.c_str(), mode);
    return path;
  }

  std::string folder_;
};

TEST_F(BindPasswordFile, TakesTheContentWithoutTheLineEnd) {
  // Just one line end goes, either \n or \r\n. Inner line breaks, spaces and a second newline
  // belong to the password: " spaced \n\n" keeps its first newline.
  const std::pair<std::string, std::string> cases[] = {
      {"secret", "secret"},           {"secret\n", "secret"},         {"secret\r\n", "secret"},
      {"two\nlines\n", "two\nlines"}, {" spaced \n\n", " spaced \n"},
  };
  for (const auto& [content, expected] : cases) {
    std::string password, message;
    ASSERT_EQ(ReadBindPassword(Write(content, 0600), &password, &message), kDirSuccess) << message;
    EXPECT_EQ(password, expected);
  }
  std::string password, message;
  EXPECT_EQ(ReadBindPassword(Write("secret", 0400), &password, &message), kDirSuccess);
}

TEST_F(BindPasswordFile, RefusesFilesOthersCanReadAndSaysWhyWithoutThePassword) {
  // 0610 gives the group no read right, only execute, and is refused as well: the check is
  // stricter than its message.
  for (mode_t mode : {0640, 0604, 0660, 0666, 0610}) {
    std::string password, message;
    EXPECT_EQ(ReadBindPassword(Write("hunter2", mode), &password, &message), kDirNoRequester);
    EXPECT_NE(message.find("must not be readable by group or others"), std::string::npos)
        << message;
    // Messages may end up in logs or on a terminal, so the content must not appear in them.
    EXPECT_EQ(message.find("hunter2"), std::string::npos);
    EXPECT_TRUE(password.empty());
  }
  std::string password, message;
  // Empty only once the line end is taken off.
  EXPECT_EQ(ReadBindPassword(Write("\n", 0600), &password, &message), kDirNoRequester);
  EXPECT_NE(message.find("empty"), std::string::npos);
  EXPECT_EQ(ReadBindPassword(folder_ + "/missing", &password, &message), kDirNoRequester);
  EXPECT_NE(message.find("missing"), std::string::npos);
  // mkdtemp creates the folder with mode 0700, so it is not the group or other bits that get it
  // refused.
  EXPECT_EQ(ReadBindPassword(folder_, &password, &message), kDirNoRequester);
  // The mode is acceptable here; the length of 5000 bytes alone causes the refusal.
  EXPECT_EQ(ReadBindPassword(Write(std::string(5000, 'x'), 0600), &password, &message),
            kDirNoRequester);
}

}  // namespace
