#include "platform/net/tls_conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/net/openssl_error.h"
#include "platform/net/tls.h"

namespace net {

namespace {

// True when the peer's certificate has no DNS name in subjectAltName: a host
// name mismatch then means that it names its host, if at all, only in its
// subject's common name, which is not checked. The peer's chain is kept when
// its verification fails.
bool namesNoDnsHost(SSL* ssl) {
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  if (chain == nullptr || sk_X509_num(chain) == 0) return false;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(sk_X509_value(chain, 0), NID_subject_alt_name, nullptr, nullptr));
  bool dns = false;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    if (sk_GENERAL_NAME_value(names, i)->type == GEN_DNS) dns = true;
  }
  GENERAL_NAMES_free(names);
  return !dns;
}

// Room for two full records, so one transport read usually completes the
// record SSL waits for.
constexpr std::size_t kInputSize = 36 * 1024;
// Below this much free room at the end, unread input moves to the front.
constexpr std::size_t kMinInputRoom = 8 * 1024;
// Plaintext handed to one SSL_write: SSL cuts it into records; the batch
// then goes out in one transport write.
constexpr std::size_t kWriteBatch = 64 * 1024;
// The plaintext of one full record. writeMore() gathers its pieces up to
// this, so that a frame handed over in 4 KiB pieces leaves in full records:
// one record per piece would cost a record's overhead, here and at the
// relay, for every 4 KiB.
constexpr std::size_t kRecordSize = 16384;
// Records that writeMore() keeps for the next write() at most: what one
// 32 KiB frame makes, with room to spare.
constexpr std::size_t kMaxHeldOutput = 48 * 1024;

BIO_METHOD* bioMethod(int (*rd)(BIO*, char*, int), int (*wr)(BIO*, const char*, int),
                      long (*ctrl)(BIO*, int, long, void*)) {
  static BIO_METHOD* method = [&] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "varnod transport");
    if (m == nullptr || BIO_meth_set_read(m, rd) != 1 || BIO_meth_set_write(m, wr) != 1 ||
        BIO_meth_set_ctrl(m, ctrl) != 1) {
      std::abort();  // out of memory at start-up
    }
    return m;
  }();
  return method;
}

}  // namespace

TlsConn::TlsConn(ConnPtr transport, SSL* ssl)
    : transport_(std::move(transport)), ssl_(ssl), in_(new std::uint8_t[kInputSize]) {
  BIO* bio = BIO_new(bioMethod(&TlsConn::bioRead, &TlsConn::bioWrite, &TlsConn::bioCtrl));
  if (bio == nullptr) std::abort();
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);  // one reference, for both directions
}

TlsConn::~TlsConn() { SSL_free(ssl_); }

// BIO callbacks: called by SSL_* functions, so always under sslMu_.

int TlsConn::bioRead(BIO* bio, char* out, int len) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  std::size_t avail = self->inEnd_ - self->inBegin_;
  if (avail == 0 || len <= 0) {
    // Never an end for SSL: the reader decides what the transport's end
    // means (see read()).
    BIO_set_retry_read(bio);
    return -1;
  }
  std::size_t n = std::min(avail, static_cast<std::size_t>(len));
  std::memcpy(out, self->in_.get() + self->inBegin_, n);
  self->inBegin_ += n;
  return static_cast<int>(n);
}

int TlsConn::bioWrite(BIO* bio, const char* in, int len) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  self->output_.insert(self->output_.end(), in, in + len);
  return len;
}

long TlsConn::bioCtrl(BIO* bio, int cmd, long, void*) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // output is drained by whoever made it, see write()
    case BIO_CTRL_PENDING:
      return static_cast<long>(self->inEnd_ - self->inBegin_);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(self->output_.size());
    default:
      return 0;
  }
}

void TlsConn::fetchInput(std::unique_lock<std::mutex>& lock) {
  if (inBegin_ == inEnd_) {
    inBegin_ = inEnd_ = 0;
  } else if (kInputSize - inEnd_ < kMinInputRoom) {
    std::memmove(in_.get(), in_.get() + inBegin_, inEnd_ - inBegin_);
    inEnd_ -= inBegin_;
    inBegin_ = 0;
  }
  // Only this reader writes past inEnd_, and SSL reads only before it, so the
  // room may be filled without the lock.
  std::span<std::uint8_t> room(in_.get() + inEnd_, kInputSize - inEnd_);
  lock.unlock();
  base::IoResult r = transport_->read(room);
  lock.lock();
  inEnd_ += r.n;
  if (r.err) inErr_ = closed_ ? base::kClosed : r.err;
}

base::Error TlsConn::drainOutput() {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(sslMu_);
      if (output_.empty()) return {};
      // Swapping keeps both buffers' capacity: no allocation once warm.
      output_.swap(sending_);
    }
    base::IoResult r = transport_->write(sending_);
    sending_.clear();
    if (r.err) {
      std::lock_guard<std::mutex> g(sslMu_);
      return closed_ ? base::kClosed : r.err;
    }
  }
}

void TlsConn::drainOutputFromReader() {
  std::lock_guard<std::mutex> g(writeMu_);
  if (writeErr_) return;
  if (base::Error err = drainOutput()) writeErr_ = err;
}

base::Error TlsConn::sslFailure(int sslError, const char* op) {
  if (sslError == SSL_ERROR_SSL) {
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      std::string text = std::string("tls: failed to verify certificate: ") +
                         X509_verify_cert_error_string(verify);
      if (verify == X509_V_ERR_HOSTNAME_MISMATCH && namesNoDnsHost(ssl_)) {
        text +=
            " (the certificate names no host in its subjectAltName; its subject's common "
            "name is not checked)";
      }
      return base::makeError<CertificateError>(verify, std::move(text));
    }
  }
  return base::newError(std::string("tls: ") + op + ": " + takeOpensslError("internal error"));
}

base::Error TlsConn::handshake(const base::Context& bound) {
  base::Registration reg = bound.onDone([this] {
    {
      std::lock_guard<std::mutex> g(sslMu_);
      abandoned_ = true;
    }
    // Ends a transport read or write that the handshake waits in.
    (void)transport_->close();
  });
  base::Error err;
  std::unique_lock<std::mutex> readLock(readMu_);
  std::unique_lock<std::mutex> lock(sslMu_);
  SSL_set_connect_state(ssl_);
  for (;;) {
    if (abandoned_) break;
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_);
    int e = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ) err = sslFailure(e, "handshake");
    lock.unlock();
    // What the handshake produced goes out first: the next flight, or the
    // alert that tells the peer why we gave up.
    base::Error sent;
    {
      std::lock_guard<std::mutex> w(writeMu_);
      sent = drainOutput();
    }
    lock.lock();
    if (e == SSL_ERROR_NONE) {
      if (sent) err = base::wrap(sent, "tls: handshake");
      break;
    }
    if (err) break;
    if (sent) {
      err = base::wrap(sent, "tls: handshake");
      break;
    }
    if (inErr_) {
      err = base::wrap(base::is(inErr_, base::kEOF) ? base::kUnexpectedEOF : inErr_,
                       "tls: handshake");
      break;
    }
    fetchInput(lock);
  }
  lock.unlock();
  readLock.unlock();
  reg.reset();  // from here on the bound cannot close the transport
  std::lock_guard<std::mutex> g(sslMu_);
  if (abandoned_) return bound.err();
  return err;
}

base::IoResult TlsConn::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return {};
  std::lock_guard<std::mutex> readLock(readMu_);
  if (readErr_) return {0, readErr_};
  std::unique_lock<std::mutex> lock(sslMu_);
  for (;;) {
    if (closed_) {
      readErr_ = base::kClosed;
      return {0, readErr_};
    }
    ERR_clear_error();
    std::size_t n = 0;
    const std::size_t held = output_.size();
    int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    int e = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    // Only what this read made (a key update's answer, an alert) is sent
    // from here. Records a writer has in output_ are its own to send: the
    // reader must not wait behind a write the peer may only take once this
    // side has read.
    if (output_.size() > held) {
      lock.unlock();
      drainOutputFromReader();
      lock.lock();
    }
    switch (e) {
      case SSL_ERROR_NONE:
        return {n, {}};
      case SSL_ERROR_WANT_READ:
        break;
      case SSL_ERROR_ZERO_RETURN:  // close_notify
        readErr_ = base::kEOF;
        return {0, readErr_};
      default:
        readErr_ = closed_ ? base::kClosed : sslFailure(e, "read");
        return {0, readErr_};
    }
    if (inErr_) {
      if (base::is(inErr_, base::kEOF)) {
        // The peer may end the stream without close_notify; between records
        // that is an ordinary end, inside one the stream was cut short.
        bool midRecord = inBegin_ != inEnd_ || SSL_has_pending(ssl_) == 1;
        readErr_ = midRecord ? base::kUnexpectedEOF : base::kEOF;
      } else {
        readErr_ = inErr_;
      }
      return {0, readErr_};
    }
    fetchInput(lock);
  }
}

base::IoResult TlsConn::write(std::span<const std::uint8_t> buf) {
  std::lock_guard<std::mutex> writeLock(writeMu_);
  if (writeErr_) return {0, writeErr_};
  const std::size_t total = buf.size();
  // What writeMore() gathered goes first; a last piece that fits joins it in
  // its record.
  if (!staged_.empty() && staged_.size() + buf.size() <= kRecordSize) {
    staged_.insert(staged_.end(), buf.begin(), buf.end());
    buf = {};
  }
  if (sealStaged()) return {0, sealFailure()};
  std::size_t done = 0;
  while (done < buf.size()) {
    std::size_t batch = std::min(buf.size() - done, kWriteBatch);
    if (seal(buf.subspan(done, batch))) return {done, sealFailure()};
    if (base::Error err = drainOutput()) return {done, writeErr_ = err};
    done += batch;
  }
  if (buf.empty()) {
    // Nothing more of its own: what earlier pieces left is due now.
    if (base::Error err = drainOutput()) return {0, writeErr_ = err};
  }
  return {total, {}};
}

base::IoResult TlsConn::writeMore(std::span<const std::uint8_t> buf) {
  std::lock_guard<std::mutex> writeLock(writeMu_);
  if (writeErr_) return {0, writeErr_};
  std::size_t done = 0;
  while (done < buf.size()) {
    std::size_t n = std::min(buf.size() - done, kRecordSize - staged_.size());
    staged_.insert(staged_.end(), buf.begin() + static_cast<std::ptrdiff_t>(done),
                   buf.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
    if (staged_.size() == kRecordSize && sealStaged()) return {done, sealFailure()};
  }
  bool full;
  {
    std::lock_guard<std::mutex> g(sslMu_);
    if (closed_) return {0, writeErr_ = base::kClosed};
    full = output_.size() >= kMaxHeldOutput;
  }
  if (full) {
    if (base::Error err = drainOutput()) return {done, writeErr_ = err};
  }
  return {done, {}};
}

base::Error TlsConn::sealFailure() {
  // What SSL made of the failure (an alert) still goes out, as long as the
  // connection is open.
  if (!base::is(writeErr_, base::kClosed)) {
    if (base::Error err = drainOutput()) writeErr_ = err;
  }
  return writeErr_;
}

base::Error TlsConn::sealStaged() {
  if (staged_.empty()) return {};
  base::Error err = seal(staged_);
  staged_.clear();
  return err;
}

base::Error TlsConn::seal(std::span<const std::uint8_t> plain) {
  std::lock_guard<std::mutex> g(sslMu_);
  if (closed_) return writeErr_ = base::kClosed;
  ERR_clear_error();
  std::size_t n = 0;
  // The BIO takes everything, so SSL_write never waits and either writes the
  // whole batch or fails for good.
  if (SSL_write_ex(ssl_, plain.data(), plain.size(), &n) != 1 || n != plain.size()) {
    writeErr_ = sslFailure(SSL_get_error(ssl_, 0), "write");
  }
  return writeErr_;
}

base::Error TlsConn::close() {
  {
    std::lock_guard<std::mutex> g(sslMu_);
    if (closed_) return base::kClosed;
    closed_ = true;
  }
  // Ends a read or write waiting in the transport; SSL itself is freed only
  // with the connection.
  base::Error err = transport_->close();
  if (base::is(err, base::kClosed)) return {};  // the handshake's bound closed it already
  return err;
}

}  // namespace net
