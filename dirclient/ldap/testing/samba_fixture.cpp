/*
 * Sets up a throwaway domain controller in stages: a provisioned template is found or made, copied
 * into the run's folder, given certificates and its own smb.conf, and handed to RunTestServer with
 * the LDIF to load. The copy must come before the configuration, whose paths name the copied
 * folder and which would otherwise be overwritten by the template's. Once the folder exists, the
 * failures StartSamba detects go through Fail, which stops the server and keeps the reason.
 */
#include "dirclient/ldap/testing/samba_fixture.h"

#include <unistd.h>

#include <filesystem>

#include "dirclient/ldap/testing/test_certificates.h"
#include "dirclient/ldap/testing/test_process.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSamba = "/usr/sbin/samba";
constexpr const char* kSambaTool = "/usr/bin/samba-tool";
constexpr const char* kBaseDn = "DC=example,DC=test";
// Set in the template when it is provisioned and used again to bind, so a change here needs a new
// kTemplateRecipe as well.
constexpr const char* kAdminPassword = "Fixture-Secret-1";
// Bumped whenever the provisioning below changes, so that older templates are not used.
constexpr const char* kTemplateRecipe = "r1";

bool Provision(const std::string& targetDir, std::string* error) {
  // The log lies beside the target, not in it, so it never becomes part of the template. It is
  // removed on success and kept on failure.
  const std::string log = targetDir + ".log";
  SpawnOptions options;
  options.logPath = log;
  pid_t pid = SpawnProgram(
      {kSambaTool, "domain", "provision", "--targetdir=" + targetDir, "--realm=EXAMPLE.TEST",
       "--domain=EXAMPLE", "--server-role=dc", "--dns-backend=NONE", "--use-rfc2307",
       "--host-name=DC1", "--host-ip=127.0.0.1", std::string("--adminpass=") + kAdminPassword},
      options);
  // A failed run may leave a half-filled target behind; removing it is up to the caller.
  if (pid < 0 || WaitProgram(pid, 180) != 0) {
    *error = "samba-tool domain provision failed: " + ReadFileTail(log, 2000);
    return false;
  }
  std::error_code ignored;
  fs::remove(log, ignored);
  return true;
}

// The provisioned domain, made once per Samba version in the build tree's cache (or, without
// one, in the run's own folder). Concurrent runs each make their own and the first to finish
// keeps it: a template is only ever seen complete.
std::string ProvisionedTemplate(const std::string& runFolder, std::string* error) {
  std::string version;
  if (RunProgram({kSamba, "-V"}, &version, 30) != 0 || version.empty()) {
    *error = "samba -V failed: " + version;
    return "";
  }
  // Makes a folder name from the version text by dropping blanks, line ends and slashes: "Version
  // x.y-z" gives "samba-r1-Versionx.y-z". Another Samba version therefore gets another template.
  std::string tag = std::string("samba-") + kTemplateRecipe + "-";
  for (char c : version)
    if (isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') tag += c;
  std::string cache;
#ifdef OBJTALLY_SERVER_CACHE
  cache = OBJTALLY_SERVER_CACHE;
  std::error_code made;
  fs::create_directories(cache, made);
  // A cache that cannot be made or written is no error: the template then goes into the run's
  // folder and is provisioned anew each time.
  if (made || access(cache.c_str(), W_OK) != 0) cache.clear();
#endif
  if (cache.empty()) {
    const std::string own = runFolder + "/template";
    return Provision(own, error) ? own : "";
  }
  const std::string finished = cache + "/" + tag;
  if (fs::exists(finished + "/private/sam.ldb")) return finished;
  // The process id keeps concurrent runs out of each other's folders; one left by an earlier
  // process with the same id is removed first.
  const std::string making = finished + ".making-" + std::to_string(getpid());
  std::error_code ignored;
  fs::remove_all(making, ignored);
  if (!Provision(making, error)) {
    fs::remove_all(making, ignored);
    return "";
  }
  std::error_code renamed;
  // Renaming within one folder is a single step, so others see either no template or a whole one.
  // It fails when a filled folder already has the name.
  fs::rename(making, finished, renamed);
  if (renamed) fs::remove_all(making, ignored);  // another run's template came first
  // Checks whichever template now has the name, this run's or the one that came first.
  if (!fs::exists(finished + "/private/sam.ldb")) {
    *error = "the provisioned template " + finished + " is incomplete";
    return "";
  }
  return finished;
}

// Returns the text of smb.conf and, on the way, creates the folders it names below dc, so the
// server finds them at start.
std::string SmbConf(const std::string& dc, const TestCertificates& certificates) {
  // "require strong auth = no" lets a simple bind with a password through on plain ldap, which
  // Samba would otherwise refuse. The two interfaces lines keep the server on the loopback.
  std::string conf =
      "[global]\n"
      "\tnetbios name = DC1\n"
      "\trealm = EXAMPLE.TEST\n"
      "\tworkgroup = EXAMPLE\n"
      "\tserver role = active directory domain controller\n"
      "\tserver services = ldap\n"
      "\tidmap_ldb:use rfc2307 = yes\n"
      "\tinterfaces = lo 127.0.0.1\n"
      "\tbind interfaces only = yes\n"
      "\tldap server require strong auth = no\n"
      "\tlogging = file\n"
      "\ttls enabled = yes\n";
  conf += "\ttls keyfile = " + certificates.keyFile + "\n";
  conf += "\ttls certfile = " + certificates.certFile + "\n";
  conf += "\ttls cafile = " + certificates.caFile + "\n";
  const std::pair<const char*, const char*> folders[] = {
      {"private dir", "private"},
      {"state directory", "state"},
      {"cache directory", "cache"},
      {"lock directory", "lock"},
      {"pid directory", "pid"},
      {"ncalrpc dir", "ncalrpc"},
      {"winbindd socket directory", "winbindd"},
      {"binddns dir", "bind-dns"},
      {"log file", "log/samba.log"},
  };
  for (const auto& [option, path] : folders) {
    conf += std::string("\t") + option + " = " + dc + "/" + path + "\n";
    // "log file" names a file, so a folder must not take its place; its parent is made after the
    // loop.
    if (std::string(option) != "log file") fs::create_directories(dc + "/" + path);
  }
  fs::create_directories(dc + "/log");
  return conf;
}

// why may be *error itself, as in the calls that pass on a helper's message; the assignment then
// changes nothing.
bool Fail(TestServer* server, std::string* error, const std::string& why) {
  *error = why;
  StopTestServer(server);
  return false;
}

}  // namespace

// Users come before groups in the text, because the server checks that a group's member exists
// when the group is added.
std::string SambaSampleEntries() {
  const std::string base = std::string("OU=Objtally,") + kBaseDn;
  const char* const* units = kSampleUnits;
  std::string ldif = SampleUnitEntries(base, "objectClass: organizationalUnit\n");
  char name[64];
  for (int i = 0; i < 120; ++i) {
    snprintf(name, sizeof(name), "User %03d", i);
    // Users are dealt out to the first three units in turn: User 007 goes to units[1], as 7 % 3 is
    // 1.
    ldif += std::string("dn: CN=") + name + ",OU=" + units[i % 3] + "," + base +
            "\nobjectClass: user\nsAMAccountName: user" + std::to_string(i) + "\n\n";
  }
  // A comma inside the name, escaped in the DN, gives readers of DNs a case where splitting at
  // each comma goes wrong.
  ldif += "dn: CN=Smith\\, Ann,OU=Archive,OU=Depot," + base +
          "\nobjectClass: user\nsAMAccountName: asmith\n\n";
  for (int i = 0; i < 30; ++i) {
    snprintf(name, sizeof(name), "PC%03d", i);
    ldif += std::string("dn: CN=") + name + ",OU=Labs," + base +
            "\nobjectClass: computer\nsAMAccountName: " + name + "$\nuserAccountControl: 4096\n\n";
  }
  for (int i = 0; i < 12; ++i)
    ldif +=
        "dn: CN=Contact " + std::to_string(i) + ",OU=Sales," + base + "\nobjectClass: contact\n\n";
  for (int i = 0; i < 10; ++i) {
    snprintf(name, sizeof(name), "User %03d", i);
    // Repeats the name and unit formula of the users above, so Team 4 has User 004 in units[1].
    // Both loops must change together.
    ldif += "dn: CN=Team " + std::to_string(i) + "," + base + "\nobjectClass: group\n" +
            "member: CN=" + name + ",OU=" + units[i % 3] + "," + base + "\n\n";
  }
  return ldif;
}

bool SambaInstalled(std::string* why) {
  // Stops at the first missing program, so *why names one at a time.
  for (const char* program : {kSamba, kSambaTool, "/usr/bin/ldapsearch", "/usr/bin/openssl"}) {
    if (access(program, X_OK) != 0) {
      *why = std::string(program) +
             " is missing (scripts/bootstrap.sh installs the samba-ad-dc packages)";
      return false;
    }
  }
  return true;
}

bool StartSamba(const SambaOptions& options, TestServer* server, std::string* error) {
  *server = TestServer();
  server->kind = "Samba AD DC";
  server->folder = MakeTestServerFolder("objtally-samba", error);
  if (server->folder.empty()) return false;
  const std::string dc = server->folder + "/dc";
  const std::string templateDir = ProvisionedTemplate(server->folder, error);
  if (templateDir.empty()) return Fail(server, error, *error);
  std::string copied;
  // "/." copies what is in the template and not the folder itself, and -a keeps owners, modes and
  // extended attributes, in which Samba stores access rights.
  if (RunProgram({"/bin/cp", "-a", templateDir + "/.", dc}, &copied, 120) != 0)
    return Fail(server, error, "cannot copy the provisioned domain: " + copied);

  fs::create_directories(server->folder + "/tls");
  TestCertificates certificates;
  if (!MakeTestCertificates(server->folder + "/tls", options.certificateNames, &certificates,
                            error))
    return Fail(server, error, *error);
  const std::string conf = dc + "/etc/smb.conf";
  if (!WriteTextFile(conf, SmbConf(dc, certificates)))
    return Fail(server, error, "cannot write " + conf);

  // No ports are given, so clients use the defaults, 389 and 636.
  server->ldapUri = "ldap://127.0.0.1";
  server->ldapsUri = "ldaps://127.0.0.1";
  server->caFile = certificates.caFile;
  server->certificateNames = options.certificateNames;
  server->baseDn = kBaseDn;
  server->bindDn = std::string("CN=Administrator,CN=Users,") + kBaseDn;
  server->bindPassword = kAdminPassword;
  server->logFile = server->folder + "/samba.log";
  std::string ldif = options.ldif;
  // Entries given by the caller replace the samples. With none given and the samples turned off,
  // ldif stays empty.
  if (ldif.empty() && options.withSampleEntries) ldif = SambaSampleEntries();
  if (!RunTestServer(server, {kSamba, "-i", "-s", conf}, server->logFile, ldif, error))
    return Fail(server, error, *error);
  return true;
}
