/*
 * Percent-encodes and decodes URL components, with each Encoding choosing through leaves() which
 * non-alphanumeric bytes may stand as themselves. shouldEscape is the one test that both
 * directions use. escape() writes every byte it flags as "%XX", and a blank in a query as "+".
 * unescape() decodes escapes, and for kHost and kZone it also refuses unescaped ASCII bytes that
 * the test flags.
 */
#include "platform/url/escape.h"

#include "platform/base/quote.h"

namespace url {

namespace {

bool isAlnum(unsigned char c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9');
}

bool isHex(char c) {
  return ('0' <= c && c <= '9') || ('a' <= c && c <= 'f') || ('A' <= c && c <= 'F');
}

unsigned char unhex(char c) {
  if ('0' <= c && c <= '9') return static_cast<unsigned char>(c - '0');
  if ('a' <= c && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

bool isOneOf(unsigned char c, std::string_view set) {
  // NUL never counts as a member of a set, so it is always escaped.
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view leaves(Encoding e) {
  switch (e) {
    case Encoding::kPath:
      return "-._~$&+,/:;=@";
    case Encoding::kQueryComponent:
      return "-._~";
    case Encoding::kUserinfo:
      return "-._~$&+,;=";
    case Encoding::kHost:
    case Encoding::kZone:
      return "-._~!$&'()*+,;=:[]<>\"";
    case Encoding::kFragment:
      return "-._~$&+,/:;=?!()*@";
  }
  // Reached only for a value outside the enumerators; it falls back to the unreserved marks alone.
  return "-._~";
}

base::Error escapeError(std::string_view s) {
  return base::newError("invalid URL escape " + base::quote(s));
}

base::Error invalidHostError(std::string_view s) {
  return base::newError("invalid character " + base::quote(s) + " in host name");
}

}  // namespace

bool shouldEscape(unsigned char c, Encoding e) {
  if (isAlnum(c)) return false;
  return !isOneOf(c, leaves(e));
}

std::string escape(std::string_view s, Encoding e) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  // A first pass counts the growth: two bytes for each escaped byte, except a query blank, which
  // becomes the single "+".
  std::size_t extra = 0;
  for (unsigned char c : s) {
    if (shouldEscape(c, e) && !(c == ' ' && e == Encoding::kQueryComponent)) extra += 2;
  }
  // A query component cannot take this shortcut even with no growth, since a blank must still turn
  // into "+".
  if (extra == 0 && e != Encoding::kQueryComponent) return std::string(s);

  std::string out;
  out.reserve(s.size() + extra);
  for (unsigned char c : s) {
    if (!shouldEscape(c, e)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && e == Encoding::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high nibble goes first, then the low one. A blank in a path (0x20) becomes "%20", and
      // "+" in a query becomes "%2B", so that it does not read back as a blank.
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xf]);
    }
  }
  return out;
}

base::Result<std::string> unescape(std::string_view s, Encoding e) {
  const bool hostLike = e == Encoding::kHost || e == Encoding::kZone;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two bytes must follow the "%". For "%4" at the end, i + 2 equals the size, and the error
      // quotes "%4".
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return escapeError(s.substr(i, 3));
      }
      const std::string_view written = s.substr(i, 3);
      const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // A host may escape only non-ASCII bytes, and "%" itself for the zone
      // of a scoped IPv6 address (RFC 6874).
      if (e == Encoding::kHost && v < 0x80 && written != "%25") return escapeError(written);
      // A zone may use escapes, but not to smuggle in bytes that could not be
      // written directly; a blank is allowed since some systems name
      // interfaces with one.
      if (e == Encoding::kZone && written != "%25" && v != ' ' &&
          shouldEscape(v, Encoding::kHost)) {
        return escapeError(written);
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    // "+" means a blank only in a query component; elsewhere it is kept.
    if (c == '+') {
      out.push_back(e == Encoding::kQueryComponent ? ' ' : '+');
    } else {
      // Host and zone text may hold unescaped only the ASCII bytes of their set; bytes of 0x80 and
      // above pass as they are.
      if (hostLike && c < 0x80 && shouldEscape(c, e)) return invalidHostError(s.substr(i, 1));
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out;
}

}  // namespace url
