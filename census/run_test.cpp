// Whole runs on the memory PC: the screen after the banner and header, the table, paging with C and
// Esc, the schema-extensions heading, class filters, long names and large counts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "census/census_test_support.h"

namespace {

// A directory whose schema lists the given classes in order, one object of each below O=Acme,
// which is implied and never counted.
std::string DirectoryOfClasses(const std::vector<std::string>& classes) {
  std::string schema = "version: 1\n\ndn: cn=schema\nobjectClass: subschema\n";
  std::string entries;
  int number = 0;
  for (const std::string& name : classes) {
    ++number;
    schema += "objectClasses: ( 1.3." + std::to_string(number) + " NAME '" + name + "' )\n";
    entries += "dn: cn=Object" + std::to_string(number) + ",o=Acme\nobjectClass: " + name + "\n\n";
  }
  return schema + "\n" + entries;
}

std::string LineModeRun(const std::string& ldif, const std::string& nameContext,
                        const std::vector<std::string>& arguments, int* status = nullptr) {
  FixtureFolder folder(ldif, nameContext);
  MemoryPc pc;
  pc.SetHasScreen(false);
  const int exitStatus = RunProgram(pc, arguments);
  if (status != nullptr) *status = exitStatus;
  EXPECT_EQ(pc.StderrText(), "");
  return pc.StdoutText();
}

// The part of a line-mode transcript from the table heading on.
std::string TableOf(const std::string& transcript) {
  const size_t start = transcript.find(" Directory Classes");
  return start == std::string::npos ? "<no table>\n" + transcript : transcript.substr(start);
}

TEST(WholeRun, ScreenAfterBannerAndHeader) {
  FixtureFolder folder(SmallDirectory(), kSmallNameContext);
  MemoryPc pc;
  ASSERT_EQ(RunProgram(pc, {"-c"}), 0);
  ExpectGolden(pc.ScreenText(), "small_census.screen");

  struct Cell {
    int row, column;
    char character;
    uint8_t attribute;
  };
  const Cell cells[] = {
      {1, 0, 'O', 0x1C},                       // banner in light red
      {1, 9, 'V', 0x1C},                       // the version follows "OBJTALLY "
      {3, 0, 'W', 0x1B},                       // maker line in light cyan
      {6, 74, 'y', 0x1E},                      // "... only" ends in column 75
      {6, 75, ' ', 0x1F},  {6, 0, ' ', 0x1E},  // the header's padding is written in its colour
      {7, 74, '.', 0x1E},  {9, 1, 'D', 0x1A},  // table heading in light green
      {11, 0, 'T', 0x1F},                      // rows in bright white
      {11, 33, '0', 0x1F},                     // the count ends in column 34
      {24, 40, ' ', 0x1F},  // the rest of the screen blank in bright white on blue
  };
  for (const Cell& cell : cells) {
    EXPECT_EQ(pc.CharAt(cell.row, cell.column), cell.character)
        << "row " << cell.row << " column " << cell.column;
    EXPECT_EQ(pc.AttributeAt(cell.row, cell.column), cell.attribute)
        << "row " << cell.row << " column " << cell.column;
  }
  EXPECT_EQ(pc.RowTrimmed(22), "       Total objects found:      4");
  EXPECT_EQ(pc.AttributeAt(22, 7), 0x1B);
  // Shutdown leaves the cursor on the last row, column 1.
  EXPECT_EQ(pc.CursorRow(), 24);
  EXPECT_EQ(pc.CursorColumn(), 1);
}

TEST(WholeRun, SubtreeLineModeTranscript) {
  ExpectGolden(LineModeRun(SmallDirectory(), kSmallNameContext, {"-s"}), "small_subtree.txt");
}

TEST(WholeRun, DiagnosticsModeIsPlainTextWithoutPrompts) {
  FixtureFolder folder(ManyClassDirectory(40), "O=Acme");
  MemoryPc pc;
  ASSERT_EQ(RunProgram(pc, {"-d"}), 0);
  EXPECT_EQ(pc.KeysLeft(), 0u);
  EXPECT_EQ(pc.EndOfInputReads(), 0);  // no prompt asked for a key
  EXPECT_NE(pc.StdoutText().find("Class40                          1\n"), std::string::npos);
  EXPECT_NE(pc.StdoutText().find("Total objects found:     40"), std::string::npos);
  EXPECT_EQ(pc.AttributeAt(0, 0), 0x07);  // the screen is not coloured
}

// 41 rows: the first prompt comes after the 12th row (23 lines with banner and header), the
// second 23 rows later.
struct PagingCase {
  const char* title;
  std::string keys;
  bool totalShown;
  const char* lastRowShown;
  const char* firstRowHidden;  // nullptr when every row is shown
  int endOfInputReads;
};

void PrintTo(const PagingCase& tested, std::ostream* out) {
  *out << tested.title;
}

class Paging : public ::testing::TestWithParam<PagingCase> {};

TEST_P(Paging, PromptsAnswered) {
  const PagingCase& c = GetParam();
  FixtureFolder folder(ManyClassDirectory(40), "O=Acme");
  MemoryPc pc;
  pc.Arrive(c.keys);
  ASSERT_EQ(RunProgram(pc, {}), 0);
  EXPECT_EQ(pc.KeysLeft(), 0u);
  EXPECT_EQ(pc.EndOfInputReads(), c.endOfInputReads);
  const std::string screen = pc.ScreenText();
  EXPECT_EQ(screen.find("Total objects found") != std::string::npos, c.totalShown) << screen;
  EXPECT_NE(screen.find(std::string(c.lastRowShown) + "                          1"),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("Press any key"), std::string::npos) << screen;
  if (c.firstRowHidden != nullptr) {
    EXPECT_EQ(screen.find(c.firstRowHidden), std::string::npos) << screen;
  }
}

INSTANTIATE_TEST_SUITE_P(
    WholeRun, Paging,
    ::testing::Values(PagingCase{"AnyKeyThenAnyKey", "xy", true, "Class40", nullptr, 0},
                      PagingCase{"AnyKeyThenInputEnds", "x", true, "Class40", nullptr, 1},
                      PagingCase{"ContinuousAtFirst", "C", true, "Class40", nullptr, 0},
                      PagingCase{"EscAtFirst", "\x1b", false, "Class11", "Class12", 0},
                      PagingCase{"EscOnSecondPage", "x\x1b", false, "Class34", "Class35", 0}),
    [](const ::testing::TestParamInfo<PagingCase>& tested) { return tested.param.title; });

TEST(WholeRun, EscOnSecondPageStopsTheRows) {
  FixtureFolder folder(ManyClassDirectory(40), "O=Acme");
  MemoryPc pc;
  pc.Arrive("x\x1b");
  ASSERT_EQ(RunProgram(pc, {"-r"}), 0);
  const std::string screen = pc.ScreenText();
  EXPECT_EQ(screen.find("Class35"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("generated"), std::string::npos) << screen;
  // The report is still finished, with the total of the classes counted so far.
  const std::string report = folder.ReadFile("OBJTALLY.RPT");
  EXPECT_NE(report.find("ObjectClass: Class34\r\n"), std::string::npos);
  EXPECT_EQ(report.find("ObjectClass: Class35"), std::string::npos);
  EXPECT_NE(
      report.find("\r\nTotal objects found: 34\r\n\r\n              *** End of Report ***\r\n"),
      std::string::npos);
}

// Where the schema-extensions heading stands: before the first counted class after Volume, once.
struct ExtensionCase {
  const char* title;
  std::vector<std::string> classes;
  std::vector<std::string> arguments;
  std::string expectedRows;
};

void PrintTo(const ExtensionCase& tested, std::ostream* out) {
  *out << tested.title;
}

class ExtensionHeading : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(ExtensionHeading, StandsWhereDue) {
  const ExtensionCase& c = GetParam();
  std::vector<std::string> arguments = c.arguments;
  arguments.push_back("-s");  // the objects lie below the implied O=Acme
  const std::string table = TableOf(LineModeRun(DirectoryOfClasses(c.classes), "", arguments));
  const std::string heading =
      " Directory Classes            Counts\n-------------------------------------\n";
  const size_t total = table.find("\n       Total objects found");
  ASSERT_NE(total, std::string::npos) << table;
  EXPECT_EQ(table.substr(0, total), heading + c.expectedRows);
}

INSTANTIATE_TEST_SUITE_P(
    WholeRun, ExtensionHeading,
    ::testing::Values(ExtensionCase{"AfterVolume",
                                    {"Top", "Volume", "Alpha", "Beta"},
                                    {"-c"},
                                    "Top                              1\n"
                                    "Volume                           1\n"
                                    "\nSchema extensions:\n\n"
                                    "Alpha                            1\n"
                                    "Beta                             1\n"},
                      ExtensionCase{"VolumeLast",
                                    {"Top", "Volume"},
                                    {"-c"},
                                    "Top                              1\n"
                                    "Volume                           1\n"},
                      ExtensionCase{"VolumeInOtherCase",
                                    {"VOLUME", "Alpha"},
                                    {"-c"},
                                    "VOLUME                           1\n"
                                    "\nSchema extensions:\n\n"
                                    "Alpha                            1\n"},
                      ExtensionCase{"NoVolume",
                                    {"Top", "Alpha"},
                                    {"-c"},
                                    "Top                              1\n"
                                    "Alpha                            1\n"},
                      ExtensionCase{"FilterOnClassAfterVolume",
                                    {"Volume", "Alpha"},
                                    {"-c", "-n", "alpha"},
                                    "Alpha                            1\n"},
                      ExtensionCase{"FilterOnVolume",
                                    {"Volume", "Alpha"},
                                    {"-n", "VOLUME"},
                                    "Volume                           1\n"},
                      ExtensionCase{"FilterWithSpaces",
                                    {"Top", "Organizational Unit"},
                                    {"-n", "  organizational unit "},
                                    "Organizational_Unit              1\n"},
                      ExtensionCase{
                          "FilterMatchingNothing", {"Top", "Volume"}, {"-n", "Nothing"}, ""},
                      ExtensionCase{"LongClassName",
                                    {"A Class Name Over Twenty Five", "B"},
                                    {},
                                    "A_Class_Name_Over_Twenty_Five        1\n"
                                    "B                                1\n"}),
    [](const ::testing::TestParamInfo<ExtensionCase>& tested) { return tested.param.title; });

TEST(WholeRun, FilterMatchingNothingShowsZeroTotal) {
  const std::string table =
      TableOf(LineModeRun(SmallDirectory(), kSmallNameContext, {"-n", "Nothing"}));
  EXPECT_EQ(table,
            " Directory Classes            Counts\n"
            "-------------------------------------\n"
            "\n"
            "       Total objects found:      0\n");
}

// Names as typed: the class name arrives in the terminal's UTF-8 (taken so under the C locale
// too) and is compared and shown in the code page, as the directory's class names are; NAME
// CONTEXT may be an LDAP DN, shown as a dotted name, and one that names no entry is told in
// both spellings.
TEST(WholeRun, NamesAsTyped) {
  const struct {
    const char* title;
    const char* locale;
    const char* nameContext;
    std::vector<std::string> arguments;
    int status;
    const char* shown;       // in the transcript
    const char* stderrText;  // the start of standard error
  } cases[] = {
      {"utf8 class name",
       "C.UTF-8",
       "",
       {"-s", "-n", "zo\xc3\xab class"},
       0,
       "for ClassName <zo\x89_class>.\n\n Directory Classes            Counts\n"
       "-------------------------------------\nZo\x89_Class                        1\n",
       ""},
      {"C locale",
       "C",
       "",
       {"-s", "-n", "zo\xc3\xab class"},
       0,
       "Zo\x89_Class                        1\n",
       ""},
      {"ldap dn context",
       "C.UTF-8",
       "ou=Sales,o=Acme",
       {},
       0,
       "Searching context <OU=Sales.O=Acme> only",
       ""},
      {"missing dn context",
       "C.UTF-8",
       "ou=Nowhere,o=Acme",
       {},
       1,
       "",
       "./NET.CFG:3: NAME CONTEXT ou=Nowhere,o=Acme: no such entry in the directory (looked for "
       "OU=Nowhere.O=Acme, the LDAP DN ou=Nowhere,o=Acme)\n"},
  };
  const char* saved = std::getenv("LC_ALL");
  const std::string savedValue = saved != nullptr ? saved : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    setenv("LC_ALL", c.locale, 1);
    const std::string ldif = c.nameContext[0] == '\0'
                                 ? DirectoryOfClasses({"Top", "Zo\xc3\xab Class"})
                                 : SmallDirectory();
    FixtureFolder folder(ldif, c.nameContext);
    MemoryPc pc;
    pc.SetHasScreen(false);
    EXPECT_EQ(RunProgram(pc, c.arguments), c.status);
    EXPECT_NE(pc.StdoutText().find(c.shown), std::string::npos) << pc.StdoutText();
    EXPECT_EQ(pc.StderrText().rfind(c.stderrText, 0), 0u) << pc.StderrText();
  }
  if (saved != nullptr) {
    setenv("LC_ALL", savedValue.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

TEST(WholeRun, DiagnosticsTracesTheClassFilterAndWaitsForKeys) {
  FixtureFolder folder(DirectoryOfClasses({"Top", "Volume", "Alpha"}), "");
  MemoryPc pc;
  pc.SetHasScreen(false);
  pc.TypeAhead("zz");  // thrown away by each wait's flush
  pc.Arrive("abc");    // one key per comparison
  ASSERT_EQ(RunProgram(pc, {"-d", "-s", "-n", "volume"}), 0);
  EXPECT_EQ(pc.KeysLeft(), 0u);
  EXPECT_EQ(pc.EndOfInputReads(), 0);
  EXPECT_EQ(TableOf(pc.StdoutText()),
            " Directory Classes            Counts\n"
            "-------------------------------------\n"
            "className <Top> ClassName <volume> -- no match\n"
            "className <Volume> ClassName <volume> -- match!\n"
            "Volume                           1\n"
            "className <Alpha> ClassName <volume> -- no match\n"
            "\n"
            "       Total objects found:      1\n");
}

// A count of a million widens the row past column 34; the total stays right-justified to it
// only while it fits, and is never cut.
TEST(WholeRun, MillionObjectsWidenTheRow) {
  std::string ldif = "version: 1\n\ndn: o=A\nobjectClass: Organization\n\n";
  ldif.reserve(32u * 1000000u + 64u);
  char entry[64];
  for (int i = 0; i < 1000000; ++i) {
    const int length = std::snprintf(entry, sizeof entry, "dn: cn=%d,o=A\nobjectClass: P\n\n", i);
    ldif.append(entry, static_cast<size_t>(length));
  }
  const std::string table = TableOf(LineModeRun(ldif, "O=A", {"-c"}));
  EXPECT_NE(table.find("\nP                           1000000\n"), std::string::npos) << table;
  EXPECT_NE(table.find("\n      Total objects found: 1000000\n"), std::string::npos) << table;
}

}  // namespace

namespace {

TEST(WholeRun, IllegalOptionShowsUsageAndTouchesNoDirectory) {
  FixtureFolder folder(SmallDirectory(), kSmallNameContext);
  MemoryPc pc;
  // A failing client start would show its text: the usage exit never gets there.
  ASSERT_EQ(RunProgram(pc, {"-r", "-x"}, "NWCallsInit=-30465"), 1);
  EXPECT_EQ(pc.StderrText(), "objtally: illegal option x\r\n");
  EXPECT_EQ(pc.StdoutText(), "");
  ExpectGolden(pc.ScreenText(), "usage.screen");
  EXPECT_EQ(pc.AttributeAt(6, 0), 0x1A);  // "Usage: ..." in light green
  EXPECT_EQ(pc.CursorRow(), 24);
  EXPECT_EQ(pc.CursorColumn(), 1);
  EXPECT_FALSE(folder.Exists("OBJTALLY.RPT"));
}

// Header lines are cut at the line buffer's 99 characters, then to 75 columns.
TEST(WholeRun, LongHeaderLinesAreCutTo75Columns) {
  const std::string unit(80, 'u');
  const std::string ldif = "version: 1\n\ndn: o=Acme\nobjectClass: Organization\n\ndn: ou=" + unit +
                           ",o=Acme\nobjectClass: Organizational Unit\n\n";
  FixtureFolder folder(ldif, "OU=" + unit + ".O=Acme");
  const std::string className(300, 'n');
  MemoryPc pc;
  ASSERT_EQ(RunProgram(pc, {"-s", "-c", "-n", className}), 0);
  EXPECT_EQ(pc.RowTrimmed(6), ("Searching from context <OU=" + unit).substr(0, 75));
  EXPECT_EQ(pc.RowTrimmed(7), ("for ClassName <" + className).substr(0, 75));
  EXPECT_EQ(pc.CharAt(6, 75), ' ');
}

}  // namespace
