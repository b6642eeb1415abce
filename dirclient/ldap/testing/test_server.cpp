/*
 * Carries a test server through its life: folder, start, readiness, data, new certificate, stop.
 * The TestServer struct is the shared state: RunTestServer stores the command and log path in it,
 * and ReissueTestServerCertificate starts the server again from them. LaunchTestServer spawns the
 * process and WaitForTestServer polls it with SearchTestServer, so the password file has to be
 * written first. After a failed start the folder remains, and a server that merely did not answer
 * keeps running, until StopTestServer is called.
 */
#include "dirclient/ldap/testing/test_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "dirclient/ldap/testing/test_certificates.h"
#include "dirclient/ldap/testing/test_process.h"

namespace {

std::vector<std::string> ClientArguments(const char* program, const TestServer& server) {
  std::vector<std::string> argv = {program, "-x", "-H", server.ldapUri, "-o", "nettimeout=10"};
  // The password is passed as a file, which keeps it out of the process list.
  if (!server.bindDn.empty())
    argv.insert(argv.end(), {"-D", server.bindDn, "-y", server.passwordFile});
  return argv;
}

}  // namespace

namespace {

// This process as the owner of a folder: its PID and its PID namespace, for PIDs of another
// namespace cannot be judged from here.
std::string OwnerRecord() {
  std::error_code ignored;
  return std::to_string(getpid()) + " " +
         std::filesystem::read_symlink("/proc/self/ns/pid", ignored).string() + "\n";
}

}  // namespace

std::string MakeTestServerFolder(const std::string& prefix, std::string* error) {
  const std::string self = OwnerRecord();
  // Keeps the leading space and the newline: "1234 pid:[4026531836]" yields " pid:[4026531836]",
  // the same form as owner.substr(gap) below.
  const std::string ownNamespace = self.substr(self.find(' '));
  std::error_code failed;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), failed)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix + "-", 0) != 0 || !entry.is_directory(failed)) continue;
    const std::string owner = ReadFileTail((entry.path() / "owner.pid").string(), 64);
    const size_t gap = owner.find(' ');
    // A folder without a record is left alone; another process may have just created it and not
    // yet written owner.pid.
    if (gap == std::string::npos || owner.substr(gap) != ownNamespace) continue;
    const pid_t pid = static_cast<pid_t>(atol(owner.c_str()));
    // Signal 0 only tests for existence. ESRCH means the owner is gone, while EPERM means it lives
    // under another user, so that folder stays.
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
  const std::string folder = MakeTemporaryFolder(prefix, error);
  if (!folder.empty()) WriteTextFile(folder + "/owner.pid", self);
  return folder;
}

void StopTestServer(TestServer* server) {
  // The server goes first, since it could still write into the folder during removal. Clearing the
  // path makes a second call harmless.
  StopProgram(&server->pid, 10);
  if (!server->folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(server->folder, ignored);
    server->folder.clear();
  }
}

int SearchTestServer(const TestServer& server, const std::vector<std::string>& arguments,
                     std::string* output, int timeoutSeconds) {
  std::vector<std::string> argv = ClientArguments("/usr/bin/ldapsearch", server);
  // Without wrapping, each attribute value stays on one line of the output, however long it is.
  argv.insert(argv.end(), {"-LLL", "-o", "ldif-wrap=no"});
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return RunProgram(argv, output, timeoutSeconds);
}

bool AddToTestServer(const TestServer& server, const std::string& ldif, std::string* error) {
  const std::string path = server.folder + "/added.ldif";
  if (!WriteTextFile(path, ldif)) {
    *error = "cannot write " + path;
    return false;
  }
  std::vector<std::string> argv = ClientArguments("/usr/bin/ldapadd", server);
  argv.insert(argv.end(), {"-f", path});
  const std::string log = server.folder + "/ldapadd.log";
  SpawnOptions options;
  options.logPath = log;
  pid_t pid = SpawnProgram(argv, options);
  // ldapadd stops at the first record that fails, so parents must precede their children in the
  // LDIF; records added before the failure remain.
  if (pid < 0 || WaitProgram(pid, 300) != 0) {
    *error = "ldapadd failed: " + ReadFileTail(log, 1500);
    return false;
  }
  return true;
}

bool WaitForTestServer(TestServer* server, int timeoutSeconds, std::string* error) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  std::string answer;
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(server->pid, &status, WNOHANG) == server->pid) {
      // waitpid has just reaped the server, so a later StopProgram must not signal this PID.
      server->pid = -1;
      *error = server->kind + " ended at start: " + ReadFileTail(server->logFile, 2000);
      return false;
    }
    // RunProgram appends, so the output of the previous attempt would otherwise pile up.
    answer.clear();
    // The deadline is checked only between attempts, so a search begun just before it can prolong
    // the wait by about 10 seconds.
    if (SearchTestServer(*server, {"-b", "", "-s", "base", "(objectClass=*)", "namingContexts"},
                         &answer, 10) == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *error = server->kind + " did not answer a bound search in " + std::to_string(timeoutSeconds) +
           " seconds: " + answer + ReadFileTail(server->logFile, 2000);
  return false;
}

namespace {

bool LaunchTestServer(TestServer* server, std::string* error) {
  SpawnOptions spawn;
  spawn.logPath = server->outputLog;
  spawn.ownGroup = true;
  server->pid = SpawnProgram(server->command, spawn);
  if (server->pid < 0) {
    *error = "cannot start " + server->command[0];
    return false;
  }
  return WaitForTestServer(server, 60, error);
}

}  // namespace

bool RunTestServer(TestServer* server, const std::vector<std::string>& argv,
                   const std::string& outputLog, const std::string& ldif, std::string* error) {
  server->passwordFile = server->folder + "/bind.pw";
  // Written without a newline, because the client tools take the whole file as the password.
  if (!WriteTextFile(server->passwordFile, server->bindPassword) ||
      chmod(server->passwordFile.c_str(), 0600) != 0) {
    *error = "cannot write " + server->passwordFile;
    return false;
  }
  server->command = argv;
  server->outputLog = outputLog;
  return LaunchTestServer(server, error) && (ldif.empty() || AddToTestServer(*server, ldif, error));
}

bool ReissueTestServerCertificate(TestServer* server, const std::string& names,
                                  std::string* error) {
  if (server->command.empty() || server->caFile.empty()) {
    *error = server->kind + " has no certificate of the test's own to replace";
    return false;
  }
  // Stopped before its files are replaced. If a later step fails, the server stays down with pid
  // at -1.
  StopProgram(&server->pid, 10);
  TestCertificates certificates;
  // Writing into caFile's own folder keeps the paths the server was configured with.
  if (!MakeTestCertificates(std::filesystem::path(server->caFile).parent_path().string(), names,
                            &certificates, error))
    return false;
  if (!server->nssDatabase.empty() &&
      !InstallInNssDatabase(certificates, server->nssDatabase, server->nssTokenPasswordFile, error))
    return false;
  server->certificateNames = names;
  return LaunchTestServer(server, error);
}

std::string SampleUnitEntries(const std::string& base, const std::string& classLines) {
  // classLines ends in a newline, so the one added here makes the blank line that separates LDIF
  // records. The base comes first and Archive after Depot, giving five records with each parent
  // ahead of its children.
  std::string ldif = "dn: " + base + "\n" + classLines + "\n";
  for (const char* unit : kSampleUnits)
    ldif += std::string("dn: ou=") + unit + "," + base + "\n" + classLines + "\n";
  ldif += "dn: ou=Archive,ou=Depot," + base + "\n" + classLines + "\n";
  return ldif;
}
