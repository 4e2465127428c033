/*
 * Parses URL text into a URL record. parse cuts the text at the first "#", passes the part before
 * it to parseProper and decodes the rest as the fragment. parseProper rejects control bytes, then
 * takes off the scheme, the query, an opaque rest, the authority (through parseAuthority) and the
 * path, in that order. Path and fragment both go through setDecoded, and failures come back as a
 * ParseError that quotes the text.
 */
#include <algorithm>

#include "platform/base/quote.h"
#include "platform/url/authority.h"
#include "platform/url/escape.h"
#include "platform/url/url.h"

namespace url {

namespace {

bool isLetter(char c) { return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z'); }

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

// RFC 3986 section 3.1: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
base::Result<SchemeSplit> splitScheme(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (isLetter(c)) continue;
    if (('0' <= c && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::newError("missing protocol scheme");
      return SchemeSplit{s.substr(0, i), s.substr(i + 1)};
    }
    break;
  }
  return SchemeSplit{{}, s};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if ('A' <= c && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The decoded form goes to `decoded`; the text as written to `raw` only when
// plain escaping would not give it back.
base::Error setDecoded(std::string_view written, Encoding e, std::string& decoded,
                       std::string& raw) {
  auto d = unescape(written, e);
  if (!d.ok()) return d.error();
  decoded = std::move(d).value();
  // The re-escaped text is compared against the written text, so a path whose escapes differ from
  // the ones escape produces keeps its raw form.
  if (escape(decoded, e) == written) {
    raw.clear();
  } else {
    raw.assign(written);
  }
  return {};
}

// Everything but the fragment.
base::Result<URL> parseProper(std::string_view text) {
  if (hasControlByte(text)) return base::newError("invalid control character in URL");

  URL u;
  auto split = splitScheme(text);
  if (!split.ok()) return split.error();
  u.scheme = lower(split.value().scheme);
  std::string_view rest = split.value().rest;

  // Only a trailing "?" that is the sole "?" sets forceQuery; in "x?a?" the query starts at the
  // first "?" and is "a?".
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // An empty rest also lands here: "http:" returns with an empty opaque.
  if (rest.substr(0, 1) != "/") {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme ("mailto:x", "host:8080") is kept
      // as written.
      u.opaque.assign(rest);
      return u;
    }
    // Without a scheme, "a:b/c" would read back as the scheme "a"
    // (RFC 3986 section 4.2).
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return base::newError("first path segment in URL cannot contain colon");
    }
  }

  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto a = parseAuthority(authority);
    if (!a.ok()) return a.error();
    u.user = std::move(a.value().user);
    u.host = std::move(a.value().host);
  } else if (!u.scheme.empty() && rest.substr(0, 1) == "/") {
    u.omitHost = true;
  }

  if (auto err = setDecoded(rest, Encoding::kPath, u.path, u.rawPath)) return err;
  return u;
}

}  // namespace

ParseError::ParseError(std::string text, const base::Error& cause)
    : base::ErrorNode("parse " + base::quote(text) + ": " + cause.message(), cause.shared()),
      text_(std::move(text)) {}

base::Result<URL> parse(std::string_view text) {
  // Only the first "#" splits; any later "#" belongs to the fragment.
  const auto hash = text.find('#');
  const std::string_view proper = text.substr(0, hash);
  auto u = parseProper(proper);
  if (!u.ok()) return base::makeError<ParseError>(std::string(proper), u.error());
  // "x#" has an empty fragment and returns without decoding anything.
  if (hash == std::string_view::npos || hash + 1 == text.size()) return u;
  URL& out = u.value();
  if (auto err =
          setDecoded(text.substr(hash + 1), Encoding::kFragment, out.fragment, out.rawFragment)) {
    return base::makeError<ParseError>(std::string(text), err);
  }
  return u;
}

}  // namespace url
