#include <string_view>

#include "platform/url/escape.h"
#include "platform/url/url.h"

namespace url {

namespace {

// RFC 3986 pchar plus "/", "[", "]" (left alone by browsers) and "%" (an
// escape, checked by decoding). `extra` adds characters for the fragment.
bool validEncoded(std::string_view s, std::string_view extra) {
  for (unsigned char c : s) {
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9')) continue;
    if (std::string_view("-._~!$&'()*+,;=:/[]%@").find(static_cast<char>(c)) !=
        std::string_view::npos) {
      continue;
    }
    if (c != 0 && extra.find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// The raw text when it is a valid encoding of the decoded one, which a record
// that was changed after parsing need not be; else the decoded text escaped.
std::string chooseEscaped(const std::string& raw, const std::string& decoded, Encoding e,
                          std::string_view extra) {
  if (!raw.empty() && validEncoded(raw, extra)) {
    auto d = unescape(raw, e);
    if (d.ok() && d.value() == decoded) return raw;
  }
  return escape(decoded, e);
}

std::string userinfoText(const Userinfo& user, const std::string* passwordShown) {
  std::string out = escape(user.username, Encoding::kUserinfo);
  if (user.hasPassword) {
    out.push_back(':');
    out.append(passwordShown ? *passwordShown : escape(user.password, Encoding::kUserinfo));
  }
  return out;
}

// The writer; passwordShown, when given, stands for the password as is.
std::string write(const URL& u, const std::string* passwordShown) {
  std::string out;
  if (!u.scheme.empty()) out.append(u.scheme).append(":");
  if (!u.opaque.empty()) {
    out.append(u.opaque);
  } else {
    const bool hasUser = u.user.has_value();
    bool authorityWritten = false;
    if ((!u.scheme.empty() || !u.host.empty() || hasUser) &&
        !(u.omitHost && u.host.empty() && !hasUser)) {
      authorityWritten = true;
      if (!u.host.empty() || !u.path.empty() || hasUser) out.append("//");
      if (hasUser) out.append(userinfoText(*u.user, passwordShown)).append("@");
      out.append(escape(u.host, Encoding::kHost));
    }
    std::string path = u.escapedPath();
    // Without an authority, a path that begins with "//" would read back as
    // one (RFC 3986 section 3.3); an escaped second "/" keeps the same path.
    // Only a text without a scheme reads "///" as a path.
    if (!authorityWritten && path.starts_with("//") &&
        (!u.scheme.empty() || !path.starts_with("///"))) {
      path.replace(1, 1, "%2F");
    }
    // A hand-built record may join an authority and a relative path; keep
    // them apart so that the text parses back to the same host.
    if (authorityWritten && !path.empty() && path[0] != '/') out.push_back('/');
    // "a:b" without a scheme would read back as the scheme "a".
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) {
      out.append("./");
    }
    out.append(path);
  }
  if (u.forceQuery || !u.rawQuery.empty()) out.append("?").append(u.rawQuery);
  if (!u.fragment.empty()) out.append("#").append(u.escapedFragment());
  return out;
}

bool hasValidPort(std::string_view host, std::size_t colon) {
  for (char c : host.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Where the port's ":" stands in host, or npos.
std::size_t portColon(std::string_view host) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos || !hasValidPort(host, colon)) return std::string_view::npos;
  return colon;
}

}  // namespace

std::string toString(const URL& u) { return write(u, nullptr); }

std::string URL::redacted() const {
  const std::string stars = "***";
  return write(*this, user && user->hasPassword ? &stars : nullptr);
}

std::string URL::escapedPath() const { return chooseEscaped(rawPath, path, Encoding::kPath, ""); }

std::string URL::escapedFragment() const {
  return chooseEscaped(rawFragment, fragment, Encoding::kFragment, "?");
}

std::string URL::requestURI() const {
  std::string out = opaque.empty() ? escapedPath() : opaque;
  if (out.empty()) out.push_back('/');
  if (forceQuery || !rawQuery.empty()) out.append("?").append(rawQuery);
  return out;
}

std::string URL::hostname() const {
  std::string_view h = host;
  if (const auto colon = portColon(h); colon != std::string_view::npos) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::port() const {
  const auto colon = portColon(host);
  return colon == std::string::npos ? std::string() : host.substr(colon + 1);
}

}  // namespace url
