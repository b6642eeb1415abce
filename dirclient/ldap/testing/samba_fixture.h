// A private Samba Active Directory domain controller for tests and benchmarks: the domain
// EXAMPLE.TEST (base DC=example,DC=test) provisioned into a folder of its own, started with
// `samba -i` without systemd, serving LDAP only, on 127.0.0.1 ports 389 and 636 (ldaps, with a
// certificate of the test's own), then loaded with entries by ldapadd.
//
// The caller must be in a network namespace of its own (EnterPrivateNetwork): the ports are
// fixed. The provisioned domain is kept as a template in the build tree, so only the first run
// pays for provisioning; every start copies it into a fresh folder.
#pragma once

#include <string>

#include "dirclient/ldap/testing/test_server.h"

struct SambaOptions {
  std::string ldif;               // entries added after the start; default: SambaSampleEntries()
  bool withSampleEntries = true;  // add SambaSampleEntries() when ldif is empty
  std::string certificateNames = "IP:127.0.0.1";  // the names in the server's certificate
};

// Units, users, computers, contacts and groups below OU=Objtally,DC=example,DC=test.
std::string SambaSampleEntries();

// True when the Samba packages are installed; otherwise false with *why naming them.
bool SambaInstalled(std::string* why);

// Starts the server. Bound as server->bindDn (the domain's Administrator). False with *error
// set (with the tail of the server's log) on failure; nothing is left running then.
bool StartSamba(const SambaOptions& options, TestServer* server, std::string* error);
