// A private 389 Directory Server for tests and benchmarks: an instance made by `dscreate
// from-file` with paths all inside a folder of its own, started as ns-slapd in the foreground
// without systemd, listening on 127.0.0.1 only (ldap and ldaps, with a certificate of the
// test's own), base dc=example,dc=test with 389's sample entries, then loaded with entries by
// ldapadd. Bound as cn=Directory Manager.
//
// The caller must be in a network namespace of its own (EnterPrivateNetwork): while dscreate
// works, the new instance listens on every interface.
#pragma once

#include <string>

#include "dirclient/ldap/testing/test_server.h"

struct DirsrvOptions {
  std::string ldif;               // entries added after the start; default: DirsrvSampleEntries()
  bool withSampleEntries = true;  // add DirsrvSampleEntries() when ldif is empty
  std::string certificateNames = "IP:127.0.0.1";  // the names in the server's certificate
  int port = 3389;
  int securePort = 3636;
};

// Units, people (person, organizationalPerson, inetOrgPerson with posixAccount), devices and
// groups below ou=Objtally,dc=example,dc=test.
std::string DirsrvSampleEntries();

// True when 389-ds-base is installed; otherwise false with *why naming it.
bool DirsrvInstalled(std::string* why);

// Makes and starts the instance. False with *error set (with the tail of the server's or
// dscreate's log) on failure; nothing is left running then.
bool StartDirsrv(const DirsrvOptions& options, TestServer* server, std::string* error);
