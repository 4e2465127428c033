// varnod_loopback: the daemon between a relay stand-in and an adbd stand-in
// on loopback, next to a raw TCP/TLS forwarder in the same run.
//
//   varnod_loopback [--varnod PATH] [--rounds N] [--bytes N] [--pings N]
//                   [--idle SECONDS] [--md FILE]
//
// Tests, each with a fresh relay, adbd stand-in and bridge process, over ws
// and wss (raw TCP and TLS 1.3 for the forwarder):
//   download  relay -> adbd: first byte, then N bytes in 32 KiB frames; the
//             clock stops at adbd's 1-byte acknowledgement
//   upload    adbd -> relay: N bytes as fast as adbd can write them
//   ping-pong one byte there and back, warm-up + N times; p50 and p99
// Per run: MB/s, CPU seconds of the bridge process per GiB (all threads,
// from the test's start to its end), its peak RSS (VmHWM) and its RSS while
// it waits for the peer. --idle adds a run that leaves a connected daemon
// idle for that long (give it more than 20 s) and counts its wake-ups.
// Payloads follow a pattern that both ends check.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/loopback/adbd.h"
#include "bench/loopback/forward.h"
#include "bench/loopback/relay.h"
#include "bench/loopback/stream.h"

namespace loopback {
namespace {

constexpr double kGiB = 1024.0 * 1024 * 1024;
// Unmeasured round trips before ping-pong samples start; they still count in the
// CPU-per-round-trip divisor.
constexpr int kWarm = 200;

// Defaults: 3 rounds, 1 GiB per throughput run and 10000 measured round trips; idle 0 skips the
// idle run.
struct Options {
  std::string varnod = VARNOD_BINARY;
  int rounds = 3;
  std::uint64_t bytes = 1ull << 30;
  int pings = 10000;
  double idle = 0;
  std::string md;
};

enum class Test { kDownload, kUpload, kPing };
const char* testName(Test t) {
  return t == Test::kDownload ? "download" : t == Test::kUpload ? "upload" : "ping-pong";
}

// A run with a non-empty error returned before measuring, so its numbers stay 0 and summarize
// skips it.
struct Run {
  std::string error;
  double mbps = 0, cpuPerGib = 0, cpuMicrosPerRt = 0, hwmMiB = 0, waitMiB = 0, p50 = 0, p99 = 0;
  double frameKiB = 0;
};

// Process-wide state: the log and certificate directory, the relay's TLS server context (both set
// by runAll), and this executable's path (set by main), which is used to spawn the forwarder.
std::string workDir;
std::string certPath;
SSL_CTX* serverTls = nullptr;
std::string self;

// /proc/PID/stat: user + system seconds of every thread, dead ones included.
// -1 once the process has ended.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Parsing starts after the last ')' because the command name may contain spaces; the state field
  // right after it is 'Z' for a zombie, which counts as ended.
  if (s.find(')') == std::string::npos || s.substr(s.rfind(')') + 2, 1) == "Z") return -1;
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Counting the state field as 0, indexes 11 and 12 are user and system ticks; for example, 250 +
  // 50 ticks at 100 ticks/s gives 3.0 s.
  for (int i = 0; i <= 12 && rest >> field; ++i) {
    if (i == 11 || i == 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Turns a line such as 'VmRSS:   3072 kB' into 3.0, because stod skips the spaces and stops before
// 'kB'. The result is 0 when the key or the process is gone.
double statusMiB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key) + 1)) / 1024.0;
  }
  return 0;
}

// Context switches of every thread, by thread id: each is one wake-up.
std::map<std::string, long> switches(pid_t pid) {
  std::map<std::string, long> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    // Skips the '.' and '..' entries.
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/status");
    std::string line;
    long n = 0;
    while (std::getline(f, line)) {
      // Matches both voluntary_ctxt_switches and nonvoluntary_ctxt_switches, so n is their sum.
      if (line.find("ctxt_switches:") != std::string::npos) {
        n += std::stol(line.substr(line.find(':') + 1));
      }
    }
    out[e->d_name] = n;
  }
  ::closedir(d);
  return out;
}

// Forks and execs args[0] with stdout and stderr going to log. The child's pid goes into
// currentBridge so that main's signal handler can kill it.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    std::string name = v.substr(0, v.find('='));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Drops every variable whose name contains 'proxy' in any case, such as http_proxy or
    // HTTPS_PROXY, and any earlier SSL_CERT_FILE. SSL_CERT_FILE is then set to the relay's
    // certificate.
    if (name.find("proxy") != std::string::npos || name == "ssl_cert_file") continue;
    envs.push_back(v);
  }
  envs.push_back("SSL_CERT_FILE=" + certPath);
  std::vector<char*> envp;
  // envp points into envs, which lives until execve has copied it.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The log is opened with O_CLOEXEC; the dup2 copies on fds 1 and 2 do not inherit that flag, so
  // only they reach the exec'd program.
  int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = ::fork();
  // In the child, a failed execve ends it with status 127.
  if (pid == 0) {
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(logFd);
  currentBridge = pid;
  return pid;
}

// Ends the bridge; its resource usage, for a bridge that had ended on its
// own before it could be read from /proc (the forwarder does, at adbd's end).
rusage stop(pid_t pid) {
  // Cleared first because, once the child is reaped, its pid may be reused and the signal handler
  // must not kill it.
  currentBridge = 0;
  rusage ru{};
  ::kill(pid, SIGTERM);
  // Allows 300 × 10 ms = 3 s for an exit after SIGTERM before sending SIGKILL; wait4 fills ru when
  // it reaps the child.
  for (int i = 0; i < 300; ++i) {
    if (::wait4(pid, nullptr, WNOHANG, &ru) == pid) return ru;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::wait4(pid, nullptr, 0, &ru);
  return ru;
}

// Builds the daemon's command line (a ws or wss URL to the relay's /tunnel, plus adbd's address)
// or this executable's forward mode, which main recognises by exactly six arguments.
std::vector<std::string> bridgeArgs(bool daemon, bool secure, int relayPort, int adbdPort,
                                    const Options& o) {
  if (daemon) {
    return {o.varnod,
            "-relay-url",
            std::string(secure ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(relayPort) +
                "/tunnel",
            "-session",
            "bench",
            "-token",
            "bench-token",
            "-local-addr",
            "127.0.0.1:" + std::to_string(adbdPort)};
  }
  return {self,
          "forward",
          secure ? "tls" : "tcp",
          std::to_string(relayPort),
          std::to_string(adbdPort),
          certPath};
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Runs one test. It builds adbd in the matching mode and a relay (framed for the daemon, with TLS
// only when secure), spawns the bridge and waits up to 20 s for it. It samples RSS after a 200 ms
// settle and then brackets the relay's test with two CPU readings.
Run measure(bool daemon, Test test, bool secure, const Options& o, const std::string& log) {
  Run run;
  const Adbd::Mode mode = test == Test::kDownload ? Adbd::Mode::kSink
                          : test == Test::kUpload ? Adbd::Mode::kSource
                                                  : Adbd::Mode::kEcho;
  Adbd adbd(mode, o.bytes);
  Relay relay(daemon, secure ? serverTls : nullptr);
  pid_t pid = spawn(bridgeArgs(daemon, secure, relay.port(), adbd.port(), o), log);
  if (!relay.acceptBridge(20000)) {
    (void)stop(pid);
    run.error = "the bridge did not connect (see " + log + ")";
    return run;
  }
  // Settled: connected, waiting for the desktop peer's first byte.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  run.waitMiB = statusMiB(pid, "VmRSS:");
  const double cpu0 = cpuSeconds(pid);
  RelayResult r;
  switch (test) {
    case Test::kDownload:
      r = relay.download(o.bytes);
      break;
    case Test::kUpload:
      r = relay.upload(o.bytes);
      break;
    case Test::kPing:
      r = relay.pingPong(kWarm, o.pings);
      break;
  }
  double cpu1 = cpuSeconds(pid);
  run.hwmMiB = statusMiB(pid, "VmHWM:");
  const rusage ru = stop(pid);
  // A negative reading means the bridge had already exited, so the totals come from wait4's
  // rusage, where ru_maxrss is in KiB on Linux.
  if (cpu1 < 0) {
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    cpu1 = secs(ru.ru_utime) + secs(ru.ru_stime);
    run.hwmMiB = static_cast<double>(ru.ru_maxrss) / 1024;
  }
  const double cpu = cpu1 - cpu0;
  if (test == Test::kPing) {
    run.p50 = percentile(r.rttMicros, 0.5);
    run.p99 = percentile(r.rttMicros, 0.99);
    // cpu0 was read before the warm-up, so the CPU time is divided over warm plus measured trips;
    // for example, 0.5 s over 10200 trips is about 49 µs per trip.
    run.cpuMicrosPerRt = cpu / (o.pings + kWarm) * 1e6;
  } else {
    // Uses MB of 10^6 bytes: 1 GiB in 0.5 s gives about 2147 MB/s.
    run.mbps = static_cast<double>(o.bytes) / r.secs / 1e6;
    run.cpuPerGib = cpu / (static_cast<double>(o.bytes) / kGiB);
    // frames is counted only by the framed upload, so this is the average payload per frame the
    // bridge sent.
    if (r.frames > 0) run.frameKiB = static_cast<double>(o.bytes) / r.frames / 1024;
  }
  return run;
}

// An even count averages the middle two values: {1, 2, 3, 4} gives 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Formats one number into 64 bytes; snprintf truncates longer output.
std::string fmt(const char* spec, double v) {
  char b[64];
  std::snprintf(b, sizeof b, spec, v);
  return b;
}

// Orders rows by test, then transport, then bridge, with the raw forwarder (false) before varnod
// within each pair.
struct Key {
  bool daemon;
  Test test;
  bool secure;
  bool operator<(const Key& o) const {
    return std::tie(test, secure, daemon) < std::tie(o.test, o.secure, o.daemon);
  }
};

struct Summary {
  int ok = 0, total = 0;
  double mbps = 0, cpu = 0, hwm = 0, wait = 0, p50 = 0, p99 = 0, spread = 0;
};

// Takes medians over successful runs only; peak and waiting RSS are maxima instead. The headline
// value is p50 for ping-pong and MB/s otherwise. Spread is its range over its median: 900, 1000
// and 1100 MB/s give 0.2.
Summary summarize(const std::vector<Run>& runs, Test test) {
  Summary s;
  std::vector<double> main, cpu, p99;
  s.total = static_cast<int>(runs.size());
  for (const Run& r : runs) {
    if (!r.error.empty()) continue;
    ++s.ok;
    main.push_back(test == Test::kPing ? r.p50 : r.mbps);
    cpu.push_back(test == Test::kPing ? r.cpuMicrosPerRt : r.cpuPerGib);
    p99.push_back(r.p99);
    s.hwm = std::max(s.hwm, r.hwmMiB);
    s.wait = std::max(s.wait, r.waitMiB);
  }
  if (main.empty()) return s;
  const double m = median(main);
  (test == Test::kPing ? s.p50 : s.mbps) = m;
  s.cpu = median(cpu);
  s.p99 = median(p99);
  s.spread =
      (*std::max_element(main.begin(), main.end()) - *std::min_element(main.begin(), main.end())) /
      m;
  return s;
}

// Creates a fresh temporary directory for logs and the relay certificate and runs every round,
// transport, test and bridge in turn. It then runs the optional idle test and prints a Markdown
// table with the target checks to stdout, and to --md when given. Each run's line goes to stderr
// as soon as it finishes.
int runAll(const Options& o) {
  char tmpl[] = "/tmp/varnod-loopback-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp");
  workDir = tmpl;
  certPath = workDir + "/relay-cert.pem";
  serverTls = makeServerContext(certPath);
  std::printf(
      "varnod_loopback: %s; %d rounds, %llu bytes per throughput run, %d round trips; "
      "logs in %s\n",
      o.varnod.c_str(), o.rounds, static_cast<unsigned long long>(o.bytes), o.pings,
      workDir.c_str());

  std::map<Key, std::vector<Run>> results;
  const Test tests[] = {Test::kDownload, Test::kUpload, Test::kPing};
  for (int round = 1; round <= o.rounds; ++round) {
    for (bool secure : {false, true}) {
      for (Test t : tests) {
        for (bool daemon : {true, false}) {  // alternating: noise spreads over both
          const std::string tag = std::string("r") + std::to_string(round) + "-" +
                                  (daemon ? "varnod" : "raw") + "-" + testName(t) + "-" +
                                  (secure ? "wss" : "ws");
          Run r = measure(daemon, t, secure, o, workDir + "/" + tag + ".log");
          if (!r.error.empty()) {
            std::fprintf(stderr, "%-32s FAILED: %s\n", tag.c_str(), r.error.c_str());
          } else if (t == Test::kPing) {
            std::fprintf(stderr, "%-32s p50 %7.1f us  p99 %7.1f us  %5.1f MiB\n", tag.c_str(),
                         r.p50, r.p99, r.hwmMiB);
          } else {
            std::fprintf(stderr, "%-32s %7.0f MB/s  %5.2f CPU-s/GiB  %5.1f MiB (waiting %.1f)\n",
                         tag.c_str(), r.mbps, r.cpuPerGib, r.hwmMiB, r.waitMiB);
          }
          // Failed runs are kept too, so that the table can show ok out of total.
          results[{daemon, t, secure}].push_back(r);
        }
      }
    }
  }

  std::string idleText;
  if (o.idle > 0) {
    Adbd adbd(Adbd::Mode::kEcho, 0);
    Relay relay(true, nullptr);
    pid_t pid = spawn(bridgeArgs(true, false, relay.port(), adbd.port(), o), workDir + "/idle.log");
    if (relay.acceptBridge(20000)) {
      // Lets the daemon settle for 500 ms before the counters are read.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      auto before = switches(pid);
      const double cpu0 = cpuSeconds(pid);
      RelayResult r = relay.idle(o.idle);
      auto after = switches(pid);
      const double cpu = cpuSeconds(pid) - cpu0;
      const double rss = statusMiB(pid, "VmRSS:");
      long wakes = 0;
      std::string perThread;
      for (auto& [tid, n] : after) {
        // A thread missing from the earlier snapshot counts from 0; a thread that ended during the
        // idle period is absent from after and is not counted.
        const long d = n - (before.count(tid) ? before[tid] : 0);
        wakes += d;
        if (d > 0) perThread += " " + tid + ":" + std::to_string(d);
      }
      idleText =
          "Idle: " + fmt("%.0f", o.idle) + " s connected without a peer: " + std::to_string(wakes) +
          " wake-ups (context switches; by thread:" + perThread + "), " + std::to_string(r.pings) +
          " pings received, " + fmt("%.2f", cpu) + " CPU-s, RSS " + fmt("%.1f", rss) + " MiB.";
    } else {
      idleText = "Idle: the daemon did not connect.";
    }
    (void)stop(pid);
  }

  std::ostringstream md;
  md << "| bridge | test | transport | MB/s | vs raw TCP | CPU-s/GiB (µs/rt) | peak RSS MiB "
        "| RSS waiting MiB | p50 µs | p99 µs | spread | runs ok |\n"
     << "|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n";
  std::map<Key, Summary> sums;
  for (auto& [k, runs] : results) sums[k] = summarize(runs, k.test);
  for (auto& [k, s] : sums) {
    // A row with no successful run shows only the bridge, the test and 0 out of total.
    if (s.ok == 0) {
      md << "| " << (k.daemon ? "varnod" : "raw forwarder") << " | " << testName(k.test)
         << " | | | | | | | | | | 0/" << s.total << " |\n";
      continue;
    }
    // Every row compares with the raw forwarder over plain TCP for the same test. A missing
    // baseline reads as an empty Summary, whose zeros leave the ratio blank.
    const Summary& tcp = sums[{false, k.test, false}];
    std::string ratio;
    // For ping-pong the ratio is taken on p50, where lower is better.
    if (k.test == Test::kPing && s.p50 > 0 && tcp.p50 > 0) {
      ratio = "p50 " + fmt("%.2f×", s.p50 / tcp.p50);
    } else if (s.mbps > 0 && tcp.mbps > 0) {
      ratio = fmt("%.2f×", s.mbps / tcp.mbps);
    }
    md << "| " << (k.daemon ? "varnod" : "raw forwarder") << " | " << testName(k.test) << " | "
       << (k.daemon ? (k.secure ? "wss" : "ws") : (k.secure ? "tls" : "tcp")) << " | "
       << (k.test == Test::kPing ? "" : fmt("%.0f", s.mbps)) << " | " << ratio << " | "
       << (k.test == Test::kPing ? fmt("%.0f µs/rt", s.cpu) : fmt("%.2f", s.cpu)) << " | "
       << fmt("%.1f", s.hwm) << " | " << fmt("%.1f", s.wait) << " | "
       << (k.test == Test::kPing ? fmt("%.0f", s.p50) : "") << " | "
       << (k.test == Test::kPing ? fmt("%.0f", s.p99) : "") << " | "
       << fmt("%.0f%%", s.spread * 100) << " | " << s.ok << "/" << s.total << " |\n";
  }

  auto sum = [&](bool daemon, Test t, bool secure) { return sums[{daemon, t, secure}]; };
  // A value of 0 means no data and always reads NOT met, whatever the limit.
  auto check = [&](const std::string& what, double value, double limit, bool atLeast) {
    const bool met = value > 0 && (atLeast ? value >= limit : value <= limit);
    md << "- " << what << ": " << fmt("%.2f", value) << (atLeast ? " ≥ " : " ≤ ")
       << fmt("%.2f", limit) << ": " << (met ? "met" : "NOT met") << "\n";
  };
  md << "\nTargets (medians, ratios within this run):\n";
  // Unlike the table, this compares each transport with its own raw baseline, so wss is set
  // against raw TLS; it returns 0 when the baseline had no successful run.
  auto ratio = [&](Test t, bool secure) {
    const double base = sum(false, t, secure).mbps;
    return base > 0 ? sum(true, t, secure).mbps / base : 0;
  };
  check("download ws ÷ raw TCP", ratio(Test::kDownload, false), 0.90, true);
  check("upload ws ÷ raw TCP", ratio(Test::kUpload, false), 0.70, true);
  check("download wss ÷ raw TLS", ratio(Test::kDownload, true), 0.85, true);
  check("upload wss ÷ raw TLS", ratio(Test::kUpload, true), 0.85, true);
  const double tcpP50 = sum(false, Test::kPing, false).p50;
  check("ping-pong p50 ws ÷ raw TCP", tcpP50 > 0 ? sum(true, Test::kPing, false).p50 / tcpP50 : 0,
        1.2, false);
  // Memory targets take the worst daemon value over every test and transport; forwarder rows are
  // not checked.
  double hwm = 0, wait = 0;
  for (auto& [k, s] : sums) {
    if (!k.daemon) continue;
    hwm = std::max(hwm, s.hwm);
    wait = std::max(wait, s.wait);
  }
  check("peak RSS while bridging, MiB", hwm, 8, false);
  check("RSS while waiting for the peer, MiB", wait, 4, false);
  if (!idleText.empty()) md << "\n" << idleText << "\n";

  std::printf("\n%s", md.str().c_str());
  if (!o.md.empty()) {
    std::ofstream f(o.md);
    f << "# varnod loopback benchmark\n\n" << md.str();
  }
  return 0;
}

}  // namespace
}  // namespace loopback

// Runs the benchmark, or runs as the forwarder when spawned as 'forward' with exactly five more
// arguments.
int main(int argc, char** argv) {
  using loopback::fail;
  ::signal(SIGPIPE, SIG_IGN);
  // Interrupted: the bridge under test goes too.
  for (int sig : {SIGINT, SIGTERM}) {
    ::signal(sig, [](int) {
      // Kills only the bridge recorded by spawn, then leaves through _exit so that no destructors
      // or atexit handlers run inside the handler.
      if (pid_t pid = loopback::currentBridge.load(); pid > 0) ::kill(pid, SIGKILL);
      ::_exit(130);
    });
  }
  // Keeps /proc/self/exe when readlink fails; the readlink result carries no terminator, so assign
  // uses its length n.
  loopback::self = "/proc/self/exe";
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) loopback::self.assign(path, static_cast<std::size_t>(n));
  if (argc == 6 && std::strcmp(argv[1], "forward") == 0) {
    return loopback::forwardMain(std::strcmp(argv[2], "tls") == 0, std::atoi(argv[3]),
                                 std::atoi(argv[4]), argv[5]);
  }
  loopback::Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the next argument; fail reports a flag given last without its value.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value for " + a);
      return argv[++i];
    };
    if (a == "--varnod") {
      o.varnod = value();
    } else if (a == "--rounds") {
      // Non-numeric or zero values clamp to 1, as for --pings; --bytes is not clamped.
      o.rounds = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--bytes") {
      o.bytes = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--pings") {
      o.pings = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--idle") {
      o.idle = std::atof(value().c_str());
    } else if (a == "--md") {
      o.md = value();
    } else {
      std::fprintf(stderr,
                   "usage: varnod_loopback [--varnod PATH] [--rounds N] [--bytes N] [--pings N] "
                   "[--idle SECONDS] [--md FILE]\n");
      return 2;
    }
  }
  return loopback::runAll(o);
}
