/*
 * Starts children with fork and execve and checks on them against a steady clock, which changes of
 * the system time do not disturb. SpawnProgram hands the caller a PID that stays valid until
 * WaitProgram or StopProgram reaps the child; RunProgram does the whole cycle itself and drains
 * the output in between. After reaping, the system may give the PID to another process, so it must
 * not be signalled again. The helpers at the end deal with logs, input files and temporary
 * folders.
 */
#include "dirclient/ldap/testing/test_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Kills the child, and its group when it leads one (a group of its own has its PID as ID).
void KillChild(pid_t pid, int signal) {
  if (getpgid(pid) == pid) kill(-pid, signal);
  kill(pid, signal);
}

// An exit status of 3 gives 3; a child ended by a signal gives -1.
int ExitStatusOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

pid_t SpawnProgram(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return -1;
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const std::string& extra : options.environment) environment.push_back(extra);
  // Built before the fork, so that the child needs little more than system calls. The pointers
  // refer to the strings in argv and environment, so neither may change from here on.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The parent may have died before this call took effect, in which case no signal would come; the
  // changed parent PID on the next line reveals that.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  if (options.ownGroup) setpgid(0, 0);
  int in = open("/dev/null", O_RDONLY);
  if (in >= 0) dup2(in, 0);
  // Appending lets several programs in turn share one log, as the openssl steps do.
  int log = options.logPath.empty()
                ? open("/dev/null", O_WRONLY)
                : open(options.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (log >= 0) {
    dup2(options.outputFd >= 0 ? options.outputFd : log, 1);
    dup2(log, 2);
  }
  // execve does not search PATH, so argv[0] must be a path. If it fails, the caller still has a
  // valid PID and sees exit status 127.
  execve(args[0], args.data(), envp.data());
  _exit(127);
}

int WaitProgram(pid_t pid, int timeoutSeconds) {
  int status = 0;
  if (timeoutSeconds <= 0) {
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return ExitStatusOf(status);
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  while (Clock::now() < deadline) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return ExitStatusOf(status);
    if (done < 0 && errno != EINTR) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  KillChild(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

void StopProgram(pid_t* pid, int graceSeconds) {
  // kill would take 0 as the caller's own group and -1 as every process it may signal.
  if (*pid <= 0) return;
  kill(*pid, SIGCONT);
  kill(*pid, SIGTERM);
  // The child is waited for without reaping it, so that its PID (and its group's ID) stays its
  // own until its workers are gone too: they may outlive their parent.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(graceSeconds);
  for (;;) {
    siginfo_t info{};
    int waited = waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT);
    // With WNOHANG, waitid also returns 0 while the child still runs; si_pid then keeps the zero
    // set above.
    if ((waited == 0 && info.si_pid == *pid) || (waited < 0 && errno != EINTR)) break;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Also reached when the child ended in time, to kill workers left in its group.
  KillChild(*pid, SIGKILL);
  int status = 0;
  waitpid(*pid, &status, 0);
  *pid = -1;
}

int RunProgram(const std::vector<std::string>& argv, std::string* output, int timeoutSeconds) {
  int pipeFds[2] = {-1, -1};
  if (output != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  SpawnOptions options;
  options.outputFd = output != nullptr ? pipeFds[1] : -1;
  options.ownGroup = true;
  pid_t pid = SpawnProgram(argv, options);
  // As long as this process held a write end, the read below would never see the end of the
  // output.
  if (output != nullptr) close(pipeFds[1]);
  if (pid < 0) {
    if (output != nullptr) close(pipeFds[0]);
    return -1;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  bool timedOut = false;
  // The pipe is drained before waiting for the exit, or a child with much output would block on a
  // full pipe.
  if (output != nullptr) {
    char chunk[65536];
    for (;;) {
      int waitMs = -1;
      if (timeoutSeconds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          timedOut = true;
          break;
        }
        waitMs = static_cast<int>(left.count());
      }
      pollfd ready{pipeFds[0], POLLIN, 0};
      int polled = poll(&ready, 1, waitMs);
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) {
        timedOut = polled == 0;
        break;
      }
      ssize_t got = read(pipeFds[0], chunk, sizeof(chunk));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      output->append(chunk, static_cast<size_t>(got));
    }
    close(pipeFds[0]);
  }
  if (timedOut) {
    KillChild(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return -1;
  }
  int left = 0;
  if (timeoutSeconds > 0) {
    auto remaining = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
    // Whole seconds are cut off: with 400 ms left the count is 0, which WaitProgram would take as
    // no limit, hence the minimum of 1.
    left = std::max<int>(1, static_cast<int>(remaining.count()));
  }
  return WaitProgram(pid, left);
}

std::string ReadFileTail(const std::string& path, size_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  if (all.size() > maxBytes) all = all.substr(all.size() - maxBytes);
  return all;
}

bool WriteTextFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::string MakeTemporaryFolder(const std::string& prefix, std::string* error) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot make a temporary folder: " + std::string(strerror(errno));
    return "";
  }
  return pattern;
}
