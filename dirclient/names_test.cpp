// Directory names: DNs in, dotted names out, and dotted names as programs write them.
#include "dirclient/names.h"

#include <gtest/gtest.h>

namespace {

// Formats the whole name. A failed parse is recorded but does not stop the helper, so the
// comparison in the caller fails as well.
std::string Dotted(const std::string& dn, bool typeful) {
  DirName name;
  std::string error;
  EXPECT_TRUE(ParseLdapDn(dn, &name, &error)) << dn << ": " << error;
  std::string out;
  AppendDottedName(name, 0, name.size(), typeful, &out);
  return out;
}

TEST(NamesTest, DistinguishedNamesBecomeDottedNames) {
  // C++ halves the backslashes in these rows: \\2B is \2B in the DN, a plain '+' in the value, and
  // \+ in dotted form.
  struct Case {
    const char* dn;
    const char* typeless;
    const char* typeful;
  } cases[] = {
      {"cn=Admin,ou=Sales,o=Acme", "Admin.Sales.Acme", "CN=Admin.OU=Sales.O=Acme"},
      {"CN=Anna Berg, OU=Sales , O=Acme", "Anna Berg.Sales.Acme", "CN=Anna Berg.OU=Sales.O=Acme"},
      {"cn=J.R. Smith,o=Acme", "J\\.R\\. Smith.Acme", "CN=J\\.R\\. Smith.O=Acme"},
      {"cn=Smith\\, John,o=Acme", "Smith, John.Acme", "CN=Smith, John.O=Acme"},
      {"cn=a\\2Bb\\3Dc,o=Acme", "a\\+b\\=c.Acme", "CN=a\\+b\\=c.O=Acme"},
      {"cn=\"x, y\",o=Acme", "x, y.Acme", "CN=x, y.O=Acme"},
      {"cn=Jos\\C3\\A9,o=Acme", "Jos\xC3\xA9.Acme", "CN=Jos\xC3\xA9.O=Acme"},
      {"cn=a+sn=b,o=Acme", "a+b.Acme", "CN=a+SN=b.O=Acme"},
      {"cn=back\\\\slash,o=Acme", "back\\\\slash.Acme", "CN=back\\\\slash.O=Acme"},
      {"cn=trail\\ ,o=Acme", "trail .Acme", "CN=trail .O=Acme"},
      {"cn=Admin,o=Acme\\  ", "Admin.Acme ", "CN=Admin.O=Acme "},
      {"2.5.4.3=Admin,o=Acme", "Admin.Acme", "2\\.5\\.4\\.3=Admin.O=Acme"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Dotted(c.dn, false), c.typeless) << c.dn;
    EXPECT_EQ(Dotted(c.dn, true), c.typeful) << c.dn;
    // The typeful form reads back as the same name.
    DirName name;
    std::string error;
    DottedName again;
    ASSERT_TRUE(ParseLdapDn(c.dn, &name, &error));
    // Parses the expected text, not the output of Dotted; the comparison above ties the two
    // together.
    ASSERT_TRUE(ParseDottedName(c.typeful, &again)) << c.dn;
    // Must stop the test on a mismatch, since the loop below indexes both names by the size of
    // one.
    ASSERT_EQ(again.name.size(), name.size()) << c.dn;
    for (size_t i = 0; i < name.size(); ++i)
      EXPECT_TRUE(DirRdnsEqual(again.name[i], name[i])) << c.dn;
  }
}

TEST(NamesTest, MalformedDistinguishedNamesAreRefused) {
  // In order: no '=', an empty component, a lone backslash, half a hex pair, an empty type, an
  // open quote and a blank inside a type.
  for (const char* dn : {"Admin", "cn=a,,o=b", "cn=a\\", "cn=a\\4", "=a", "cn=\"open", "c n=a"}) {
    DirName name;
    std::string error;
    EXPECT_FALSE(ParseLdapDn(dn, &name, &error)) << dn;
    // The string is new for each name, so a refusal that sets no message is caught.
    EXPECT_FALSE(error.empty()) << dn;
  }
}

TEST(NamesTest, DottedNamesAsProgramsWriteThem) {
  // One object serves all the calls: ParseDottedName resets it first, so the leading dot of one
  // name does not leak into the next.
  DottedName parsed;
  ASSERT_TRUE(ParseDottedName("CN=Admin.OU=Sales.O=Acme", &parsed));
  ASSERT_EQ(parsed.name.size(), 3u);
  EXPECT_EQ(parsed.name[0].type, "CN");
  EXPECT_EQ(parsed.name[2].value, "Acme");

  // The escaped dots stay in the value and only the bare one separates, which leaves two
  // components.
  ASSERT_TRUE(ParseDottedName("J\\.R\\. Smith.Sales", &parsed));
  ASSERT_EQ(parsed.name.size(), 2u);
  EXPECT_EQ(parsed.name[0].type, "");
  EXPECT_EQ(parsed.name[0].value, "J.R. Smith");

  ASSERT_TRUE(ParseDottedName(".Admin.Acme", &parsed));
  EXPECT_TRUE(parsed.leadingDot);
  // The trailing dots are counted and taken off before splitting, so they add no empty components.
  ASSERT_TRUE(ParseDottedName("Admin..", &parsed));
  EXPECT_EQ(parsed.upLevels, 2);
  EXPECT_EQ(parsed.name.size(), 1u);
  ASSERT_TRUE(ParseDottedName("[root]", &parsed));
  EXPECT_TRUE(parsed.root);

  // Refused for having no component, an empty one in the middle, a type without a value, or a
  // backslash with nothing to escape.
  for (const char* bad : {"", ".", "a..b", "CN=.O=Acme", "a\\"})
    EXPECT_FALSE(ParseDottedName(bad, &parsed)) << bad;
}

TEST(NamesTest, NamesCompareWithoutCaseAndWithSpaceAsUnderscore) {
  EXPECT_TRUE(DirNamesEqual("Organizational Unit", "organizational_unit"));
  EXPECT_TRUE(DirNamesEqual("USER", "user"));
  EXPECT_FALSE(DirNamesEqual("User", "Users"));
  // Only the blank is equal to an underscore; a hyphen stays distinct.
  EXPECT_FALSE(DirNamesEqual("a-b", "a_b"));
  // The first two differ in case, in the underscore and in the missing type, yet must match; the
  // third differs from the first by type alone.
  DirRdn typed{"cn", "Anna Berg", false}, typeless{"", "ANNA_BERG", false},
      other{"ou", "Anna Berg", false};
  EXPECT_TRUE(DirRdnsEqual(typed, typeless));
  EXPECT_FALSE(DirRdnsEqual(typed, other));
}

}  // namespace
