// The benchmark's servers and their generated trees.
#include "bench/ldap/servers.h"

#include <cstdio>

#include "dirclient/ldap/testing/slapd_fixture.h"

namespace {

struct ClassShape {
  const char* name;
  const char* naming;  // the naming attribute
  const char* extra;   // further required attribute lines
};

// 18 classes below 100 organizational units below one organization: 20 structural classes,
// three of them subclasses of person (and one of those a subclass of organizationalPerson).
const ClassShape kShapes[] = {
    {"person", "cn", "sn: Person\n"},
    {"organizationalPerson", "cn", "sn: Person\n"},
    {"inetOrgPerson", "cn", "sn: Person\nmail: someone@acme.example\n"},
    {"residentialPerson", "cn", "sn: Person\nl: Town\n"},
    {"device", "cn", ""},
    {"room", "cn", ""},
    {"account", "uid", ""},
    {"document", "documentIdentifier", ""},
    {"organizationalRole", "cn", ""},
    {"groupOfNames", "cn", "member: o=Acme\n"},
    {"groupOfUniqueNames", "cn", "uniqueMember: o=Acme\n"},
    {"applicationProcess", "cn", ""},
    {"locality", "l", ""},
    {"posixGroup", "cn", "gidNumber: 500\n"},
    {"ipProtocol", "cn", "ipProtocolNumber: 6\ndescription: protocol\n"},
    {"oncRpc", "cn", "oncRpcNumber: 100000\ndescription: rpc\n"},
    {"ipNetwork", "cn", "ipNetworkNumber: 10.0.0.0\n"},
    {"nisNetgroup", "cn", ""},
};
constexpr int kUnits = 100;

bool WriteSlapdTree(const std::string& path, int32_t entries) {
  FILE* out = fopen(path.c_str(), "w");
  if (out == nullptr) return false;
  fprintf(out, "dn: o=Acme\nobjectClass: organization\no: Acme\n\n");
  for (int u = 0; u < kUnits; ++u)
    fprintf(out, "dn: ou=Unit %03d,o=Acme\nobjectClass: organizationalUnit\nou: Unit %03d\n\n", u,
            u);
  const int32_t rest = entries - 1 - kUnits;
  const int shapes = static_cast<int>(sizeof(kShapes) / sizeof(kShapes[0]));
  for (int32_t i = 0; i < rest; ++i) {
    const ClassShape& shape = kShapes[i % shapes];
    fprintf(out, "dn: %s=Object %07d,ou=Unit %03d,o=Acme\nobjectClass: %s\n%s: Object %07d\n%s\n",
            shape.naming, i, i % kUnits, shape.name, shape.naming, i, shape.extra);
  }
  return fclose(out) == 0;
}

bool StartSlapdServer(bool structuralIndex, int32_t entries, const std::string& work,
                      BenchServer* server, std::string* error) {
  const std::string ldif = work + "/slapd-tree.ldif";
  if (!WriteSlapdTree(ldif, entries)) {
    *error = "cannot write " + ldif;
    return false;
  }
  auto slapd = std::make_shared<ScopedSlapd>();
  SlapdOptions options;
  options.ldifPath = ldif;
  if (!structuralIndex) options.equalityIndexes = {"objectClass"};
  if (!slapd->Start(options, error)) return false;
  server->description = std::string("slapd (mdb), 20 structural classes, equality index on ") +
                        (structuralIndex ? "objectClass and structuralObjectClass" : "objectClass");
  server->uri = slapd->server().ldapUri;
  server->baseDn = "o=Acme";
  server->nameContext = "O=Acme";
  server->running = slapd;
  return true;
}

}  // namespace

bool StartBenchServer(const std::string& name, int32_t entries, const std::string& work,
                      BenchServer* server, std::string* error) {
  *server = BenchServer();
  if (name == "openldap") return StartSlapdServer(true, entries, work, server, error);
  if (name == "openldap-debian") return StartSlapdServer(false, entries, work, server, error);
  *error = "no such server (openldap, openldap-debian)";
  return false;
}

void StopBenchServer(BenchServer* server) {
  server->running.reset();
}
