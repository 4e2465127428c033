#pragma once

// Certificates made at test time with the OpenSSL API: a root CA (and
// intermediates under it) that issues server certificates for DNS names and
// IP addresses, as PEM text or files in a temporary directory. Keys are
// P-256, quick to make.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/trust_store.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name.
  std::string file(std::string_view name) const;
  // Writes contents to path()/name (creating directories on the way) and
  // returns the file's path.
  std::string write(std::string_view name, std::string_view contents) const;

 private:
  std::string path_;
};

// What a certificate says.
struct CertSpec {
  std::string commonName = "varnod test server";
  std::vector<std::string> dnsNames;     // subjectAltName DNS entries
  std::vector<std::string> ipAddresses;  // subjectAltName IP entries, "127.0.0.1", "::1"
  // Validity, relative to now.
  std::chrono::seconds notBefore{-3600};
  std::chrono::seconds notAfter{24 * 3600};
};

// A server certificate with its key.
struct IssuedCert {
  std::string certPem;   // the certificate alone
  std::string keyPem;    // its private key (PKCS#8)
  std::string chainPem;  // the certificate, then every intermediate up to the root (excluded)

  // Writes "<prefix>.crt" (the chain) and "<prefix>.key" into dir; returns
  // the two paths.
  std::pair<std::string, std::string> writeTo(const TempDir& dir,
                                              std::string_view prefix = "server") const;
};

class TestCa {
 public:
  // A self-signed root CA.
  explicit TestCa(std::string commonName = "varnod test root CA");
  ~TestCa();
  TestCa(TestCa&& other) noexcept;
  TestCa& operator=(TestCa&& other) noexcept;
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // This CA's certificate.
  const std::string& certPem() const { return certPem_; }
  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }

  // A server certificate (serverAuth) signed by this CA.
  IssuedCert issue(const CertSpec& spec) const;
  IssuedCert issueServer(std::vector<std::string> dnsNames,
                         std::vector<std::string> ipAddresses = {}) const;
  // A CA signed by this one; what it issues carries it in chainPem.
  TestCa issueIntermediate(std::string commonName) const;

  // A trust store that holds this CA alone.
  std::shared_ptr<const net::TrustStore> trustStore() const;

 private:
  struct Unmade {};
  explicit TestCa(Unmade) {}
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::string certPem_;
  std::string intermediatesPem_;  // this CA (when not a root) and the CAs between it and the root
};

}  // namespace testsupport
