// A certificate authority and a server certificate of the test's own, made with the openssl
// tool, for servers that tests start.
#pragma once

#include <string>

struct TestCertificates {
  std::string caFile;    // the authority's certificate: what clients trust
  std::string certFile;  // the server's certificate, signed by the authority
  std::string keyFile;   // the server's private key (mode 0600)
};

// Writes ca.pem, server.pem and server.key into folder. subjectAltName is openssl's form, such
// as "DNS:localhost,IP:127.0.0.1"; the subject's common name is the first name in it.
bool MakeTestCertificates(const std::string& folder, const std::string& subjectAltName,
                          TestCertificates* out, std::string* error);

// Puts the certificate and its key into an NSS database (as 389 Directory Server keeps them)
// under the nickname Server-Cert, replacing any there, with the authority trusted; the
// database's files are then given to the dirsrv user.
bool InstallInNssDatabase(const TestCertificates& certificates, const std::string& database,
                          const std::string& tokenPasswordFile, std::string* error);
