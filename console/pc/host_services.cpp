/*
 * Wraps the host's terminal, signal, clock and sleep calls for the PCs that run on a real system.
 * Entering raw mode, naming a file to remove or setting restore bytes installs one shared set of
 * signal handlers. Those handlers work from the file-level variables here, which the ordinary
 * functions fill in before raising the matching flag. Size changes take a separate path: a handler
 * writes to a pipe, and a later call empties it.
 */
#include "console/pc/host_services.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Read by the signal handler: plain values only.
termios savedModes;
volatile sig_atomic_t modesSaved = 0;
// Set while savedModes has to be put back. Clearing it makes a second restore, such as the one at
// exit, do nothing.
volatile sig_atomic_t rawActive = 0;
const char* volatile signalRestoreBytes = nullptr;
// A fixed array, so the handler needs no allocation and does not depend on the caller's string.
char signalRemovePath[4096];
volatile sig_atomic_t removeOnSignal = 0;
bool handlersInstalled = false;

// Standard output and error, once their reader has gone.
volatile sig_atomic_t streamGone[3] = {0, 0, 0};

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Runs parallel to kCrashSignals: the same index holds the action that was in force before.
struct sigaction crashPrevious[sizeof kCrashSignals / sizeof kCrashSignals[0]];

// The size watch: the handler only notes the change and makes the pipe readable.
volatile sig_atomic_t sizeChanged = 0;
int sizePipe[2] = {-1, -1};

void NoteSizeChange(int) {
  // The signal may land between a failed call and the test of its errno, so the value is put back
  // before returning.
  int savedErrno = errno;
  sizeChanged = 1;
  char byte = 1;
  ssize_t ignored = write(sizePipe[1], &byte, 1);  // a full pipe is readable already
  (void)ignored;
  errno = savedErrno;
}

void RestoreModesNow() {
  if (rawActive) {
    tcsetattr(STDIN_FILENO, TCSANOW, &savedModes);
    rawActive = 0;
  }
}

void UndoOnSignal() {
  RestoreModesNow();
  const char* bytes = signalRestoreBytes;
  if (bytes != nullptr) {
    ssize_t ignored = write(STDOUT_FILENO, bytes, std::strlen(bytes));
    (void)ignored;
  }
  if (removeOnSignal) unlink(signalRemovePath);
}

void RestoreOnSignal(int signalNumber) {
  UndoOnSignal();
  // The signal is blocked while its handler runs, so the one raised here takes effect on return
  // and ends the process with the usual signal status.
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

// A crash: the terminal and the unfinished report are put right, then the handler that was there
// before (the default, or a sanitizer's) takes the signal. A fault returns to the faulting
// instruction, which faults again into that handler; a signal sent by someone is raised again.
void RestoreOnCrash(int signalNumber, siginfo_t* info, void*) {
  UndoOnSignal();
  for (size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i)
    if (kCrashSignals[i] == signalNumber) sigaction(signalNumber, &crashPrevious[i], nullptr);
  // A positive si_code marks a fault raised by the kernel, which happens again by itself. Zero or
  // below comes from calls such as kill or raise and would be lost without this.
  if (info == nullptr || info->si_code <= 0) std::raise(signalNumber);
}

void RestoreAtExit() {
  RestoreModesNow();
}

void InstallHandlers() {
  // A second pass would store RestoreOnCrash in crashPrevious as the earlier handler, and a crash
  // would then keep coming back to it.
  if (handlersInstalled) return;
  handlersInstalled = true;
  for (int signalNumber : kRestoringSignals) {
    struct sigaction action {};
    action.sa_handler = RestoreOnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
  }
  for (size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i) {
    struct sigaction action {};
    action.sa_sigaction = RestoreOnCrash;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(kCrashSignals[i], &action, &crashPrevious[i]);
  }
  std::atexit(RestoreAtExit);
}

}  // namespace

void WriteAll(int fd, const char* data, size_t length) {
  const bool standard = fd >= 0 && fd <= 2;
  if (standard && streamGone[fd]) return;
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && standard) streamGone[fd] = 1;
      return;
    }
    // After 4 of 10 bytes, the next round writes the remaining 6 from where this one stopped.
    data += written;
    length -= static_cast<size_t>(written);
  }
}

void PrepareStandardStreams() {
  // Going upwards matters: the lower descriptors are in use by then, so the lowest free one is fd.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free descriptor: this one.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);  // a file size limit: the write fails with EFBIG instead
}

void SetSignalRemovePath(const char* path) {
  // The flag is down while the path changes and goes up last, so a signal in between does not
  // remove a half-copied name. A null path or one too long for the array leaves it down.
  removeOnSignal = 0;
  if (path == nullptr || std::strlen(path) >= sizeof signalRemovePath) return;
  std::strcpy(signalRemovePath, path);
  InstallHandlers();
  removeOnSignal = 1;
}

bool EnterRawKeyboard() {
  if (!isatty(STDIN_FILENO)) return false;
  // Reading the modes again now would save the raw ones as those to restore.
  if (rawActive) return true;
  termios modes;
  if (tcgetattr(STDIN_FILENO, &modes) != 0) return false;
  savedModes = modes;
  modesSaved = 1;
  InstallHandlers();
  modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  modes.c_lflag |= ISIG;
  // Without ICRNL, Enter arrives as 0x0D and stays distinct from 0x0A. Without IXON, Ctrl-S and
  // Ctrl-Q arrive as keys.
  modes.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  // ISIG stays on for Ctrl-C, so the suspend character has to be switched off separately.
  modes.c_cc[VSUSP] = _POSIX_VDISABLE;
  // Raised before the modes change, so a signal right after the change still restores them.
  rawActive = 1;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &modes) != 0) {
    rawActive = 0;
    return false;
  }
  return true;
}

void LeaveRawKeyboard() {
  RestoreModesNow();
}

void SetSignalRestoreBytes(const char* bytes) {
  signalRestoreBytes = bytes;
  InstallHandlers();
}

bool TerminalSize(int* rows, int* columns) {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return false;
  *rows = size.ws_row;
  *columns = size.ws_col;
  return true;
}

int WatchTerminalSize() {
  if (sizePipe[0] >= 0) return sizePipe[0];
  // Non-blocking at both ends: the handler must not hang on a full pipe, and the draining read
  // must stop at an empty one.
  if (pipe2(sizePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    sizePipe[0] = sizePipe[1] = -1;
    return -1;
  }
  struct sigaction action {};
  action.sa_handler = NoteSizeChange;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGWINCH, &action, nullptr);
  return sizePipe[0];
}

bool TakeTerminalSizeChange() {
  if (sizePipe[0] < 0) return false;
  bool changed = sizeChanged != 0;
  // Cleared before draining, so a change that arrives meanwhile leaves the flag or a byte behind
  // and is not lost.
  sizeChanged = 0;
  char drain[64];
  while (read(sizePipe[0], drain, sizeof drain) > 0) changed = true;
  return changed;
}

DosDate HostDate() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The host counts years from 1900 and months from 0: 95 and 9 give 1995 and 10.
  return {static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint8_t>(local.tm_mon + 1),
          static_cast<uint8_t>(local.tm_mday)};
}

DosTime HostTime() {
  timeval now{};
  gettimeofday(&now, nullptr);
  // Seconds and hundredths come from one reading, so they cannot straddle a second.
  std::time_t seconds = now.tv_sec;
  std::tm local{};
  localtime_r(&seconds, &local);
  return {static_cast<uint8_t>(local.tm_hour), static_cast<uint8_t>(local.tm_min),
          static_cast<uint8_t>(local.tm_sec), static_cast<uint8_t>(now.tv_usec / 10000)};
}

void SleepMicroseconds(uint32_t microseconds) {
  timespec wait{static_cast<time_t>(microseconds / 1000000),
                static_cast<long>(microseconds % 1000000) * 1000};
  // An interrupted sleep stores the remaining time in wait, so the next round sleeps just the
  // rest.
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}
