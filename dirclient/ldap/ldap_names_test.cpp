/*
 * Runs DNs through libldap's parser and compares the directory names that come out, then writes
 * names as DNs and parses them again. Describe() flattens a name to one string, so a wrong type,
 * value or join shows as a text difference. The round trip only proves the escaping if the parsing
 * cases hold too.
 */
#include <gtest/gtest.h>

#include "dirclient/ldap/ldap_engine.h"
#include "testing/guarded_text.h"

namespace {

// A joined RDN gets a trailing "|+": cn=a+sn=b gives "[cn|a|+][sn|b]", while cn=a,sn=b gives
// "[cn|a][sn|b]".
std::string Describe(const DirName& name) {
  std::string text;
  for (const DirRdn& rdn : name) {
    text += "[" + rdn.type + "|" + rdn.value + (rdn.joinedToNext ? "|+" : "") + "]";
  }
  return text;
}

struct DnCase {
  const char* dn;
  const char* parsed;  // Describe() of the expected name
};

// A DN inside a longer text, with no NUL after it, is read to its end and no further.
TEST(LdapDnToDirName, ReadsNoFurtherThanTheViewItIsGiven) {
  for (const char* dn : {"cn=Admin,ou=Sales,o=Acme", "cn=a\\2Bb", "cn=trail\\ ", "o=x", ""}) {
    GuardedText guarded(dn, false);
    ASSERT_TRUE(guarded.Ready());
    DirName fromView, fromText;
    // The return values are compared as well, so a view that fails where the terminated text
    // parses is caught.
    EXPECT_EQ(LdapDnToDirName(guarded.View(), &fromView), LdapDnToDirName(dn, &fromText)) << dn;
    EXPECT_EQ(Describe(fromView), Describe(fromText)) << dn;
  }
}

TEST(LdapDnToDirName, ParsesEscapesUtf8AndMultiValuedNames) {
  const DnCase cases[] = {
      {"", ""},
      {"o=Acme", "[o|Acme]"},
      {"cn=Admin,ou=Sales,o=Acme", "[cn|Admin][ou|Sales][o|Acme]"},
      {"CN=Admin, OU=Sales", "[CN|Admin][OU|Sales]"},
      {"cn=Smith\\, John,o=Acme", "[cn|Smith, John][o|Acme]"},
      {"cn=a\\2Bb,o=Acme", "[cn|a+b][o|Acme]"},
      {"cn=J\\C3\\BCrgen,o=Acme", "[cn|J\xC3\xBCrgen][o|Acme]"},
      {"cn=J\xC3\xBCrgen M\xC3\xBCller,o=Acme", "[cn|J\xC3\xBCrgen M\xC3\xBCller][o|Acme]"},
      {"cn=v1.2.3,o=Acme", "[cn|v1.2.3][o|Acme]"},
      {"cn=\\ lead and trail\\ ,o=Acme", "[cn| lead and trail ][o|Acme]"},
      {"cn=a+sn=b,o=Acme", "[cn|a|+][sn|b][o|Acme]"},
      {"cn=#04024869,o=Acme", "[cn|#04024869][o|Acme]"},
  };
  for (const DnCase& c : cases) {
    DirName name;
    ASSERT_TRUE(LdapDnToDirName(c.dn, &name)) << c.dn;
    EXPECT_EQ(Describe(name), c.parsed) << c.dn;
  }
}

TEST(LdapDnToDirName, RefusesTextsThatAreNoDn) {
  // In order: no equals sign, an empty RDN between two commas, no attribute type, and a backslash
  // with nothing after it to escape.
  for (const char* dn : {"Admin.Sales.Acme", "cn=a,,o=b", "=x", "cn=a\\"}) {
    DirName name;
    EXPECT_FALSE(LdapDnToDirName(dn, &name)) << dn;
  }
}

// Names that need escaping survive the way to a DN and back through libldap's parser.
TEST(DirNameToLdapDn, EscapesSoThatTheParserGivesTheNameBack) {
  // The explicit length 10 in the last name takes in the literal's closing NUL, so a tab, a 0x01
  // and a NUL must all survive.
  const DirName names[] = {
      {},
      {{"o", "Acme", false}},
      {{"cn", "Smith, John", false}, {"ou", "R+D; \"Lab\" <1>", false}, {"o", "Acme", false}},
      {{"cn", "#hash", false}, {"o", " spaced ", false}},
      {{"cn", "back\\slash=eq", false}, {"o", "J\xC3\xBCrgen", false}},
      {{"cn", "a", true}, {"sn", "b", false}, {"o", "Acme", false}},
      {{"cn", std::string("tab\there\x01", 10), false}},
  };
  for (const DirName& name : names) {
    std::string dn = DirNameToLdapDn(name);
    DirName back;
    ASSERT_TRUE(LdapDnToDirName(dn, &back)) << dn;
    EXPECT_EQ(Describe(back), Describe(name)) << dn;
  }
  // The round trip would accept any escape form the parser reads; this pins the comma to a
  // backslash and the character itself.
  EXPECT_EQ(DirNameToLdapDn({{"cn", "Smith, John", false}, {"o", "Acme", false}}),
            "cn=Smith\\, John,o=Acme");
}

}  // namespace
