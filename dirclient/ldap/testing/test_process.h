// Running programs for tests and benchmarks: children that die with this process, outputs
// collected, every wait bounded.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct SpawnOptions {
  std::string logPath;    // standard output and error appended here ("" for /dev/null)
  int outputFd = -1;      // standard output into this descriptor instead of the log
  bool ownGroup = false;  // the child leads a process group of its own (servers that fork)
  std::vector<std::string> environment;  // NAME=value pairs added to the child's environment
};

// Forks and execs argv (no shell) with standard input from /dev/null. The child is killed when
// this process dies. Returns its PID, or -1.
pid_t SpawnProgram(const std::vector<std::string>& argv, const SpawnOptions& options);

// Waits for the child's end; its exit status, or -1 when it was killed or could not be waited
// for. With a positive timeout the child is killed (with its group when it leads one) once the
// time has passed, and -1 returned.
int WaitProgram(pid_t pid, int timeoutSeconds = 0);

// Ends a child: SIGTERM (after SIGCONT, should it be suspended), then SIGKILL to it and its
// process group once graceSeconds have passed. Sets *pid to -1.
void StopProgram(pid_t* pid, int graceSeconds);

// Runs a program with arguments (no shell), standard input from /dev/null and standard output
// into *output when it is not null; returns its exit status, or -1 when it could not run or
// was killed after timeoutSeconds (0: no limit).
int RunProgram(const std::vector<std::string>& argv, std::string* output, int timeoutSeconds = 0);

// The last maxBytes of a file, for error messages; empty when it cannot be read.
std::string ReadFileTail(const std::string& path, size_t maxBytes);

bool WriteTextFile(const std::string& path, const std::string& content);

// A new folder below the temporary folder, named after prefix; empty with *error set on failure.
std::string MakeTemporaryFolder(const std::string& prefix, std::string* error);
