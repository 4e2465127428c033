#pragma once

// The URL record, its parser and its writer (RFC 3986 syntax, with the
// lenient readings that operators' URLs need: a scheme is lower-cased, a path
// or fragment keeps its escapes as written when they are valid).

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/url/escape.h"
#include "platform/url/query.h"

namespace url {

struct Userinfo {
  std::string username{};  // decoded
  std::string password{};  // decoded; meaningful only when hasPassword
  bool hasPassword = false;

  bool operator==(const Userinfo&) const = default;
};

struct URL {
  std::string scheme{};  // lower-cased
  std::string opaque{};  // what follows "scheme:" when it does not begin with "/"
  std::optional<Userinfo> user{};
  std::string host{};         // host[:port], decoded; "[v6]" form kept with brackets
  std::string path{};         // decoded
  std::string rawPath{};      // path as written, only when it differs from escape(path)
  bool omitHost = false;      // "scheme:/path": a single "/" and no authority
  bool forceQuery = false;    // the URL ends with a lone "?"
  std::string rawQuery{};     // query text as written, without "?"
  std::string fragment{};     // decoded
  std::string rawFragment{};  // fragment as written, only when it differs

  bool operator==(const URL&) const = default;

  // The host without port and brackets ("fe80::1%en0" for "[fe80::1%en0]:80").
  std::string hostname() const;
  // The digits after the last ":" outside brackets, or "".
  std::string port() const;
  // The path as the writer writes it: rawPath when it is a valid encoding of
  // path, else path escaped with the path set.
  std::string escapedPath() const;
  // The fragment as the writer writes it, by the same rule.
  std::string escapedFragment() const;
  // The origin-form request target: escaped path or "/" (or the opaque
  // text), then "?" and rawQuery when there is a query or forceQuery.
  std::string requestURI() const;
  // The writer's text with a present password shown as "***".
  std::string redacted() const;
};

// A parse failure: "parse %q: cause", the quoted text being the URL ahead of
// its first "#" (the whole text when the fault lies in the fragment).
class ParseError : public base::ErrorNode {
 public:
  ParseError(std::string text, const base::Error& cause);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

base::Result<URL> parse(std::string_view text);

// The URL writer.
std::string toString(const URL& u);

// RFC 3986 section 5.2 resolution of ref against base, dot segments removed.
URL resolveReference(const URL& base, const URL& ref);

}  // namespace url
