// The tally of one walk: counts per class, and names kept compactly that come back whole.
#include <gtest/gtest.h>

#include "dirclient/ldap/ldap_engine.h"

namespace {

// The entries of one class, as the engine hands them out.
std::vector<std::string> NamesOfClass(const WalkTally& tally, size_t classIndex) {
  std::vector<std::string> names;
  DirName name, parent;
  uint32_t parentKey = kNoWalkEntry;
  for (uint32_t e = tally.firstOfClass[classIndex]; e != kNoWalkEntry; e = tally.nextOfClass[e]) {
    EXPECT_EQ(WalkEntryName(tally, e, &name, &parent, &parentKey), kDirSuccess);
    names.push_back(DirNameToLdapDn(name));
  }
  return names;
}

TEST(WalkTally, KeepsEveryNameUnderItsClassInTheOrderItCame) {
  WalkTally tally;
  StartWalkTally(3, true, &tally);
  // Parents that come back after others, escaped commas in leaves and parents, a multi-valued
  // leaf, the base itself without a parent, and an entry of a class the schema lacks.
  const std::pair<int32_t, const char*> entries[] = {
      {0, "o=Acme"},
      {1, "cn=Smith\\, John,ou=Sales,o=Acme"},
      {1, "cn=A\\2CB,ou=Lab\\, North,o=Acme"},
      {2, "cn=x+sn=y,ou=Sales,o=Acme"},
      {-1, "cn=odd,ou=Sales,o=Acme"},
      {1, "cn=Plain,ou=Sales,o=Acme"},
      {1, "cn=Again,ou=Lab\\, North,o=Acme"},
      {2, "CN=J\xC3\xBCrgen M\xC3\xBCller,ou=Sales,o=Acme"},
      {2, "cn=a#b,ou=Sales,o=Acme"},
  };
  for (const auto& [classIndex, dn] : entries)
    ASSERT_EQ(AddWalkEntry(&tally, classIndex, dn), kDirSuccess) << dn;
  EXPECT_EQ(tally.counts, (std::vector<uint32_t>{1, 4, 3}));
  EXPECT_EQ(tally.entries, 8u);
  EXPECT_EQ(tally.unclassified, 1u);
  EXPECT_EQ(tally.parentDns.size(), 3u);  // the base's empty parent, Sales, and "Lab, North"
  EXPECT_EQ(NamesOfClass(tally, 0), (std::vector<std::string>{"o=Acme"}));
  EXPECT_EQ(NamesOfClass(tally, 1),
            (std::vector<std::string>{"cn=Smith\\, John,ou=Sales,o=Acme",
                                      "cn=A\\,B,ou=Lab\\, North,o=Acme", "cn=Plain,ou=Sales,o=Acme",
                                      "cn=Again,ou=Lab\\, North,o=Acme"}));
  EXPECT_EQ(NamesOfClass(tally, 2),
            (std::vector<std::string>{"cn=x+sn=y,ou=Sales,o=Acme",
                                      "CN=J\xC3\xBCrgen M\xC3\xBCller,ou=Sales,o=Acme",
                                      "cn=a#b,ou=Sales,o=Acme"}));
}

TEST(WalkTally, CountsAloneKeepNoNames) {
  WalkTally tally;
  StartWalkTally(2, false, &tally);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(AddWalkEntry(&tally, i % 2, {}), kDirSuccess);
  EXPECT_EQ(tally.counts, (std::vector<uint32_t>{500, 500}));
  EXPECT_LT(WalkTallyBytes(tally), 64u);
  DirName name, parent;
  uint32_t parentKey = kNoWalkEntry;
  EXPECT_EQ(WalkEntryName(tally, 0, &name, &parent, &parentKey), kDirErrBadParameter);
}

}  // namespace
