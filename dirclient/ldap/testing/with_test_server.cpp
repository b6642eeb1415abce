// Starts a server of the tests (samba or 389) in a network namespace of its own, runs a command
// in the same namespace with the server's coordinates in its environment, then stops the
// server. For measuring and trying things by hand:
//
//   with_test_server samba [--ldif FILE] [--timeout SECONDS] -- COMMAND [ARGUMENTS...]
//
// The command sees OBJTALLY_TEST_URI, OBJTALLY_TEST_LDAPS_URI, OBJTALLY_TEST_CA,
// OBJTALLY_TEST_BASE, OBJTALLY_TEST_BIND_DN and OBJTALLY_TEST_PASSWORD_FILE. The exit status is
// the command's, or 2 when the server could not start.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dirclient/ldap/testing/dirsrv_fixture.h"
#include "dirclient/ldap/testing/private_network.h"
#include "dirclient/ldap/testing/samba_fixture.h"
#include "dirclient/ldap/testing/test_process.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: with_test_server samba|389 [--ldif FILE] [--timeout SECONDS] -- COMMAND "
               "[ARGUMENTS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string kind = argv[1];
  std::string ldifPath;
  int timeoutSeconds = 0;
  int at = 2;
  for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
    if (std::strcmp(argv[at], "--ldif") == 0 && at + 1 < argc) {
      ldifPath = argv[++at];
    } else if (std::strcmp(argv[at], "--timeout") == 0 && at + 1 < argc) {
      timeoutSeconds = std::atoi(argv[++at]);
    } else {
      return Usage();
    }
  }
  if (at + 1 >= argc || (kind != "samba" && kind != "389")) return Usage();
  std::vector<std::string> command(argv + at + 1, argv + argc);
  if (command[0].find('/') == std::string::npos) command.insert(command.begin(), "/usr/bin/env");

  std::string ldif;
  if (!ldifPath.empty()) {
    std::ifstream in(ldifPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    ldif = text.str();
    if (!in || ldif.empty()) {
      std::fprintf(stderr, "with_test_server: cannot read %s\n", ldifPath.c_str());
      return 2;
    }
  }
  std::string error;
  if (!EnterPrivateNetwork(&error)) {
    std::fprintf(stderr, "with_test_server: %s\n", error.c_str());
    return 2;
  }
  TestServer server;
  bool started;
  if (kind == "samba") {
    SambaOptions options;
    options.ldif = ldif;
    started = StartSamba(options, &server, &error);
  } else {
    DirsrvOptions options;
    options.ldif = ldif;
    started = StartDirsrv(options, &server, &error);
  }
  if (!started) {
    std::fprintf(stderr, "with_test_server: %s\n", error.c_str());
    return 2;
  }
  SpawnOptions spawn;
  spawn.outputFd = 1;
  spawn.logPath = "/dev/stderr";
  spawn.environment = {"OBJTALLY_TEST_URI=" + server.ldapUri,
                       "OBJTALLY_TEST_LDAPS_URI=" + server.ldapsUri,
                       "OBJTALLY_TEST_CA=" + server.caFile,
                       "OBJTALLY_TEST_BASE=" + server.baseDn,
                       "OBJTALLY_TEST_BIND_DN=" + server.bindDn,
                       "OBJTALLY_TEST_PASSWORD_FILE=" + server.passwordFile};
  pid_t pid = SpawnProgram(command, spawn);
  const int status = pid < 0 ? 127 : WaitProgram(pid, timeoutSeconds);
  StopTestServer(&server);
  return status < 0 ? 1 : status;
}
