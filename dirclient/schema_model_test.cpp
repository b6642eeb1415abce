/*
 * Takes short class descriptions through the whole path of a schema model: parse, add, link, then
 * look up. ModelOf runs the first three steps, and the tests ask the linked model about names,
 * descent, list order and an entry's structural class. The tests that share kClasses refer to some
 * of its classes by position, so the order of that list is part of what they expect. A class added
 * later needs another link before its superclasses are known.
 */
#include "dirclient/schema_model.h"

#include <gtest/gtest.h>

namespace {

// A description that fails to parse is reported and the loop goes on, since gtest's ASSERT macros
// cannot be used in a function that returns a value. The answer of AddSchemaClass is not looked
// at: a refused duplicate would move the later classes down one index.
SchemaModel ModelOf(const std::vector<const char*>& descriptions) {
  SchemaModel model;
  for (const char* text : descriptions) {
    SchemaClass parsed;
    std::string error;
    EXPECT_TRUE(ParseSchemaClass(text, &parsed, &error)) << text << ": " << error;
    AddSchemaClass(&model, parsed);
  }
  // Linked after the last add, since a class may name a superclass that comes later, as 'a' SUP b
  // does in the cycle test.
  LinkSchemaModel(&model);
  return model;
}

// Positions here are class indexes in the model: 0 is top, 1 person, 3 inetOrgPerson, 8
// pilotOrganization (its two literals join into one entry) and 9 acmeBadge. A class put in the
// middle shifts the numbers used below, so new ones belong at the end.
const std::vector<const char*> kClasses = {
    "( 1.3.6.1.4.1.32473.3.1 NAME 'top' ABSTRACT MUST objectClass )",
    "( 1.3.6.1.4.1.32473.3.2 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) )",
    "( 1.3.6.1.4.1.32473.3.3 NAME 'organizationalPerson' SUP person STRUCTURAL )",
    "( 1.3.6.1.4.1.32473.3.4 NAME 'inetOrgPerson' SUP organizationalPerson STRUCTURAL )",
    "( 1.3.6.1.4.1.32473.3.5 NAME 'posixAccount' SUP top AUXILIARY )",
    "( 1.3.6.1.4.1.32473.3.6 NAME 'account' SUP top STRUCTURAL )",
    "( 1.3.6.1.4.1.32473.3.7 NAME 'organization' SUP top STRUCTURAL )",
    "( 1.3.6.1.4.1.32473.3.8 NAME 'organizationalUnit' SUP top STRUCTURAL )",
    "( 1.3.6.1.4.1.32473.3.9 NAME ( 'pilotOrganization' 'pilotOrg' ) "
    "SUP ( organization $ organizationalUnit ) STRUCTURAL )",
    "( 1.3.6.1.4.1.32473.3.10 NAME 'acmeBadge' SUP 1.3.6.1.4.1.32473.3.2 STRUCTURAL )",
    "( 1.3.6.1.4.1.32473.3.11 NAME 'dcObject' SUP top AUXILIARY )",
};

TEST(SchemaModel, ParsesEveryNameSuperclassAndKind) {
  SchemaModel model = ModelOf(kClasses);
  ASSERT_EQ(model.names.size(), kClasses.size());
  EXPECT_EQ(model.names[8], "pilotOrganization");
  const SchemaClass& pilot = model.classes[8];
  EXPECT_EQ(pilot.names,
            (std::vector<std::string>{"pilotOrganization", "pilotOrg", "1.3.6.1.4.1.32473.3.9"}));
  EXPECT_EQ(pilot.superiors, (std::vector<std::string>{"organization", "organizationalUnit"}));
  EXPECT_EQ(model.classes[0].kind, SchemaClassKind::kAbstract);
  EXPECT_EQ(model.classes[1].kind, SchemaClassKind::kStructural);
  EXPECT_EQ(model.classes[4].kind, SchemaClassKind::kAuxiliary);
  // Any name or the OID finds a class, without regard to case.
  EXPECT_EQ(FindSchemaClass(model, "PILOTORG"), 8);
  EXPECT_EQ(FindSchemaClass(model, "1.3.6.1.4.1.32473.3.2"), 1);
  EXPECT_EQ(FindSchemaClass(model, "volume"), -1);
  // Superclasses named by OID, through several levels and several lines of descent.
  EXPECT_TRUE(IsSchemaSubclass(model, 9, 1));
  EXPECT_TRUE(IsSchemaSubclass(model, 3, 0));
  EXPECT_TRUE(IsSchemaSubclass(model, 8, 6));
  EXPECT_TRUE(IsSchemaSubclass(model, 8, 7));
  EXPECT_FALSE(IsSchemaSubclass(model, 1, 3));
  EXPECT_FALSE(IsSchemaSubclass(model, 3, 3));
  // acmeBadge (9) is here because its SUP gives the OID of person; person itself is left out.
  EXPECT_EQ(model.structuralBelow[1], (std::vector<uint32_t>{2, 3, 9}));
}

TEST(SchemaModel, RefusesMalformedDescriptions) {
  // The last one ends where libldap points one past the end of the text.
  for (const char* text : {"", "( 1.3.6.1.4.1.32473.3.2 NAME 'person'", "NAME 'x'",
                           "( 1.3.6.1.4.1.32473.3.2 NAME 'abc' SUP "}) {
    SchemaClass parsed;
    std::string error;
    EXPECT_FALSE(ParseSchemaClass(text, &parsed, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(SchemaModel, TheFirstSourceThatDefinesAClassWins) {
  SchemaModel model = ModelOf(kClasses);
  SchemaClass other;
  // The clash is with the second name of pilotOrganization and in another letter case: one folded
  // name in common is enough to refuse a class.
  other.names = {"PilotOrg"};
  other.kind = SchemaClassKind::kAuxiliary;
  EXPECT_FALSE(AddSchemaClass(&model, other));
  other.names = {"acmeVehicle"};
  other.superiors = {"inetOrgPerson"};
  EXPECT_TRUE(AddSchemaClass(&model, other));
  // ModelOf has linked the model already, but the superclasses of acmeVehicle are unknown until it
  // is linked again.
  LinkSchemaModel(&model);
  EXPECT_EQ(model.classes[8].kind, SchemaClassKind::kStructural);
  EXPECT_EQ(model.names.back(), "acmeVehicle");
  EXPECT_TRUE(IsSchemaSubclass(model, FindSchemaClass(model, "acmeVehicle"), 1));
}

TEST(SchemaModel, ACycleInABrokenSchemaEnds) {
  // Classes a and b (0 and 1) name each other, and c (2) names itself next to a. The walk has to
  // end on both shapes and still find the real superclasses.
  SchemaModel model = ModelOf({"( 1.3.6.1.4.1.32473.3.1 NAME 'a' SUP b STRUCTURAL )",
                               "( 1.3.6.1.4.1.32473.3.2 NAME 'b' SUP a STRUCTURAL )",
                               "( 1.3.6.1.4.1.32473.3.3 NAME 'c' SUP ( c $ a ) STRUCTURAL )"});
  EXPECT_TRUE(IsSchemaSubclass(model, 0, 1));
  EXPECT_TRUE(IsSchemaSubclass(model, 1, 0));
  EXPECT_TRUE(IsSchemaSubclass(model, 2, 0));
  EXPECT_FALSE(IsSchemaSubclass(model, 2, 2));
}

struct ListCase {
  std::vector<std::string_view> values;
  std::string_view structural;
  ClassListOrder order;
  std::string_view expected;
};

TEST(StructuralClassOf, TakesTheMostDerivedStructuralClass) {
  SchemaModel model = ModelOf(kClasses);
  const auto first = ClassListOrder::kSuperiorsFirst;
  const auto last = ClassListOrder::kSuperiorsLast;
  const auto unknown = ClassListOrder::kUnknown;
  // In the unrelated pair, organization and account both sit directly below top, so descent cannot
  // choose. With superclasses first the last value of top, organization, account wins; with
  // superclasses last the first value of the reversed list does, which is account both times.
  const ListCase cases[] = {
      // Known classes: the order of the list does not matter.
      {{"top", "person", "organizationalPerson", "inetOrgPerson"}, {}, first, "inetOrgPerson"},
      {{"inetOrgPerson", "organizationalPerson", "person", "top"}, {}, first, "inetOrgPerson"},
      {{"posixAccount", "account", "top"}, {}, last, "account"},
      {{"top", "organization", "dcObject"}, {}, unknown, "organization"},
      // A known structural class goes before an unknown auxiliary one.
      {{"inetOrgPerson", "organizationalPerson", "person", "xyzLoginProperties", "top"},
       {},
       last,
       "inetOrgPerson"},
      {{"top", "person", "xyzLoginProperties"}, {}, first, "person"},
      // The entry's own structuralObjectClass wins.
      {{"person", "posixAccount"}, "posixAccount", first, "posixAccount"},
      // Unknown classes only: the file's order tells which one is the most derived.
      {{"top", "xyzBase", "xyzDerived"}, {}, first, "xyzDerived"},
      {{"xyzDerived", "xyzBase", "top"}, {}, last, "xyzDerived"},
      // Unrelated structural classes: the one the file's order puts lowest.
      {{"top", "organization", "account"}, {}, first, "account"},
      {{"account", "organization", "top"}, {}, last, "account"},
      // No structural class: an auxiliary one, then an abstract one, then top.
      {{"top", "posixAccount"}, {}, first, "posixAccount"},
      {{"top"}, {}, first, "top"},
      {{"TOP", "Top"}, {}, first, "TOP"},
      {{}, {}, first, ""},
      // Spelling is the entry's own.
      {{"TOP", "INETORGPERSON", "person"}, {}, unknown, "INETORGPERSON"},
  };
  for (const ListCase& c : cases) {
    std::string text;
    for (std::string_view v : c.values) text += std::string(v) + " ";
    EXPECT_EQ(StructuralClassOf(model, c.values, c.structural, c.order), c.expected) << text;
  }
}

TEST(ClassListOrderVote, ReadsWhereTopAndKnownSuperclassesStand) {
  SchemaModel model = ModelOf(kClasses);
  EXPECT_EQ(ClassListOrderVote(model, {"top", "xyz"}), 1);
  EXPECT_EQ(ClassListOrderVote(model, {"xyz", "top"}), -1);
  // Without top, the known pair person and inetOrgPerson gives the vote; the unknown xyz between
  // them has no say.
  EXPECT_EQ(ClassListOrderVote(model, {"person", "xyz", "inetOrgPerson"}), 1);
  EXPECT_EQ(ClassListOrderVote(model, {"inetOrgPerson", "xyz", "person"}), -1);
  EXPECT_EQ(ClassListOrderVote(model, {"xyz", "account"}), 0);
  EXPECT_EQ(ClassListOrderVote(model, {"top"}), 0);
  // Only the sign counts: a sum of 5 means the same as 1.
  EXPECT_EQ(ClassListOrderOf(5), ClassListOrder::kSuperiorsFirst);
  EXPECT_EQ(ClassListOrderOf(-1), ClassListOrder::kSuperiorsLast);
  EXPECT_EQ(ClassListOrderOf(0), ClassListOrder::kUnknown);
}

}  // namespace
