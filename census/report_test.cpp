// The report file byte for byte against golden files (the memory PC's clock is fixed at
// October 8, 1995, 14:03:27), and the report's failures.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "census/census.h"
#include "census/census_test_support.h"

namespace {

struct GoldenCase {
  const char* title;
  std::vector<std::string> arguments;
  const char* golden;
};

void PrintTo(const GoldenCase& tested, std::ostream* out) {
  *out << tested.title;
}

class GoldenReport : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenReport, MatchesByteForByte) {
  const GoldenCase& c = GetParam();
  FixtureFolder folder(SmallDirectory(), kSmallNameContext);
  MemoryPc pc;
  ASSERT_EQ(RunProgram(pc, c.arguments), 0);
  EXPECT_EQ(pc.StdoutText(), "");
  ExpectGolden(folder.ReadFile("OBJTALLY.RPT"), c.golden);
  EXPECT_NE(pc.ScreenText().find("Report file, OBJTALLY.RPT, generated."), std::string::npos)
      << pc.ScreenText();
}

// The subtree census holds classes with none and with two objects, names with spaces, and the
// schema-extensions block; one level below the context holds fewer.
INSTANTIATE_TEST_SUITE_P(
    Report, GoldenReport,
    ::testing::Values(GoldenCase{"Subtree", {"-s", "-r"}, "small_subtree.rpt"},
                      GoldenCase{"OneLevel", {"-r"}, "small_one_level.rpt"},
                      GoldenCase{"OneClass", {"-r", "-s", "-n", "user"}, "small_user.rpt"},
                      GoldenCase{
                          "FilterMatchingNothing", {"-r", "-n", "Nothing"}, "small_nothing.rpt"}),
    [](const ::testing::TestParamInfo<GoldenCase>& tested) { return tested.param.title; });

// Object lines turn every blank into '_', wherever it stands in a name of any length, and leave
// every other byte as it is, bytes with the blank's low bits too.
TEST(Report, ObjectLinesTurnEveryBlankIntoAnUnderscore) {
  FixtureFolder folder(SmallDirectory(), kSmallNameContext);
  ResetRunState();
  ASSERT_TRUE(OpenReportFile());
  const char kOthers[] = {'a', '_', '\xA0', '\x7F', '!', '\xFF', 'Z', '\x60'};
  std::string expected;
  std::vector<size_t> lengths;
  for (size_t length = 1; length <= 80; ++length) lengths.push_back(length);
  for (size_t length :
       {kNameAreaBytes - 18, kNameAreaBytes - 17, kNameAreaBytes - 2, kNameAreaBytes - 1})
    lengths.push_back(length);
  for (size_t length : lengths) {
    for (size_t place = 0; place<length; place += length> 40 ? 37 : 1) {
      std::string name;
      for (size_t i = 0; i < length; ++i) name += kOthers[(i + length) % sizeof kOthers];
      name[place] = ' ';
      name[length - 1 - place / 2] = ' ';
      // In its area, as the census reads it, with blanks after its end.
      char area[kNameAreaBytes];
      std::memset(area, ' ', sizeof area);
      std::memcpy(area, name.c_str(), name.size() + 1);
      WriteObjectLine(area);
      std::replace(name.begin(), name.end(), ' ', '_');
      expected += std::string(13, ' ') + name + "\r\n";
    }
  }
  ASSERT_TRUE(CloseReportFile());
  EXPECT_EQ(folder.ReadFile("OBJTALLY.RPT"), expected);
}

TEST(Report, ReplacedWithoutAppendAddedWithAppend) {
  FixtureFolder folder(SmallDirectory(), kSmallNameContext);
  const std::string oneReport = ReadTestData("small_user.rpt");
  const std::string previous = "an older report\r\n";

  folder.WriteFile("OBJTALLY.RPT", previous);
  MemoryPc replacing;
  ASSERT_EQ(RunProgram(replacing, {"-r", "-s", "-n", "user"}), 0);
  EXPECT_EQ(folder.ReadFile("OBJTALLY.RPT"), oneReport);

  folder.WriteFile("OBJTALLY.RPT", previous);
  MemoryPc appending;
  ASSERT_EQ(RunProgram(appending, {"-rsa", "-n", "user"}), 0);
  EXPECT_EQ(folder.ReadFile("OBJTALLY.RPT"), previous + oneReport);

  ASSERT_EQ(unlink((folder.Path() + "/OBJTALLY.RPT").c_str()), 0);
  MemoryPc creating;
  ASSERT_EQ(RunProgram(creating, {"-a", "-r", "-s", "-n", "user"}), 0);
  EXPECT_EQ(folder.ReadFile("OBJTALLY.RPT"), oneReport);
}

TEST(Report, AppendWithoutReportWritesNothing) {
  FixtureFolder folder(SmallDirectory(), kSmallNameContext);
  MemoryPc pc;
  ASSERT_EQ(RunProgram(pc, {"-a"}), 0);
  EXPECT_FALSE(folder.Exists("OBJTALLY.RPT"));
}

TEST(Report, EscAtPromptStillEndsTheReport) {
  FixtureFolder folder(ManyClassDirectory(40), "O=Acme");
  MemoryPc pc;
  pc.Arrive("\x1b");
  ASSERT_EQ(RunProgram(pc, {"-r"}), 0);
  ExpectGolden(folder.ReadFile("OBJTALLY.RPT"), "many_esc.rpt");
  EXPECT_EQ(pc.ScreenText().find("generated"), std::string::npos) << pc.ScreenText();
}

TEST(Report, CannotBeOpened) {
  FixtureFolder folder(SmallDirectory(), kSmallNameContext);
  ASSERT_EQ(mkdir((folder.Path() + "/OBJTALLY.RPT").c_str(), 0755), 0);
  MemoryPc pc;
  ASSERT_EQ(RunProgram(pc, {"-r"}), 0);
  const std::string screen = pc.ScreenText();
  const size_t message = screen.find("Error opening report file (OBJTALLY.RPT)");
  ASSERT_NE(message, std::string::npos) << screen;
  EXPECT_EQ(screen.find("Directory Classes"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Total objects"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("generated"), std::string::npos) << screen;
  EXPECT_EQ(pc.AttributeAt(10, 0), 0x1C) << screen;  // below the header's blank line
  EXPECT_EQ(pc.StdoutText(), "");
}

// A full disk: the writes or the close fail, and the screen says so instead of claiming the
// report was generated.
TEST(Report, WritesThatFailAreReported) {
  for (const char* arguments : {"-r", "-ra"}) {
    SCOPED_TRACE(arguments);
    FixtureFolder folder(SmallDirectory(), kSmallNameContext);
    ASSERT_EQ(symlink("/dev/full", (folder.Path() + "/OBJTALLY.RPT").c_str()), 0);
    MemoryPc pc;
    ASSERT_EQ(RunProgram(pc, {arguments, "-s"}), 0);
    const std::string screen = pc.ScreenText();
    EXPECT_EQ(screen.find("generated"), std::string::npos) << screen;
    const size_t row = screen.find("Error writing report file (OBJTALLY.RPT)");
    ASSERT_NE(row, std::string::npos) << screen;
    EXPECT_NE(screen.find("Total objects found:      7"), std::string::npos) << screen;
    // The message stands in light red on the row after the blank row below the total.
    for (int r = 0; r < 25; ++r) {
      if (pc.RowTrimmed(r) == "Error writing report file (OBJTALLY.RPT)") {
        EXPECT_EQ(pc.AttributeAt(r, 0), 0x1C);
        EXPECT_EQ(pc.RowTrimmed(r - 1), "");
      }
    }
  }
}

// The files of the folder whose names begin with OBJTALLY.RPT.
std::vector<std::string> ReportFiles(const FixtureFolder& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("OBJTALLY.RPT", 0) == 0) names.push_back(name);
  }
  return names;
}

// A finished report takes the old one's place with its mode; a link to a report stays a link;
// another hard link to the old report keeps the old one.
TEST(Report, ReplacesTheOldReportWholeKeepingItsModeAndLinks) {
  FixtureFolder folder(SmallDirectory(), kSmallNameContext);
  const std::string oneReport = ReadTestData("small_user.rpt");
  folder.WriteFile("OBJTALLY.RPT", "an older report\r\n");
  ASSERT_EQ(chmod((folder.Path() + "/OBJTALLY.RPT").c_str(), 0640), 0);
  ASSERT_EQ(link((folder.Path() + "/OBJTALLY.RPT").c_str(), (folder.Path() + "/older").c_str()), 0);
  MemoryPc pc;
  ASSERT_EQ(RunProgram(pc, {"-r", "-s", "-n", "user"}), 0);
  EXPECT_EQ(folder.ReadFile("OBJTALLY.RPT"), oneReport);
  EXPECT_EQ(folder.ReadFile("older"), "an older report\r\n");
  struct stat info;
  ASSERT_EQ(stat((folder.Path() + "/OBJTALLY.RPT").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(ReportFiles(folder), std::vector<std::string>{"OBJTALLY.RPT"});

  ASSERT_EQ(mkdir((folder.Path() + "/kept").c_str(), 0755), 0);
  folder.WriteFile("kept/old.rpt", "an older report\r\n");
  ASSERT_EQ(unlink((folder.Path() + "/OBJTALLY.RPT").c_str()), 0);
  ASSERT_EQ(symlink("kept/old.rpt", (folder.Path() + "/OBJTALLY.RPT").c_str()), 0);
  MemoryPc appending;
  ASSERT_EQ(RunProgram(appending, {"-r", "-a", "-s", "-n", "user"}), 0);
  struct stat link;
  ASSERT_EQ(lstat((folder.Path() + "/OBJTALLY.RPT").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(folder.ReadFile("kept/old.rpt"), "an older report\r\n" + oneReport);
}

// A name that cannot be read ends its class's names in the report: those read before it are
// all there.
TEST(Report, NamesReadBeforeOneThatFailsAreWritten) {
  FixtureFolder folder(SmallDirectory(), kSmallNameContext);
  std::string expected = ReadTestData("small_user.rpt");
  const std::string third = "             Bob.East.Sales.Acme\r\n";
  ASSERT_NE(expected.find(third), std::string::npos);
  expected.erase(expected.find(third), third.size());
  MemoryPc pc;
  ASSERT_EQ(RunProgram(pc, {"-r", "-s", "-c", "-n", "user"}, "NWDSGetObjectName#3=-307"), 0);
  EXPECT_EQ(folder.ReadFile("OBJTALLY.RPT"), expected);
}

// A write that fails part way (the file size limit of the process stands in for a full disk)
// leaves the old report exactly as it was, and nothing beside it.
TEST(Report, AFailedWriteLeavesTheOldReportAsItWas) {
  for (const char* arguments : {"-r", "-ra"}) {
    SCOPED_TRACE(arguments);
    FixtureFolder folder(SmallDirectory(), kSmallNameContext);
    const std::string previous = "an older report\r\n";
    folder.WriteFile("OBJTALLY.RPT", previous);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 600;
    void (*savedHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    MemoryPc pc;
    const int status = RunProgram(pc, {arguments, "-s"});
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, savedHandler);
    EXPECT_EQ(status, 0);
    EXPECT_NE(pc.ScreenText().find("Error writing report file (OBJTALLY.RPT)"), std::string::npos)
        << pc.ScreenText();
    EXPECT_EQ(folder.ReadFile("OBJTALLY.RPT"), previous);
    EXPECT_EQ(ReportFiles(folder), std::vector<std::string>{"OBJTALLY.RPT"});
  }
}

// DIRECTORY naming the report file (by any name) with option r is refused at start: the report
// would replace the directory it is read from. Without r the census runs.
TEST(Report, TheDirectoryFileIsNeverReplacedByTheReport) {
  FixtureFolder folder(SmallDirectory(), kSmallNameContext);
  ASSERT_EQ(symlink("directory.ldif", (folder.Path() + "/OBJTALLY.RPT").c_str()), 0);
  MemoryPc refused;
  EXPECT_EQ(RunProgram(refused, {"-r", "-s"}), 1);
  EXPECT_EQ(refused.StdoutText(),
            "\nThe directory file is the report file (OBJTALLY.RPT): the report would replace "
            "it.\n");
  EXPECT_EQ(refused.ScreenText().find("Directory Classes"), std::string::npos);
  EXPECT_EQ(folder.ReadFile("directory.ldif"), SmallDirectory());
  MemoryPc counted;
  EXPECT_EQ(RunProgram(counted, {"-s"}), 0);
  EXPECT_NE(counted.ScreenText().find("Total objects found:      7"), std::string::npos);
}

// After Esc the closing message is left out, but a failed write is still shown, without a second
// page prompt after the one the user ended the listing at.
TEST(Report, WriteFailureShownAfterEsc) {
  FixtureFolder folder(ManyClassDirectory(40), "O=Acme");
  ASSERT_EQ(symlink("/dev/full", (folder.Path() + "/OBJTALLY.RPT").c_str()), 0);
  MemoryPc pc;
  pc.Arrive("\x1b");
  ASSERT_EQ(RunProgram(pc, {"-r"}), 0);
  const std::string screen = pc.ScreenText();
  EXPECT_NE(screen.find("Error writing report file (OBJTALLY.RPT)"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Total objects found"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Press any key"), std::string::npos) << screen;
  EXPECT_EQ(pc.EndOfInputReads(), 0);
}

}  // namespace
