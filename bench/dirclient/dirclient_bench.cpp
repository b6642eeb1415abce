// dirclient_bench FILE [--names]: opens an LDIF directory through the client calls and counts
// every schema class over the whole tree, as the census does with option s. Prints the time to
// open the directory, the time of the census, the objects counted and the peak memory.
// With --names every object's name is read too, as with a report.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dirclient/dirclient.h"

namespace {

// Times two phases of one process: loading the directory in NWCallsInit, then a census over its
// schema classes. main reads the class definitions batch by batch and hands each class name to
// CountClass, which runs its own search and adds to totals that main owns. The client calls that
// can fail go through Check, and its false result ends both loops, so a failed run still reaches
// the cleanup and reports the counts gathered so far. NET.CFG must exist in the current directory
// before NWCallsInit runs.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Returns a bool so that calls can be chained with &&, the first failure skipping the rest. The
// hexadecimal form keeps the low 16 bits only: a status of -601 prints as 0xfda7 (-601).
bool Check(DirStatus status, const char* call) {
  if (status == kDirSuccess) return true;
  std::fprintf(stderr, "%s returned: 0x%x (%d)\n", call, static_cast<unsigned>(status) & 0xFFFF,
               status);
  return false;
}

// Counts one class below base, like the census's search; adds the names' bytes when reading them.
bool CountClass(DirectoryContext context, const char* base, const char* className, bool names,
                uint64_t* count, uint64_t* nameBytes) {
  // All three start as null so that the cleanup at the end releases just what was obtained,
  // wherever the chain below stopped.
  DirBuffer* filter = nullptr;
  DirBuffer* results = nullptr;
  FilterCursor* cursor = nullptr;
  bool ok = Check(NWDSAllocBuf(kDirBufferSize, &filter), "NWDSAllocBuf") &&
            Check(NWDSInitBuf(context, kDirOpSearchFilter, filter), "NWDSInitBuf") &&
            Check(NWDSAllocFilter(&cursor), "NWDSAllocFilter") &&
            Check(NWDSAddFilterToken(cursor, kFilterTokenBaseClass, nullptr, kSyntaxNone),
                  "NWDSAddFilterToken") &&
            Check(NWDSAddFilterToken(cursor, kFilterTokenName, className, kSyntaxCaseIgnoreString),
                  "NWDSAddFilterToken") &&
            Check(NWDSAddFilterToken(cursor, kFilterTokenEnd, nullptr, kSyntaxNone),
                  "NWDSAddFilterToken");
  if (ok) {
    ok = Check(NWDSPutFilter(context, filter, cursor, nullptr), "NWDSPutFilter");
    // The cursor is given up whatever NWDSPutFilter returned, so the NWDSFreeFilter below runs
    // only when an earlier step failed.
    cursor = nullptr;
  }
  ok = ok && Check(NWDSAllocBuf(kDirBufferSize, &results), "NWDSAllocBuf");
  // kNoIteration marks both a search not yet begun and one that is finished: NWDSSearch updates
  // the variable, and the loop ends once it holds that value again.
  int32_t iteration = kNoIteration;
  while (ok) {
    int32_t searched = 0;
    ok = Check(NWDSSearch(context, base, kScopeSubtree, 0, filter, kInfoTypeNames, 0, nullptr,
                          &iteration, 0, &searched, results),
               "NWDSSearch");
    uint32_t chunk = 0;
    ok = ok && Check(NWDSGetObjectCount(context, results, &chunk), "NWDSGetObjectCount");
    if (!ok) break;
    *count += chunk;
    for (uint32_t i = 0; names && i < chunk && ok; ++i) {
      char name[kNameAreaBytes];
      uint32_t attributes = 0;
      DirObjectInfo info;
      ok =
          Check(NWDSGetObjectName(context, results, name, &attributes, &info), "NWDSGetObjectName");
      *nameBytes += std::strlen(name);
    }
    if (iteration == kNoIteration) break;
  }
  // An iteration is still open here only when a call failed partway through the results.
  if (iteration != kNoIteration) NWDSCloseIteration(context, iteration, kDirOpCloseIteration);
  if (cursor != nullptr) NWDSFreeFilter(cursor, nullptr);
  if (results != nullptr) NWDSFreeBuf(results);
  if (filter != nullptr) NWDSFreeBuf(filter);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--names") != 0)) {
    std::fprintf(stderr, "usage: dirclient_bench FILE.ldif [--names]\n");
    return 2;
  }
  bool names = argc == 3;
  // The path must be absolute because the process changes directory before the file is opened.
  // realpath allocates the string, which is freed at the end of main.
  char* file = realpath(argv[1], nullptr);
  if (file == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  struct stat info;
  stat(file, &info);

  // A private folder whose NET.CFG names the file, as the current directory.
  char folder[] = "/tmp/dirclient_bench_XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0) {
    std::perror("temporary folder");
    return 1;
  }
  std::string settings = std::string("DIRECTORY = \"") + file + "\"\n";
  FILE* cfg = std::fopen("NET.CFG", "w");
  std::fputs(settings.c_str(), cfg);
  std::fclose(cfg);

  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is a high-water mark in KiB on Linux, so the baseline has to be read before the load
  // raises it.
  double baseMb = usage.ru_maxrss / 1024.0;  // the process before the directory is opened
  auto start = std::chrono::steady_clock::now();
  bool ok = Check(NWCallsInit(nullptr, nullptr), "NWCallsInit");
  double loadSeconds = Seconds(start);
  // Both removals come before the test of ok, so the folder also goes after a failed load. The
  // file goes first because rmdir removes only an empty folder.
  unlink("NET.CFG");
  rmdir(folder);
  if (!ok) return 1;

  auto censusStart = std::chrono::steady_clock::now();
  DirectoryContext context = NWDSCreateContext();
  uint32_t flags = 0;
  char base[kNameAreaBytes];
  ok = context == 0 &&
       Check(NWDSGetContext(context, kContextKeyNameContext, base), "NWDSGetContext") &&
       Check(NWDSGetContext(context, kContextKeyFlags, &flags), "NWDSGetContext");
  // The flags were read first so that only these two bits change.
  flags = (flags | kContextFlagTypeless) & ~kContextFlagRelative;
  ok = ok && Check(NWDSSetContext(context, kContextKeyFlags, &flags), "NWDSSetContext");

  DirBuffer* classes = nullptr;
  ok = ok && Check(NWDSAllocBuf(kDirBufferSize, &classes), "NWDSAllocBuf");
  int32_t iteration = kNoIteration;
  uint64_t classCount = 0, objects = 0, nameBytes = 0;
  while (ok) {
    ok = Check(NWDSReadClassDef(context, kInfoTypeNames, 1, nullptr, &iteration, classes),
               "NWDSReadClassDef");
    uint32_t batch = 0;
    ok = ok && Check(NWDSGetClassDefCount(context, classes, &batch), "NWDSGetClassDefCount");
    for (uint32_t i = 0; ok && i < batch; ++i) {
      char className[kClassNameAreaBytes];
      DirClassInfo classInfo;
      // CountClass works with buffers of its own, so the class definitions still waiting in
      // classes are undisturbed between two calls.
      ok = Check(NWDSGetClassDef(context, classes, className, &classInfo), "NWDSGetClassDef") &&
           CountClass(context, base, className, names, &objects, &nameBytes);
      ++classCount;
    }
    if (iteration == kNoIteration) break;
  }
  double censusSeconds = Seconds(censusStart);
  if (classes != nullptr) NWDSFreeBuf(classes);
  NWDSFreeContext(context);

  getrusage(RUSAGE_SELF, &usage);
  double peakMb = usage.ru_maxrss / 1024.0;
  double fileMb = info.st_size / (1024.0 * 1024.0);
  std::printf("file %.1f MB, %llu classes, %llu objects counted%s\n", fileMb,
              static_cast<unsigned long long>(classCount), static_cast<unsigned long long>(objects),
              names ? ", every name read" : "");
  std::printf("load %.3f s, census %.3f s, load + census %.3f s\n", loadSeconds, censusSeconds,
              loadSeconds + censusSeconds);
  // Gives 0 when nothing was counted instead of dividing by zero. With a peak of 150 MB, a file of
  // 40 MB, a base of 10 MB and 1,048,576 objects, the two figures printed are 110.0 and 100.0
  // bytes.
  auto perObject = [objects](double mb) {
    return objects > 0 ? mb * 1024 * 1024 / static_cast<double>(objects) : 0.0;
  };
  std::printf(
      "peak memory %.1f MB = file + %.1f bytes per object (%.1f over the %.1f MB that the "
      "process held before opening the directory)\n",
      peakMb, perObject(peakMb - fileMb), perObject(peakMb - fileMb - baseMb), baseMb);
  if (names) std::printf("name bytes %llu\n", static_cast<unsigned long long>(nameBytes));
  std::free(file);
  return ok ? 0 : 1;
}
