// The command line: the option scanner, the settings it leaves, its messages, the class-name rule.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "census/census.h"
#include "console/pc/memory_pc.h"

namespace {

// Runs whole argument lists through ScanCommandLine and compares the settings, the usage-error
// count and the stderr text with one table row each; further tests call ScanOption, the text
// routines and ClassNamesEqual directly. Scanner position and settings are shared global state, so
// the tests that scan rely on ResetRunState before the first call and call it again at the end.
// Where messages are expected, a MemoryPc is installed first to catch them.
struct OptionCase {
  const char* title;
  std::vector<std::string> arguments;
  int16_t writeReport;
  int16_t searchSubtree;
  int16_t appendReport;
  int16_t diagnostics;
  uint16_t pauseFlag;
  int16_t classFilterGiven;
  std::string classFilter;
  int16_t usageErrors;
  std::string stderrText;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as OptionCase; otherwise a failure would dump the struct's raw bytes.
void PrintTo(const OptionCase& tested, std::ostream* out) {
  *out << tested.title;
}

// At 300 characters this exceeds the 257 kept by the filter. It must stay defined above
// kOptionCases, whose rows copy it during start-up initialization.
const std::string kLong(300, 'a');

// Rows are positional, and a swap among the neighbouring integer fields would still compile. An
// untouched run leaves pauseFlag at 1 and the filter at "*". A missing argument prints a message
// yet counts 0 usage errors, because ScanOption then returns -1, the ordinary end of a scan, while
// each illegal letter returns '?' and counts 1.
const OptionCase kOptionCases[] = {
    {"no arguments", {}, 0, 0, 0, 0, 1, 0, "*", 0, ""},
    {"grouped letters", {"-rs"}, 1, 1, 0, 0, 1, 0, "*", 0, ""},
    {"separate letters", {"-r", "-s"}, 1, 1, 0, 0, 1, 0, "*", 0, ""},
    {"capitals", {"-RSACD"}, 1, 1, 1, 1, 0, 0, "*", 0, ""},
    {"attached class name after a letter", {"-rnUser"}, 1, 0, 0, 0, 1, 1, "User", 0, ""},
    {"separate class name", {"-n", "User", "-c"}, 0, 0, 0, 0, 0, 1, "User", 0, ""},
    {"trailing -n",
     {"-s", "-n"},
     0,
     1,
     0,
     0,
     1,
     0,
     "*",
     0,
     "objtally: option requires an argument n\r\n"},
    {"an option as the class name", {"-n", "-r"}, 0, 0, 0, 0, 1, 1, "-r", 0, ""},
    {"illegal letter", {"-x"}, 0, 0, 0, 0, 1, 0, "*", 1, "objtally: illegal option x\r\n"},
    {"illegal letters among good ones",
     {"-rx", "-qs"},
     1,
     1,
     0,
     0,
     1,
     0,
     "*",
     2,
     "objtally: illegal option x\r\nobjtally: illegal option q\r\n"},
    {"a colon is no letter", {"-:"}, 0, 0, 0, 0, 1, 0, "*", 1, "objtally: illegal option :\r\n"},
    {"double dash ends the options", {"--", "-r"}, 0, 0, 0, 0, 1, 0, "*", 0, ""},
    {"double dash word ends the options", {"-s", "--report", "-r"}, 0, 1, 0, 0, 1, 0, "*", 0, ""},
    {"lone dash is skipped", {"-", "-r"}, 1, 0, 0, 0, 1, 0, "*", 0, ""},
    {"first word without a dash ends the scan", {"list", "-r"}, 0, 0, 0, 0, 1, 0, "*", 0, ""},
    {"blank class name is ignored", {"-n", " \t "}, 0, 0, 0, 0, 1, 0, "*", 0, ""},
    {"empty class name is ignored", {"-n", ""}, 0, 0, 0, 0, 1, 0, "*", 0, ""},
    {"padded class name",
     {"-n", "  organizational unit  "},
     0,
     0,
     0,
     0,
     1,
     1,
     "organizational_unit",
     0,
     ""},
    {"inner tab stays", {"-n", "\tPrint\tQueue X\n"}, 0, 0, 0, 0, 1, 1, "Print\tQueue_X", 0, ""},
    {"second class name counts", {"-nUser", "-N", "Volume"}, 0, 0, 0, 0, 1, 1, "Volume", 0, ""},
    {"blank second name keeps the first",
     {"-n", "User", "-n", "  "},
     0,
     0,
     0,
     0,
     1,
     1,
     "User",
     0,
     ""},
    {"over-long class name is cut", {"-n", kLong}, 0, 0, 0, 0, 1, 1, kLong.substr(0, 257), 0, ""},
    {"leading blanks do not count towards the cut",
     {"-n", std::string(300, ' ') + "User " + kLong},
     0,
     0,
     0,
     0,
     1,
     1,
     ("User_" + kLong).substr(0, 257),
     0,
     ""},
};

class OptionTable : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionTable, LeavesSettingsAndMessages) {
  const OptionCase& c = GetParam();
  MemoryPc pc;
  SetPc(&pc);
  ResetRunState();
  std::vector<std::string> texts = {"objtally"};
  texts.insert(texts.end(), c.arguments.begin(), c.arguments.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of texts, so texts must not grow or change from here on.
  for (std::string& text : texts) argv.push_back(text.data());
  // ScanOption ignores its count argument and recognizes the end of the list only by this null.
  argv.push_back(nullptr);

  const int16_t usageErrors = ScanCommandLine(static_cast<int>(texts.size()), argv.data());

  EXPECT_EQ(Settings.writeReport, c.writeReport);
  EXPECT_EQ(Settings.searchSubtree, c.searchSubtree);
  EXPECT_EQ(Settings.appendReport, c.appendReport);
  EXPECT_EQ(Settings.diagnostics, c.diagnostics);
  EXPECT_EQ(Page.pauseFlag, c.pauseFlag);
  EXPECT_EQ(Settings.classFilterGiven, c.classFilterGiven);
  EXPECT_EQ(std::string(Settings.classFilter), c.classFilter);
  EXPECT_EQ(usageErrors, c.usageErrors);
  EXPECT_EQ(pc.StderrText(), c.stderrText);
  EXPECT_EQ(pc.StdoutText(), "");
  // pc is a local object, so it is detached before it goes out of scope. The checks above are
  // EXPECT rather than ASSERT, so this clean-up runs even after a mismatch.
  SetPc(nullptr);
  ResetRunState();
}

INSTANTIATE_TEST_SUITE_P(CommandLines, OptionTable, ::testing::ValuesIn(kOptionCases),
                         [](const ::testing::TestParamInfo<OptionCase>& tested) {
                           // Test names may hold only letters, digits and underscores, and must be
                           // unique: "trailing -n" becomes "trailing__n", and two titles differing
                           // only in punctuation would collide.
                           std::string name;
                           for (const char* c = tested.param.title; *c != '\0'; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

// The scanner stops for good: a later call after -1 finds nothing more, and optionIndex stays on
// the first word that is not an option.
TEST(ScanOption, StopsOnFirstWordAndStaysThere) {
  ResetRunState();
  char program[] = "objtally", r[] = "-r", word[] = "list", s[] = "-s";
  char* argv[] = {program, r, word, s, nullptr};
  // The letter ends its word, so this call already moves optionIndex from 1 to 2; the next one
  // meets "list" there and returns -1 without moving.
  EXPECT_EQ(ScanOption(4, argv, "rs"), 'r');
  EXPECT_EQ(ScanOption(4, argv, "rs"), -1);
  EXPECT_EQ(OptionScan.optionIndex, 2);
  EXPECT_EQ(ScanOption(4, argv, "rs"), -1);
  ResetRunState();
}

// An option that lacks its argument ends the scan as well: optionIndex stays on the list's
// closing null, so that a later call does not read past it.
TEST(ScanOption, StopsForGoodAfterAMissingArgument) {
  MemoryPc pc;
  SetPc(&pc);
  ResetRunState();
  char program[] = "objtally", n[] = "-n";
  char* argv[] = {program, n, nullptr};
  EXPECT_EQ(ScanOption(2, argv, "n:"), -1);
  EXPECT_EQ(OptionScan.optionIndex, 2);
  // Finds the closing null at index 2 and returns silently, which is why the message is expected
  // only once below.
  EXPECT_EQ(ScanOption(2, argv, "n:"), -1);
  EXPECT_EQ(OptionScan.optionIndex, 2);
  EXPECT_EQ(pc.StderrText(), "objtally: option requires an argument n\r\n");
  SetPc(nullptr);
  ResetRunState();
}

TEST(ScanOption, ArgumentListWithoutProgramName) {
  ResetRunState();
  char* argv[] = {nullptr};
  // The null at index 0 keeps optionIndex at 0, and the scanner returns before looking at index 1,
  // which would lie outside this array.
  EXPECT_EQ(ScanOption(0, argv, "rs"), -1);
  ResetRunState();
}

TEST(TextRoutines, BlankTrimAndUnderscores) {
  EXPECT_EQ(IsBlank(""), 1);
  EXPECT_EQ(IsBlank(" \t\n\v\f\r"), 1);
  EXPECT_EQ(IsBlank("\xA0"), 0);  // upper-half bytes are not white space
  EXPECT_EQ(IsBlank(" x "), 0);

  char both[] = " \t a b \r\n";
  EXPECT_EQ(std::string(TrimRight(TrimLeft(both))), "a b");
  char onlySpace[] = " \t ";
  EXPECT_EQ(std::string(TrimRight(onlySpace)), "");
  // The literal is split because a and b are hex digits and would otherwise be read as part of the
  // \xFF escape.
  char highByte[] =
      "\xFF"
      "ab\xFF ";
  EXPECT_EQ(std::string(TrimLeft(TrimRight(highByte))),
            "\xFF"
            "ab\xFF");
  char spaces[] = " a\tb c ";
  EXPECT_EQ(std::string(SpacesToUnderscores(spaces)), "_a\tb_c_");
}

TEST(ClassNames, CompareFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(ClassNamesEqual("Volume", "VOLUME"));
  EXPECT_TRUE(ClassNamesEqual("Organizational_Unit", "organizational_unit"));
  // The shorter name's closing NUL is compared with 's', so a mere prefix does not match.
  EXPECT_FALSE(ClassNamesEqual("Volume", "Volumes"));
  EXPECT_FALSE(
      ClassNamesEqual("\xC4"
                      "rger",
                      "\xE4"
                      "rger"));             // no folding in the upper half
  EXPECT_FALSE(ClassNamesEqual("[", "{"));  // [ and { differ by 0x20 too
}

}  // namespace
