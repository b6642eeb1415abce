// The servers the LDAP benchmark counts, each loaded with a generated tree of the entries asked
// for and started privately; stopped by StopBenchServer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct BenchServer {
  std::string description;  // the server and how it is configured
  std::string uri;
  std::string baseDn;       // the tree's top, as a DN
  std::string nameContext;  // the same as NET.CFG names it
  std::string bindDn;       // empty: anonymous
  std::string passwordFile;
  double ratioLimit = 1.3;        // the census's time over the one search's, at most
  std::shared_ptr<void> running;  // whatever keeps the server alive
};

// "openldap": slapd with objectClass and structuralObjectClass indexed; "openldap-debian":
// slapd as Debian configures it, objectClass indexed only; "samba": a Samba AD DC; "389": a 389
// Directory Server. Samba and 389 listen on fixed ports: the process must have entered a
// network of its own first (EnterPrivateNetwork). False with *error set when the server is
// unknown or does not start.
bool StartBenchServer(const std::string& name, int32_t entries, const std::string& work,
                      BenchServer* server, std::string* error);
void StopBenchServer(BenchServer* server);
