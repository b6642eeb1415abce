// The report file OBJTALLY.RPT: header, one section per counted class with every object's name,
// footer. Line ends are CR LF. Every write and the close are checked, so that a full disk is
// reported instead of a truncated report passing for a finished one; the old report is replaced
// only by a finished one.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "census/census.h"
#include "console/pc/host_services.h"

namespace {

constexpr size_t kObjectIndentBytes = 13;
constexpr const char* kObjectIndent = "             ";  // kObjectIndentBytes blanks
static_assert(std::char_traits<char>::length(kObjectIndent) == kObjectIndentBytes);

bool reportWriteFailed = false;

// A report that replaces a regular file (or none) is written to a new file beside it and
// renamed over it at the end, so that a run that ends any other way leaves the old one whole.
struct ReportReplacement {
  bool active = false;
  std::string reportPath;  // the file the report replaces (a link's target), or the name
  std::string newPath;     // the new file being written
};
ReportReplacement replacement;

void EndReplacement() {
  replacement = ReportReplacement();
  SetSignalRemovePath(nullptr);
}

// The folder part of a path, with its slash; empty for a name alone.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The old report's last reference goes in a short-lived child process. A large file's blocks
// are freed when its last reference goes, and where the file system discards freed blocks on
// the disk it waits for that: tens of milliseconds for a large report. A thread of the run would
// hold the run's end up as long (a process ends once all its threads have); a child process
// does not. The child shares the run's memory and gets a copy of its descriptors: it lets go of
// every copy but the old report's at once (a reader at the end of a pipe from the run sees its
// end when the run ends, not when the child does), waits until the thread that made it has let
// go of the run's own (a fifth of a second at most: a run killed in between has let go of it
// too), and closes its copy, the file's last reference. Nothing waits for the child but that
// thread, which reaps it; a run that ends first leaves it to end by itself.
struct OldReportClose {
  int held;
  std::atomic<uint32_t> runLetGo{0};
};

// The child runs on the run's memory with the making thread's thread-local data: its system
// calls leave that thread's errno alone.
__attribute__((no_sanitize("address", "undefined"))) long ChildSyscall(long number, long a, long b,
                                                                       long c, long d) {
#if defined(__x86_64__)
  long result;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return result;
#else
  return syscall(number, a, b, c, d);
#endif
}

__attribute__((no_sanitize("address", "undefined"))) int CloseOldReportAndEnd(void* argument) {
  OldReportClose* job = static_cast<OldReportClose*>(argument);
  const unsigned held = static_cast<unsigned>(job->held);
  if (held > 0) ChildSyscall(SYS_close_range, 0, held - 1, 0, 0);
  ChildSyscall(SYS_close_range, held + 1, ~0u, 0, 0);
  const struct timespec tenth { 0, 100'000'000 };
  for (int i = 0; i < 2 && job->runLetGo.load(std::memory_order_acquire) == 0; ++i)
    ChildSyscall(SYS_futex, reinterpret_cast<long>(&job->runLetGo), FUTEX_WAIT_PRIVATE, 0,
                 reinterpret_cast<long>(&tenth));
  ChildSyscall(SYS_close, held, 0, 0, 0);
  return 0;
}

// Valgrind runs only the clones of threads, fork and vfork and ends the run at any other: under
// it (its preloaded library shows it) the thread closes the file itself.
bool ChildProcessesWork() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload == nullptr || std::strstr(preload, "vgpreload") == nullptr;
}

void ReleaseOldReport(int held, bool inChild) {
  // The child takes this thread's signal mask: none of the run's handlers runs in it.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  constexpr size_t kStackBytes = 64 * 1024;
  std::unique_ptr<char[]> stack(new (std::nothrow) char[kStackBytes]);
  OldReportClose job{held};
  const pid_t child =
      !inChild || stack == nullptr
          ? -1
          : clone(CloseOldReportAndEnd, stack.get() + kStackBytes, CLONE_VM | SIGCHLD, &job);
  close(held);  // without a child, the file's last reference
  if (child < 0) return;
  job.runLetGo.store(1, std::memory_order_release);
  syscall(SYS_futex, &job.runLetGo, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Removes the old report's name at once; its last reference goes as described above.
void RemoveOldReport(const char* path) {
  const int held = open(path, O_PATH | O_CLOEXEC | O_NOFOLLOW);
  unlink(path);
  if (held < 0) return;
  try {
    std::thread(ReleaseOldReport, held, ChildProcessesWork()).detach();
  } catch (const std::system_error&) {
    close(held);
  }
}

// Puts the finished report in the place of the old one. Where there is an old report, the two
// names are exchanged and the old report's removed: the same outcome as a rename over it, but
// ext4 writes a file renamed over another out to the disk at once, which holds up the run
// (tens of milliseconds for a large report). With no old report, or on a file system that cannot
// exchange names, the new report is renamed.
bool PutReportInPlace(const char* newPath, const char* reportPath) {
#if defined(RENAME_EXCHANGE)
  if (renameat2(AT_FDCWD, newPath, AT_FDCWD, reportPath, RENAME_EXCHANGE) == 0) {
    struct stat old;
    if (lstat(newPath, &old) == 0 && S_ISDIR(old.st_mode)) {
      // A folder took the report's name meanwhile: it goes back, and the rename refuses it.
      renameat2(AT_FDCWD, newPath, AT_FDCWD, reportPath, RENAME_EXCHANGE);
    } else {
      RemoveOldReport(newPath);
      return true;
    }
  }
#endif
  return std::rename(newPath, reportPath) == 0;
}

// Copies the old report into the new file, for option a.
bool CopyOldReport(const std::string& from, int to) {
  const int source = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (source < 0) return false;
  char chunk[64 * 1024];
  bool copied = true;
  for (;;) {
    const ssize_t got = read(source, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      copied = got == 0;
      break;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(to, chunk + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        copied = false;
        break;
      }
      done += put;
    }
    if (!copied) break;
  }
  close(source);
  return copied;
}

// Opens Settings.reportFile: a new file to be renamed over OBJTALLY.RPT when that is a regular
// file or absent; OBJTALLY.RPT itself when it is anything else (a device, a FIFO, a link to
// one), which is written as it stands.
bool OpenReportStream() {
  const bool append = Settings.appendReport == 1;
  struct stat report;
  const bool exists = stat(kReportFileName, &report) == 0;
  if (exists && !S_ISREG(report.st_mode)) {
    Settings.reportFile = std::fopen(kReportFileName, append ? "at+" : "wt");
    return Settings.reportFile != nullptr;
  }
  if (!exists && errno != ENOENT) return false;
  // A report the runner may not write stays as it is: renaming over it would replace it anyway.
  if (exists && access(kReportFileName, W_OK) != 0) return false;

  std::string reportPath = kReportFileName;
  struct stat link;
  if (exists && lstat(kReportFileName, &link) == 0 && S_ISLNK(link.st_mode)) {
    // The link stays a link: its target is replaced.
    char* target = realpath(kReportFileName, nullptr);
    if (target == nullptr) return false;
    reportPath = target;
    std::free(target);
  }
  std::string newPath = FolderOf(reportPath) + kReportFileName + ".XXXXXX";
  const int fd = mkostemp(newPath.data(), O_CLOEXEC);
  if (fd < 0) return false;
  replacement.active = true;
  replacement.reportPath = reportPath;
  replacement.newPath = newPath;
  SetSignalRemovePath(newPath.c_str());

  bool ready = true;
  if (exists) {
    ready = fchmod(fd, report.st_mode & 07777) == 0;
    if (ready && (report.st_uid != geteuid() || report.st_gid != getegid())) {
      // The owner is kept where the process may (root); elsewhere the new file is the runner's.
      const int kept = fchown(fd, report.st_uid, report.st_gid);
      (void)kept;
    }
    if (ready && append) ready = CopyOldReport(reportPath, fd);
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    ready = fchmod(fd, 0666 & ~mask) == 0;
  }
  if (ready) Settings.reportFile = fdopen(fd, "w");
  if (Settings.reportFile == nullptr) {
    close(fd);
    unlink(newPath.c_str());
    EndReplacement();
    return false;
  }
  return true;
}

// The report's bytes gather in a large chunk; a full chunk goes to a writer thread, so that the
// kernel copies chunks into the file while the census fills the next. A few chunks may wait for
// it, so that a writer held up a moment holds up no census. The writer starts once a quarter of
// the first chunk is filled (a small report is written by the run itself, at the close) and,
// while it has nothing to write, keeps a spare chunk ready, its pages in place: a new chunk's
// first writes would each take a page fault in the census.
constexpr size_t kReportChunkBytes = 1 << 20;
constexpr size_t kChunksWaiting = 4;
constexpr size_t kWriterStartBytes = kReportChunkBytes / 4;
constexpr size_t kMostChunks = kChunksWaiting + 2;  // with the one filled and the one written

struct ReportChunk {
  // Allocated once, not cleared (every byte the report keeps is written first), its bytes
  // counted apart; they start on a cache line.
  std::unique_ptr<char[]> storage;
  char* bytes = nullptr;
  size_t size = 0;
  size_t used = 0;
};

constexpr size_t kCacheLine = 64;

// Gives the chunk size bytes, with the used ones copied.
void AllocateChunk(ReportChunk* chunk, size_t size) {
  std::unique_ptr<char[]> storage(new char[size + kCacheLine]);
  const uintptr_t at = reinterpret_cast<uintptr_t>(storage.get());
  char* bytes = storage.get() + ((kCacheLine - at % kCacheLine) % kCacheLine);
  if (chunk->used > 0) std::memcpy(bytes, chunk->bytes, chunk->used);
  chunk->storage = std::move(storage);
  chunk->bytes = bytes;
  chunk->size = size;
}

struct ReportWriter {
  ReportChunk filling;               // the chunk the census appends to
  size_t fillingEnd = 0;             // how far it fills without a look at the above
  std::deque<ReportChunk> waiting;   // full chunks, in their order, for the writer thread
  std::vector<ReportChunk> written;  // chunks to fill again
  size_t chunks = 0;                 // allocated, the filled one among them
  std::atomic<bool> stopping{false};
  bool failed = false;  // a write of the writer thread failed
  std::mutex lock;
  std::condition_variable changed;
  std::thread* thread = nullptr;  // on the heap: no thread object is destroyed at exit
};
ReportWriter writer;

void WriteChunk(FILE* file, const ReportChunk& chunk, bool* failed) {
  if (chunk.used == 0) return;
  if (std::fwrite(chunk.bytes, 1, chunk.used, file) != chunk.used) *failed = true;
}

// A chunk of kReportChunkBytes with its pages in place, made on the writer thread; an empty one
// when the writer is told to stop meanwhile.
ReportChunk SpareChunk() {
  ReportChunk chunk;
  AllocateChunk(&chunk, kReportChunkBytes);
  constexpr size_t kStep = 64 * 1024;
  for (size_t at = 0; at < kReportChunkBytes; at += kStep) {
    if (writer.stopping.load(std::memory_order_relaxed)) return ReportChunk();
    std::memset(chunk.bytes + at, 0, kStep);
  }
  return chunk;
}

void RunReportWriter(FILE* file) {
  std::unique_lock<std::mutex> held(writer.lock);
  for (;;) {
    writer.changed.wait(held, [] {
      return !writer.waiting.empty() || writer.stopping ||
             (writer.written.empty() && writer.chunks < kMostChunks);
    });
    if (writer.waiting.empty()) {
      if (writer.stopping) return;
      ++writer.chunks;
      held.unlock();
      ReportChunk spare = SpareChunk();
      held.lock();
      if (spare.size == 0) {
        --writer.chunks;
        continue;
      }
      writer.written.push_back(std::move(spare));
      continue;
    }
    ReportChunk chunk = std::move(writer.waiting.front());
    writer.waiting.pop_front();
    held.unlock();
    bool failed = false;
    WriteChunk(file, chunk, &failed);
    chunk.used = 0;
    held.lock();
    writer.failed = writer.failed || failed;
    writer.written.push_back(std::move(chunk));
    writer.changed.notify_all();
  }
}

// Hands the filled chunk to the writer thread, once fewer than kChunksWaiting wait for it; the
// next is a chunk written or spare, or a new one.
void HandOverChunk() {
#if defined(__SSE2__)
  _mm_sfence();  // the lines written past the caches are seen before the chunk changes hands
#endif
  std::unique_lock<std::mutex> held(writer.lock);
  writer.changed.wait(held, [] { return writer.waiting.size() < kChunksWaiting; });
  writer.waiting.push_back(std::move(writer.filling));
  writer.filling = ReportChunk();
  if (!writer.written.empty()) {
    writer.filling = std::move(writer.written.back());
    writer.written.pop_back();
  }
  writer.changed.notify_all();
}

// Makes room for length more bytes in the chunk being filled: starts the writer, hands the
// chunk over when it is full, allocates the next; then sets how far it fills without this.
__attribute__((noinline)) void MakeReportRoom(size_t length) {
  ReportChunk* chunk = &writer.filling;
  if (writer.thread == nullptr && chunk->used + length > kWriterStartBytes)
    writer.thread = new std::thread(RunReportWriter, Settings.reportFile);
  if (chunk->used + length > kReportChunkBytes && chunk->used > 0) HandOverChunk();
  if (chunk->size < chunk->used + length) {
    if (chunk->size == 0) {
      std::lock_guard<std::mutex> held(writer.lock);
      ++writer.chunks;
    }
    AllocateChunk(chunk, std::max(kReportChunkBytes, chunk->used + length));
  }
  writer.fillingEnd =
      std::min(chunk->size, writer.thread == nullptr ? kWriterStartBytes : kReportChunkBytes);
}

// Room for length more bytes at the end of the chunk being filled.
char* ChunkRoom(size_t length) {
  ReportChunk* chunk = &writer.filling;
  if (chunk->used + length > writer.fillingEnd) MakeReportRoom(length);
  return chunk->bytes + chunk->used;
}

// The report's lines are put together in a small area that stays in the cache, and go into the
// chunk in whole cache lines written past the caches: a store into a chunk's line that the
// writer thread read last would first wait for the line to come back.
constexpr size_t kStageBytes = 4096;
constexpr size_t kLongestRoom = 1024;  // asked of ReportSpace at once
struct ReportStage {
  alignas(kCacheLine) char bytes[kStageBytes + kLongestRoom];
  size_t used = 0;
};
ReportStage stage;

// Moves the stage's whole cache lines into the chunk, or with all every byte of it.
void EmptyStage(bool all) {
  const size_t whole = stage.used / kCacheLine * kCacheLine;
  const size_t moved = all ? stage.used : whole;
  if (moved == 0) return;
  char* to = ChunkRoom(moved);
  size_t at = 0;
#if defined(__SSE2__)
  if (reinterpret_cast<uintptr_t>(to) % 16 == 0) {
    auto move = [&](size_t step) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + at + step),
                       _mm_load_si128(reinterpret_cast<const __m128i*>(stage.bytes + at + step)));
    };
    for (; at < whole; at += kCacheLine) {  // a line a step
      move(0);
      move(16);
      move(32);
      move(48);
    }
  }
#endif
  std::memcpy(to + at, stage.bytes + at, moved - at);
  writer.filling.used += moved;
  std::memmove(stage.bytes, stage.bytes + moved, stage.used - moved);
  stage.used -= moved;
}

__attribute__((noinline)) void MakeStageRoom() {
  EmptyStage(false);
}

// Writes what is gathered and ends the writer thread, before the stream is flushed or closed.
void DrainReportWriter() {
  EmptyStage(true);
#if defined(__SSE2__)
  _mm_sfence();
#endif
  if (writer.thread != nullptr) {
    if (writer.filling.used > 0) HandOverChunk();
    {
      std::lock_guard<std::mutex> held(writer.lock);
      writer.stopping = true;
    }
    writer.changed.notify_all();
    writer.thread->join();
    delete writer.thread;
    writer.thread = nullptr;
  } else if (Settings.reportFile != nullptr) {
    WriteChunk(Settings.reportFile, writer.filling, &writer.failed);
  }
  if (writer.failed) reportWriteFailed = true;
  writer.filling.used = 0;
  writer.waiting.clear();
  writer.written.clear();
  writer.chunks = writer.filling.size > 0 ? 1 : 0;
  writer.fillingEnd = 0;
  writer.stopping = false;
  writer.failed = false;
}

// Room for at most length (up to kLongestRoom) more bytes of the report, which CommitRoom then
// counts.
inline char* ReportSpace(size_t length) {
  if (stage.used + length > kStageBytes) [[unlikely]]
    MakeStageRoom();
  return stage.bytes + stage.used;
}

void CommitRoom(size_t length) {
  stage.used += length;
}

// Room for length more bytes in the chunk being filled.
char* ReportRoom(size_t length) {
  char* room = ReportSpace(length);
  CommitRoom(length);
  return room;
}

// Copies a name out of its area of kNameAreaBytes with every blank as '_', sixteen bytes a step
// while the area has them; returns its length. The first 64 bytes go at once, with no test
// between the steps (most names are shorter); up to 64 bytes after the name are written too (the
// room has them).
size_t CopyNameBlanksAsUnderscores(char* to, const char* area) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), blank = _mm_set1_epi8(' '),
                flip = _mm_set1_epi8(' ' ^ '_');
  auto copy = [&](size_t at) {  // the bit of each NUL among the sixteen bytes
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(area + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at),
                     _mm_xor_si128(bytes, _mm_and_si128(_mm_cmpeq_epi8(bytes, blank), flip)));
    return static_cast<uint64_t>(
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero))));
  };
  static_assert(kNameAreaBytes >= 64);
  const uint64_t ends = copy(0) | copy(16) << 16 | copy(32) << 32 | copy(48) << 48;
  if (ends != 0) return static_cast<size_t>(__builtin_ctzll(ends));
  for (i = 64; i + 16 <= static_cast<size_t>(kNameAreaBytes); i += 16) {
    const uint64_t step = copy(i);
    if (step != 0) return i + static_cast<size_t>(__builtin_ctzll(step));
  }
#endif
  for (; i < static_cast<size_t>(kNameAreaBytes) && area[i] != '\0'; ++i)
    to[i] = area[i] == ' ' ? '_' : area[i];
  return i;
}

void WriteBytes(const char* bytes, size_t length) {
  if (Settings.reportFile == nullptr) return;
  while (length > 0) {
    const size_t piece = std::min(length, kLongestRoom);
    std::memcpy(ReportRoom(piece), bytes, piece);
    bytes += piece;
    length -= piece;
  }
}

// Writes text with every "\n" as "\r\n".
void WriteText(const char* text) {
  for (;;) {
    const char* lineEnd = std::strchr(text, '\n');
    if (lineEnd == nullptr) {
      WriteBytes(text, std::strlen(text));
      return;
    }
    WriteBytes(text, static_cast<size_t>(lineEnd - text));
    WriteBytes("\r\n", 2);
    text = lineEnd + 1;
  }
}

void WriteFormatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WriteFormatted(const char* format, ...) {
  // Room for a name context or class name and the words around it.
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  WriteText(text);
}

}  // namespace

bool OpenReportFile() {
  reportWriteFailed = false;
  if (!OpenReportStream()) {
    ShowLine(kColourRed, "\nError opening report file (%s)\n", kReportFileName);
    return false;
  }
  // Large reports are one write per 64 KiB rather than per page.
  std::setvbuf(Settings.reportFile, nullptr, _IOFBF, 64 * 1024);
  return true;
}

void WriteReportHeader() {
  WriteFormatted("OBJTALLY %s\n", kVersionText);
  WriteText(kMakerLine);
  WriteText(kNoticeLine);
  WriteText("\n");
  WriteFormatted("Report file (%s) generated on ", kReportFileName);
  const char* date = DateText(0);
  const char* time = TimeText(1);
  WriteFormatted("%s at %s\n\n", date, time);
  if (Settings.searchSubtree == 1) {
    WriteFormatted("Searching from context <%s> ", Settings.nameContext);
    WriteText("and below ");
  } else {
    WriteFormatted("Searching context <%s> ", Settings.nameContext);
    WriteText("only ");
  }
  if (Settings.classFilterGiven == 1) {
    WriteFormatted("for ClassName <%s>.\n\n\n", Settings.classFilter);
  } else {
    WriteText("for ALL ClassNames.\n\n\n");
  }
}

void WriteClassHeading(const char* className, bool extensionHeadingFirst) {
  if (extensionHeadingFirst) {
    WriteText("Schema extensions:\n");
    WriteText("******************\n\n");
  }
  WriteFormatted("ObjectClass: %s\n", className);
  WriteText("============\n");
}

void WriteObjectLine(const char* objectName) {
  // The hot path of a large report: straight into the chunk, no formatting; blanks in a name are
  // written as underscores, as in the class names.
  if (Settings.reportFile == nullptr) return;
  static_assert(16 + kNameAreaBytes + 64 + 2 <= kLongestRoom);
  char* line = ReportSpace(16 + kNameAreaBytes + 64 + 2);
  static_assert(kObjectIndentBytes <= 16);
  std::memcpy(line, "                ", 16);  // the indent, and blanks the name replaces
  const size_t length = CopyNameBlanksAsUnderscores(line + kObjectIndentBytes, objectName);
  std::memcpy(line + kObjectIndentBytes + length, "\r\n", 2);
  CommitRoom(kObjectIndentBytes + length + 2);
}

void WriteClassResult(int32_t classCount) {
  if (classCount == 0) {
    WriteText(kObjectIndent);
    WriteText("--- None Found ---\n\n\n");
  } else {
    WriteFormatted("(found: %ld)\n", static_cast<long>(classCount));
    WriteText("\n\n");
  }
}

void WriteReportFooter(int32_t totalCount) {
  WriteFormatted("\nTotal objects found: %ld", static_cast<long>(totalCount));
  WriteText("\n\n              *** End of Report ***\n");
}

bool CloseReportFile() {
  DrainReportWriter();
  if (Settings.reportFile == nullptr) return !reportWriteFailed;
  if (std::ferror(Settings.reportFile) != 0) reportWriteFailed = true;
  if (std::fflush(Settings.reportFile) != 0) reportWriteFailed = true;
  // The new report replaces the old one only once it is whole. It is not forced to the disk
  // first: that guards against the machine failing, not the run, and costs as much as the census.
  if (std::fclose(Settings.reportFile) != 0) reportWriteFailed = true;
  Settings.reportFile = nullptr;
  if (replacement.active) {
    if (reportWriteFailed ||
        !PutReportInPlace(replacement.newPath.c_str(), replacement.reportPath.c_str())) {
      reportWriteFailed = true;
      unlink(replacement.newPath.c_str());
    }
    EndReplacement();
  }
  return !reportWriteFailed;
}

void DiscardReportFile() {
  DrainReportWriter();
  if (Settings.reportFile != nullptr) std::fclose(Settings.reportFile);
  Settings.reportFile = nullptr;
  if (replacement.active) unlink(replacement.newPath.c_str());
  EndReplacement();
}

void ShowReportClosingMessage() {
  ShowLine(kColourGreen, "\nReport file, %s, generated.\n", kReportFileName);
}

void ShowReportWriteError() {
  ShowLine(kColourRed, "\nError writing report file (%s)\n", kReportFileName);
}
