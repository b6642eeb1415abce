// The built program from the outside: in line mode (standard output a pipe) against a golden
// transcript, and on a terminal of 80 x 25 in tmux, with page prompts answered by keys.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/shell_test_support.h"
#include "testing/tmux_session.h"

namespace fs = std::filesystem;

namespace {

// A temporary folder with a copy of the sample's NET.CFG whose DIRECTORY names the sample in its
// folder of the binary directory, so that the program's report lands here.
class SampleFolder {
 public:
  SampleFolder() {
    std::string pattern = (fs::temp_directory_path() / "objtally-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    std::istringstream config(ReadWholeFile(fs::path(OBJTALLY_SAMPLE_DIR) / "NET.CFG"));
    std::ofstream out(path_ / "NET.CFG");
    std::string line;
    while (std::getline(config, line)) {
      const size_t equals = line.find('=');
      std::string key = line.substr(0, equals == std::string::npos ? 0 : equals);
      while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
      for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (key == "DIRECTORY") {
        std::string value = line.substr(equals + 1);
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
          value.erase(0, 1);
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
          value.pop_back();
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        out << "DIRECTORY = \"" << (fs::path(OBJTALLY_SAMPLE_DIR) / value).string() << "\"\n";
      } else {
        out << line << "\n";
      }
    }
  }
  ~SampleFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

TEST(EndToEnd, LineModeTranscriptOfTheSample) {
  ASSERT_TRUE(fs::exists(fs::path(OBJTALLY_SAMPLE_DIR) / "NET.CFG"));
  SampleFolder folder;
  const ShellResult run = RunShell("cd " + ShellQuoted(folder.Path().string()) + " && " +
                                   ShellQuoted(OBJTALLY_BINARY) + " -s -r </dev/null 2>stderr.txt");
  EXPECT_EQ(run.status, 0);
  std::ifstream golden(fs::path(CENSUS_TESTDATA_DIR) / "sample_line_mode.txt", std::ios::binary);
  std::ostringstream expected;
  expected << golden.rdbuf();
  EXPECT_EQ(run.output, expected.str());
  EXPECT_EQ(ReadWholeFile(folder.Path() / "stderr.txt"), "");
  const std::string report = ReadWholeFile(folder.Path() / "OBJTALLY.RPT");
  const std::string end = "\r\n              *** End of Report ***\r\n";
  ASSERT_GE(report.size(), end.size());
  EXPECT_EQ(report.substr(report.size() - end.size()), end);
}

// Run from a folder without NET.CFG, the program finds none: the sample's NET.CFG is not beside
// the program, so nothing else is counted in its place.
TEST(EndToEnd, AFolderWithoutSettingsFindsNone) {
  SampleFolder folder;
  fs::remove(folder.Path() / "NET.CFG");
  const ShellResult run = RunShell("cd " + ShellQuoted(folder.Path().string()) + " && HOME=. " +
                                   ShellQuoted(OBJTALLY_BINARY) + " </dev/null 2>stderr.txt");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output.find("Directory Classes"), std::string::npos) << run.output;
  EXPECT_NE(ReadWholeFile(folder.Path() / "stderr.txt").find("NET.CFG: not found"),
            std::string::npos);
}

// Starts the program in a new session of the size (80 x 25 unless given); the exit status lands in
// the file status.<session> and the pane then stays as the program left it. A standard input
// command, when given, is piped into the program.
void StartSession(const Tmux& tmux, const std::string& session, const SampleFolder& folder,
                  const std::string& arguments, const std::string& size = "-x 80 -y 25",
                  const std::string& inputCommand = "") {
  const ShellResult started = tmux.Start(session, folder.Path(),
                                         (inputCommand.empty() ? "" : inputCommand + " | ") +
                                             ShellQuoted(OBJTALLY_BINARY) + " " + arguments,
                                         size);
  ASSERT_EQ(started.status, 0) << started.output;
}

// Polls the pane, cells and colours, until it equals the expected capture; returns the last one.
std::string WaitForCapture(const Tmux& tmux, const std::string& session,
                           const std::string& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string shown = tmux.Capture(session, true);
  while (shown != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shown = tmux.Capture(session, true);
  }
  return shown;
}

// The lines of a capture.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(EndToEnd, TerminalSessionsInTmux) {
  if (RunShell("command -v tmux >/dev/null 2>&1").status != 0) GTEST_SKIP() << "tmux is missing";
  SampleFolder folder;
  Tmux tmux;

  // A census with a report: the first prompt answered with any key, the next with C.
  StartSession(tmux, "paged", folder, "-s -r");
  ASSERT_TRUE(tmux.WaitForText("paged", "Press any key to continue")) << tmux.Capture("paged");
  EXPECT_EQ(tmux.Run("display -p -t paged '#{pane_width}x#{pane_height}'").output, "80x25\n");
  const std::string firstPage = tmux.Capture("paged", true);
  EXPECT_NE(firstPage.find("OBJTALLY"), std::string::npos) << firstPage;
  EXPECT_NE(firstPage.find("44m"), std::string::npos) << "no blue background:\n" << firstPage;
  tmux.Run("send-keys -t paged x");
  const fs::path pagedStatus = folder.Path() / "status.paged";
  // A second prompt, if the sample fills more than two pages, is answered with C.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool answeredC = false;
  while (!fs::exists(pagedStatus) && std::chrono::steady_clock::now() < deadline) {
    if (!answeredC && tmux.Capture("paged").find("Press any key") != std::string::npos) {
      tmux.Run("send-keys -t paged C");
      answeredC = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(WaitForFile(pagedStatus)) << tmux.Capture("paged");
  EXPECT_EQ(ReadWholeFile(pagedStatus), "0\n");
  const std::string pagedScreen = tmux.Capture("paged");
  EXPECT_NE(pagedScreen.find("Total objects found:"), std::string::npos) << pagedScreen;
  EXPECT_NE(pagedScreen.find("Report file, OBJTALLY.RPT, generated."), std::string::npos)
      << pagedScreen;
  EXPECT_EQ(pagedScreen.find("Press any key"), std::string::npos) << pagedScreen;
  // The cursor stays on the last row, column 1; the screen stays as drawn.
  EXPECT_EQ(tmux.Run("display -p -t paged '#{cursor_y} #{cursor_x}'").output, "24 1\n");
  EXPECT_NE(ReadWholeFile(folder.Path() / "OBJTALLY.RPT").find("*** End of Report ***"),
            std::string::npos);

  // A second run ended with Esc at the first prompt: no total, no closing message.
  StartSession(tmux, "esc", folder, "-r");
  ASSERT_TRUE(tmux.WaitForText("esc", "Press any key to continue")) << tmux.Capture("esc");
  tmux.Run("send-keys -t esc Escape");
  const fs::path escStatus = folder.Path() / "status.esc";
  ASSERT_TRUE(WaitForFile(escStatus)) << tmux.Capture("esc");
  EXPECT_EQ(ReadWholeFile(escStatus), "0\n");
  const std::string escScreen = tmux.Capture("esc");
  EXPECT_EQ(escScreen.find("Total objects found"), std::string::npos) << escScreen;
  EXPECT_EQ(escScreen.find("generated"), std::string::npos) << escScreen;
  EXPECT_EQ(escScreen.find("Press any key"), std::string::npos) << escScreen;
  EXPECT_NE(escScreen.find("Directory Classes"), std::string::npos) << escScreen;
  EXPECT_EQ(tmux.Run("display -p -t esc '#{cursor_y} #{cursor_x}'").output, "24 1\n");
  const std::string report = ReadWholeFile(folder.Path() / "OBJTALLY.RPT");
  EXPECT_NE(report.find("*** End of Report ***"), std::string::npos);
}

// Most terminals open at 80 x 24: the screen is drawn all the same, its top row (blank when the
// program starts) left out while the cursor is below it. A resize draws the whole screen again:
// back at its size the pane is cell for cell and colour for colour what it was, and a pane made
// too small shows the screen again once it is large enough, as a run at that size shows it.
TEST(EndToEnd, A24RowTerminalShowsTheScreenAndResizesRedrawIt) {
  if (RunShell("command -v tmux >/dev/null 2>&1").status != 0) GTEST_SKIP() << "tmux is missing";
  SampleFolder folder;
  Tmux tmux;
  StartSession(tmux, "full", folder, "-s -r");
  StartSession(tmux, "short", folder, "-s -r", "-x 80 -y 24");
  ASSERT_TRUE(tmux.WaitForText("full", "Press any key to continue")) << tmux.Capture("full");
  ASSERT_TRUE(tmux.WaitForText("short", "Press any key to continue")) << tmux.Capture("short");
  const std::string fullScreen = tmux.Capture("full", true);
  const std::string shortScreen = tmux.Capture("short", true);
  EXPECT_NE(shortScreen.find("44m"), std::string::npos) << "no blue background:\n" << shortScreen;
  const std::vector<std::string> shortRows = Lines(tmux.Capture("short"));
  const std::vector<std::string> fullRows = Lines(tmux.Capture("full"));
  ASSERT_EQ(shortRows.size(), 24u);
  ASSERT_EQ(fullRows.size(), 25u);
  EXPECT_EQ(fullRows[0], "");
  // Rows 1 to 24 of the screen, on the terminal's rows 0 to 23, the prompt on the last.
  EXPECT_EQ(std::vector<std::string>(fullRows.begin() + 1, fullRows.end()), shortRows);
  EXPECT_EQ(shortRows[0], "OBJTALLY Version MT-1.00");
  EXPECT_EQ(tmux.Run("display -p -t short '#{cursor_y}'").output, "23\n");

  tmux.Run("resize-window -t short -x 100 -y 30");
  tmux.Run("resize-window -t short -x 80 -y 24");
  EXPECT_EQ(WaitForCapture(tmux, "short", shortScreen), shortScreen);
  tmux.Run("resize-window -t short -x 60 -y 20");
  EXPECT_TRUE(tmux.WaitForText("short", "needs a terminal of 80 x 24")) << tmux.Capture("short");
  tmux.Run("resize-window -t short -x 80 -y 25");
  EXPECT_EQ(WaitForCapture(tmux, "short", fullScreen), fullScreen);

  // The run goes on as usual after the resizes.
  tmux.Run("send-keys -t short C");
  ASSERT_TRUE(WaitForFile(folder.Path() / "status.short")) << tmux.Capture("short");
  EXPECT_EQ(ReadWholeFile(folder.Path() / "status.short"), "0\n");
  EXPECT_NE(tmux.Capture("short").find("Total objects found:"), std::string::npos);

  // A run that ends while the window is too small leaves what it showed as plain lines.
  tmux.Run("resize-window -t full -x 60 -y 20");
  EXPECT_TRUE(tmux.WaitForText("full", "needs a terminal of 80 x 24")) << tmux.Capture("full");
  tmux.Run("send-keys -t full Escape");
  ASSERT_TRUE(WaitForFile(folder.Path() / "status.full")) << tmux.Capture("full");
  const std::string endedSmall = tmux.Capture("full");
  EXPECT_EQ(endedSmall.find("needs a terminal"), std::string::npos) << endedSmall;
  EXPECT_NE(endedSmall.find("Directory Classes            Counts"), std::string::npos)
      << endedSmall;
}

// With standard input a file or a pipe, the page prompt takes its bytes as keys and answers as C
// only once they have run out.
TEST(EndToEnd, KeysFromRedirectedInputAnswerThePrompts) {
  if (RunShell("command -v tmux >/dev/null 2>&1").status != 0) GTEST_SKIP() << "tmux is missing";
  SampleFolder folder;
  Tmux tmux;
  struct Case {
    const char* session;
    const char* input;
    bool listingEnds;  // the total is shown
  };
  const Case cases[] = {
      {"esc", "printf '\\033'", false},
      {"anykey", "printf x", true},
      {"nothing", "cat /dev/null", true},
  };
  for (const Case& c : cases) StartSession(tmux, c.session, folder, "-s", "-x 80 -y 25", c.input);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    const fs::path status = folder.Path() / ("status." + std::string(c.session));
    ASSERT_TRUE(WaitForFile(status)) << tmux.Capture(c.session);
    EXPECT_EQ(ReadWholeFile(status), "0\n");
    const std::string screen = tmux.Capture(c.session);
    EXPECT_EQ(screen.find("Total objects found:") != std::string::npos, c.listingEnds) << screen;
    EXPECT_EQ(screen.find("Press any key"), std::string::npos) << screen;
  }
}

}  // namespace
