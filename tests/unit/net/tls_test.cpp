#include "platform/net/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/event.h"
#include "platform/net/tcp.h"
#include "platform/net/write_more.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_server.h"
#include "tests/support/write_sequence.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testsupport::pieces;
using testsupport::streamText;
using testsupport::TestCa;
using testsupport::TlsServer;
using testsupport::TlsServerConn;
using testsupport::WriteOp;

base::Result<ConnPtr> dialTls(const std::string& address, const TlsOptions& opts,
                              const base::Context& ctx = base::Context::background()) {
  auto tcp = dialTCP(ctx, address);
  if (!tcp.ok()) return tcp.error();
  return tlsClient(ctx, std::move(tcp).value(), opts);
}

TlsOptions optionsFor(std::string serverName, const TestCa& ca) {
  TlsOptions o;
  o.serverName = std::move(serverName);
  o.roots = ca.trustStore();
  return o;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads exactly n bytes; the error tells what ended the stream first.
base::Result<std::string> readExactly(Conn& conn, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    auto r = conn.read(std::span(reinterpret_cast<std::uint8_t*>(out.data()) + got, n - got));
    got += r.n;
    if (r.err && got < n) return r.err;
  }
  return out;
}

void expectEcho(Conn& conn, std::string_view text) {
  ASSERT_FALSE(conn.write(bytes(text)).err);
  auto back = readExactly(conn, text.size());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value(), text);
}

// Blocks the handler until the client goes (or the server stops).
void waitClientGone(TlsServerConn& conn) { TlsServer::idle()(conn); }

class Tls : public ::testing::Test {
 protected:
  TestCa ca;
  testsupport::IssuedCert cert = ca.issueServer({"relay.test"}, {"127.0.0.1", "::1"});
};

class TlsVersions : public Tls, public ::testing::WithParamInterface<int> {};

TEST_P(TlsVersions, HandshakeAndEcho) {
  auto version = std::make_shared<std::atomic<int>>(0);
  TlsServer::Options so;
  so.minVersion = so.maxVersion = GetParam();
  so.handler = [version](TlsServerConn& c) {
    version->store(c.version());
    TlsServer::echo()(c);
  };
  TlsServer server(cert, so);
  auto conn = dialTls(server.address(), optionsFor("relay.test", ca));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  expectEcho(*conn.value(), "hello over tls");
  EXPECT_EQ(version->load(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsVersions, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& info) { return info.index == 0 ? "tls12" : "tls13"; });

TEST_F(Tls, ClientHelloCarriesSniForNamesOnlyAndNoAlpn) {
  TlsServer server(cert);
  TlsServer server6(cert, {.host = "::1"});
  struct Case {
    std::string address, serverName;
    bool sni;
  };
  std::vector<Case> cases = {
      {server.address(), "relay.test", true},
      {server.address(), "relay.test.", true},  // fully qualified: the dot is not sent
      {server.address(), "127.0.0.1", false},
  };
  if (server6.port() != 0) cases.push_back({server6.address(), "::1", false});
  for (const auto& c : cases) {
    auto conn = dialTls(c.address, optionsFor(c.serverName, ca));
    ASSERT_TRUE(conn.ok()) << c.serverName << ": " << conn.error().message();
    expectEcho(*conn.value(), "x");
  }
  auto hellos = server.clientHellos();
  auto hellos6 = server6.clientHellos();
  hellos.insert(hellos.end(), hellos6.begin(), hellos6.end());
  ASSERT_EQ(hellos.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(hellos[i].sniPresent, cases[i].sni) << cases[i].serverName;
    if (cases[i].sni) {
      EXPECT_EQ(hellos[i].sni, "relay.test");
    }
    EXPECT_FALSE(hellos[i].alpnOffered) << cases[i].serverName;
  }
}

TEST_F(Tls, CertificateChecks) {
  TestCa other("another root");
  TestCa intermediate = ca.issueIntermediate("varnod test intermediate");
  auto viaIntermediate = intermediate.issueServer({"relay.test"});
  auto namesOnly = ca.issueServer({"relay.test"});
  // Names only in the subject's common name count for nothing.
  testsupport::CertSpec spec;
  spec.commonName = "relay.test";
  auto commonNameOnly = ca.issue(spec);
  spec.ipAddresses = {"127.0.0.1"};
  auto commonNameAndIp = ca.issue(spec);
  spec.commonName = "127.0.0.1";
  spec.ipAddresses = {};
  auto ipInCommonName = ca.issue(spec);
  const std::string noSan =
      " (the certificate names no host in its subjectAltName; its subject's common name is not "
      "checked)";
  struct Case {
    std::string what;
    const testsupport::IssuedCert* cert;
    std::string serverName;
    std::shared_ptr<const TrustStore> roots;
    long code;              // X509_V_OK: accepted
    std::string hint = "";  // after OpenSSL's text
  };
  const Case cases[] = {
      {"name matches", &cert, "relay.test", ca.trustStore(), X509_V_OK},
      {"IP matches", &cert, "127.0.0.1", ca.trustStore(), X509_V_OK},
      {"chain through an intermediate", &viaIntermediate, "relay.test", ca.trustStore(), X509_V_OK},
      {"wrong name", &cert, "other.test", ca.trustStore(), X509_V_ERR_HOSTNAME_MISMATCH},
      {"wildcard-free name under it", &cert, "sub.relay.test", ca.trustStore(),
       X509_V_ERR_HOSTNAME_MISMATCH},
      {"IP not in the certificate", &namesOnly, "127.0.0.1", ca.trustStore(),
       X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"untrusted CA", &cert, "relay.test", other.trustStore(),
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"name only in the common name", &commonNameOnly, "relay.test", ca.trustStore(),
       X509_V_ERR_HOSTNAME_MISMATCH, noSan},
      {"name in the common name, an IP in subjectAltName", &commonNameAndIp, "relay.test",
       ca.trustStore(), X509_V_ERR_HOSTNAME_MISMATCH, noSan},
      {"IP only in the common name", &ipInCommonName, "127.0.0.1", ca.trustStore(),
       X509_V_ERR_IP_ADDRESS_MISMATCH},
  };
  for (const auto& c : cases) {
    TlsServer server(*c.cert);
    TlsOptions o;
    o.serverName = c.serverName;
    o.roots = c.roots;
    auto conn = dialTls(server.address(), o);
    if (c.code == X509_V_OK) {
      ASSERT_TRUE(conn.ok()) << c.what << ": " << conn.error().message();
      expectEcho(*conn.value(), c.what);
      continue;
    }
    ASSERT_FALSE(conn.ok()) << c.what;
    const auto* certErr = base::as<CertificateError>(conn.error());
    ASSERT_NE(certErr, nullptr) << c.what << ": " << conn.error().message();
    EXPECT_EQ(certErr->code, c.code) << c.what;
    EXPECT_EQ(conn.error().message(), std::string("tls: failed to verify certificate: ") +
                                          X509_verify_cert_error_string(c.code) + c.hint)
        << c.what;
  }
}

TEST_F(Tls, NoRootsMeansTheSystemStore) {
  TlsOptions defaults;
  EXPECT_EQ(defaults.roots, nullptr);
  EXPECT_EQ(defaults.handshakeTimeout, 10s);
  TlsServer server(cert);
  defaults.serverName = "relay.test";
  auto conn = dialTls(server.address(), defaults);
  const auto* certErr = base::as<CertificateError>(conn.error());
  ASSERT_NE(certErr, nullptr) << conn.error().message();
  EXPECT_EQ(certErr->code, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)
      << "a CA made here is in no system store";
}

TEST_F(Tls, MissingServerNameIsRefused) {
  TlsServer server(cert);
  auto conn = dialTls(server.address(), optionsFor("", ca));
  EXPECT_EQ(conn.error().message(), "tls: no server name to verify");
}

TEST_F(Tls, HandshakeBound) {
  TlsServer silent(cert, {.handshake = false});
  auto o = optionsFor("relay.test", ca);
  o.handshakeTimeout = 100ms;
  auto start = std::chrono::steady_clock::now();
  auto conn = dialTls(silent.address(), o);
  EXPECT_TRUE(conn.error().sameAs(kHandshakeTimeout)) << conn.error().message();
  EXPECT_EQ(conn.error().message(), "TLS handshake timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The caller's signal ending first gives its own error.
  auto d = base::withTimeout(base::Context::background(), 100ms);
  conn = dialTls(silent.address(), optionsFor("relay.test", ca), d.ctx);
  EXPECT_TRUE(conn.error().sameAs(base::kDeadlineExceeded)) << conn.error().message();
}

TEST_F(Tls, PeerHangingUpInHandshake) {
  TlsServer hangUp(cert, {.hangUp = true});
  auto conn = dialTls(hangUp.address(), optionsFor("relay.test", ca));
  EXPECT_TRUE(base::is(conn.error(), base::kUnexpectedEOF)) << conn.error().message();
  EXPECT_FALSE(base::is(conn.error(), base::kEOF));
}

TEST_F(Tls, EndOfStream) {
  struct Case {
    std::string what;
    TlsServer::Handler handler;
    base::Error want;
  };
  const Case cases[] = {
      {"close_notify",
       [](TlsServerConn& c) {
         (void)c.writeAll(bytes("hi"));
         c.closeWrite();
         waitClientGone(c);
       },
       base::kEOF},
      {"TCP end between records",
       [](TlsServerConn& c) {
         (void)c.writeAll(bytes("hi"));
         ::shutdown(c.fd(), SHUT_WR);
         waitClientGone(c);
       },
       base::kEOF},
      {"TCP end inside a record",
       [](TlsServerConn& c) {
         (void)c.writeAll(bytes("hi"));
         // An application-data record header announcing 64 bytes, then 3.
         const unsigned char partial[] = {0x17, 0x03, 0x03, 0x00, 0x40, 1, 2, 3};
         (void)::send(c.fd(), partial, sizeof partial, MSG_NOSIGNAL);
         ::shutdown(c.fd(), SHUT_WR);
         waitClientGone(c);
       },
       base::kUnexpectedEOF},
  };
  for (const auto& c : cases) {
    TlsServer server(cert, {.handler = c.handler});
    auto conn = dialTls(server.address(), optionsFor("relay.test", ca));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    auto hi = readExactly(*conn.value(), 2);
    ASSERT_TRUE(hi.ok()) << c.what << ": " << hi.error().message();
    std::uint8_t buf[16];
    auto r = conn.value()->read(buf);
    EXPECT_EQ(r.n, 0u) << c.what;
    EXPECT_TRUE(r.err.sameAs(c.want)) << c.what << ": " << r.err.message();
    EXPECT_TRUE(conn.value()->read(buf).err.sameAs(c.want)) << c.what << ": stays";
  }
}

TEST_F(Tls, ConcurrentReadAndWriteCarryAMebibyteEachWayIntact) {
  TlsServer server(cert);
  auto conn = dialTls(server.address(), optionsFor("relay.test", ca));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  Conn& c = *conn.value();

  constexpr std::size_t kTotal = 1 << 20;
  std::vector<std::uint8_t> sent(kTotal);
  for (std::size_t i = 0; i < kTotal; ++i) sent[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  base::Error writeErr;
  std::thread writer([&] {
    // Odd sizes, so records and writes never line up.
    const std::size_t sizes[] = {1, 1000, 4096, 16391, 70001, 3};
    std::size_t off = 0;
    for (std::size_t i = 0; off < kTotal && !writeErr; ++i) {
      std::size_t n = std::min(sizes[i % std::size(sizes)], kTotal - off);
      writeErr = c.write(std::span(sent.data() + off, n)).err;
      off += n;
    }
  });
  std::vector<std::uint8_t> got;
  got.reserve(kTotal);
  std::uint8_t buf[4096];
  base::Error readErr;
  while (got.size() < kTotal && !readErr) {
    auto r = c.read(buf);
    got.insert(got.end(), buf, buf + r.n);
    readErr = r.err;
  }
  writer.join();
  EXPECT_FALSE(writeErr) << writeErr.message();
  EXPECT_FALSE(readErr) << readErr.message();
  ASSERT_EQ(got.size(), kTotal);
  EXPECT_TRUE(got == sent) << "bytes changed on the way";
  EXPECT_FALSE(c.close());
}

TEST_F(Tls, KeyUpdateAnsweredBeforeRecordsUnderTheNewKeys) {
  // The server asks for a key update. The client's answer goes out with its
  // next write, here on another thread than the read that took the request,
  // and must reach the wire before any record under the new keys.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  TlsServer server(cert, {.minVersion = TLS1_3_VERSION, .handler = [answered](TlsServerConn& c) {
                            SSL_set_msg_callback_arg(c.ssl(), answered.get());
                            SSL_set_msg_callback(
                                c.ssl(), [](int writeP, int, int contentType, const void* buf,
                                            std::size_t len, SSL*, void* arg) {
                                  auto* p = static_cast<const unsigned char*>(buf);
                                  if (!writeP && contentType == SSL3_RT_HANDSHAKE && len > 0 &&
                                      p[0] == SSL3_MT_KEY_UPDATE) {
                                    static_cast<std::atomic<bool>*>(arg)->store(true);
                                  }
                                });
                            std::uint8_t first[1];
                            if (c.readFull(first)) return;
                            SSL_key_update(c.ssl(), SSL_KEY_UPDATE_REQUESTED);
                            if (c.writeAll(first)) return;  // the request goes out first
                            TlsServer::echo()(c);
                          }});
  auto conn = dialTls(server.address(), optionsFor("relay.test", ca));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  Conn& c = *conn.value();
  expectEcho(c, "k");  // the read has taken the request

  std::string payload(256 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
  base::Error writeErr;
  std::thread writer([&] {
    for (std::size_t off = 0; off < payload.size() && !writeErr; off += 1000) {
      writeErr = c.write(bytes(std::string_view(payload).substr(off, 1000))).err;
    }
  });
  auto back = readExactly(c, payload.size());
  writer.join();
  EXPECT_FALSE(writeErr) << writeErr.message();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(back.value() == payload);
  EXPECT_TRUE(answered->load()) << "the server never saw the client's key update";
}

TEST_F(Tls, CorruptRecordFailsTheReadAndAlertsThePeer) {
  // The alert comes out of the failing read and is sent by the reader.
  struct Seen {
    std::mutex mu;
    std::string serverError;
    base::Event done;
  };
  auto seen = std::make_shared<Seen>();
  TlsServer server(cert, {.handler = [seen](TlsServerConn& c) {
                     unsigned char junk[5 + 32] = {0x17, 0x03, 0x03, 0x00, 0x20};
                     (void)::send(c.fd(), junk, sizeof junk, MSG_NOSIGNAL);
                     std::uint8_t buf[16];
                     std::size_t n = 0;
                     std::string why = "no error";
                     if (SSL_read_ex(c.ssl(), buf, sizeof buf, &n) != 1) {
                       const char* r = ERR_reason_error_string(ERR_get_error());
                       why = r ? r : "unknown";
                       ERR_clear_error();
                     }
                     {
                       std::lock_guard<std::mutex> g(seen->mu);
                       seen->serverError = why;
                     }
                     seen->done.set();
                   }});
  auto conn = dialTls(server.address(), optionsFor("relay.test", ca));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  std::uint8_t buf[16];
  auto r = conn.value()->read(buf);
  EXPECT_EQ(r.err.message(), "tls: read: decryption failed or bad record mac");
  EXPECT_TRUE(conn.value()->read(buf).err.sameAs(r.err)) << "stays";
  ASSERT_TRUE(seen->done.wait(base::withTimeout(base::Context::background(), 10s).ctx));
  std::lock_guard<std::mutex> g(seen->mu);
  EXPECT_EQ(seen->serverError, "sslv3 alert bad record mac");
}

TEST_F(Tls, CloseWakesABlockedReadAndABlockedWrite) {
  auto arrived = std::make_shared<base::Event>();
  TlsServer server(cert, {.handler = [arrived](TlsServerConn& c) {
                     // Reads nothing: the client's write fills the
                     // socket buffers and blocks.
                     pollfd p{c.fd(), POLLIN, 0};
                     (void)::poll(&p, 1, -1);
                     arrived->set();
                     waitClientGone(c);
                   }});
  auto conn = dialTls(server.address(), optionsFor("relay.test", ca));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  Conn& c = *conn.value();
  base::Error readErr, writeErr;
  std::thread reader([&] {
    std::uint8_t buf[64];
    readErr = c.read(buf).err;
  });
  std::vector<std::uint8_t> big(32 << 20, 'w');
  std::thread writer([&] { writeErr = c.write(big).err; });
  ASSERT_TRUE(arrived->wait(base::withTimeout(base::Context::background(), 10s).ctx));

  EXPECT_FALSE(c.close());
  reader.join();
  writer.join();
  EXPECT_TRUE(base::is(readErr, base::kClosed)) << readErr.message();
  EXPECT_TRUE(base::is(writeErr, base::kClosed)) << writeErr.message();
  EXPECT_TRUE(c.close().sameAs(base::kClosed)) << "second close";
  std::uint8_t buf[4];
  EXPECT_TRUE(base::is(c.read(buf).err, base::kClosed));
  EXPECT_TRUE(base::is(c.write(bytes("x")).err, base::kClosed));
}

TEST_F(Tls, TlsInsideTls) {
  // An https proxy: TLS to the proxy, and through it TLS to the target.
  auto innerCert = ca.issueServer({"inner.test"});
  TlsServer inner(innerCert);
  auto proxyCert = ca.issueServer({"proxy.test"});
  TlsServer proxy(proxyCert, {.handler = TlsServer::forwardTo(inner.address())});

  auto outer = dialTls(proxy.address(), optionsFor("proxy.test", ca));
  ASSERT_TRUE(outer.ok()) << outer.error().message();
  auto conn = tlsClient(base::Context::background(), std::move(outer).value(),
                        optionsFor("inner.test", ca));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  expectEcho(*conn.value(), "through two layers");
  std::string big(200000, 'b');
  expectEcho(*conn.value(), big);

  auto hellos = inner.clientHellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].sni, "inner.test");
  EXPECT_FALSE(conn.value()->close());
}

// --- writeMore(): pieces gathered into full records, held for the next
// write().

// Closes conn unless finish() comes within the bound, so that bytes that
// never arrive (or a deadlock) fail the test instead of hanging it.
class StallGuard {
 public:
  StallGuard(Conn& conn, base::Clock::duration bound)
      : thread_([this, &conn, bound] {
          if (!finished_.wait(base::withTimeout(base::Context::background(), bound).ctx)) {
            stalled_ = true;
            (void)conn.close();
          }
        }) {}
  ~StallGuard() { finish(); }
  // False when the bound had passed.
  bool finish() {
    finished_.set();
    if (thread_.joinable()) thread_.join();
    return !stalled_.load();
  }

 private:
  base::Event finished_;
  std::atomic<bool> stalled_{false};
  std::thread thread_;
};

// Runs ops on conn, each piece the next bytes of streamText; the peer echoes.
// Reads the echo on another thread, as the daemon does.
void expectSequenceEchoed(Conn& conn, const std::vector<WriteOp>& ops) {
  auto& more = dynamic_cast<WriteMore&>(conn);
  std::size_t total = 0;
  for (const WriteOp& op : ops) total += op.size;
  StallGuard guard(conn, 10s);
  base::Result<std::string> back = std::string();
  std::thread reader([&] { back = readExactly(conn, total); });
  std::size_t offset = 0;
  for (const WriteOp& op : ops) {
    const std::string piece = streamText(offset, op.size);
    base::IoResult r = op.more ? more.writeMore(bytes(piece)) : conn.write(bytes(piece));
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.n, op.size) << (op.more ? "writeMore" : "write") << " at " << offset;
    offset += op.size;
  }
  reader.join();
  ASSERT_TRUE(guard.finish()) << "the echo never came whole";
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(back.value() == streamText(0, total)) << "bytes changed, lost or reordered";
}

TEST_F(Tls, WriteMoreSequencesEchoIntact) {
  struct Case {
    const char* what;
    std::vector<WriteOp> ops;
  };
  const Case cases[] = {
      // 8 + 32768 bytes: what the frame writer hands over for a 32 KiB frame.
      {"a 32 KiB frame in 4096-byte pieces", pieces(8, 4096, 8)},
      {"pieces crossing record boundaries",
       {{true, 10000}, {true, 10000}, {true, 20000}, {false, 5000}}},
      {"a last piece that fits the staged record", pieces(2, 4096, 100)},
      {"a last piece that fills the staged record", {{true, 16384 - 100}, {false, 100}}},
      {"a last piece that does not fit the staged record", {{true, 16000}, {false, 1000}}},
      {"a large final write", pieces(3, 4096, 200000)},
      {"pieces only, then an empty write", pieces(5, 4096, 0)},
      {"whole records only, then an empty write", pieces(2, 16384, 0)},
      {"more records than are held back", pieces(30, 4096, 1)},
      {"empty pieces", {{true, 0}, {true, 3}, {true, 0}, {false, 0}, {false, 2}}},
      {"write with nothing staged", {{false, 70000}}},
  };
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    TlsServer server(cert, {.minVersion = version, .maxVersion = version});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (version == TLS1_2_VERSION ? " (TLS 1.2)" : " (TLS 1.3)"));
      auto conn = dialTls(server.address(), optionsFor("relay.test", ca));
      ASSERT_TRUE(conn.ok()) << conn.error().message();
      expectSequenceEchoed(*conn.value(), c.ops);
      // Frames back to back on the same connection: nothing is left over.
      expectSequenceEchoed(*conn.value(), pieces(8, 4096, 8));
    }
  }
}

// Counts the plaintext a client sends until its stream ends.
struct ByteCounter {
  std::atomic<std::size_t> received{0};
  base::Event ended;
};

// close() drops what writeMore() gathered, sealed or not: later writes fail
// with base::kClosed and the peer sees the end without a byte.
TEST_F(Tls, CloseDropsWhatWriteMoreHeld) {
  struct Case {
    const char* what;
    std::size_t staged;  // given to writeMore() before close()
  };
  const Case cases[] = {
      {"nothing staged", 0},
      {"plaintext staged", 1000},
      {"a sealed record held", 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto counter = std::make_shared<ByteCounter>();
    TlsServer server(cert, {.handler = [counter](TlsServerConn& conn) {
                       std::uint8_t buf[4096];
                       for (;;) {
                         base::IoResult r = conn.read(buf);
                         counter->received += r.n;
                         if (r.err) break;
                       }
                       counter->ended.set();
                     }});
    auto conn = dialTls(server.address(), optionsFor("relay.test", ca));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    Conn& tls = *conn.value();
    auto& more = dynamic_cast<WriteMore&>(tls);
    if (c.staged > 0) {
      ASSERT_FALSE(more.writeMore(bytes(streamText(0, c.staged))).err);
    }
    ASSERT_FALSE(tls.close());

    base::IoResult r = more.writeMore(bytes("x"));
    EXPECT_TRUE(base::is(r.err, base::kClosed)) << "writeMore: " << r.err.message();
    EXPECT_EQ(r.n, 0u);
    r = tls.write(bytes("y"));
    EXPECT_TRUE(base::is(r.err, base::kClosed)) << "write: " << r.err.message();
    EXPECT_EQ(r.n, 0u);
    r = more.writeMore(bytes(streamText(0, 20000)));
    EXPECT_TRUE(base::is(r.err, base::kClosed)) << "writeMore of a record: " << r.err.message();

    ASSERT_TRUE(counter->ended.wait(base::withTimeout(base::Context::background(), 10s).ctx));
    EXPECT_EQ(counter->received.load(), 0u) << "held bytes went out after close()";
  }
}

// A writer handing over frames (in pieces, or in plain writes) while a reader
// takes the echo from a peer that reads only while its own writes go
// through: the reader must never wait behind (or in) the writer's transport
// write, or both sides stall once the socket buffers are full. For
// ThreadSanitizer too.
TEST_F(Tls, ConcurrentReadAndWriteThroughABlockingEcho) {
  constexpr int kFrames = 512;  // 16 MiB: far more than the socket buffers hold
  constexpr std::size_t kFrameBytes = 8 * 4096 + 8;
  const std::size_t total = kFrames * kFrameBytes;
  const std::string frame = streamText(0, kFrameBytes);
  TlsServer server(cert);
  for (bool inPieces : {true, false}) {
    SCOPED_TRACE(inPieces ? "writeMore pieces" : "plain writes");
    auto conn = dialTls(server.address(), optionsFor("relay.test", ca));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    Conn& c = *conn.value();
    auto& more = dynamic_cast<WriteMore&>(c);
    base::Error writeErr;
    std::thread writer([&] {
      for (int f = 0; f < kFrames && !writeErr; ++f) {
        for (int i = 0; i < 8 && !writeErr; ++i) {
          auto piece = bytes(std::string_view(frame).substr(i * 4096u, 4096));
          writeErr = (inPieces ? more.writeMore(piece) : c.write(piece)).err;
        }
        if (!writeErr) writeErr = c.write(bytes(std::string_view(frame).substr(8 * 4096))).err;
      }
    });
    StallGuard guard(c, 60s);
    std::size_t got = 0;
    bool same = true;
    std::vector<std::uint8_t> buf(4096);
    base::Error readErr;
    while (got < total && !readErr) {
      base::IoResult r = c.read(buf);
      for (std::size_t i = 0; i < r.n && same; ++i) {
        same = buf[i] == static_cast<std::uint8_t>(frame[(got + i) % kFrameBytes]);
      }
      got += r.n;
      readErr = r.err;
    }
    const bool finished = guard.finish();
    writer.join();
    EXPECT_TRUE(finished) << "the transfer stalled at " << got << " of " << total;
    EXPECT_FALSE(writeErr) << writeErr.message();
    EXPECT_FALSE(readErr) << readErr.message();
    EXPECT_EQ(got, total);
    EXPECT_TRUE(same) << "bytes changed on the way";
  }
}

}  // namespace
}  // namespace net
