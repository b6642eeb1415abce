// The benchmark's servers and their generated trees.
#include "bench/ldap/servers.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dirclient/ldap/testing/dirsrv_fixture.h"
#include "dirclient/ldap/testing/samba_fixture.h"
#include "dirclient/ldap/testing/slapd_fixture.h"

namespace {

// Starts a directory server by name, fills it with a generated tree and hands its coordinates back
// in a BenchServer. StartBenchServer picks the kind: slapd receives its tree as an LDIF file
// before it starts, whereas Samba and 389 are started first and then loaded through AddInParts.
// Each tree has one base entry, 100 units and objects dealt out by the remainder of a running
// number, so the same entry count gives the same tree again. The running member owns the server,
// which stops when the last reference to it goes.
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
// The base and these units come on top of the objects, so a tree has at least 101 entries; a
// smaller count only makes the object loops run zero times.
constexpr int kUnits = 100;

bool WriteSlapdTree(const std::string& path, int32_t entries) {
  FILE* out = fopen(path.c_str(), "w");
  if (out == nullptr) return false;
  fprintf(out, "dn: o=Acme\nobjectClass: organization\no: Acme\n\n");
  for (int u = 0; u < kUnits; ++u)
    fprintf(out, "dn: ou=Unit %03d,o=Acme\nobjectClass: organizationalUnit\nou: Unit %03d\n\n", u,
            u);
  // For 100,000 entries, 99,899 objects remain after the organization and the units.
  const int32_t rest = entries - 1 - kUnits;
  const int shapes = static_cast<int>(sizeof(kShapes) / sizeof(kShapes[0]));
  for (int32_t i = 0; i < rest; ++i) {
    // Class and unit both follow from i: object 123 takes shape 123 % 18 = 15, oncRpc, and becomes
    // cn=Object 0000123,ou=Unit 023,o=Acme.
    const ClassShape& shape = kShapes[i % shapes];
    // The extra text brings its own line ends, so the last newline of the format produces the
    // blank line that separates records, even when extra is empty.
    fprintf(out, "dn: %s=Object %07d,ou=Unit %03d,o=Acme\nobjectClass: %s\n%s: Object %07d\n%s\n",
            shape.naming, i, i % kUnits, shape.name, shape.naming, i, shape.extra);
  }
  // Output is buffered, so a full disk may show itself only when the file is closed.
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
  // Only the variant without the structural index replaces the index list; the other keeps the
  // default of SlapdOptions.
  if (!structuralIndex) options.equalityIndexes = {"objectClass"};
  if (!slapd->Start(options, error)) return false;
  server->description = std::string("slapd (mdb), 20 structural classes, equality index on ") +
                        (structuralIndex ? "objectClass and structuralObjectClass" : "objectClass");
  server->uri = slapd->server().ldapUri;
  server->baseDn = "o=Acme";
  server->nameContext = "O=Acme";
  // Passing ownership here keeps slapd running after this function returns. On a failed start the
  // local pointer is the only owner, and it is released with the return.
  server->running = slapd;
  return true;
}

// An Active Directory tree below OU=Bench: 100 units, then mostly contacts (Samba adds a user
// at about 200 a second even without syncing its files, a contact at 600) with users,
// computers and groups among them.
std::string SambaTree(int32_t entries) {
  const std::string base = "OU=Bench,DC=example,DC=test";
  std::string ldif = "dn: " + base + "\nobjectClass: organizationalUnit\n\n";
  char line[256];
  for (int u = 0; u < kUnits; ++u) {
    snprintf(line, sizeof(line), "dn: OU=Unit %03d,%s\nobjectClass: organizationalUnit\n\n", u,
             base.c_str());
    ldif += line;
  }
  for (int32_t i = 0; i < entries - 1 - kUnits; ++i) {
    const int u = i % kUnits;
    // Of every 20 objects, 2 are users, 1 a computer, 1 a group and 16 contacts. As 100 is a
    // multiple of 20, each unit holds a single kind: Unit 000 has only users, Unit 004 only
    // contacts.
    switch (i % 20) {
      case 0:
      case 1:
        snprintf(line, sizeof(line),
                 "dn: CN=User %07d,OU=Unit %03d,%s\nobjectClass: user\nsAMAccountName: u%07d\n\n",
                 i, u, base.c_str(), i);
        break;
      case 2:
        snprintf(line, sizeof(line),
                 "dn: CN=PC%07d,OU=Unit %03d,%s\nobjectClass: computer\nsAMAccountName: "
                 "PC%07d$\nuserAccountControl: 4096\n\n",
                 i, u, base.c_str(), i);
        break;
      case 3:
        snprintf(line, sizeof(line), "dn: CN=Group %07d,OU=Unit %03d,%s\nobjectClass: group\n\n", i,
                 u, base.c_str());
        break;
      default:
        snprintf(line, sizeof(line),
                 "dn: CN=Contact %07d,OU=Unit %03d,%s\nobjectClass: contact\n\n", i, u,
                 base.c_str());
        break;
    }
    ldif += line;
  }
  return ldif;
}

// A tree of standard classes below ou=Bench, with the whole chain of classes on every entry,
// as 389's own tools write them.
std::string DirsrvTree(int32_t entries) {
  const std::string base = "ou=Bench,dc=example,dc=test";
  const char* const kinds[] = {
      "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\nobjectClass: "
      "inetOrgPerson\nsn: Person\n",
      "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\nsn: Person\n",
      "objectClass: top\nobjectClass: person\nsn: Person\n",
      "objectClass: top\nobjectClass: device\n",
      "objectClass: top\nobjectClass: groupOfNames\nmember: "
      "ou=Bench,dc=example,dc=test\n",
      "objectClass: top\nobjectClass: groupOfUniqueNames\n",
      "objectClass: top\nobjectClass: organizationalRole\n",
      "objectClass: top\nobjectClass: applicationProcess\n",
  };
  std::string ldif = "dn: " + base + "\nobjectClass: top\nobjectClass: organizationalUnit\n\n";
  // snprintf cuts off whatever does not fit. The unit record takes 94 characters, so a longer base
  // or further attributes call for a larger buffer.
  char line[128];
  for (int u = 0; u < kUnits; ++u) {
    snprintf(line, sizeof(line),
             "dn: ou=Unit %03d,%s\nobjectClass: top\nobjectClass: organizationalUnit\n\n", u,
             base.c_str());
    ldif += line;
  }
  const int32_t kindCount = static_cast<int32_t>(sizeof(kinds) / sizeof(kinds[0]));
  for (int32_t i = 0; i < entries - 1 - kUnits; ++i) {
    snprintf(line, sizeof(line), "dn: cn=Object %07d,ou=Unit %03d,%s\n", i, i % kUnits,
             base.c_str());
    ldif += line;
    // Appended directly and not through line, so the length of these texts is not bound by the
    // buffer. With 8 kinds and 100 units, a unit holds two kinds four places apart: Unit 000
    // receives inetOrgPerson and groupOfNames.
    ldif += kinds[i % kindCount];
    ldif += "\n";
  }
  return ldif;
}

// Adds a large tree in parts of 2,000 records, each well within ldapadd's time limit (Samba
// adds ever more slowly as its database grows).
bool AddInParts(const TestServer& running, const std::string& ldif, std::string* error) {
  // Parts are cut just after a blank line, so no record is split: 5000 records go as 2000, 2000
  // and 1000. They are sent in order, which puts the base and the units on the server before the
  // objects below them. A failing part ends the load, and the parts already added remain.
  size_t from = 0;
  while (from < ldif.size()) {
    size_t end = from;
    for (int records = 0; records < 2000 && end < ldif.size(); ++records) {
      end = ldif.find("\n\n", end);
      // Without a further blank line, the rest of the text is the last record.
      end = end == std::string::npos ? ldif.size() : end + 2;
    }
    if (!AddToTestServer(running, ldif.substr(from, end - from), error)) return false;
    from = end;
  }
  return true;
}

// What the fixtures' servers share: the coordinates of the running server.
void TakeTestServer(std::shared_ptr<TestServer> running, BenchServer* server) {
  server->uri = running->ldapUri;
  server->baseDn = running->baseDn;
  server->nameContext = running->baseDn;
  server->bindDn = running->bindDn;
  server->passwordFile = running->passwordFile;
  server->ratioLimit = 1.5;
  // The deleter holds its own reference to the TestServer, so the object outlives every other
  // pointer until StopTestServer has been called on it. The shared_ptr<void> hides the type,
  // letting slapd and the fixtures' servers share one member.
  server->running = std::shared_ptr<void>(
      running.get(), [running](void*) mutable { StopTestServer(running.get()); });
}

bool StartSambaServer(int32_t entries, BenchServer* server, std::string* error) {
  std::string why;
  if (!SambaInstalled(&why)) {
    *error = why;
    return false;
  }
  SambaOptions options;
  options.withSampleEntries = false;
  // Samba syncs its database at every change; the load would take many minutes.
  setenv("TDB_NO_FSYNC", "1", 1);
  auto running = std::make_shared<TestServer>();
  const bool started = StartSamba(options, running.get(), error);
  // The variable is needed only while Samba starts, as its processes inherit it then. It is
  // removed before the result is tested, so a failed start does not leave it set for later
  // servers.
  unsetenv("TDB_NO_FSYNC");
  if (!started) return false;
  // Ownership passes to server before the load, so if AddInParts fails, the running Samba is
  // stopped when the caller drops or resets server.
  TakeTestServer(running, server);
  if (!AddInParts(*running, SambaTree(entries), error)) return false;
  server->description =
      "Samba AD DC, domain EXAMPLE.TEST, units, users, computers, groups, "
      "contacts";
  return true;
}

bool StartDirsrvServer(int32_t entries, BenchServer* server, std::string* error) {
  std::string why;
  if (!DirsrvInstalled(&why)) {
    *error = why;
    return false;
  }
  DirsrvOptions options;
  options.withSampleEntries = false;
  auto running = std::make_shared<TestServer>();
  if (!StartDirsrv(options, running.get(), error)) return false;
  // Comes before the load for the same reason as with Samba: a failed load must leave an owner
  // that stops the server.
  TakeTestServer(running, server);
  if (!AddInParts(*running, DirsrvTree(entries), error)) return false;
  // The nine are organizationalUnit and the eight kinds of DirsrvTree, so the text has to follow
  // when a kind is added.
  server->description = "389 Directory Server, 9 structural classes, bound as Directory Manager";
  return true;
}

}  // namespace

// Resets *server first, which releases a server it may still hold and clears the fields that a
// start function leaves alone, such as the bind DN for slapd. On false, error holds the reason,
// and server may still own a server whose loading failed.
bool StartBenchServer(const std::string& name, int32_t entries, const std::string& work,
                      BenchServer* server, std::string* error) {
  *server = BenchServer();
  if (name == "openldap") return StartSlapdServer(true, entries, work, server, error);
  if (name == "openldap-debian") return StartSlapdServer(false, entries, work, server, error);
  if (name == "samba") return StartSambaServer(entries, server, error);
  if (name == "389") return StartDirsrvServer(entries, server, error);
  *error = "no such server (openldap, openldap-debian, samba, 389)";
  return false;
}

// Gives up this reference to the server; a second call finds nothing left to release. The
// coordinates stay in place but no longer lead to a running server.
void StopBenchServer(BenchServer* server) {
  server->running.reset();
}
