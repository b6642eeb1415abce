/*
 * Runs the tools openssl, certutil, pk12util and chown as child processes, one after the other,
 * with 30 seconds for each. MakeTestCertificates creates an authority and a server certificate
 * signed by it, and InstallInNssDatabase takes the resulting paths. The steps hand their results
 * on through files in one folder, so their order matters. Apart from the deletion of old
 * nicknames, a failed step ends the run and the tail of a log becomes the error.
 */
#include "dirclient/ldap/testing/test_certificates.h"

#include <sys/stat.h>

#include <vector>

#include "dirclient/ldap/testing/test_process.h"

bool MakeTestCertificates(const std::string& folder, const std::string& subjectAltName,
                          TestCertificates* out, std::string* error) {
  const std::string& f = folder;
  std::string commonName = subjectAltName.substr(0, subjectAltName.find(','));
  commonName = commonName.substr(commonName.find(':') + 1);
  const std::string openssl = "/usr/bin/openssl";
  const std::vector<std::vector<std::string>> steps = {
      {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", f + "/ca.key", "-out", f + "/ca.pem", "-days", "2", "-subj",
       "/CN=objtally test CA"},
      {openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       f + "/server.key", "-out", f + "/server.csr", "-subj", "/CN=" + commonName},
      {openssl, "x509", "-req", "-in", f + "/server.csr", "-CA", f + "/ca.pem", "-CAkey",
       f + "/ca.key", "-CAcreateserial", "-out", f + "/server.pem", "-days", "2", "-extfile",
       f + "/san.cnf"},
  };
  // Must exist before the signing step, which reads it through -extfile; the signing request
  // itself carries no alternative names.
  if (!WriteTextFile(f + "/san.cnf", "subjectAltName=" + subjectAltName + "\n")) {
    *error = "cannot write " + f + "/san.cnf";
    return false;
  }
  const std::string log = f + "/openssl.log";
  for (const auto& step : steps) {
    SpawnOptions options;
    options.logPath = log;
    pid_t pid = SpawnProgram(step, options);
    if (pid < 0 || WaitProgram(pid, 30) != 0) {
      *error = "openssl failed: " + ReadFileTail(log, 600);
      return false;
    }
  }
  chmod((f + "/server.key").c_str(), 0600);
  out->caFile = f + "/ca.pem";
  out->certFile = f + "/server.pem";
  out->keyFile = f + "/server.key";
  return true;
}

namespace {

bool RunStep(const std::vector<std::string>& argv, const std::string& log, std::string* error) {
  SpawnOptions options;
  options.logPath = log;
  pid_t pid = SpawnProgram(argv, options);
  if (pid >= 0 && WaitProgram(pid, 30) == 0) return true;
  *error = argv[0] + " failed: " + ReadFileTail(log, 1500);
  return false;
}

}  // namespace

bool InstallInNssDatabase(const TestCertificates& certificates, const std::string& database,
                          const std::string& tokenPasswordFile, std::string* error) {
  const std::string folder = certificates.caFile.substr(0, certificates.caFile.rfind('/'));
  const std::string log = folder + "/nss.log";
  const std::string bundle = folder + "/server.p12";
  const std::string db = "sql:" + database;
  // Earlier ones go first (a second certificate under the same nickname would be ambiguous).
  for (const char* nickname : {"Server-Cert", "objtally test CA"}) {
    SpawnOptions quiet;
    // The exit status is ignored because certutil fails when the nickname is absent, as in a new
    // database.
    pid_t pid = SpawnProgram({"/usr/bin/certutil", "-D", "-d", db, "-n", nickname}, quiet);
    if (pid >= 0) WaitProgram(pid, 30);
  }
  // The chain stops at the first failure. The bundle has to be exported before pk12util can import
  // it, with the same password on both sides, and chown comes last so that it also covers files
  // the tools have just created.
  return RunStep({"/usr/bin/openssl", "pkcs12", "-export", "-in", certificates.certFile, "-inkey",
                  certificates.keyFile, "-name", "Server-Cert", "-out", bundle, "-passout",
                  "pass:bundle"},
                 log, error) &&
         RunStep({"/usr/bin/certutil", "-A", "-d", db, "-n", "objtally test CA", "-t", "CT,,", "-a",
                  "-i", certificates.caFile, "-f", tokenPasswordFile},
                 log, error) &&
         RunStep(
             {"/usr/bin/pk12util", "-i", bundle, "-d", db, "-k", tokenPasswordFile, "-W", "bundle"},
             log, error) &&
         RunStep({"/bin/chown", "-R", "dirsrv:dirsrv", database}, log, error);
}
