#pragma once

// The certificates that TLS peers are checked against: the device's trust
// store, loaded once per process, or a set that a caller (a test) provides.
//
// Where the system store comes from: the certificates of the first readable
// of the bundle files, and of every file in each of the directories (see
// kDefaultTrustFiles and kDefaultTrustDirs). SSL_CERT_FILE, when set and not
// empty, replaces the file list by its one value; SSL_CERT_DIR, when set and
// not empty, replaces the directory list by its value split at ':'. Files are
// read as PEM; blocks that are not certificates, and certificates that do not
// parse, are skipped. A certificate found twice is held once.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

typedef struct x509_store_st X509_STORE;

namespace net {

// The conventional bundle files, in the order they are tried.
extern const char* const kDefaultTrustFiles[6];
// The directories whose every file is read: the common Linux locations, the
// Android system certificates and the certificates the device's user added.
extern const char* const kDefaultTrustDirs[4];

struct TrustLocations {
  std::vector<std::string> files;  // the first readable one counts
  std::vector<std::string> dirs;   // every file of each counts
};

// The lists in effect given the values of SSL_CERT_FILE and SSL_CERT_DIR
// (nullopt: not set).
TrustLocations trustLocations(std::optional<std::string_view> sslCertFile,
                              std::optional<std::string_view> sslCertDir);

class TrustStore {  // immutable once made; shared between connections
 public:
  // The process's store: loaded at the first call from the locations that
  // the environment gives; later calls return the same store.
  static std::shared_ptr<const TrustStore> system();
  // The certificates in pem; an error when there is none.
  static base::Result<std::shared_ptr<const TrustStore>> fromPem(std::string_view pem);
  // The loader behind system(): the first readable file of files, and every
  // regular file in each of dirs.
  static std::shared_ptr<const TrustStore> fromLocations(std::vector<std::string> files,
                                                         std::vector<std::string> dirs);

  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Never null. Callers may take references (X509_STORE_up_ref) but must not
  // add to it.
  X509_STORE* store() const { return store_; }
  // The number of distinct certificates held.
  std::size_t size() const;

 private:
  TrustStore();
  X509_STORE* store_;
};

}  // namespace net
