// Tests that run programs on a terminal: a private tmux server, sessions of a given size whose
// exit status lands in a file, and waiting for what a pane or a file shows.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "testing/shell_test_support.h"

// One private tmux server for the test, killed at the end. Its socket is a path of its own, so
// that servers started side by side never race over tmux's shared socket folder.
class Tmux {
 public:
  Tmux()
      : socket_((std::filesystem::temp_directory_path() /
                 ("objtally-tmux-" + std::to_string(getpid()) + ".sock"))
                    .string()) {}
  ~Tmux() {
    Run("kill-server");
    std::error_code ignored;
    std::filesystem::remove(socket_, ignored);
  }

  ShellResult Run(const std::string& arguments) const {
    return RunShell("tmux -S " + ShellQuoted(socket_) + " -f /dev/null " + arguments + " 2>&1");
  }
  std::string Capture(const std::string& session, bool colours = false) const {
    return Run("capture-pane -p " + std::string(colours ? "-e " : "") + "-t " + session).output;
  }
  // Polls the pane until it shows the text; false after the timeout.
  bool WaitForText(const std::string& session, const std::string& text,
                   std::chrono::seconds timeout = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Capture(session).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Runs the shell command in folder in a new session of the size; its exit status lands in the
  // file status.<session> there, and the pane then stays as the command left it.
  ShellResult Start(const std::string& session, const std::filesystem::path& folder,
                    const std::string& command, const std::string& size = "-x 80 -y 25") const {
    const std::string script = "cd " + ShellQuoted(folder.string()) + " && " + command +
                               "; echo $? > status." + session + "; exec sleep 600";
    const std::string newSession = "new-session -d " + size + " -s " + session + " " +
                                   ShellQuoted("sh -c " + ShellQuoted(script));
    // A server still starting up may refuse the first client; one more try after a pause.
    ShellResult result = Run(newSession);
    if (result.status != 0 && Run("has-session -t " + session).status != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      result = Run(newSession);
    }
    return result;
  }

 private:
  std::string socket_;
};

// Waits until the file exists and holds something; false after the timeout.
inline bool WaitForFile(const std::filesystem::path& path,
                        std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path) && !ReadWholeFile(path).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}
