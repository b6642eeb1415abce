// End-to-end: console_demo on an 80 x 25 tmux pane (colours, glyphs, the page prompt answered by
// keys, the drawing and cursor left after exit), and with its output piped (plain text, no wait).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/shell_test_support.h"

namespace {

namespace fs = std::filesystem;

// One cell as tmux shows it: the glyph and the PC attribute its colours stand for.
struct PaneCell {
  std::string glyph = " ";
  int attribute = -1;  // -1: the terminal's default colours
};

// Reads "capture-pane -e" output: lines of UTF-8 text with SGR sequences between them.
std::vector<std::vector<PaneCell>> ParsePane(const std::string& captured) {
  // SGR numbers colours with red in bit 0 and blue in bit 2, PC attributes the other way round, so
  // the table swaps 1 with 4 and 3 with 6. SGR 31 gives n = 1 and PC colour 4; SGR 91 gives n = 9
  // and 8 + 4 = 12.
  static const int kPcColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  std::vector<std::vector<PaneCell>> rows(1);
  // Kept outside the loop, so a colour set on one row still holds on the next until a sequence
  // changes it.
  int foreground = -1, background = -1;
  bool blink = false;
  auto setColour = [&](int n, bool isForeground) {
    int pc = n < 8 ? kPcColour[n] : 8 + kPcColour[n - 8];
    (isForeground ? foreground : background) = pc;
  };
  for (size_t i = 0; i < captured.size();) {
    unsigned char b = static_cast<unsigned char>(captured[i]);
    if (b == '\n') {
      // A newline at the very end of the capture leaves an empty last row, which At reads as
      // blanks.
      rows.emplace_back();
      ++i;
    } else if (b == 0x1B && i + 1 < captured.size() && captured[i + 1] == '[') {
      size_t end = captured.find('m', i);
      std::stringstream parameters(captured.substr(i + 2, end - i - 2));
      std::vector<int> numbers;
      for (std::string n; std::getline(parameters, n, ';');)
        numbers.push_back(std::atoi(n.c_str()));
      // ESC[m without parameters is a reset, the same as ESC[0m.
      if (numbers.empty()) numbers.push_back(0);
      for (size_t k = 0; k < numbers.size(); ++k) {
        int n = numbers[k];
        if (n == 0) foreground = background = -1, blink = false;
        if (n == 5) blink = true;
        if (n == 25) blink = false;
        if (n >= 30 && n <= 37) setColour(n - 30, true);
        if (n >= 90 && n <= 97) setColour(n - 90 + 8, true);
        if (n >= 40 && n <= 47) setColour(n - 40, false);
        if (n >= 100 && n <= 107) setColour(n - 100 + 8, false);
        if (n == 39) foreground = -1;
        if (n == 49) background = -1;
        // The indexed form, such as 38;5;12, takes three parameters. Skipping the two used here
        // keeps the 5 from being read as blink on the next pass, and the mask keeps the table
        // index below 8.
        if ((n == 38 || n == 48) && k + 2 < numbers.size() && numbers[k + 1] == 5) {
          setColour(numbers[k + 2] & 15, n == 38);
          k += 2;
        }
      }
      i = end + 1;
    } else {
      // The lead byte tells the length of the UTF-8 sequence: 0xE2, which starts the line and
      // block glyphs tested below, means 3 bytes for a single cell.
      size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      PaneCell cell;
      cell.glyph = captured.substr(i, length);
      // Unless both colours are explicit the attribute stays -1. Light red on blue is 12 | 1 << 4
      // = 0x1C. Blink shares bit 7 with a bright background.
      if (foreground >= 0 && background >= 0) {
        cell.attribute = foreground | background << 4 | (blink ? 0x80 : 0);
      }
      rows.back().push_back(cell);
      i += length;
    }
  }
  return rows;
}

// Runs the demo in a tmux server of its own. The constructor writes the files, Start opens the
// session, and the tests then poll the screen or the files the script leaves, because the demo
// runs beside the test and nothing signals its progress.
class TmuxDemo {
 public:
  // The process id keeps test processes running at the same time apart, the counter the tests
  // within one process. In run.sh, INT is trapped rather than ignored, since an ignored signal
  // would stay ignored in the demo too. The final sleep keeps the pane alive for captures after
  // the demo has ended.
  TmuxDemo() {
    static int sessions = 0;
    socket_ = "objtally-demo-" + std::to_string(getpid()) + "-" + std::to_string(++sessions);
    dir_ = fs::temp_directory_path() / socket_;
    fs::create_directories(dir_);
    // Without the status line all 25 rows belong to the pane. The temporary stream closes at the
    // end of the statement, so the file is complete before Start uses it.
    std::ofstream(dir_ / "tmux.conf") << "set -g status off\n";
    // The shell outlives a Ctrl-C of the demo, records how it ended and the terminal's modes.
    std::ofstream(dir_ / "run.sh")
        << "trap true INT\n\"$@\"\necho $? > " << ShellQuoted((dir_ / "status").string())
        << "\nstty -a > " << ShellQuoted((dir_ / "stty").string()) << "\nexec sleep 120\n";
  }
  // The server goes first, so that its shell no longer uses the directory being removed. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  ~TmuxDemo() {
    Tmux("kill-server");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Paths are quoted once for the pane's shell and the whole command again for the shell that runs
  // tmux; arguments stay unquoted and may hold several words. True means the session was created,
  // not that the demo succeeded.
  bool Start(const std::string& arguments) {
    std::string command = "sh " + ShellQuoted((dir_ / "run.sh").string()) + " " +
                          ShellQuoted(CONSOLE_DEMO_PATH) + " " + arguments;
    return RunShell("tmux -u -L " + socket_ + " -f " + ShellQuoted((dir_ / "tmux.conf").string()) +
                    " new-session -d -x 80 -y 25 -s demo " + ShellQuoted(command) + " 2>&1")
               .status == 0;
  }
  ShellResult Tmux(const std::string& arguments) const {
    return RunShell("tmux -L " + socket_ + " " + arguments + " 2>/dev/null");
  }
  std::string Text() const { return Tmux("capture-pane -p -t demo").output; }
  // -e keeps the colour sequences and -N the trailing blanks, whose colours the tests check as far
  // as column 79.
  std::vector<std::vector<PaneCell>> Cells() const {
    return ParsePane(Tmux("capture-pane -p -e -N -t demo").output);
  }
  // Row first, then column, both from 0; -1 for both if tmux prints nothing.
  std::pair<int, int> Cursor() const {
    std::string xy = Tmux("display-message -p -t demo '#{cursor_y} #{cursor_x}'").output;
    int row = -1, column = -1;
    std::sscanf(xy.c_str(), "%d %d", &row, &column);
    return {row, column};
  }
  void SendKey(const std::string& key) const { Tmux("send-keys -t demo " + key); }

  // Polls until the condition holds, for up to 15 seconds.
  bool WaitFor(const std::function<bool()>& condition) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    // The condition may have come true during the last sleep, so it gets one more look.
    return condition();
  }
  bool WaitForText(const std::string& text) const {
    return WaitFor([&] { return Text().find(text) != std::string::npos; });
  }
  // Empty until the demo has ended. The script writes this file after the exit status, so once
  // there is text here the status is there too.
  std::string TerminalModes() const {
    std::ifstream modes(dir_ / "stty");
    return std::string(std::istreambuf_iterator<char>(modes), {});
  }
  // The demo's exit status once it has ended, or -1.
  int ExitStatus() const {
    std::ifstream status(dir_ / "status");
    // While the file is missing or still empty, the read fails before parsing a number and leaves
    // the -1.
    int value = -1;
    status >> value;
    return value;
  }

 private:
  std::string socket_;
  fs::path dir_;
};

using PaneCells = std::vector<std::vector<PaneCell>>;

// A cell past the end of a captured row (tmux leaves out trailing default blanks) is a blank.
PaneCell At(const PaneCells& cells, int row, int column) {
  // Negative positions are tested before the casts, which would turn them into huge values. A -1
  // from RowHolding thus yields a blank with attribute -1.
  if (row < 0 || column < 0 || static_cast<size_t>(row) >= cells.size() ||
      static_cast<size_t>(column) >= cells[row].size()) {
    return PaneCell{};
  }
  return cells[row][column];
}

bool TmuxInstalled() {
  return RunShell("tmux -V 2>/dev/null").status == 0;
}

// The first matching line from the top, counted from 0 as At and Cursor count, or -1.
int RowHolding(const std::string& screen, const std::string& text) {
  std::istringstream lines(screen);
  int row = 0;
  for (std::string line; std::getline(lines, line); ++row) {
    if (line.find(text) != std::string::npos) return row;
  }
  return -1;
}

const char kPrompt[] = "Press any key to continue (C for Continuous, ESC to end) ...";

// Title and heading lines, then a prompt after every 23 newlines: after rows 17 and 40.
TEST(ConsoleDemoOnTmux, ColouredPagedScreenStaysAfterExit) {
  // GTEST_SKIP returns from the function it stands in, so it has to be in the test body itself.
  if (!TmuxInstalled()) GTEST_SKIP() << "tmux is not installed";
  TmuxDemo demo;
  ASSERT_TRUE(demo.Start("60"));
  // At the prompt the demo waits for a key, so the captures below see a finished page.
  ASSERT_TRUE(demo.WaitForText(kPrompt)) << demo.Text();

  std::string screen = demo.Text();
  PaneCells cells = demo.Cells();
  EXPECT_EQ(RowHolding(screen, "Console demo"), 1);
  EXPECT_EQ(At(cells, 1, 0).glyph, "C");
  EXPECT_EQ(At(cells, 1, 0).attribute, 0x1C);  // light red on blue
  EXPECT_EQ(At(cells, 2, 0).attribute, 0x1B);  // light cyan on blue
  int row17 = RowHolding(screen, "Row 17 ");
  ASSERT_EQ(row17, 22) << screen;
  EXPECT_EQ(At(cells, row17, 0).attribute, 0x1F);
  EXPECT_EQ(At(cells, row17, 7).glyph, "\xe2\x94\x82");  // byte 0xB3, a vertical line
  EXPECT_EQ(At(cells, row17, 9).glyph, "\xe2\x96\x88");  // byte 0xDB, a full block
  EXPECT_EQ(RowHolding(screen, kPrompt), 24);
  EXPECT_EQ(At(cells, 24, 0).attribute, 0x1E);  // yellow on blue
  EXPECT_EQ(demo.Cursor(), std::make_pair(24, 61));

  demo.SendKey("x");
  // Both conditions are needed, as a capture can fall in the middle of drawing. Row 40 is 23 rows
  // after row 17 and so lands on the same screen row, 22.
  ASSERT_TRUE(demo.WaitFor([&] {
    std::string text = demo.Text();
    return RowHolding(text, "Row 40 ") == 22 && RowHolding(text, kPrompt) == 24;
  })) << demo.Text();
  demo.SendKey("C");
  ASSERT_TRUE(demo.WaitFor([&] { return demo.ExitStatus() >= 0; })) << demo.Text();
  EXPECT_EQ(demo.ExitStatus(), 0);

  // The earlier captures still show the first page, so both are taken again.
  screen = demo.Text();
  cells = demo.Cells();
  EXPECT_EQ(screen.find(kPrompt), std::string::npos) << screen;
  int totalRow = RowHolding(screen, "Total");
  EXPECT_EQ(totalRow, 23) << screen;
  ASSERT_GE(totalRow, 0);
  EXPECT_EQ(At(cells, totalRow, 0).attribute, 0x1B);
  EXPECT_EQ(RowHolding(screen, "Row 60 "), 20);
  EXPECT_EQ(RowHolding(screen, "A plain text on standard output."), 21);
  // The last row came in with the scroll after the total, blank in the total's colour.
  EXPECT_EQ(At(cells, 24, 0).attribute, 0x1B);
  EXPECT_EQ(At(cells, 24, 79).attribute, 0x1B);
  EXPECT_EQ(demo.Cursor(), std::make_pair(24, 1));
}

TEST(ConsoleDemoOnTmux, EscAtThePromptEndsTheListing) {
  if (!TmuxInstalled()) GTEST_SKIP() << "tmux is not installed";
  TmuxDemo demo;
  ASSERT_TRUE(demo.Start("60"));
  ASSERT_TRUE(demo.WaitForText(kPrompt)) << demo.Text();
  demo.SendKey("Escape");
  ASSERT_TRUE(demo.WaitFor([&] { return demo.ExitStatus() >= 0; })) << demo.Text();
  EXPECT_EQ(demo.ExitStatus(), 0);
  std::string screen = demo.Text();
  EXPECT_NE(screen.find("Listing ended with Esc."), std::string::npos) << screen;
  // Row 18 would have opened the next page.
  EXPECT_EQ(screen.find("Row 18 "), std::string::npos) << screen;
  EXPECT_EQ(demo.Cursor(), std::make_pair(24, 1));
}

TEST(ConsoleDemoOnTmux, CtrlCEndsTheRunAndRestoresTheTerminal) {
  if (!TmuxInstalled()) GTEST_SKIP() << "tmux is not installed";
  TmuxDemo demo;
  ASSERT_TRUE(demo.Start("60"));
  ASSERT_TRUE(demo.WaitForText(kPrompt)) << demo.Text();
  demo.SendKey("C-c");
  // Waits for the modes rather than the status, because the script writes them last and both are
  // read below.
  ASSERT_TRUE(demo.WaitFor([&] { return !demo.TerminalModes().empty(); })) << demo.Text();
  // The shell reports a child killed by a signal as 128 plus its number, here 130.
  EXPECT_EQ(demo.ExitStatus(), 128 + SIGINT);
  // With blanks around every word, " echo " matches neither "-echo", which means off, nor "echoe".
  // The added blank serves the first word, the loop those at line ends.
  std::string modes = " " + demo.TerminalModes();
  for (char& c : modes) c = c == '\n' ? ' ' : c;
  for (const char* mode : {" icanon ", " echo ", " isig ", " icrnl ", " ixon ", " susp = ^Z;"}) {
    EXPECT_NE(modes.find(mode), std::string::npos) << mode << " in " << modes;
  }
  EXPECT_NE(demo.Text().find("Row 17 "), std::string::npos);  // the drawing stays
}

TEST(ConsoleDemoPiped, PrintsPlainTextInOrderAndNeverWaits) {
  // With empty input no key could ever answer a prompt.
  ShellResult result = RunShell(ShellQuoted(CONSOLE_DEMO_PATH) + " 60 < /dev/null");
  EXPECT_EQ(result.status, 0);
  const std::string& out = result.output;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find("Press any key"), std::string::npos);
  size_t row60 = out.find("Row 60 ");
  size_t message = out.find("A plain text on standard output.\n");
  size_t total = out.find("Total");
  ASSERT_NE(row60, std::string::npos) << out;
  EXPECT_LT(row60, message);
  EXPECT_LT(message, total);
  // 14 is the title's 12 characters and the two newlines; the leading one is why the title is on
  // row 1 in the pane.
  EXPECT_EQ(out.substr(0, 14), "\nConsole demo\n");
}

}  // namespace
