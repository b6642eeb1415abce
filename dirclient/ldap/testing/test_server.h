// A directory server that a test started itself, in its folder, and what a client needs to
// reach it. The server is a child of this process (it dies with it) and listens on loopback
// only; servers with fixed ports run in a network namespace of the caller's own (see
// private_network.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct TestServer {
  std::string kind;              // "Samba AD DC", "389 Directory Server", for messages
  std::string folder;            // everything the server keeps: config, databases, sockets, logs
  std::string ldapUri;           // ldap://127.0.0.1[:PORT]
  std::string ldapsUri;          // ldaps://127.0.0.1[:PORT], with a certificate of the test's own
  std::string caFile;            // the certificate that signs the server's
  std::string certificateNames;  // the names the server's certificate carries (openssl's form)
  std::string baseDn;            // the tree the test loaded
  std::string bindDn;            // an account that may read everything
  std::string bindPassword;
  std::string passwordFile;  // the password alone, mode 0600 (ldapsearch -y, BIND PASSWORD FILE)
  std::string logFile;       // the server's own output
  std::vector<std::string> command;  // how the server was started (RunTestServer), to restart
  std::string outputLog;             // where its standard output and error go
  std::string nssDatabase;  // where it reads its certificate from, when not from caFile's folder
  std::string nssTokenPasswordFile;  // that database's password
  pid_t pid = -1;
};

// A new folder for a server below the temporary folder, named after prefix, that records this
// process as its owner. Folders of the same prefix whose owner has died (killed before it could
// clean up) are removed first, so that such runs do not fill the disk.
std::string MakeTestServerFolder(const std::string& prefix, std::string* error);

// Stops the server by its PID (with its workers) within a few seconds and removes its folder.
void StopTestServer(TestServer* server);

// Runs ldapsearch against the server, bound as its reader (anonymous when bindDn is empty),
// unwrapped LDIF (-LLL):
// arguments follow the connection options (e.g. -b BASE -s sub '(objectClass=*)' 1.1).
// Returns ldapsearch's exit status (-1 when it did not end within timeoutSeconds).
int SearchTestServer(const TestServer& server, const std::vector<std::string>& arguments,
                     std::string* output, int timeoutSeconds = 120);

// Adds the LDIF records (ldapadd); false with *error holding ldapadd's messages.
bool AddToTestServer(const TestServer& server, const std::string& ldif, std::string* error);

// The units every fixture loads, as LDIF: base itself, Sales, Labs and Depot below it, and
// Archive below Depot, each with the given objectClass lines ("objectClass: ...\n").
inline const char* const kSampleUnits[] = {"Sales", "Labs", "Depot"};
std::string SampleUnitEntries(const std::string& base, const std::string& classLines);

// The last steps of every fixture, once the server's folder and settings are in place: writes
// the password file, starts argv (the server in the foreground, in a process group of its own,
// its output into outputLog), waits for it (WaitForTestServer) and adds the LDIF records.
bool RunTestServer(TestServer* server, const std::vector<std::string>& argv,
                   const std::string& outputLog, const std::string& ldif, std::string* error);

// Gives the server a new certificate (and authority, at the same paths) that carries names
// (openssl's form, such as "DNS:ldap.example.test"), and restarts it so that it takes it.
bool ReissueTestServerCertificate(TestServer* server, const std::string& names, std::string* error);

// Waits until a bound search of the root DSE answers, while the server runs. False with *error
// set (with the tail of its log) when it ended or did not answer within timeoutSeconds.
bool WaitForTestServer(TestServer* server, int timeoutSeconds, std::string* error);
