/*
 * Opens a path without waiting, asks the open descriptor what it refers to, and keeps it only for
 * a regular file. The bounded reader is built on that opener, so both refuse the same things in
 * the same words. When either fails, no descriptor stays open and *why holds the reason.
 */
#include "dirclient/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a file";
}

}  // namespace

int OpenRegularFile(const std::string& path, std::string* why) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer; O_NOCTTY keeps a terminal from
  // becoming the process's own.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  struct stat info;
  // The kind is asked of the descriptor, not the path, so the answer holds for the very file that
  // will be read, even if the path is replaced meanwhile.
  if (fstat(fd, &info) != 0) {
    *why = std::strerror(errno);
    close(fd);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    *why = std::string(KindOf(info.st_mode)) + ", not a regular file";
    close(fd);
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool ReadRegularFile(const std::string& path, size_t maxBytes, std::string* text,
                     std::string* why) {
  text->clear();
  const int fd = OpenRegularFile(path, why);
  if (fd < 0) return false;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *why = std::strerror(errno);
      close(fd);
      return false;
    }
    if (got == 0) break;
    text->append(chunk, static_cast<size_t>(got));
    // Checked after each chunk, so *text never grows more than 4096 bytes past the limit; a file
    // of exactly maxBytes passes.
    if (text->size() > maxBytes) {
      *why = "too large";
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}
