/*
 * Builds certificates at test time with OpenSSL. A TestCa owns its own P-256 key and certificate.
 * The root signs itself, while issue and issueIntermediate make a fresh key, build an unsigned
 * certificate with makeCert, add extensions and sign it with this CA's key. Results leave as PEM
 * text, and a server certificate's chainPem appends the intermediates PEM that each intermediate
 * CA collects from its issuers. TempDir provides a unique directory that IssuedCert::writeTo fills
 * with the chain and key files, and checked OpenSSL failures end the process through die instead
 * of returning an error.
 */
#include "tests/support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>

namespace testsupport {

namespace {

// Test set-up that cannot go on: a programming error or no memory.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  std::abort();
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) die("EVP_EC_gen");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  // No config database, so extension values cannot name config sections; set_ctx supplies the
  // issuer and subject that "hash" and "keyid:always" read to compute key identifiers.
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  // X509_add_ext stores its own copy, which is why the local extension is freed right after.
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) die("X509 extension");
  X509_EXTENSION_free(ext);
}

// An unsigned certificate for key's public half, named commonName, issued
// by issuer (null: by itself).
X509* makeCert(const std::string& commonName, EVP_PKEY* key, X509* issuer,
               std::chrono::seconds notBefore, std::chrono::seconds notAfter) {
  X509* cert = X509_new();
  // Version 3 is required for the extensions added after this.
  if (cert == nullptr || X509_set_version(cert, X509_VERSION_3) != 1) die("X509_new");
  BIGNUM* serial = BN_new();
  // 63 random bits keep the serial positive and under 64 bits, so certificates from one CA differ
  // in serial with high probability.
  if (serial == nullptr || BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) == nullptr) {
    die("serial number");
  }
  BN_free(serial);
  // Offsets in seconds from now; notBefore of -3600 backdates by an hour, so a verifier whose
  // clock is slightly behind still accepts a fresh certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(notAfter.count()));
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("varnod tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // With a null issuer the issuer name is the certificate's own subject, which is what makes the
  // root self-issued.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  // Only the public half of key goes into the certificate; the signature comes later, after the
  // extensions, because it covers them.
  if (X509_set_pubkey(cert, key) != 1) die("X509_set_pubkey");
  return cert;
}

void sign(X509* cert, EVP_PKEY* issuerKey) {
  if (X509_sign(cert, issuerKey, EVP_sha256()) == 0) die("X509_sign");
}

std::string certToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_X509(bio, cert) != 1) die("PEM_write_bio_X509");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the bytes are copied into pem before BIO_free
  // releases it.
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

std::string keyToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr ||
      PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    die("PEM_write_bio_PrivateKey");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; mkdtemp replaces XXXXXX in place and creates the directory,
  // which is why tmpl is only stored after it succeeds.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/varnod-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps removal failures from throwing out of the destructor; they are
  // ignored.
  std::filesystem::remove_all(path_, ec);
}

// name is joined as given, so "a/b.pem" points into a subdirectory, which write creates.
std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::write(std::string_view name, std::string_view contents) const {
  std::filesystem::path p = file(name);
  std::error_code ec;
  // Errors are ignored here; if the directory is missing, opening the stream fails and the state
  // check below aborts.
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Closing first means a failed flush is part of the stream state checked next.
  out.close();
  if (!out) die("writing a file");
  return p.string();
}

std::pair<std::string, std::string> IssuedCert::writeTo(const TempDir& dir,
                                                        std::string_view prefix) const {
  std::string p(prefix);
  // With the default prefix this writes "server.crt", holding the chain rather than certPem alone,
  // and "server.key"; the pair is (crt path, key path).
  return {dir.write(p + ".crt", chainPem), dir.write(p + ".key", keyPem)};
}

TestCa::TestCa(std::string commonName) {
  key_ = newKey();
  // Valid from an hour ago for 30 days; the root passes itself as both subject and issuer when
  // adding its extensions.
  cert_ = makeCert(commonName, key_, nullptr, std::chrono::seconds(-3600),
                   std::chrono::seconds(30 * 24 * 3600));
  addExtension(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The subject key identifier is a hash of the public key; the "keyid:always" authority key
  // identifier on issued certificates copies it from this certificate.
  addExtension(cert_, cert_, NID_subject_key_identifier, "hash");
  sign(cert_, key_);
  certPem_ = certToPem(cert_);
}

TestCa::~TestCa() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

// Members start null from their initializers, so the move assignment frees nothing before taking
// other's.
TestCa::TestCa(TestCa&& other) noexcept { *this = std::move(other); }

TestCa& TestCa::operator=(TestCa&& other) noexcept {
  // Without this guard a self-move would free cert_ and key_ and then keep the freed pointers.
  if (this != &other) {
    X509_free(cert_);
    EVP_PKEY_free(key_);
    // other is left holding nulls, so its destructor's free calls get null.
    cert_ = std::exchange(other.cert_, nullptr);
    key_ = std::exchange(other.key_, nullptr);
    certPem_ = std::move(other.certPem_);
    intermediatesPem_ = std::move(other.intermediatesPem_);
  }
  return *this;
}

IssuedCert TestCa::issue(const CertSpec& spec) const {
  EVP_PKEY* key = newKey();
  X509* cert = makeCert(spec.commonName, key, cert_, spec.notBefore, spec.notAfter);
  addExtension(cert, cert_, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, cert_, NID_key_usage, "critical,digitalSignature");
  addExtension(cert, cert_, NID_ext_key_usage, "serverAuth");
  addExtension(cert, cert_, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& d : spec.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : spec.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) addExtension(cert, cert_, NID_subject_alt_name, san);
  // Signed with this CA's key, not the new key, so it verifies against cert_.
  sign(cert, key_);
  IssuedCert out;
  out.certPem = certToPem(cert);
  out.keyPem = keyToPem(key);
  // For a root intermediatesPem_ is empty and chainPem equals certPem.
  out.chainPem = out.certPem + intermediatesPem_;
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

IssuedCert TestCa::issueServer(std::vector<std::string> dnsNames,
                               std::vector<std::string> ipAddresses) const {
  // Other fields keep CertSpec's defaults: the default common name, backdated an hour, valid a
  // day.
  CertSpec spec;
  spec.dnsNames = std::move(dnsNames);
  spec.ipAddresses = std::move(ipAddresses);
  return issue(spec);
}

TestCa TestCa::issueIntermediate(std::string commonName) const {
  // The Unmade constructor skips building a root, so no self-signed certificate is made only to be
  // replaced.
  TestCa ca{Unmade{}};
  ca.key_ = newKey();
  ca.cert_ = makeCert(commonName, ca.key_, cert_, std::chrono::seconds(-3600),
                      std::chrono::seconds(30 * 24 * 3600));
  // pathlen:0 tells verifiers to accept no further CA below this one.
  addExtension(ca.cert_, cert_, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  addExtension(ca.cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The subject key identifier is computed from the intermediate's own key, so its own certificate
  // is the context; the authority key identifier is taken from cert_.
  addExtension(ca.cert_, ca.cert_, NID_subject_key_identifier, "hash");
  addExtension(ca.cert_, cert_, NID_authority_key_identifier, "keyid:always");
  sign(ca.cert_, key_);
  ca.certPem_ = certToPem(ca.cert_);
  // For root → A → B, A holds "A", B holds "B" then "A", and a certificate from B gets chainPem =
  // leaf, B, A, without the root.
  ca.intermediatesPem_ = ca.certPem_ + intermediatesPem_;
  return ca;
}

std::shared_ptr<const net::TrustStore> TestCa::trustStore() const {
  // Only this CA's own certificate goes in, so for an intermediate the store holds that
  // intermediate and not the root.
  auto ts = net::TrustStore::fromPem(certPem_);
  if (!ts.ok()) die("TrustStore::fromPem");
  return ts.value();
}

}  // namespace testsupport
