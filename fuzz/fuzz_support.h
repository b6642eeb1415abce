// What the fuzzing harnesses share: a scratch folder of their own, the checks that stop a run
// when a property fails, the cutting of an input into pieces, and a census over the client
// calls, made as the program makes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dirclient/dirclient.h"

// Stops the run (the fuzzer saves the input) when a property that must hold fails.
[[noreturn]] void FuzzCheckFailed(const char* condition, const char* file, int line);
#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : FuzzCheckFailed(#condition, __FILE__, __LINE__))

// A folder of this process's own below $TMPDIR (else /tmp), made on first use, removed at exit.
const std::string& ScratchFolder();
// Writes the bytes to a file in the scratch folder, replacing it; returns its path.
std::string WriteScratchFile(const std::string& name, std::string_view bytes);
// Once per process: makes the scratch folder the client's program folder, copies the code page
// tables of the build into it and writes a NET.CFG there that names kDirectoryFile (the file the
// harnesses write their directories to).
inline constexpr char kDirectoryFile[] = "directory.ldif";
void PrepareScratchProgramFolder();
// While it lives, the scratch folder is the current directory, so that the client finds NET.CFG
// and the tables there and nowhere else (the fuzzer itself keeps reading paths relative to the
// directory it was started in).
class InScratchFolder {
 public:
  InScratchFolder();
  ~InScratchFolder();
  InScratchFolder(const InScratchFolder&) = delete;
  InScratchFolder& operator=(const InScratchFolder&) = delete;

 private:
  int previous_;  // a descriptor of the directory to go back to
};

// The input cut at each separator byte into at most maxPieces pieces (the last takes the rest).
std::vector<std::string_view> SplitInput(const uint8_t* data, size_t size, char separator,
                                         size_t maxPieces);

// The client calls of a census, for the harnesses that drive the directory through them.
// Every class name the schema lists, read in chunks as the census reads them.
std::vector<std::string> ReadClassNames(DirectoryContext context);
// Searches one class below base as the census does, reading every name of every chunk into
// names (when not null). Returns the search's status.
DirStatus SearchClassNames(DirectoryContext context, const char* base, int32_t scope,
                           const char* className, std::vector<std::string>* names);
// The client sends its messages nowhere (the harnesses would only fill the log with them).
void DiscardClientMessages();
