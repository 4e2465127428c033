#pragma once

// Percent-encoding of URL components. Each component has its own set of bytes
// that stand as they are; every other byte, including every byte of 0x80 and
// above, is written "%" and two upper-case hex digits.

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace url {

enum class Encoding {
  kPath,            // the path: also leaves $ & + , / : ; = @
  kQueryComponent,  // a query key or value: blank is "+", "+" decodes to blank
  kUserinfo,        // user name or password: also leaves $ & + , ; =
  kHost,            // host with port: sub-delims, ":", "[", "]", "<", ">", '"'
  kFragment,        // the fragment: the path's set plus ? ! ( ) *
  kZone,            // the zone of a bracketed IPv6 host; escapes like kHost
};

// True when byte c cannot stand as itself in a component of kind e.
bool shouldEscape(unsigned char c, Encoding e);

std::string escape(std::string_view s, Encoding e);

// Reverses escape(). Every "%" must be followed by two hex digits (either
// case). kHost also refuses unescaped ASCII outside its set and escapes of
// ASCII bytes other than "%25"; kZone accepts an escape only for "%25", a
// blank, or a byte that kHost would leave as it is.
// Errors: "invalid URL escape %q" (the "%" and at most two bytes after it) or
// "invalid character %q in host name".
base::Result<std::string> unescape(std::string_view s, Encoding e);

}  // namespace url
