/*
 * Runs throwaway slapd servers: StartSlapd makes a folder, writes the configuration, loads the
 * LDIF with slapadd while no server is running, then launches slapd on free ports and retries with
 * others if it ends early. SlapdServer carries the state between calls, and an empty folder in it
 * means that the server has been stopped and its files deleted. KillSlapd leaves the folder, so
 * RestartSlapd comes back with the same data and ports, while StopSlapd removes it. SuspendSlapd
 * and ResumeSlapd halt the process and let it go on, with its sockets still open.
 */
#include "dirclient/ldap/testing/slapd_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dirclient/ldap/testing/test_certificates.h"

namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kSlapadd = "/usr/sbin/slapadd";
constexpr const char* kSchemaFolder = "/etc/ldap/schema";
constexpr const char* kModuleFolder = "/usr/lib/ldap";

// libldap (in this process, in slapd, slapadd and the programs under test) looks its host's
// name up when it starts; where the name does not resolve (a fresh root without /etc/hosts) each
// lookup waits for DNS. Before anything here starts, the process takes a host name of its own,
// 127.0.0.1, which resolves without asking anyone; its children inherit it. Without the right to
// (not root), the host's name stays.
const bool kHostNameIsLoopback = [] {
  // The new UTS namespace must come first: without it sethostname would rename the whole machine.
  if (unshare(CLONE_NEWUTS) != 0) return false;
  static const char kLoopback[] = "127.0.0.1";
  return sethostname(kLoopback, sizeof kLoopback - 1) == 0;
}();

// Binds to port 0, for which the kernel picks a free port, reads the number back and closes the
// socket so that slapd can take it. Returns 0 on failure.
int FreeLocalPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// A completed connection is enough, since the kernel refuses one on a port where nobody listens;
// no LDAP request is sent.
bool PortAnswers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool answered = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return answered;
}

// An ldapi URL carries the socket's path in the place of the host, where a plain slash would end
// it: "/tmp/a/ldapi" becomes "%2Ftmp%2Fa%2Fldapi". Only slashes are encoded.
std::string PercentEncodePath(const std::string& path) {
  std::string encoded;
  for (char c : path) {
    if (c == '/')
      encoded += "%2F";
    else
      encoded += c;
  }
  return encoded;
}

// Order matters in slapd.conf: lines before "database mdb" apply to the whole server, lines after
// it to that database. The caller's extraConfig lines therefore go in on the global side, after
// the schemas and modules they may need.
std::string ConfigText(const SlapdOptions& options, const SlapdServer& server) {
  std::string conf;
  for (const char* schema : {"core", "cosine", "inetorgperson", "nis"})
    conf += std::string("include ") + kSchemaFolder + "/" + schema + ".schema\n";
  conf += std::string("modulepath ") + kModuleFolder + "\nmoduleload back_mdb\n";
  conf += "pidfile " + server.folder + "/slapd.pid\n";
  conf += "sizelimit " +
          (options.sizeLimit < 0 ? std::string("unlimited") : std::to_string(options.sizeLimit)) +
          "\n";
  if (options.withTls) {
    conf += "TLSCACertificateFile " + server.folder + "/ca.pem\n";
    conf += "TLSCertificateFile " + server.folder + "/server.pem\n";
    conf += "TLSCertificateKeyFile " + server.folder + "/server.key\n";
  }
  for (const std::string& line : options.extraConfig) conf += line + "\n";
  conf += "database mdb\n";
  conf += "suffix \"" + server.suffix + "\"\n";
  conf += "rootdn \"" + server.rootDn + "\"\n";
  conf += "rootpw " + server.rootPassword + "\n";
  conf += "directory " + server.folder + "/db\n";
  // The most the database may grow to, in bytes: 1 GiB.
  conf += "maxsize 1073741824\n";
  // Present before slapadd runs, so the indexes are built as the entries are loaded.
  for (const std::string& attribute : options.equalityIndexes)
    conf += "index " + attribute + " eq\n";
  return conf;
}

// Starts slapd and waits until it answers on all its listeners. An early end leaves the folder for
// another attempt; a timeout deletes it, and StartSlapd tells the two apart by that.
bool LaunchSlapd(SlapdServer* server, std::string* error) {
  const std::string log = server->folder + "/slapd.log";
  SpawnOptions spawn;
  spawn.logPath = log;
  server->pid = SpawnProgram(SlapdCommand(*server), spawn);
  if (server->pid < 0) {
    *error = "cannot fork slapd";
    return false;
  }
  const std::string socketPath = server->folder + "/ldapi";
  // 400 tries 25 ms apart make the 10 seconds named in the message below.
  for (int tries = 0; tries < 400; ++tries) {
    int status = 0;
    // Also reaps the child. A port taken by another process shows up here, as slapd exits when it
    // cannot bind. The pid is then reset, so that no later signal goes to an id in use by someone
    // else.
    if (waitpid(server->pid, &status, WNOHANG) == server->pid) {
      server->pid = -1;
      *error = "slapd ended at start: " + ReadFileTail(log, 1200);
      return false;
    }
    struct stat info;
    // The socket file alone proves little, so the TCP ports must accept connections too; tlsPort
    // is 0 without TLS.
    if (stat(socketPath.c_str(), &info) == 0 && PortAnswers(server->port) &&
        (server->tlsPort == 0 || PortAnswers(server->tlsPort)))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  *error = "slapd did not answer in 10 seconds: " + ReadFileTail(log, 1200);
  // Comes after the log's tail is read, since it deletes the log with the folder.
  StopSlapd(server);
  return false;
}

}  // namespace

// The URLs form one argument, parted by blanks. Giving -d, even with 0, keeps slapd in the
// foreground, so the pid from SpawnProgram stays the server's own.
std::vector<std::string> SlapdCommand(const SlapdServer& server) {
  std::string urls = server.ldapUri + "/ " + server.ldapiUri;
  if (!server.ldapsUri.empty()) urls += " " + server.ldapsUri;
  return {kSlapd, "-f", server.folder + "/slapd.conf", "-h", urls, "-d", "0"};
}

bool StartSlapd(const SlapdOptions& options, SlapdServer* server, std::string* error) {
  *server = SlapdServer();
  server->folder = MakeTemporaryFolder("objtally-slapd", error);
  if (server->folder.empty()) return false;
  server->suffix = options.suffix;
  server->rootDn = "cn=admin," + options.suffix;
  server->rootPassword = "fixture-secret";
  std::filesystem::create_directory(server->folder + "/db");
  server->ldapiUri = "ldapi://" + PercentEncodePath(server->folder + "/ldapi");

  TestCertificates certificates;
  std::string names;
  for (const std::string& name : options.certificateNames)
    names += (names.empty() ? "" : ",") + name;
  if (options.withTls && !MakeTestCertificates(server->folder, names, &certificates, error)) {
    StopSlapd(server);
    return false;
  }
  server->caFile = certificates.caFile;

  const std::string conf = server->folder + "/slapd.conf";
  std::string ldifPath = options.ldifPath;
  // Text in ldif takes precedence over a file in ldifPath.
  if (!options.ldif.empty()) {
    ldifPath = server->folder + "/fixture.ldif";
    WriteTextFile(ldifPath, options.ldif);
  }
  // The ports are chosen before the config is written (the config does not name them).
  if (!WriteTextFile(conf, ConfigText(options, *server))) {
    *error = "cannot write " + conf;
    StopSlapd(server);
    return false;
  }
  if (!ldifPath.empty()) {
    const std::string log = server->folder + "/slapadd.log";
    SpawnOptions spawn;
    spawn.logPath = log;
    // slapadd writes the database files directly, so it must finish before slapd opens them; -q
    // leaves out consistency checks for speed.
    pid_t pid = SpawnProgram({kSlapadd, "-q", "-f", conf, "-l", ldifPath}, spawn);
    if (pid < 0 || WaitProgram(pid, 120) != 0) {
      *error = "slapadd failed: " + ReadFileTail(log, 1200);
      StopSlapd(server);
      return false;
    }
  }
  // Another process may take the free port between the probe and slapd's bind: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    server->port = FreeLocalPort();
    server->ldapUri = "ldap://127.0.0.1:" + std::to_string(server->port);
    if (options.withTls) {
      server->tlsPort = FreeLocalPort();
      server->ldapsUri = "ldaps://127.0.0.1:" + std::to_string(server->tlsPort);
    }
    if (LaunchSlapd(server, error)) return true;
    // An empty folder means the launch timed out and everything was removed, so there is no
    // configuration left to try again with.
    if (server->folder.empty()) return false;
  }
  StopSlapd(server);
  return false;
}

// Removes the socket file as well, or a following LaunchSlapd could take the old one for a sign
// that the new server is up.
void KillSlapd(SlapdServer* server) {
  StopProgram(&server->pid, 5);
  unlink((server->folder + "/ldapi").c_str());
}

// Ports and URLs stay as they were, so clients can reconnect unchanged. If the new launch times
// out, the folder and its data are gone.
bool RestartSlapd(SlapdServer* server, std::string* error) {
  KillSlapd(server);
  return LaunchSlapd(server, error);
}

void StopSlapd(SlapdServer* server) {
  KillSlapd(server);
  if (!server->folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(server->folder, ignored);
    // Marks the server as gone, so a second call has no folder to delete.
    server->folder.clear();
  }
}

namespace {

// Whether every thread of the process is stopped. A stop signal takes effect only when each
// thread next leaves the kernel: until then a busy server may still answer a request.
bool AllThreadsStopped(pid_t pid) {
  // This folder has one entry for each thread.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // pid (command) state ...: the command may hold blanks and parentheses, the state follows
    // the last ')'.
    const size_t close = text.rfind(')');
    // A thread that ended while being read gives no usable text and counts as not stopped; the
    // caller just asks again.
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    // In "812 (slapd) T 1" the state stands two places after the parenthesis. 'T' is stopped by a
    // signal, 't' by a tracer.
    const char state = text[close + 2];
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  // Having seen no thread at all, as when the process is gone, does not count as stopped.
  return any && !error;
}

}  // namespace

// Waits at most 400 times 5 ms, two seconds, and then returns even if some thread is still
// running.
void SuspendSlapd(const SlapdServer& server) {
  if (server.pid <= 0) return;
  kill(server.pid, SIGSTOP);
  for (int tries = 0; tries < 400 && !AllThreadsStopped(server.pid); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void ResumeSlapd(const SlapdServer& server) {
  // The check matters because kill() with 0 or -1 signals a whole group of processes and not one.
  if (server.pid > 0) kill(server.pid, SIGCONT);
}
