// Every failure text of the start-up, the census and the search, through the directory client's
// failpoints: the text on the standard output stream, when it shows, and the exit status.
#include <gtest/gtest.h>

#include <string>

#include "census/census_test_support.h"

namespace {

// How the run left the screen. Each value selects the cursor and table checks in the parameterised
// test below, and cases run with -d alone use it only to decide whether the total line must
// appear.
enum class After {
  kNoScreenRestore,  // the process ends where it stands: no table, the cursor not on the last row
  kShutdownOnly,     // Shutdown without a table
  kFullTable,        // the census went on: the table and its total are on screen
};

// One row of the table-driven test. The title is also the gtest name suffix, so it must be unique
// and hold only letters, digits and underscores.
struct FailureCase {
  const char* title;
  // Written as call=code, where call#n=code makes only the nth call of that function fail.
  // Numbering runs across all uses of a function: NWDSAllocBuf#1 is the class buffer, #2 the first
  // filter buffer, #3 the first result buffer.
  const char* failpoints;
  std::vector<std::string> arguments;
  // Compared for equality, so an empty string demands silence. With -d alone it only has to occur
  // somewhere in the output.
  std::string stdoutText;
  int status;
  After after;
  // Not looked at in the -d cases, which return before the screen is read.
  const char* screenHolds;  // a text the screen must hold afterwards, or nullptr
};

// gtest finds this overload by argument-dependent lookup and prints the title in failure messages
// instead of a dump of the struct's bytes.
void PrintTo(const FailureCase& tested, std::ostream* out) {
  *out << tested.title;
}

// The hexadecimal number in a text is the low 16 bits of the negative code: -601 gives 65536 - 601
// = 64935 = 0xfda7. The fixture directory holds four counted objects, so a total of 4 means the
// failure cost nothing, and 2 means the two User objects were lost.
const FailureCase kFailureCases[] = {
    {"CallsInit",
     "NWCallsInit=-30465",
     {},
     "\nCan not initialize Directory API.\nMake sure the network requester is loaded.\n",
     1,
     After::kNoScreenRestore,
     nullptr},
    {"CallsInitDiagnostics",
     "NWCallsInit=-30465",
     {"-d"},
     "\nCan not initialize Directory API.\n[Error code = 0x88ff (-30465)]\nMake sure the network "
     "requester is loaded.\n",
     1,
     After::kNoScreenRestore,
     nullptr},
    {"UnicodeTables",
     "NWInitUnicodeTables=-331",
     {},
     "\nError in NWInitUnicodeTables: 0xfeb5 (-331)\nPlease make sure you have the unicode files "
     "on a search path.\n",
     1,
     After::kNoScreenRestore,
     nullptr},
    {"CreateContext",
     "NWDSCreateContext=-328",
     {},
     "\nError in NWDSCreateContext: 0xfeb8 (-328)\n",
     1,
     After::kShutdownOnly,
     nullptr},
    {"GetNameContext",
     "NWDSGetContext#1=-305",
     {},
     "\nError in NWDSGetContext: 0xfecf (-305)\n",
     1,
     After::kShutdownOnly,
     nullptr},
    {"GetFlags",
     "NWDSGetContext#2=-322",
     {},
     "NWDSGetContext2 returned: 0xfebe (-322)\n",
     1,
     After::kShutdownOnly,
     "for ALL ClassNames."},
    {"SetFlags",
     "NWDSSetContext=-322",
     {},
     "NWDSSetContext returned: 0xfebe (-322)\n",
     1,
     After::kShutdownOnly,
     "for ALL ClassNames."},
    {"ClassBuffer",
     "NWDSAllocBuf#1=-301",
     {},
     "NWDSAllocBuf returned: 0xfed3 (-301)\n",
     1,
     After::kShutdownOnly,
     "for ALL ClassNames."},
    {"ReadClassDefQuiet",
     "NWDSReadClassDef=-601",
     {},
     "",
     0,
     After::kFullTable,
     "Total objects found:      0"},
    {"ReadClassDefDiagnostics",
     "NWDSReadClassDef=-601",
     {"-d"},
     "NWDSReadClassDef returned: 0xfda7 (-601)\n",
     0,
     After::kFullTable,
     nullptr},
    {"ClassCountQuiet",
     "NWDSGetClassDefCount=-307",
     {},
     "",
     0,
     After::kFullTable,
     "Total objects found:      0"},
    {"ClassCountDiagnostics",
     "NWDSGetClassDefCount=-307",
     {"-d"},
     "NWDSGetClassCount returned: 0xfecd (-307)\n",
     0,
     After::kFullTable,
     nullptr},
    // The third entry fails: only the first two classes are listed.
    {"ClassDefQuiet",
     "NWDSGetClassDef#3=-307",
     {},
     "",
     0,
     After::kFullTable,
     "Total objects found:      0"},
    {"ClassDefDiagnostics",
     "NWDSGetClassDef#3=-307",
     {"-d"},
     "NWDSGetClassDef returned: 0xfecd (-307)\n",
     0,
     After::kFullTable,
     nullptr},
    // In the search, the first class (Top) fails; the others are still counted.
    {"FilterBuffer",
     "NWDSAllocBuf#2=-301",
     {},
     "NWDSAllocBuf returned: 0xfed3 (-301)\n",
     0,
     After::kFullTable,
     "Total objects found:      4"},
    {"InitFilterBuffer",
     "NWDSInitBuf#1=-308",
     {},
     "NWDSInitBuf returned: 0xfecc (-308)\n",
     0,
     After::kFullTable,
     "Total objects found:      4"},
    {"AllocFilter",
     "NWDSAllocFilter#1=-301",
     {},
     "NWDSAllocFilter returned: 0xfed3 (-301)\n",
     0,
     After::kFullTable,
     "Total objects found:      4"},
    {"BaseClassToken",
     "NWDSAddFilterToken#1=-309",
     {},
     "NWDSAddFilterToken1 returned: 0xfecb (-309)\n",
     0,
     After::kFullTable,
     "Total objects found:      4"},
    {"ClassNameToken",
     "NWDSAddFilterToken#2=-309",
     {},
     "NWDSAddFilterToken2 returned: 0xfecb (-309)\n",
     0,
     After::kFullTable,
     "Total objects found:      4"},
    {"EndToken",
     "NWDSAddFilterToken#3=-309",
     {},
     "NWDSAddFilterToken3 returned: 0xfecb (-309)\n",
     0,
     After::kFullTable,
     "Total objects found:      4"},
    {"PutFilter",
     "NWDSPutFilter#1=-309",
     {},
     "NWDSPutFilter returned: 0xfecb (-309)\n",
     0,
     After::kFullTable,
     "Total objects found:      4"},
    {"ResultBuffer",
     "NWDSAllocBuf#3=-301",
     {},
     "NWDSAllocBuf(2) returned: 0xfed3 (-301)\n",
     0,
     After::kFullTable,
     "Total objects found:      4"},
    // The fourth class (User, two objects one level down) fails: its row shows 0.
    {"Search",
     "NWDSSearch#4=-601",
     {},
     "NWDSSearch returned: 0xfda7 (-601)\n",
     0,
     After::kFullTable,
     "Total objects found:      2"},
    {"ObjectCount",
     "NWDSGetObjectCount#4=-307",
     {},
     "\nNWDSGetObjectCount returned : 0xfecd (-307)\n",
     0,
     After::kFullTable,
     "Total objects found:      2"},
    // A name that cannot be read leaves the count standing.
    {"ObjectName",
     "NWDSGetObjectName#1=-307",
     {"-r"},
     "\nNWDSGetObjectName returned: 0xfecd (-307)\n",
     0,
     After::kFullTable,
     "Total objects found:      4"},
};

// Carries only the parameter. Its instances run under the suite name Census/Failure, so the plain
// TESTs that use the name Failure do not clash with this fixture.
class Failure : public ::testing::TestWithParam<FailureCase> {};

// Runs one table row and checks exit status, standard output and final screen, in that order. The
// status check is an EXPECT, so a wrong status still lets the texts be compared and printed.
TEST_P(Failure, ShowsItsTextAndEndsWithItsStatus) {
  const FailureCase& c = GetParam();
  FixtureFolder folder(SmallDirectory(), kSmallNameContext);
  MemoryPc pc;
  // A copy, because the parameter is const and the mode check further down must see the row's own
  // arguments without the added -c.
  std::vector<std::string> arguments = c.arguments;
  arguments.push_back("-c");
  EXPECT_EQ(RunProgram(pc, arguments, c.failpoints), c.status);

  std::string out = pc.StdoutText();
  // Matches the row's arguments exactly: {"-d"} takes the loose comparison, while {} and {"-r"}
  // fall through to the strict one.
  if (c.arguments == std::vector<std::string>{"-d"}) {
    // In diagnostics mode the screen lines come on the standard output too: pick the text out.
    EXPECT_NE(out.find(c.stdoutText), std::string::npos) << out;
    // Compares two truth values, so the total line must be present for kFullTable and absent for
    // the other outcomes.
    EXPECT_EQ(out.find("Total objects found") != std::string::npos, c.after == After::kFullTable)
        << out;
    return;
  }
  // Equality also catches a second message or a stray table line on standard output.
  EXPECT_EQ(out, c.stdoutText);
  const std::string screen = pc.ScreenText();
  // Both coordinates must match for the cursor to count as parked at the end of the screen.
  const bool atLastRow = pc.CursorRow() == 24 && pc.CursorColumn() == 1;
  switch (c.after) {
    case After::kNoScreenRestore:
      EXPECT_FALSE(atLastRow);
      EXPECT_EQ(screen.find("Searching"), std::string::npos) << screen;
      break;
    case After::kShutdownOnly:
      EXPECT_TRUE(atLastRow);
      EXPECT_EQ(screen.find("Directory Classes"), std::string::npos) << screen;
      break;
    case After::kFullTable:
      EXPECT_TRUE(atLastRow);
      EXPECT_NE(screen.find("Directory Classes"), std::string::npos) << screen;
      break;
  }
  // The null test comes first because passing a null pointer to find is undefined behaviour.
  if (c.screenHolds != nullptr) {
    EXPECT_NE(screen.find(c.screenHolds), std::string::npos) << screen;
  }
}

INSTANTIATE_TEST_SUITE_P(Census, Failure, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& tested) {
                           // The title converts to the std::string that gtest appends to the test
                           // name.
                           return tested.param.title;
                         });

TEST(Failure, ClassDefFailureDropsTheRestOfTheBatch) {
  FixtureFolder folder(SmallDirectory(), kSmallNameContext);
  MemoryPc pc;
  // Without a screen the table goes to standard output, where its rows can be matched together
  // with the messages.
  pc.SetHasScreen(false);
  ASSERT_EQ(RunProgram(pc, {"-c"}, "NWDSGetClassDef#3=-307"), 0);
  const std::string out = pc.StdoutText();
  // The blank line right after the Organization row shows that it is the last row, so nothing from
  // the failing third entry onwards was listed.
  EXPECT_NE(out.find("\nOrganization                     0\n\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("User"), std::string::npos) << out;
}

// A class whose objects come in several chunks; the second search call fails.
TEST(Failure, SearchFailingOnSecondChunkKeepsTheFirst) {
  std::string ldif =
      "version: 1\n\ndn: cn=schema\nobjectClass: subschema\n"
      "objectClasses: ( 1.4.1 NAME 'User' )\nobjectClasses: ( 1.4.2 NAME 'Other' )\n\n"
      "dn: o=Acme\nobjectClass: Organization\n\ndn: cn=Other,o=Acme\nobjectClass: Other\n\n";
  // Enough objects that one search call cannot return them all. User is declared before Other in
  // the schema, so the first two search calls both belong to User and the failpoint hits its
  // second chunk.
  for (int i = 0; i < 3000; ++i) {
    ldif += "dn: cn=User " + std::to_string(i) + ",o=Acme\nobjectClass: User\n\n";
  }
  FixtureFolder folder(ldif, "O=Acme");
  MemoryPc pc;
  pc.SetHasScreen(false);
  ASSERT_EQ(RunProgram(pc, {"-c"}, "NWDSSearch#2=-601"), 0);
  const std::string out = pc.StdoutText();
  const size_t row = out.find("\nUser ");
  ASSERT_NE(row, std::string::npos) << out;
  // A row is a 25-character name column followed by a 9-character count. Offset 26 skips the
  // newline and the name, and stol ignores the padding before the digits.
  const long partial = std::stol(out.substr(row + 26, 9));
  EXPECT_GT(partial, 0);
  // Together with the check above, this proves that the first chunk was kept and that the rest was
  // really lost.
  EXPECT_LT(partial, 3000);
  // The message must stand directly before the row of the class it concerns.
  EXPECT_NE(out.find("NWDSSearch returned: 0xfda7 (-601)\nUser "), std::string::npos) << out;
  // The next class is still searched and counted in full after the failure.
  EXPECT_NE(out.find("\nOther                            1\n"), std::string::npos) << out;

  // Without the failpoint every chunk is counted.
  MemoryPc whole;
  // A fresh MemoryPc keeps this run's output apart from that of the failing run.
  whole.SetHasScreen(false);
  ASSERT_EQ(RunProgram(whole, {"-c"}), 0);
  EXPECT_NE(whole.StdoutText().find("\nUser                          3000\n"), std::string::npos)
      << whole.StdoutText();
}

}  // namespace

namespace {

// The requester explains on the standard error stream what it could not read, before the
// program's own text.
TEST(Failure, RequesterExplainsAMissingDirectory) {
  FixtureFolder folder(SmallDirectory(), kSmallNameContext);
  // Replaces the configuration so that it names a file that does not exist. This is a real
  // start-up failure, yet it must give the same text and status as the CallsInit failpoint.
  folder.WriteFile("NET.CFG", "DIRECTORY = missing.ldif\n");
  MemoryPc pc;
  EXPECT_EQ(RunProgram(pc, {}), 1);
  EXPECT_NE(pc.StderrText().find("missing.ldif"), std::string::npos) << pc.StderrText();
  // Equality here also proves that the explanation with the file name stays off standard output.
  EXPECT_EQ(pc.StdoutText(),
            "\nCan not initialize Directory API.\nMake sure the network requester is loaded.\n");
}

// Class names in several batches: a failing entry drops the rest of its batch only.
TEST(Failure, ClassDefFailureSkipsToTheNextBatch) {
  std::vector<std::string> classes;
  std::string ldif = "version: 1\n\ndn: cn=schema\nobjectClass: subschema\n";
  // Enough long names to need more than one batch. They are numbered from 1 in schema order, so
  // the numbers in the output reveal which entries were dropped.
  for (int i = 1; i <= 400; ++i) {
    char name[64];
    // Three padded digits keep each number the same width, which the fixed-length extraction below
    // depends on.
    std::snprintf(name, sizeof name, "Extension Class Number %03d", i);
    classes.push_back(name);
    ldif += "objectClasses: ( 1.5." + std::to_string(i) + " NAME '" + name + "' )\n";
  }
  FixtureFolder folder(ldif, "");
  // Returns the class numbers in the order of their rows. The report shows the spaces of a name as
  // underscores, and the leading newline restricts matches to the start of a line.
  auto rowsShown = [](const std::string& out) {
    std::vector<int> shown;
    for (size_t at = out.find("\nExtension_Class_Number_"); at != std::string::npos;
         at = out.find("\nExtension_Class_Number_", at + 1)) {
      // The searched text is 24 characters long, newline included, so the three digits start at
      // offset 24.
      shown.push_back(std::stoi(out.substr(at + 24, 3)));
    }
    return shown;
  };

  MemoryPc whole;
  whole.SetHasScreen(false);
  ASSERT_EQ(RunProgram(whole, {"-c"}), 0);
  // A baseline: without a failure all the classes are listed, so any gap in the second run comes
  // from the failpoint.
  ASSERT_EQ(rowsShown(whole.StdoutText()).size(), 400u);

  MemoryPc failing;
  failing.SetHasScreen(false);
  ASSERT_EQ(RunProgram(failing, {"-c"}, "NWDSGetClassDef#3=-307"), 0);
  const std::vector<int> shown = rowsShown(failing.StdoutText());
  // Must be an ASSERT, since the lines below index the first three elements.
  ASSERT_GE(shown.size(), 3u);
  EXPECT_EQ(shown[0], 1);
  EXPECT_EQ(shown[1], 2);
  EXPECT_GT(shown[2], 3);  // the second batch starts after the dropped entries
  // At most 396 rows means that at least three more entries were lost along with the failing one.
  EXPECT_LT(shown.size(), 397u);
  EXPECT_EQ(shown.back(), 400);
  // From the third row on the numbers must be consecutive, so there is a single gap. If the first
  // batch ended at 50, the rows would be 1, 2, 51, 52 and so on up to 400.
  for (size_t i = 3; i < shown.size(); ++i) EXPECT_EQ(shown[i], shown[i - 1] + 1);
}

}  // namespace
