// Running the whole program in a folder of its own, for tests over live servers: the folder
// holds NET.CFG, and after each run the screen (line mode), the errors and the report.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dirclient/ldap/testing/test_process.h"
#include "testing/shell_test_support.h"

class Folder {
 public:
  Folder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "objtally-census-ldap-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary | std::ios::trunc) << content;
  }

 private:
  std::filesystem::path path_;
};

struct ProgramRun {
  int status = -1;
  std::string screen;
  std::string errors;
  std::string report;
};

// Runs the program in line mode (standard output a file) in the folder, with any environment
// assignments for sh put before it (such as LDAPTLS_CACERT=...), within timeoutSeconds.
inline ProgramRun RunObjtallyIn(const std::string& binary, const Folder& folder,
                                const std::string& arguments, const std::string& environment = "",
                                int timeoutSeconds = 600) {
  const std::string command =
      "cd " + ShellQuoted(folder.path().string()) + " && rm -f OBJTALLY.RPT && " + environment +
      " " + ShellQuoted(binary) + " " + arguments + " </dev/null >screen.txt 2>errors.txt";
  ProgramRun run;
  run.status = RunProgram({"/bin/sh", "-c", command}, nullptr, timeoutSeconds);
  run.screen = ReadWholeFile(folder.path() / "screen.txt");
  run.errors = ReadWholeFile(folder.path() / "errors.txt");
  run.report = ReadWholeFile(folder.path() / "OBJTALLY.RPT");
  return run;
}
