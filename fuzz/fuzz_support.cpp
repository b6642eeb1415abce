/*
 * Gives the harnesses a scratch folder, a failing check that aborts, input splitting and census
 * loops over the client calls. The folder's path is one shared string, filled on first demand by
 * ScratchFolder, through which file writing, the program folder setup and the change of directory
 * all go. Both census functions hand the same iteration value back to the client for chunk after
 * chunk until it is kNoIteration again, and close it when they stop earlier.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Empty until mkdtemp has succeeded, which is how ScratchFolder knows that it must still make the
// folder and the exit handler that there is nothing to remove.
std::string scratchFolder;

void RemoveScratchFolder() {
  // The overload with an error code reports a failed removal without throwing; an exception that
  // left an exit handler would end the process.
  std::error_code ignored;
  if (!scratchFolder.empty()) std::filesystem::remove_all(scratchFolder, ignored);
}

void DropMessage(const char* text, size_t length) {
  (void)text;
  (void)length;
}

}  // namespace

void FuzzCheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, condition);
  // abort runs no exit handlers, so after a failed property the scratch folder and its files stay
  // on disk.
  std::abort();
}

const std::string& ScratchFolder() {
  if (scratchFolder.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp writes the unique name over the six X characters in place, so the pattern must be a
    // writable string. An empty TMPDIR counts as unset.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/objtally-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    scratchFolder = pattern;
    // Registered once the string exists, so at exit the handler runs before the string is
    // destroyed.
    std::atexit(RemoveScratchFolder);
  }
  return scratchFolder;
}

std::string WriteScratchFile(const std::string& name, std::string_view bytes) {
  std::string path = ScratchFolder() + "/" + name;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so the test after it catches a late write error as
  // well as a failed open.
  file.close();
  if (!file) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
  return path;
}

void PrepareScratchProgramFolder() {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  const std::string& folder = ScratchFolder();
  WriteScratchFile("NET.CFG", std::string("DIRECTORY = ") + kDirectoryFile + "\n");
  std::error_code error;
  for (const auto& table : std::filesystem::directory_iterator(FUZZ_NLS_DIR, error))
    std::filesystem::copy_file(table.path(), folder + "/" + table.path().filename().string(),
                               std::filesystem::copy_options::overwrite_existing, error);
  if (error) {
    std::fprintf(stderr, "cannot copy the code page tables from %s\n", FUZZ_NLS_DIR);
    std::abort();
  }
  DirClientSetProgramFolder(folder.c_str());
}

InScratchFolder::InScratchFolder() : previous_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (previous_ < 0 || chdir(ScratchFolder().c_str()) != 0) {
    std::perror("cannot enter the scratch folder");
    std::abort();
  }
}

InScratchFolder::~InScratchFolder() {
  // Going on in the wrong directory would misdirect every later relative path, so this ends the
  // run.
  if (fchdir(previous_) != 0) std::abort();
  close(previous_);
}

// The pieces are views into data and last only as long as it does. With maxPieces 2, the input
// a,b,c cut at commas gives "a" and "b,c". Empty input gives one empty piece, and a separator at
// the end leaves an empty last piece, so the result is never empty.
std::vector<std::string_view> SplitInput(const uint8_t* data, size_t size, char separator,
                                         size_t maxPieces) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < maxPieces) {
    size_t cut = rest.find(separator);
    if (cut == std::string_view::npos) break;
    pieces.push_back(rest.substr(0, cut));
    rest.remove_prefix(cut + 1);
  }
  pieces.push_back(rest);
  return pieces;
}

// A failed read ends the loop and the names gathered so far are returned, but once a chunk has
// been read, its count and each of its entries must come out without error.
std::vector<std::string> ReadClassNames(DirectoryContext context) {
  std::vector<std::string> classes;
  DirBuffer* buffer = nullptr;
  if (NWDSAllocBuf(kDirBufferSize, &buffer) != kDirSuccess) return classes;
  int32_t iteration = kNoIteration;
  do {
    if (NWDSReadClassDef(context, kInfoTypeNames, 1, nullptr, &iteration, buffer) != kDirSuccess)
      break;
    uint32_t count = 0;
    FUZZ_CHECK(NWDSGetClassDefCount(context, buffer, &count) == kDirSuccess);
    for (uint32_t i = 0; i < count; ++i) {
      char name[kClassNameAreaBytes];
      DirClassInfo info;
      FUZZ_CHECK(NWDSGetClassDef(context, buffer, name, &info) == kDirSuccess);
      classes.emplace_back(name);
    }
  } while (iteration != kNoIteration);
  if (iteration != kNoIteration) NWDSCloseIteration(context, iteration, kDirOpCloseIteration);
  NWDSFreeBuf(buffer);
  return classes;
}

DirStatus SearchClassNames(DirectoryContext context, const char* base, int32_t scope,
                           const char* className, std::vector<std::string>* names) {
  DirBuffer* filter = nullptr;
  DirBuffer* results = nullptr;
  FilterCursor* cursor = nullptr;
  FUZZ_CHECK(NWDSAllocBuf(kDirBufferSize, &filter) == kDirSuccess);
  FUZZ_CHECK(NWDSAllocBuf(kDirBufferSize, &results) == kDirSuccess);
  FUZZ_CHECK(NWDSInitBuf(context, kDirOpSearchFilter, filter) == kDirSuccess);
  FUZZ_CHECK(NWDSAllocFilter(&cursor) == kDirSuccess);
  FUZZ_CHECK(NWDSAddFilterToken(cursor, kFilterTokenBaseClass, nullptr, kSyntaxNone) ==
             kDirSuccess);
  // A class name the directory gives may still be refused (empty once cut at a NUL): the
  // census reports that and goes on, and so does this.
  DirStatus status =
      NWDSAddFilterToken(cursor, kFilterTokenName, className, kSyntaxCaseIgnoreString);
  if (status == kDirSuccess)
    status = NWDSAddFilterToken(cursor, kFilterTokenEnd, nullptr, kSyntaxNone);
  if (status == kDirSuccess) {
    // The filter cursor is not touched again after this call, whatever its status; only the branch
    // that never reaches the call frees it here.
    status = NWDSPutFilter(context, filter, cursor, nullptr);
  } else {
    NWDSFreeFilter(cursor, nullptr);
  }
  // kNoIteration both starts a search and marks its end, so the loop cannot test for it before the
  // first call.
  int32_t iteration = kNoIteration;
  while (status == kDirSuccess) {
    int32_t searched = 0;
    status = NWDSSearch(context, base, scope, 0, filter, kInfoTypeNames, 0, nullptr, &iteration, 0,
                        &searched, results);
    if (status != kDirSuccess) break;
    uint32_t count = 0;
    FUZZ_CHECK(NWDSGetObjectCount(context, results, &count) == kDirSuccess);
    for (uint32_t i = 0; i < count; ++i) {
      char name[kNameAreaBytes];
      uint32_t attributes = 0;
      DirObjectInfo info;
      FUZZ_CHECK(NWDSGetObjectName(context, results, name, &attributes, &info) == kDirSuccess);
      if (names != nullptr) names->emplace_back(name);
    }
    // Tested only after the names are read, because the last chunk arrives together with
    // kNoIteration.
    if (iteration == kNoIteration) break;
  }
  if (iteration != kNoIteration) NWDSCloseIteration(context, iteration, kDirOpCloseIteration);
  NWDSFreeBuf(results);
  NWDSFreeBuf(filter);
  return status;
}

void DiscardClientMessages() {
  DirClientSetMessageSink(DropMessage);
}
