#include "console/pc/host_services.h"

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
volatile sig_atomic_t rawActive = 0;
const char* volatile signalRestoreBytes = nullptr;
bool handlersInstalled = false;

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RestoreModesNow() {
  if (rawActive) {
    tcsetattr(STDIN_FILENO, TCSANOW, &savedModes);
    rawActive = 0;
  }
}

void RestoreOnSignal(int signalNumber) {
  RestoreModesNow();
  const char* bytes = signalRestoreBytes;
  if (bytes != nullptr) {
    ssize_t ignored = write(STDOUT_FILENO, bytes, std::strlen(bytes));
    (void)ignored;
  }
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

void RestoreAtExit() {
  RestoreModesNow();
}

void InstallHandlers() {
  if (handlersInstalled) return;
  handlersInstalled = true;
  for (int signalNumber : kRestoringSignals) {
    struct sigaction action {};
    action.sa_handler = RestoreOnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
  }
  std::atexit(RestoreAtExit);
}

}  // namespace

void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
}

bool EnterRawKeyboard() {
  if (!isatty(STDIN_FILENO)) return false;
  if (rawActive) return true;
  termios modes;
  if (tcgetattr(STDIN_FILENO, &modes) != 0) return false;
  savedModes = modes;
  modesSaved = 1;
  InstallHandlers();
  modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  modes.c_lflag |= ISIG;
  modes.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  modes.c_cc[VSUSP] = _POSIX_VDISABLE;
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

DosDate HostDate() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return {static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint8_t>(local.tm_mon + 1),
          static_cast<uint8_t>(local.tm_mday)};
}

DosTime HostTime() {
  timeval now{};
  gettimeofday(&now, nullptr);
  std::time_t seconds = now.tv_sec;
  std::tm local{};
  localtime_r(&seconds, &local);
  return {static_cast<uint8_t>(local.tm_hour), static_cast<uint8_t>(local.tm_min),
          static_cast<uint8_t>(local.tm_sec), static_cast<uint8_t>(now.tv_usec / 10000)};
}

void SleepMicroseconds(uint32_t microseconds) {
  timespec wait{static_cast<time_t>(microseconds / 1000000),
                static_cast<long>(microseconds % 1000000) * 1000};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}
