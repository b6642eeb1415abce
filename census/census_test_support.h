// Whole runs of the program in-process on the memory PC, over fixture directories in temporary
// folders.
#pragma once

#include <string>
#include <vector>

#include "console/pc/memory_pc.h"

// A temporary folder with an LDIF file and a NET.CFG naming it; the process works in it while the
// object lives.
class FixtureFolder {
 public:
  // nameContext empty: NET.CFG names none and the client starts at [Root].
  FixtureFolder(const std::string& ldif, const std::string& nameContext);
  ~FixtureFolder();
  FixtureFolder(const FixtureFolder&) = delete;
  FixtureFolder& operator=(const FixtureFolder&) = delete;

  const std::string& Path() const { return path_; }
  std::string ReadFile(const std::string& name) const;
  void WriteFile(const std::string& name, const std::string& contents) const;
  bool Exists(const std::string& name) const;

 private:
  std::string path_;
  std::string previousFolder_;
};

// Runs the program with the arguments (argument 0 is added) on the PC; returns the exit status.
// failpoints, when not empty, is the value of DIRCLIENT_FAILPOINTS for this run.
int RunProgram(MemoryPc& pc, const std::vector<std::string>& arguments,
               const std::string& failpoints = "");

// The small directory most tests count: Acme with the unit Sales and its unit East, users (one
// with a space in its name), a volume, and an extension class after Volume.
const std::string& SmallDirectory();
inline constexpr const char* kSmallNameContext = "OU=Sales.O=Acme";

// A directory of many classes (Class01 ... ClassNN, one object each below O=Acme), so that the
// table spans pages.
std::string ManyClassDirectory(int classes);

std::string ReadTestData(const std::string& name);

// Compares with the golden file; with CENSUS_UPDATE_GOLDEN=1 in the environment it writes the file
// instead, for review before it is committed.
void ExpectGolden(const std::string& actual, const std::string& name);
