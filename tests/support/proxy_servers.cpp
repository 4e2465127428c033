/*
 * Test-side network helpers built on blocking loopback sockets. LoopbackServer runs an accept
 * thread that gives each connection a worker thread running the handler. It tracks open sockets
 * under one mutex, so stop() can shut them down and join every thread. ChildProxy picks a free
 * port, starts a proxy program on it (wrapped in setpriv when found) and polls until the port
 * accepts a connection, retrying with new ports.
 */
#include "tests/support/proxy_servers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace testsupport::proxies {

namespace {

base::Error errnoError(const std::string& what) {
  return base::newError(what + ": " + std::strerror(errno));
}

// A listening socket on 127.0.0.1 with a port of the system's choice.
int listenLoopback(std::uint16_t& port) {
  // Binding with port 0 (a is zeroed) lets the system choose the port; getsockname then reads
  // which one it chose.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A port that was free a moment ago, for a child that binds it itself.
base::Result<std::uint16_t> freePort() {
  std::uint16_t port = 0;
  int fd = listenLoopback(port);
  if (fd < 0) return errnoError("reserve a loopback port");
  ::close(fd);
  return port;
}

bool canConnect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// True while the child has not ended (it is not reaped here).
bool running(pid_t pid) {
  // WNOHANG returns at once with si_pid 0 while the child runs. WNOWAIT leaves an ended child
  // waitable, so Process::wait still reaps it. A waitid error counts as not running.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid == 0;
}

std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

}  // namespace

// --- LoopbackServer ---

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = listenLoopback(port_);
  if (listenFd_ < 0) {
    std::perror("LoopbackServer: listen");
    std::abort();
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

std::string LoopbackServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

// The lock is taken only after accept returns, so stop() can shut the listener down to wake it.
// stopping_ is then checked under the same mutex, and a connection accepted during a stop is
// closed unserved. EINTR and ECONNABORTED retry; any other error ends accepting.
void LoopbackServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Registered under the lock before its thread starts, so a stop() from now on shuts it down
    // too.
    open_.insert(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  handler_(fd);
  std::lock_guard<std::mutex> g(mu_);
  // Removed before closing and under the lock, so stop() never shuts down a closed descriptor
  // number that may already be reused.
  open_.erase(fd);
  ::close(fd);
}

void LoopbackServer::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // A second stop(), such as the destructor's after an explicit one, returns here.
    if (stopping_) return;
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  acceptor_.join();
  // The acceptor was joined first, so workers_ no longer grows while it is walked.
  for (std::thread& t : workers_) t.join();  // no more are added once the acceptor ended
  ::close(listenFd_);
}

std::unique_ptr<LoopbackServer> startEchoServer() {
  return std::make_unique<LoopbackServer>([](int fd) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means the peer ended its side; a negative result ends the echo as well.
      if (n <= 0) return;
      if (!sendAll(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  });
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE failure instead of SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool recvExactly(int fd, std::size_t n, std::string& out) {
  out.clear();
  char buf[4096];
  while (out.size() < n) {
    // For n 10000 the reads ask for 4096, 4096, then 1808 bytes, and a read may return fewer.
    std::size_t want = std::min(sizeof buf, n - out.size());
    ssize_t got = ::recv(fd, buf, want, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

bool recvUntil(int fd, std::string_view delim, std::string& out, std::size_t max) {
  out.clear();
  while (out.size() < max) {
    char c;
    ssize_t got = ::recv(fd, &c, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out.push_back(c);
    // With delim "\r\n\r\n" this succeeds on the byte that completes those four. Reaching max
    // bytes without it returns false.
    if (out.size() >= delim.size() &&
        out.compare(out.size() - delim.size(), delim.size(), delim) == 0) {
      return true;
    }
  }
  return false;
}

void drainUntilClosed(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

bool forwardTo(int fd, const std::string& hostport) {
  const std::size_t colon = hostport.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hostport.substr(colon + 1))));
  if (::inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &a.sin_addr) != 1) return false;
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (up < 0) return false;
  if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(up);
    return false;
  }
  // Each direction ends by passing its end on, so the other side sees it.
  auto copy = [](int from, int to) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !sendAll(to, std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
    ::shutdown(to, SHUT_WR);
  };
  // The second thread copies upstream to fd while this thread copies fd to upstream. The function
  // returns only after both directions ended; closing fd is left to the caller.
  std::thread back(copy, up, fd);
  copy(fd, up);
  back.join();
  ::close(up);
  return true;
}

base::Error writeString(net::Conn& conn, std::string_view bytes) {
  // A single write call; only its error is returned.
  return conn.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
      .err;
}

base::Result<std::string> readExactly(net::Conn& conn, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    auto r = conn.read(std::span(reinterpret_cast<std::uint8_t*>(out.data()) + got, n - got));
    got += r.n;
    // An error counts only while bytes are still missing, and short reads otherwise loop for the
    // rest.
    if (got < n && r.err) return r.err;
  }
  return out;
}

void expectEcho(net::Conn& conn, const std::string& text) {
  // These ASSERTs return from this helper, not from the calling test.
  ASSERT_TRUE(writeString(conn, text).ok());
  auto back = readExactly(conn, text.size());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value(), text);
}

url::URL mustParse(const std::string& text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u.ok()) << text << ": " << u.error().message();
  return u.value();
}

// --- ChildProxy ---

ChildProxy::~ChildProxy() {
  if (process_.pid() > 0) {
    // SIGTERM, then up to 10 seconds for the child to end.
    process_.kill(SIGTERM);
    (void)process_.wait(std::chrono::seconds(10));
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string ChildProxy::address() const { return "127.0.0.1:" + std::to_string(port_); }

base::Result<std::unique_ptr<ChildProxy>> ChildProxy::start(const std::string& name,
                                                            const ArgvFor& argvFor,
                                                            std::string dir) {
  std::string program = findProgram(name);
  if (program.empty()) {
    return base::newError(name + " is not installed (Debian package " + name + ")");
  }
  base::Error last;
  // The port is free when chosen but the child binds it later; another
  // process may take it in between, so a child that dies early is retried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = freePort();
    if (!port.ok()) return port.error();
    std::unique_ptr<ChildProxy> p(new ChildProxy());
    p->dir_ = dir;
    p->port_ = port.value();
    ProcessSpec spec;
    spec.program = program;
    // argvFor is called again on each attempt with that attempt's port; for tinyproxy this
    // rewrites the configuration file.
    spec.argv = argvFor(p->port_);
    // A test process that dies without running destructors must not leave
    // the proxy behind: the kernel kills it when its parent goes.
    if (std::string setpriv = findProgram("setpriv"); !setpriv.empty()) {
      // setpriv executes the next argument, so argv[0] becomes the full path.
      // {"tinyproxy","-d","-c",conf} becomes
      // {"setpriv","--pdeathsig","KILL","--",program,"-d","-c",conf}.
      spec.argv.front() = program;
      spec.argv.insert(spec.argv.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
      spec.program = setpriv;
    }
    spec.stdoutMode = StreamMode::kDevNull;
    spec.stderrMode = StreamMode::kDevNull;
    // Returning here destroys p with dir_ still set, so the directory is removed.
    if (base::Error err = p->process_.start(spec)) return err;
    // Neither program announces readiness in a form worth parsing; its
    // listening socket accepting a connection is the event waited for.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 2 ms for at most 10 seconds, and stops early if the child ends.
    while (running(p->process_.pid()) && !canConnect(p->port_) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (running(p->process_.pid()) && canConnect(p->port_)) return p;
    // Collects how the child ended for the error message.
    ExitInfo info = p->process_.wait(std::chrono::seconds(5));
    last = base::newError(name + " did not start listening on port " + std::to_string(p->port_) +
                          " (" + info.describe() + ")");
    // p is destroyed at the end of the iteration; its destructor still signals the child if it has
    // a pid, but keeps the directory.
    p->dir_.clear();  // the directory serves the next attempt
  }
  // Every attempt failed, so the directory no attempt kept is removed here.
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return last;
}

base::Result<std::unique_ptr<ChildProxy>> ChildProxy::tinyproxy(std::optional<Credentials> auth) {
  char tmpl[] = "/tmp/varnod-tinyproxy-XXXXXX";
  // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory.
  if (::mkdtemp(tmpl) == nullptr) return errnoError("mkdtemp");
  std::string dir = tmpl;
  std::string conf = dir + "/tinyproxy.conf";
  auto argvFor = [conf, auth](std::uint16_t port) {
    // Truncated on each attempt, so the file holds only the latest port.
    std::ofstream f(conf, std::ios::trunc);
    // No ConnectPort line: CONNECT is allowed to every port.
    f << "Port " << port << "\n"
      << "Listen 127.0.0.1\n"
      << "Timeout 60\n"
      << "MaxClients 64\n"
      << "LogLevel Warning\n";
    if (auth) f << "BasicAuth " << auth->user << " " << auth->password << "\n";
    return std::vector<std::string>{"tinyproxy", "-d", "-c", conf};
  };
  return start("tinyproxy", argvFor, dir);
}

base::Result<std::unique_ptr<ChildProxy>> ChildProxy::microsocks(std::optional<Credentials> auth) {
  auto argvFor = [auth](std::uint16_t port) {
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (auth) {
      argv.insert(argv.end(), {"-u", auth->user, "-P", auth->password});
    }
    return argv;
  };
  // microsocks takes everything on its command line, so it gets no directory.
  return start("microsocks", argvFor, "");
}

}  // namespace testsupport::proxies
