// The built program under faults and hostile input, run as a whole process: closed and broken
// standard streams, signals at a prompt, a full disk, the directory file changed or named as
// the report, FIFOs in the place of files, and names that try to act on the screen. Afterwards
// the previous report is byte for byte as it was where the run did not end normally, and
// complete where it did.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/base64_text.h"
#include "testing/shell_test_support.h"
#include "testing/tmux_session.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrevious = "the previous report\r\n";
constexpr int kPlainClasses = 30;  // enough rows for a page prompt

// A class whose name would wipe the screen, set the window title, ring and turn text red; an
// object whose name would forge an aligned row on a line of its own and overwrite others; a
// class of 300 bytes; and plain classes, one object each, enough for a page prompt.
const std::string kEvilClass =
    "Evil\f\x1B]0;owned\x07\x1B[2J\x1B[31m\xC2\x9B"
    "1m";
const std::string kLongClass = "Long" + std::string(296, 'x');
constexpr int kObjects = 1 + 2 + kPlainClasses + 20;  // the organization too

std::string HostileDirectory() {
  std::string ldif = "dn: o=Acme\nobjectClass: Organization\n\n";
  const std::string forged =
      "cn=Row\nUser                            99\n\t\r\b\b\b" + std::string(40, '\a') + "x,o=Acme";
  ldif += "dn:: " + Base64(forged) + "\nobjectClass: " + kEvilClass + "\n\n";
  ldif += "dn: cn=Long One,o=Acme\nobjectClass: " + kLongClass + "\n\n";
  for (int i = 1; i <= kPlainClasses; ++i)
    ldif += "dn: cn=Member " + std::to_string(i) + ",o=Acme\nobjectClass: Class" +
            std::to_string(100 + i) + "\n\n";
  // More objects, so that the report outgrows a small disk.
  for (int i = 0; i < 20; ++i)
    ldif += "dn: cn=" + std::string(600, static_cast<char>('a' + i)) +
            ",o=Acme\nobjectClass: Class101\n\n";
  return ldif;
}

// A temporary folder with the hostile directory and a NET.CFG naming it.
class RunFolder {
 public:
  RunFolder() {
    std::string pattern = (fs::temp_directory_path() / "objtally-hostile-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    Write("directory.ldif", HostileDirectory());
    Write("NET.CFG", "DIRECTORY = directory.ldif\n");
  }
  ~RunFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& Path() const { return path_; }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
  }
  std::string Read(const std::string& name) const { return ReadWholeFile(path_ / name); }
  // The files whose names begin with OBJTALLY.RPT: the report and nothing left beside it.
  std::vector<std::string> ReportFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) {
      std::string name = entry.path().filename().string();
      if (name.rfind("OBJTALLY.RPT", 0) == 0) names.push_back(name);
    }
    return names;
  }
  // Runs the shell command here, bounded in time; its standard output.
  ShellResult Run(const std::string& command) const {
    return RunShell("cd " + ShellQuoted(path_.string()) + " && timeout 20 sh -c " +
                    ShellQuoted(command));
  }

 private:
  fs::path path_;
};

std::string Program() {
  return ShellQuoted(OBJTALLY_BINARY);
}

// A finished report: the header, every object, the footer; nothing of the screen in it.
void ExpectCompleteReport(const std::string& report) {
  EXPECT_EQ(report.rfind("OBJTALLY Version MT-1.00\r\n", 0), 0u) << report.substr(0, 200);
  EXPECT_NE(report.find("\r\nTotal objects found: " + std::to_string(kObjects) +
                        "\r\n\r\n              *** End of Report ***\r\n"),
            std::string::npos)
      << report.substr(report.size() > 300 ? report.size() - 300 : 0);
  EXPECT_EQ(report.find("Directory Classes"), std::string::npos);
}

// Only line ends among the bytes: no name reached the output as a control character.
void ExpectNoControlBytes(const std::string& text, bool crlf) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool lineEnd =
        c == '\n' || (crlf && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
    if ((c < 0x20 && !lineEnd) || c == 0x7F ||
        (c == 0xC2 && i + 1 < text.size() && (text[i + 1] & 0xE0) == 0x80)) {
      ADD_FAILURE() << "control byte " << int{c} << " at " << i << ": "
                    << text.substr(i > 40 ? i - 40 : 0, 80);
      return;
    }
  }
}

// Runs the program with standard output on a pipe whose reader is gone before it starts, so
// that every write to it fails; returns the exit status.
int RunWithStandardOutputGone(const RunFolder& folder, std::vector<std::string> arguments) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  close(ends[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder.Path().c_str());
  arguments.insert(arguments.begin(), OBJTALLY_BINARY);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, OBJTALLY_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct LineModeCase {
  const char* title;
  std::function<void(const RunFolder&)> prepare;  // may be empty
  std::function<void(const RunFolder&)> runAndCheck;
};

TEST(HostileRun, LineModeRunsEndCleanlyAndKeepOrFinishTheReport) {
  const LineModeCase cases[] = {
      {"closed standard output", nullptr,
       [](const RunFolder& folder) {
         const ShellResult run = folder.Run(Program() + " -s -r >&- 2>stderr.txt; echo $?");
         EXPECT_EQ(run.output, "0\n");
         ExpectCompleteReport(folder.Read("OBJTALLY.RPT"));
         EXPECT_EQ(folder.Read("stderr.txt"), "");
       }},
      {"closed standard input and error", nullptr,
       [](const RunFolder& folder) {
         const ShellResult run = folder.Run(Program() + " -s -r <&- 2>&- >out.txt; echo $?");
         EXPECT_EQ(run.output, "0\n");
         ExpectCompleteReport(folder.Read("OBJTALLY.RPT"));
         EXPECT_NE(folder.Read("out.txt").find("Total objects found:"), std::string::npos);
       }},
      {"a reader that quits at the first line", nullptr,
       [](const RunFolder& folder) {
         const ShellResult run =
             folder.Run("bash -c " + ShellQuoted(Program() + " -s -r | head -1 >/dev/null;"
                                                             " echo ${PIPESTATUS[0]}"));
         EXPECT_EQ(run.output, "0\n");
         ExpectCompleteReport(folder.Read("OBJTALLY.RPT"));
       }},
      {"a reader gone before the start", nullptr,
       [](const RunFolder& folder) {
         EXPECT_EQ(RunWithStandardOutputGone(folder, {"-s", "-r"}), 0);
         ExpectCompleteReport(folder.Read("OBJTALLY.RPT"));
       }},
      {"a file size limit below the report's size", nullptr,
       [](const RunFolder& folder) {
         const ShellResult run =
             folder.Run("bash -c " + ShellQuoted("ulimit -f 1; " + Program() + " -s -r; echo $?"));
         EXPECT_NE(run.output.find("Error writing report file (OBJTALLY.RPT)"), std::string::npos)
             << run.output;
         EXPECT_EQ(run.output.substr(run.output.size() - 2), "0\n");
         EXPECT_EQ(folder.Read("OBJTALLY.RPT"), kPrevious);
       }},
      {"the directory is the report file",
       [](const RunFolder& folder) {
         folder.Write("NET.CFG", "DIRECTORY = OBJTALLY.RPT\n");
         folder.Write("OBJTALLY.RPT", HostileDirectory());
       },
       [](const RunFolder& folder) {
         const ShellResult run = folder.Run(Program() + " -s -r; echo $?");
         EXPECT_NE(run.output.find("The directory file is the report file (OBJTALLY.RPT)"),
                   std::string::npos)
             << run.output;
         EXPECT_EQ(run.output.substr(run.output.size() - 2), "1\n");
         EXPECT_EQ(folder.Read("OBJTALLY.RPT"), HostileDirectory());
       }},
      {"hostile names piped", nullptr,
       [](const RunFolder& folder) {
         const ShellResult run = folder.Run(Program() + " -s -r | cat");
         ExpectNoControlBytes(run.output, false);
         ExpectNoControlBytes(folder.Read("OBJTALLY.RPT"), true);
         ExpectCompleteReport(folder.Read("OBJTALLY.RPT"));
         EXPECT_NE(run.output.find("Evil??]0;owned??[2J?[31m?1m"), std::string::npos) << run.output;
         // The long class is counted: its row (the name cut at the line's 99 characters) and
         // its object in the total.
         EXPECT_NE(run.output.find(kLongClass.substr(0, 99) + "        1\n"), std::string::npos)
             << run.output;
         EXPECT_NE(run.output.find("Total objects found:     " + std::to_string(kObjects)),
                   std::string::npos);
         EXPECT_EQ(run.output.find("\nUser "), std::string::npos);
       }},
  };
  for (const LineModeCase& c : cases) {
    SCOPED_TRACE(c.title);
    RunFolder folder;
    folder.Write("OBJTALLY.RPT", kPrevious);
    if (c.prepare) c.prepare(folder);
    c.runAndCheck(folder);
    EXPECT_EQ(folder.ReportFiles(), std::vector<std::string>{"OBJTALLY.RPT"});
  }
}

// A FIFO in the place of every file the program reads is refused at once, by name; opened
// plainly it would wait for a writer for ever.
TEST(HostileRun, AFifoInEveryRoleIsRefusedAtOnce) {
  struct Role {
    const char* title;
    const char* settings;  // NET.CFG, or null when NET.CFG itself is the FIFO
    const char* fifo;
    const char* message;
  } roles[] = {
      {"NET.CFG", nullptr, "NET.CFG", "./NET.CFG: cannot be read: a FIFO, not a regular file"},
      {"DIRECTORY", "DIRECTORY = pipe.ldif\n", "pipe.ldif", "pipe.ldif: a FIFO"},
      {"SCHEMA", "DIRECTORY = directory.ldif\nSCHEMA = pipe.schema\n", "pipe.schema",
       "pipe.schema: a FIFO"},
      {"password file",
       "DIRECTORY = ldap://127.0.0.1:1\nBIND DN = cn=reader,o=Acme\n"
       "BIND PASSWORD FILE = pipe.pw\n",
       "pipe.pw", "pipe.pw: cannot read the bind password file: a FIFO"},
  };
  for (const Role& role : roles) {
    SCOPED_TRACE(role.title);
    RunFolder folder;
    folder.Write("OBJTALLY.RPT", kPrevious);
    fs::remove(folder.Path() / "NET.CFG");
    if (role.settings != nullptr) folder.Write("NET.CFG", role.settings);
    ASSERT_EQ(mkfifo((folder.Path() / role.fifo).c_str(), 0600), 0);
    const ShellResult run = folder.Run("HOME=. " + Program() + " -s -r 2>stderr.txt; echo $?");
    EXPECT_EQ(run.output.substr(run.output.size() - 2), "1\n") << run.output;
    EXPECT_NE(folder.Read("stderr.txt").find(role.message), std::string::npos)
        << folder.Read("stderr.txt");
    EXPECT_EQ(folder.Read("OBJTALLY.RPT"), kPrevious);
  }
}

// A disk that fills while the report is written: the screen says so, and the previous report
// stays whole. The disk is a small tmpfs in a mount namespace of the test's own.
TEST(HostileRun, AFullDiskLeavesThePreviousReportWhole) {
  RunFolder folder;
  const std::string script =
      "mkdir disk && mount -t tmpfs -o size=16k tmpfs disk && cd disk && "
      "printf 'DIRECTORY = ../directory.ldif\\n' > NET.CFG && "
      "printf 'the previous report\\r\\n' > OBJTALLY.RPT && " +
      Program() +
      " -s -r -c > ../out.txt; echo $? > ../status.txt; "
      "cat OBJTALLY.RPT > ../after.rpt; ls > ../files.txt";
  const ShellResult run = folder.Run("unshare --mount sh -c " + ShellQuoted(script) + " 2>&1");
  if (!fs::exists(folder.Path() / "status.txt"))
    GTEST_SKIP() << "no mount namespace: " << run.output;
  EXPECT_EQ(folder.Read("status.txt"), "0\n");
  EXPECT_NE(folder.Read("out.txt").find("Error writing report file (OBJTALLY.RPT)"),
            std::string::npos)
      << folder.Read("out.txt");
  EXPECT_EQ(folder.Read("after.rpt"), kPrevious);
  EXPECT_EQ(folder.Read("files.txt"), "NET.CFG\nOBJTALLY.RPT\n");
}

// On a terminal: Ctrl-C, SIGTERM and a crash at a prompt leave the previous report; the directory
// file emptied at a prompt changes nothing; names do not act on the screen.
TEST(HostileRun, TerminalRunsInTmux) {
  if (RunShell("command -v tmux >/dev/null 2>&1").status != 0) GTEST_SKIP() << "tmux is missing";
  Tmux tmux;
  // The program's own PID in the file pid, so that it can be signalled by it.
  const std::string start =
      "sh -c 'ulimit -c 0; echo $$ > pid; exec " + std::string(OBJTALLY_BINARY) + " ";

  struct Interrupted {
    const char* session;
    std::function<void(const RunFolder&)> interrupt;
  } interrupted[] = {
      {"ctrlc", [&](const RunFolder&) { tmux.Run("send-keys -t ctrlc C-c"); }},
      {"sigterm",
       [&](const RunFolder& folder) { kill(std::atoi(folder.Read("pid").c_str()), SIGTERM); }},
      // A crash signal: the unfinished report goes too.
      {"sigsegv",
       [&](const RunFolder& folder) { kill(std::atoi(folder.Read("pid").c_str()), SIGSEGV); }},
  };
  for (const Interrupted& run : interrupted) {
    SCOPED_TRACE(run.session);
    RunFolder folder;
    folder.Write("OBJTALLY.RPT", kPrevious);
    ASSERT_EQ(tmux.Start(run.session, folder.Path(), start + "-s -r'").status, 0);
    ASSERT_TRUE(tmux.WaitForText(run.session, "Press any key")) << tmux.Capture(run.session);
    const pid_t pid = std::atoi(folder.Read("pid").c_str());
    ASSERT_GT(pid, 0);
    run.interrupt(folder);
    // Ctrl-C ends the shell around the program too: the program's end is watched by its PID.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(kill(pid, 0), 0) << tmux.Capture(run.session);
    EXPECT_EQ(folder.Read("OBJTALLY.RPT"), kPrevious);
    EXPECT_EQ(folder.ReportFiles(), std::vector<std::string>{"OBJTALLY.RPT"});
  }

  // The directory file emptied while a prompt waits; the rest of the census reads the copy.
  RunFolder folder;
  folder.Write("OBJTALLY.RPT", kPrevious);
  ASSERT_EQ(tmux.Start("cut", folder.Path(), start + "-s -r'").status, 0);
  ASSERT_TRUE(tmux.WaitForText("cut", "Press any key")) << tmux.Capture("cut");
  // Before the answer: the screen as the hostile names left it.
  const std::string screen = tmux.Capture("cut");
  // The banner and the table head stay: no form feed wiped them.
  EXPECT_NE(screen.find("OBJTALLY Version MT-1.00\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" Directory Classes            Counts\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Evil??]0;owned"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("\nUser "), std::string::npos) << screen;
  EXPECT_EQ(tmux.Run("display -p -t cut '#{pane_title}'").output.find("owned"), std::string::npos);
  ASSERT_EQ(truncate((folder.Path() / "directory.ldif").c_str(), 0), 0);
  tmux.Run("send-keys -t cut C");
  ASSERT_TRUE(WaitForFile(folder.Path() / "status.cut")) << tmux.Capture("cut");
  EXPECT_EQ(folder.Read("status.cut"), "0\n");
  ExpectCompleteReport(folder.Read("OBJTALLY.RPT"));
  EXPECT_NE(folder.Read("OBJTALLY.RPT").find("Member_30.Acme"), std::string::npos);
  EXPECT_EQ(folder.ReportFiles(), std::vector<std::string>{"OBJTALLY.RPT"});
}

}  // namespace
