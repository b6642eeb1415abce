/*
 * Sets up and runs a private 389 Directory Server for the tests, with everything the instance
 * writes kept in one temporary folder. StartDirsrv makes up to two attempts, each through
 * StartDirsrvOnce, which redirects the system defaults, lets dscreate build a stopped instance,
 * adds certificates and listening settings, and only then starts ns-slapd and hands it the entries
 * to load. That order matters, because the configuration is edited as plain files while no server
 * may be running on them. The TestServer filled along the way carries the folder, so a failing
 * step can pass through Fail, which ends leftovers and cleans up.
 */
#include "dirclient/ldap/testing/dirsrv_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "dirclient/ldap/testing/test_certificates.h"
#include "dirclient/ldap/testing/test_process.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kNsSlapd = "/usr/sbin/ns-slapd";
constexpr const char* kDscreate = "/usr/sbin/dscreate";
constexpr const char* kSystemDefaults = "/usr/share/dirsrv/inf/defaults.inf";
// Goes into the instance file as it is and into paths as "slapd-objtally"; the defaults, the PID
// file lookup and the log paths must all agree on that form.
constexpr const char* kInstance = "objtally";
constexpr const char* kBaseDn = "dc=example,dc=test";
constexpr const char* kManagerPassword = "Fixture-Secret-1";

// An unreadable or missing file comes back as an empty string, which callers use as their sign of
// failure or absence.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The system's defaults.inf with every path that the instance writes moved into the folder,
// and without systemd (dscreate would call systemctl). dscreate finds it through PREFIX.
bool WriteDefaults(const std::string& folder, std::string* error) {
  const std::string instanceDir = std::string("slapd-") + kInstance;
  const std::string config = folder + "/etc/dirsrv/" + instanceDir;
  const std::map<std::string, std::string> moved = {
      {"with_systemd", "0"},
      {"local_state_dir", folder + "/var"},
      {"run_dir", folder + "/run"},
      {"ldapi", folder + "/run/" + instanceDir + ".socket"},
      {"pid_file", folder + "/run/" + instanceDir + ".pid"},
      {"config_dir", config},
      {"schema_dir", config + "/schema"},
      {"cert_dir", config},
      {"lock_dir", folder + "/lock/" + instanceDir},
      {"log_dir", folder + "/log/" + instanceDir},
      {"access_log", folder + "/log/" + instanceDir + "/access"},
      {"audit_log", folder + "/log/" + instanceDir + "/audit"},
      {"error_log", folder + "/log/" + instanceDir + "/errors"},
      {"security_log", folder + "/log/" + instanceDir + "/security"},
      {"db_dir", folder + "/lib/" + instanceDir + "/db"},
      {"db_home_dir", folder + "/dbhome/" + instanceDir},
      {"backup_dir", folder + "/lib/" + instanceDir + "/bak"},
      {"ldif_dir", folder + "/lib/" + instanceDir + "/ldif"},
      {"tmpfiles_d", folder + "/tmpfiles.d"},
  };
  std::istringstream system(ReadAll(kSystemDefaults));
  // Empty text stands for a missing file as well as an empty one.
  if (system.str().empty()) {
    *error = std::string("cannot read ") + kSystemDefaults;
    return false;
  }
  std::string defaults, line;
  size_t replaced = 0;
  while (std::getline(system, line)) {
    const size_t equals = line.find(" = ");
    // The part before " = " must equal a key exactly: "run_dir = /run/dirsrv" is looked up as
    // "run_dir". Lines starting with a semicolon are comments and pass through unchanged.
    if (equals != std::string::npos && line[0] != ';') {
      auto it = moved.find(line.substr(0, equals));
      if (it != moved.end()) {
        line = it->first + " = " + it->second;
        ++replaced;
      }
    }
    defaults += line + "\n";
  }
  // A setting absent from the system file would leave its path pointing outside the folder. If
  // security_log were gone, 18 replacements would stand against 19 entries and the set-up stops
  // here.
  if (replaced != moved.size()) {
    *error = std::string(kSystemDefaults) + " lacks some of the paths this fixture moves";
    return false;
  }
  // The server's user must be able to enter every folder on the way to its own; dscreate
  // would make missing ones root-only.
  for (const char* sub : {"share/dirsrv/inf", "etc/dirsrv", "var", "run", "lock", "log", "lib",
                          "dbhome", "tmpfiles.d", "tls"}) {
    fs::create_directories(folder + "/" + sub);
  }
  // The modes are set explicitly because the umask can narrow what create_directories grants. The
  // iterator does not visit the top folder itself, hence the separate chmod after the loop.
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_directory()) chmod(entry.path().c_str(), 0755);
  chmod(folder.c_str(), 0755);
  return WriteTextFile(folder + "/share/dirsrv/inf/defaults.inf", defaults);
}

// The instance is left stopped (start = False) and without a certificate of its own, so that
// StartDirsrvOnce can install the test's certificates and edit dse.ldif before the first lasting
// start.
std::string InstanceInf(const DirsrvOptions& options) {
  return std::string("[general]\n") +
         "full_machine_name = localhost\n"
         "start = False\n"
         "strict_host_checking = False\n"
         "[slapd]\n"
         "instance_name = " +
         kInstance + "\n" + "port = " + std::to_string(options.port) + "\n" +
         "secure_port = " + std::to_string(options.securePort) + "\n" +
         "root_password = " + kManagerPassword + "\n" +
         "self_sign_cert = False\n"
         "[backend-userroot]\n"
         "suffix = " +
         kBaseDn + "\n" +
         "create_suffix_entry = True\n"
         "sample_entries = yes\n";
}

// dscreate starts and stops the instance itself; should it fail or be killed in between, the
// server it started is ended here, by the PID in its PID file.
void EndLeftoverServer(const std::string& folder) {
  const std::string pidFile = folder + "/run/slapd-" + kInstance + ".pid";
  const pid_t pid = static_cast<pid_t>(atol(ReadAll(pidFile).c_str()));
  // A missing PID file reads as 0. Passing 0 or a negative number to kill would signal a whole
  // group of processes, and 1 is init.
  if (pid <= 1) return;
  // PIDs are reused, so the process must mention this folder on its command line before it is
  // signalled. The trailing slash keeps a folder whose name merely begins the same from matching.
  const std::string command = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  if (command.find(folder + "/") == std::string::npos) return;  // not ours (or gone)
  kill(pid, SIGTERM);
  // Signal 0 only asks whether the process exists. 200 tries of 50 ms give the server about 10
  // seconds to shut down before SIGKILL.
  for (int tries = 0; tries < 200 && kill(pid, 0) == 0; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (kill(pid, 0) == 0) kill(pid, SIGKILL);
}

// Succeeds only on exit status 0 within the time limit; otherwise the error gets the program's
// name and the end of its log.
bool RunStep(const std::vector<std::string>& argv, const std::string& log, int timeoutSeconds,
             std::string* error, const std::vector<std::string>& environment = {}) {
  SpawnOptions options;
  options.logPath = log;
  options.environment = environment;
  options.ownGroup = true;
  pid_t pid = SpawnProgram(argv, options);
  if (pid >= 0 && WaitProgram(pid, timeoutSeconds) == 0) return true;
  *error = fs::path(argv[0]).filename().string() + " failed: " + ReadFileTail(log, 2000);
  return false;
}

// Listening on 127.0.0.1 only, with ldaps on, set before the first real start.
bool ConfigureListening(const std::string& config, std::string* error) {
  const std::string path = config + "/dse.ldif";
  std::string dse = ReadAll(path);
  // The leading newline ties the match to the start of a line. Inserting at port + 1 keeps that
  // newline and puts the new attributes in the same entry, just before nsslapd-port.
  const size_t port = dse.find("\nnsslapd-port:");
  if (port == std::string::npos) {
    *error = path + " has no nsslapd-port";
    return false;
  }
  dse.insert(port + 1,
             "nsslapd-listenhost: 127.0.0.1\nnsslapd-securelistenhost: 127.0.0.1\n"
             "nsslapd-security: on\n");
  if (!WriteTextFile(path, dse)) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

// The leftover server has to be ended first, since its PID file lies in the folder that
// StopTestServer cleans up. Callers may pass *error itself as the reason.
bool Fail(TestServer* server, std::string* error, const std::string& why) {
  *error = why;
  EndLeftoverServer(server->folder);
  StopTestServer(server);
  return false;
}

}  // namespace

// Builds 113 entries with parents ahead of their children. The per-class numbers are repeated in
// Dirsrv::Loaded() of the census test, so both must change together.
std::string DirsrvSampleEntries() {
  const std::string base = std::string("ou=Objtally,") + kBaseDn;
  const char* const* units = kSampleUnits;
  std::string ldif = SampleUnitEntries(base, "objectClass: top\nobjectClass: organizationalUnit\n");
  char name[64];
  // posixAccount is an auxiliary class, so these entries still count as inetOrgPerson.
  for (int i = 0; i < 60; ++i) {
    snprintf(name, sizeof(name), "user%03d", i);
    ldif += std::string("dn: uid=") + name + ",ou=" + units[i % 3] + "," + base +
            "\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson"
            "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\nuid: " +
            name + "\ncn: User " + std::to_string(i) + "\nsn: " + name +
            "\nuidNumber: " + std::to_string(2000 + i) +
            "\ngidNumber: 2000\nhomeDirectory: /home/" + name + "\n\n";
  }
  // The class chain stops at organizationalPerson, which gives that superclass entries of its own
  // beside the inetOrgPerson ones.
  for (int i = 0; i < 10; ++i)
    ldif += "dn: cn=Clerk " + std::to_string(i) + ",ou=Sales," + base +
            "\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\nsn: "
            "Clerk\n\n";
  for (int i = 0; i < 5; ++i)
    ldif += "dn: cn=Visitor " + std::to_string(i) + ",ou=Archive,ou=Depot," + base +
            "\nobjectClass: top\nobjectClass: person\nsn: Visitor\n\n";
  // The sixth plain person; the backslash reaches the LDIF and makes the comma part of the name
  // instead of a separator.
  ldif += "dn: cn=Smith\\, Ann,ou=Archive,ou=Depot," + base +
          "\nobjectClass: top\nobjectClass: person\nsn: Smith\n\n";
  for (int i = 0; i < 20; ++i) {
    snprintf(name, sizeof(name), "pc%03d", i);
    ldif += std::string("dn: cn=") + name + ",ou=Labs," + base +
            "\nobjectClass: top\nobjectClass: device\n\n";
  }
  // Members must repeat the unit formula of the user loop: for i = 4 both give user004 in
  // units[1]. The fixed "user00" prefix holds only while i is a single digit.
  for (int i = 0; i < 8; ++i)
    ldif += "dn: cn=Team " + std::to_string(i) + "," + base +
            "\nobjectClass: top\nobjectClass: groupOfNames\nmember: uid=user00" +
            std::to_string(i) + ",ou=" + units[i % 3] + "," + base + "\n\n";
  for (int i = 0; i < 4; ++i)
    ldif += "dn: cn=Crew " + std::to_string(i) + "," + base +
            "\nobjectClass: top\nobjectClass: groupOfUniqueNames\nuniqueMember: uid=user00" +
            std::to_string(i) + ",ou=" + units[i % 3] + "," + base + "\n\n";
  return ldif;
}

bool DirsrvInstalled(std::string* why) {
  for (const char* program : {kNsSlapd, kDscreate, "/usr/bin/certutil", "/usr/bin/pk12util",
                              "/usr/bin/ldapsearch", "/usr/bin/openssl"}) {
    if (access(program, X_OK) != 0) {
      *why = std::string(program) + " is missing (scripts/bootstrap.sh installs 389-ds-base)";
      return false;
    }
  }
  return true;
}

namespace {

bool StartDirsrvOnce(const DirsrvOptions& options, TestServer* server, std::string* error) {
  *server = TestServer();
  server->kind = "389 Directory Server";
  server->folder = MakeTestServerFolder("objtally-389", error);
  // Nothing exists yet to stop or remove, so this returns without Fail.
  if (server->folder.empty()) return false;
  const std::string& folder = server->folder;
  const std::string config = folder + "/etc/dirsrv/slapd-" + kInstance;
  if (!WriteDefaults(folder, error)) return Fail(server, error, *error);
  const std::string inf = folder + "/instance.inf";
  if (!WriteTextFile(inf, InstanceInf(options))) return Fail(server, error, "cannot write " + inf);
  // The file holds the manager's password.
  chmod(inf.c_str(), 0600);
  const bool created = RunStep({kDscreate, "from-file", inf}, folder + "/dscreate.log", 240, error,
                               {"PREFIX=" + folder});
  // Runs after success too: a server still alive would write its own configuration over the
  // dse.ldif edited below.
  EndLeftoverServer(folder);
  if (!created) {
    const std::string errors = folder + "/log/slapd-" + kInstance + "/errors";
    // The log's tail is read into the message before Fail removes the folder.
    return Fail(server, error, *error + "\nthe server's errors log: " + ReadFileTail(errors, 2000));
  }

  TestCertificates certificates;
  // The steps depend on each other from left to right, and the first failure skips the rest: the
  // certificates must exist before they go into the NSS database.
  if (!MakeTestCertificates(folder + "/tls", options.certificateNames, &certificates, error) ||
      !InstallInNssDatabase(certificates, config, config + "/pwdfile.txt", error) ||
      !ConfigureListening(config, error))
    return Fail(server, error, *error);

  server->ldapUri = "ldap://127.0.0.1:" + std::to_string(options.port);
  server->ldapsUri = "ldaps://127.0.0.1:" + std::to_string(options.securePort);
  server->caFile = certificates.caFile;
  server->certificateNames = options.certificateNames;
  server->nssDatabase = config;
  server->nssTokenPasswordFile = config + "/pwdfile.txt";
  server->baseDn = kBaseDn;
  server->bindDn = "cn=Directory Manager";
  server->bindPassword = kManagerPassword;
  server->logFile = folder + "/log/slapd-" + kInstance + "/errors";
  // Entries given by the caller win over the samples; with neither, the text stays empty.
  std::string ldif = options.ldif;
  if (ldif.empty() && options.withSampleEntries) ldif = DirsrvSampleEntries();
  // A debug level, even 0, keeps ns-slapd in the foreground, so the started process remains the
  // server itself.
  if (!RunTestServer(
          server,
          {kNsSlapd, "-D", config, "-i", folder + "/run/slapd-" + kInstance + ".pid", "-d", "0"},
          folder + "/ns-slapd.out", ldif, error))
    return Fail(server, error, *error);
  return true;
}

}  // namespace

// dscreate now and then gives up waiting for the instance it started ("Unable to find pid"),
// though nothing is wrong with the set-up; a second instance in a fresh folder then starts.
bool StartDirsrv(const DirsrvOptions& options, TestServer* server, std::string* error) {
  if (StartDirsrvOnce(options, server, error)) return true;
  // Copied because the second attempt overwrites *error; it also resets *server, which Fail has
  // already cleaned up.
  const std::string first = *error;
  if (StartDirsrvOnce(options, server, error)) return true;
  *error = "first attempt: " + first + "\nsecond attempt: " + *error;
  return false;
}
