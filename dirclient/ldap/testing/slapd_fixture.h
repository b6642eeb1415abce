// A private OpenLDAP server for tests and benchmarks: an mdb database in a temporary folder,
// loaded with slapadd, listening on 127.0.0.1 on a free port and on an ldapi socket in that
// folder. The server is a child of this process and dies with it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "dirclient/ldap/testing/test_process.h"

struct SlapdOptions {
  std::string suffix = "o=Acme";
  std::string ldif;      // content loaded with slapadd before the server starts
  std::string ldifPath;  // or a file to load (used when ldif is empty)
  int sizeLimit = -1;    // the server's size limit; -1 for unlimited
  bool withTls = false;  // a self-signed certificate for StartTLS and ldaps (see caFile)
  // The names the server's certificate carries (its common name is the first).
  std::vector<std::string> certificateNames = {"DNS:localhost", "IP:127.0.0.1"};
  std::vector<std::string> extraConfig;  // more global slapd.conf lines
  // The attributes with an equality index. Debian's own configuration indexes objectClass only;
  // structuralObjectClass is indexed by choice.
  std::vector<std::string> equalityIndexes = {"objectClass", "structuralObjectClass"};
};

struct SlapdServer {
  std::string folder;    // the temporary folder holding config, database, socket and log
  std::string ldapUri;   // ldap://127.0.0.1:PORT
  std::string ldapsUri;  // ldaps://127.0.0.1:PORT2 when withTls
  std::string ldapiUri;  // ldapi://%2F...%2Fldapi
  std::string caFile;    // the certificate that signs the server's, when withTls
  std::string rootDn;    // the database's administrator
  std::string rootPassword;
  std::string suffix;
  int port = 0;
  int tlsPort = 0;
  pid_t pid = -1;
};

// Starts the server. False with *error set (including the tail of the server's log) when
// slapadd or slapd fails or the server does not answer within a few seconds.
bool StartSlapd(const SlapdOptions& options, SlapdServer* server, std::string* error);

// The command line that starts the server in the foreground on its ports and socket.
std::vector<std::string> SlapdCommand(const SlapdServer& server);

// Stops the server by its PID (also when it was suspended) and removes its folder.
void StopSlapd(SlapdServer* server);

// Suspends or resumes the server, to play a server that hangs.
// SuspendSlapd returns once every thread of the server has stopped.
void SuspendSlapd(const SlapdServer& server);
void ResumeSlapd(const SlapdServer& server);

// Stops the server but keeps its folder (the database), to play a server that went away;
// RestartSlapd brings it back on the same ports.
void KillSlapd(SlapdServer* server);
bool RestartSlapd(SlapdServer* server, std::string* error);

// A server that lives as long as the object.
class ScopedSlapd {
 public:
  ScopedSlapd() = default;
  ~ScopedSlapd() { StopSlapd(&server_); }
  ScopedSlapd(const ScopedSlapd&) = delete;
  ScopedSlapd& operator=(const ScopedSlapd&) = delete;

  bool Start(const SlapdOptions& options, std::string* error) {
    return StartSlapd(options, &server_, error);
  }
  SlapdServer& server() { return server_; }

 private:
  SlapdServer server_;
};
