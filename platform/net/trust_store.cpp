#include "platform/net/trust_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

namespace net {

const char* const kDefaultTrustFiles[6] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine, BSDs
};

const char* const kDefaultTrustDirs[4] = {
    "/etc/ssl/certs", "/etc/pki/tls/certs",
    "/system/etc/security/cacerts",     // Android: system certificates
    "/data/misc/keychain/certs-added",  // Android: certificates the user added
};

namespace {

// The whole of a regular file, or nullopt when it cannot be read or is no
// regular file (a directory, a device, a pipe).
std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// The certificates met while one store is loaded, by the SHA-256 of their
// DER form: the same certificate usually comes several times (a bundle file,
// the bundle again in the directory, each certificate's own file), and is
// parsed only the first time.
using Seen = std::unordered_set<std::string>;

// Adds the certificates of the PEM text to store; other blocks, and
// certificates that do not parse, are skipped. Returns how many were read.
std::size_t addPem(X509_STORE* store, std::string_view pem, Seen& seen) {
  if (pem.empty() || pem.size() > INT_MAX) return 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  std::size_t count = 0;
  for (;;) {
    std::size_t before = BIO_ctrl_pending(bio);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
      unsigned char digest[SHA256_DIGEST_LENGTH];
      if (std::strcmp(name, "CERTIFICATE") == 0 && len > 0 &&
          SHA256(data, static_cast<std::size_t>(len), digest) != nullptr &&
          seen.emplace(reinterpret_cast<const char*>(digest), sizeof digest).second) {
        const unsigned char* p = data;
        if (X509* cert = d2i_X509(nullptr, &p, len)) {
          // The store holds a certificate once: adding one it has succeeds
          // and changes nothing.
          if (X509_STORE_add_cert(store, cert) == 1) ++count;
          X509_free(cert);
        }
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    } else {
      // No further block, or a broken one: go on behind it if the reader
      // moved, else stop.
      std::size_t after = BIO_ctrl_pending(bio);
      if (after == 0 || after == before) break;
    }
  }
  BIO_free(bio);
  ERR_clear_error();
  return count;
}

// True for a symbolic link to another entry of the same directory (the
// hash-named links beside the certificates): its target is read anyway.
bool isSameDirLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  char target[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  return std::memchr(target, '/', static_cast<std::size_t>(n)) == nullptr;
}

void addDirectory(X509_STORE* store, const std::string& dir, Seen& seen) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string path = dir + "/" + e->d_name;
    if (isSameDirLink(path)) continue;
    if (auto data = readFile(path)) addPem(store, *data, seen);
  }
  ::closedir(d);
}

X509_STORE* newStore() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) std::abort();  // out of memory
  // Every certificate in the store is a trust anchor, also one that is not
  // self-signed (an intermediate that the device's user added).
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace

TrustLocations trustLocations(std::optional<std::string_view> sslCertFile,
                              std::optional<std::string_view> sslCertDir) {
  TrustLocations loc;
  if (sslCertFile && !sslCertFile->empty()) {
    loc.files.emplace_back(*sslCertFile);
  } else {
    loc.files.assign(std::begin(kDefaultTrustFiles), std::end(kDefaultTrustFiles));
  }
  if (sslCertDir && !sslCertDir->empty()) {
    std::string_view rest = *sslCertDir;
    for (;;) {
      auto colon = rest.find(':');
      std::string_view piece = rest.substr(0, colon);
      if (!piece.empty()) loc.dirs.emplace_back(piece);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  } else {
    loc.dirs.assign(std::begin(kDefaultTrustDirs), std::end(kDefaultTrustDirs));
  }
  return loc;
}

TrustStore::TrustStore() : store_(newStore()) {}

TrustStore::~TrustStore() { X509_STORE_free(store_); }

std::size_t TrustStore::size() const {
  std::size_t n = 0;
  // The store never changes after it was made, so reading its list without
  // its lock is safe.
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store_);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) ++n;
  }
  return n;
}

std::shared_ptr<const TrustStore> TrustStore::system() {
  static std::once_flag once;
  // Never destroyed: threads may still verify against it while the process
  // exits.
  static const std::shared_ptr<const TrustStore>* loaded = nullptr;
  std::call_once(once, [] {
    auto env = [](const char* name) -> std::optional<std::string_view> {
      const char* v = std::getenv(name);
      if (v == nullptr) return std::nullopt;
      return std::string_view(v);
    };
    TrustLocations loc = trustLocations(env("SSL_CERT_FILE"), env("SSL_CERT_DIR"));
    loaded = new std::shared_ptr<const TrustStore>(
        fromLocations(std::move(loc.files), std::move(loc.dirs)));
  });
  return *loaded;
}

base::Result<std::shared_ptr<const TrustStore>> TrustStore::fromPem(std::string_view pem) {
  std::shared_ptr<TrustStore> ts(new TrustStore());
  Seen seen;
  if (addPem(ts->store_, pem, seen) == 0) return base::newError("no certificate found in PEM data");
  return std::shared_ptr<const TrustStore>(std::move(ts));
}

std::shared_ptr<const TrustStore> TrustStore::fromLocations(std::vector<std::string> files,
                                                            std::vector<std::string> dirs) {
  std::shared_ptr<TrustStore> ts(new TrustStore());
  Seen seen;
  for (const auto& f : files) {
    if (auto data = readFile(f)) {
      addPem(ts->store_, *data, seen);
      break;
    }
  }
  for (const auto& d : dirs) addDirectory(ts->store_, d, seen);
  return ts;
}

}  // namespace net
