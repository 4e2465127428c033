/*
 * Resolves host names to numeric address text, and lets a cancellation signal end the wait for
 * them. systemLookup refuses the "invalid" top-level domain, calls getaddrinfo, and turns each
 * IPv4 or IPv6 result into text once. lookupHost runs any Lookup on a detached thread that shares
 * a LookupState with the caller through a shared_ptr. The thread stores its result, sets done and
 * notifies under the mutex, while the caller waits on the same mutex until done is set or ctx
 * ends.
 */
#include "platform/net/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/base/quote.h"
#include "platform/net/errno_text.h"

namespace net {

namespace {

// True when the last label, after one trailing dot is dropped, is "invalid" in any letter case and
// is a whole label: "a.INVALID." matches, while "notinvalid" fails because the byte before is 't'.
bool isInvalidTld(const std::string& host) {
  std::string_view h = host;
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  constexpr std::string_view kTld = "invalid";
  if (h.size() < kTld.size()) return false;
  std::string_view tail = h.substr(h.size() - kTld.size());
  for (std::size_t i = 0; i < kTld.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTld[i]) return false;
  }
  return h.size() == kTld.size() || h[h.size() - kTld.size() - 1] == '.';
}

// Shared between a lookup's thread and its caller, who may have stopped
// waiting: whoever lets go last frees it.
struct LookupState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Result<std::vector<std::string>> result{base::Error()};
};

}  // namespace

base::Result<std::vector<std::string>> systemLookup(const std::string& host) {
  // The host may come from a relay's redirect: shown with its unprintable
  // bytes escaped.
  std::string prefix = "lookup " + base::escapeUnprintable(host) + ": ";
  if (isInvalidTld(host)) {
    // RFC 6761 section 6.4: such names never resolve, so no query goes out.
    return base::newError(prefix + gai_strerror(EAI_NONAME));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    return base::newError(prefix + (rc == EAI_SYSTEM ? errnoText(errno) : gai_strerror(rc)));
  }
  std::vector<std::string> addrs;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    char text[NI_MAXHOST];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    // Repeats are dropped and each address keeps the position where it first appeared, so the
    // resolver's order is preserved.
    bool seen = false;
    for (const auto& a : addrs) seen = seen || a == text;
    if (!seen) addrs.emplace_back(text);
  }
  ::freeaddrinfo(list);
  if (addrs.empty()) return base::newError(prefix + "no suitable address found");
  return addrs;
}

base::Result<std::vector<std::string>> lookupHost(const base::Context& ctx, const std::string& host,
                                                  const Lookup& lookup) {
  if (ctx.done()) return ctx.err();
  auto state = std::make_shared<LookupState>();
  try {
    // The thread holds copies of host and lookup and its own reference to state, so it may outlive
    // this call; after a cancelled wait it stores its result into a state that only it still
    // holds.
    std::thread([state, host, lookup] {
      auto result = lookup(host);
      std::lock_guard<std::mutex> g(state->mu);
      state->result = std::move(result);
      state->done = true;
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return base::newError("lookup " + base::escapeUnprintable(host) +
                          ": cannot start resolver thread: " + e.what());
  }
  std::unique_lock<std::mutex> lock(state->mu);
  if (!base::waitFor(lock, state->cv, ctx, [&] { return state->done; })) return ctx.err();
  return std::move(state->result);
}

}  // namespace net
