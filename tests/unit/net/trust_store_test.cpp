#include "platform/net/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/test_ca.h"

namespace net {
namespace {

using testsupport::TempDir;
using testsupport::TestCa;

// The common names of the certificates a store holds, sorted.
std::vector<std::string> names(const TrustStore& ts) {
  std::vector<std::string> out;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(ts.store());
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    if (x == nullptr) continue;
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    out.emplace_back(cn);
  }
  std::sort(out.begin(), out.end());
  return out;
}

using Names = std::vector<std::string>;

TEST(TrustLocations, EnvironmentReplacesEitherList) {
  const std::vector<std::string> files = {"/etc/ssl/certs/ca-certificates.crt",
                                          "/etc/pki/tls/certs/ca-bundle.crt",
                                          "/etc/ssl/ca-bundle.pem",
                                          "/etc/pki/tls/cacert.pem",
                                          "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                                          "/etc/ssl/cert.pem"};
  const std::vector<std::string> dirs = {"/etc/ssl/certs", "/etc/pki/tls/certs",
                                         "/system/etc/security/cacerts",
                                         "/data/misc/keychain/certs-added"};
  struct Case {
    std::optional<std::string_view> file, dir;
    std::vector<std::string> files, dirs;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, files, dirs},
      {"", "", files, dirs},  // set but empty: as if unset
      {"/my/ca.pem", std::nullopt, {"/my/ca.pem"}, dirs},
      {"/a:b.pem", std::nullopt, {"/a:b.pem"}, dirs},  // one value, never split
      {std::nullopt, "/x", files, {"/x"}},
      {"/my/ca.pem", "/x:/y::/z", {"/my/ca.pem"}, {"/x", "/y", "/z"}},
  };
  for (const auto& c : cases) {
    TrustLocations loc = trustLocations(c.file, c.dir);
    EXPECT_EQ(loc.files, c.files) << c.file.value_or("(unset)");
    EXPECT_EQ(loc.dirs, c.dirs) << c.dir.value_or("(unset)");
  }
}

class TrustStoreFiles : public ::testing::Test {
 protected:
  TempDir tmp;
  TestCa a{"CA a"}, b{"CA b"}, c{"CA c"}, d{"CA d"};
};

TEST_F(TrustStoreFiles, FirstReadableFileWins) {
  std::string fileB = tmp.write("b.pem", b.certPem());
  std::string fileC = tmp.write("c.pem", c.certPem());
  std::string empty = tmp.write("empty.pem", "");
  std::string missing = tmp.file("missing.pem");
  std::string dir = tmp.path();  // cannot be read as a file

  EXPECT_EQ(names(*TrustStore::fromLocations({missing, dir, fileB, fileC}, {})), Names{"CA b"});
  EXPECT_EQ(names(*TrustStore::fromLocations({fileC, fileB}, {})), Names{"CA c"});
  EXPECT_EQ(TrustStore::fromLocations({empty, fileB}, {})->size(), 0u)
      << "an empty but readable file is the one that counts";
  EXPECT_EQ(TrustStore::fromLocations({missing}, {})->size(), 0u);
}

TEST_F(TrustStoreFiles, EveryFileOfEveryDirectory) {
  std::string one = tmp.path() + "/one";
  std::string two = tmp.path() + "/two";
  tmp.write("one/a.pem", a.certPem());
  tmp.write("one/b.0", b.certPem());
  tmp.write("one/notes.txt", "not a certificate\n");
  TestCa e("CA e");
  tmp.write("one/sub/e.pem", e.certPem());  // subdirectories are not entered
  ASSERT_EQ(::symlink("a.pem", (one + "/3f2a1b.0").c_str()), 0);
  tmp.write("two/c.pem", c.certPem());

  auto ts = TrustStore::fromLocations({tmp.write("bundle.pem", d.certPem())},
                                      {one, tmp.file("absent"), two});
  EXPECT_EQ(names(*ts), (Names{"CA a", "CA b", "CA c", "CA d"}));
}

TEST_F(TrustStoreFiles, OnlyCertificateBlocksCount) {
  std::string pem = "leading text, as Android's cacerts files carry\n" + a.certPem() +
                    "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE "
                    "KEY-----\n" +
                    "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n" +
                    "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +  // no X.509
                    b.certPem();
  auto ts = TrustStore::fromPem(pem);
  ASSERT_TRUE(ts.ok()) << ts.error().message();
  EXPECT_EQ(names(*ts.value()), (Names{"CA a", "CA b"}));

  EXPECT_EQ(TrustStore::fromPem("no PEM here").error().message(),
            "no certificate found in PEM data");
}

TEST_F(TrustStoreFiles, DuplicatesAreHeldOnce) {
  std::string twice = tmp.write("twice.pem", a.certPem() + a.certPem() + b.certPem());
  tmp.write("dir/a.pem", a.certPem());
  tmp.write("dir/a-copy.pem", a.certPem());
  tmp.write("dir/b.pem", b.certPem());
  auto ts = TrustStore::fromLocations({twice}, {tmp.file("dir")});
  EXPECT_EQ(ts->size(), 2u);
  EXPECT_EQ(names(*ts), (Names{"CA a", "CA b"}));
}

TEST_F(TrustStoreFiles, AnyHeldCertificateIsAnAnchor) {
  // A certificate the device's user added may be an intermediate; it is
  // trusted as it stands, without its root.
  TestCa intermediate = a.issueIntermediate("intermediate");
  auto leaf = intermediate.issueServer({"relay.test"});
  auto ts = TrustStore::fromPem(intermediate.certPem());
  ASSERT_TRUE(ts.ok());

  BIO* bio = BIO_new_mem_buf(leaf.certPem.data(), static_cast<int>(leaf.certPem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  ASSERT_EQ(X509_STORE_CTX_init(vctx, ts.value()->store(), cert, nullptr), 1);
  EXPECT_EQ(X509_verify_cert(vctx), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx));
  X509_STORE_CTX_free(vctx);
  X509_free(cert);
}

TEST(TrustStoreSystem, LoadedOncePerProcess) {
  auto first = TrustStore::system();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(TrustStore::system().get(), first.get());
}

}  // namespace
}  // namespace net
