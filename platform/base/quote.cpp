#include "platform/base/quote.h"

#include <cstddef>
#include <cstdint>

namespace base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xf]);
  }
}

struct Decoded {
  char32_t c;
  std::size_t length;  // 0 when the bytes at this position are not valid UTF-8
};

bool isContinuation(std::uint8_t b) { return (b & 0xc0) == 0x80; }

// Decodes the character at s[i] by the strict rules of RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF, no truncated sequences.
Decoded decodeUtf8(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  const std::uint8_t b0 = byte(0);
  const std::size_t left = s.size() - i;
  if (b0 < 0x80) return {b0, 1};

  std::size_t length;
  std::uint8_t low = 0x80;  // allowed range of the second byte
  std::uint8_t high = 0xbf;
  char32_t c;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2;
    c = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3;
    c = b0 & 0x0f;
    if (b0 == 0xe0) low = 0xa0;   // overlong below U+0800
    if (b0 == 0xed) high = 0x9f;  // U+D800..U+DFFF are surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4;
    c = b0 & 0x07;
    if (b0 == 0xf0) low = 0x90;   // overlong below U+10000
    if (b0 == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return {0, 0};
  }
  if (left < length) return {0, 0};
  if (byte(1) < low || byte(1) > high) return {0, 0};
  c = (c << 6) | (byte(1) & 0x3f);
  for (std::size_t k = 2; k < length; ++k) {
    if (!isContinuation(byte(k))) return {0, 0};
    c = (c << 6) | (byte(k) & 0x3f);
  }
  return {c, length};
}

// Appends the escape of an ASCII byte, or the byte itself when it is printable.
// A double quote needs one only inside the quoted form.
void appendAscii(std::string& out, char b, bool quoted) {
  switch (b) {
    case '"':
      out += quoted ? "\\\"" : "\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (b >= 0x20 && b < 0x7f) {
    out.push_back(b);
  } else {
    out += "\\x";
    appendHex(out, static_cast<std::uint8_t>(b), 2);
  }
}

void appendEscaped(std::string& out, std::string_view bytes, bool quoted) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded d = decodeUtf8(bytes, i);
    if (d.length == 0) {
      // Not valid UTF-8: show this byte alone and resynchronise on the next.
      out += "\\x";
      appendHex(out, static_cast<std::uint8_t>(bytes[i]), 2);
      i += 1;
    } else if (d.length == 1) {
      appendAscii(out, bytes[i], quoted);
      i += 1;
    } else {
      if (isPrintable(d.c)) {
        out.append(bytes.substr(i, d.length));
      } else if (d.c <= 0xffff) {
        out += "\\u";
        appendHex(out, d.c, 4);
      } else {
        out += "\\U";
        appendHex(out, d.c, 8);
      }
      i += d.length;
    }
  }
}

}  // namespace

std::string quote(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out.push_back('"');
  appendEscaped(out, bytes, true);
  out.push_back('"');
  return out;
}

std::string escapeUnprintable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  appendEscaped(out, bytes, false);
  return out;
}

}  // namespace base
