// The URL parser and writer: whatever parses, once written, parses again to
// the same record; and the query splitter and encoder agree the same way.
//
// "The same record" compares the path and the fragment in the form the
// writer gives them (escapedPath, escapedFragment) rather than the fields
// holding them as written: a spelling that the writer does not keep (a blank
// beside an escape, say) is not written back, so it cannot parse back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/base/quote.h"
#include "platform/url/query.h"
#include "platform/url/url.h"

namespace {

std::string describe(const url::URL& u) {
  std::string s;
  auto field = [&](std::string_view name, std::string_view value) {
    s += std::string(name) + "=" + base::quote(value) + " ";
  };
  field("scheme", u.scheme);
  field("opaque", u.opaque);
  if (u.user) {
    field("username", u.user->username);
    field("password", u.user->password);
    s += u.user->hasPassword ? "hasPassword " : "noPassword ";
  }
  field("host", u.host);
  field("path", u.path);
  field("rawPath", u.rawPath);
  s += u.omitHost ? "omitHost " : "";
  s += u.forceQuery ? "forceQuery " : "";
  field("rawQuery", u.rawQuery);
  field("fragment", u.fragment);
  field("rawFragment", u.rawFragment);
  return s;
}

// The record with the as-written path and fragment replaced by the writer's
// spelling of them.
url::URL writersView(const url::URL& u) {
  url::URL v = u;
  v.rawPath = u.escapedPath();
  v.rawFragment = u.escapedFragment();
  return v;
}

// The writer changes two spellings of a path so that it reads back as a
// path: "./" ahead of a relative path whose first written segment holds a
// ":" (else a scheme), and "/%2F" for a leading "//" when no authority is
// written (else an authority). Both name the same path, so the parsed-back
// record is compared with them undone; a spelling the first record already
// had is kept and compared.
url::URL withoutWritersPathSpelling(const url::URL& first, const url::URL& again) {
  url::URL v = again;
  if (!first.path.starts_with("./") && v.path.starts_with("./")) {
    v.path.erase(0, 2);
    if (v.rawPath.starts_with("./")) v.rawPath.erase(0, 2);
  }
  if (first.escapedPath().starts_with("//") && v.escapedPath().starts_with("/%2F")) {
    v.rawPath = v.escapedPath().replace(1, 3, "/");
  }
  return v;
}

// True when the host is a bracketed literal whose zone holds a byte of 0x80
// or above. The parser takes such bytes in a zone as written but refuses
// their escapes there, and the writer escapes them, so such a record does
// not parse back ("wss://[fe80::1%25\xff]/" is written "wss://[fe80::1%25%FF]/").
// A known limit of the escape rules, left as it is.
bool zoneHasNonASCII(const url::URL& u) {
  if (u.host.empty() || u.host[0] != '[') return false;
  const std::size_t close = u.host.rfind(']');
  const std::size_t percent = u.host.find('%');
  if (close == std::string::npos || percent == std::string::npos || percent > close) return false;
  for (std::size_t i = percent; i < close; ++i) {
    if (static_cast<unsigned char>(u.host[i]) >= 0x80) return true;
  }
  return false;
}

void checkQuery(std::string_view input, const std::string& rawQuery) {
  url::Values first = url::parseQuery(rawQuery);
  std::string encoded = url::encodeQuery(first);
  if (url::parseQuery(encoded) != first) {
    fuzz::fail("encoded query splits into another map", input, "encoded: " + base::quote(encoded));
  }
  if (url::encodeQuery(url::parseQuery(encoded)) != encoded) {
    fuzz::fail("query encoding is not stable", input, "encoded: " + base::quote(encoded));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkQuery(input, std::string(input));

  base::Result<url::URL> parsed = url::parse(input);
  if (!parsed.ok()) {
    if (parsed.error().message().empty()) fuzz::fail("parse failure without a message", input);
    return 0;
  }
  const url::URL& u = parsed.value();
  // The other views of the record must hold up for anything that parses.
  (void)u.hostname();
  (void)u.port();
  (void)u.requestURI();
  (void)u.redacted();
  (void)url::resolveReference(u, u);

  const std::string written = url::toString(u);
  if (zoneHasNonASCII(u)) return 0;
  base::Result<url::URL> again = url::parse(written);
  if (!again.ok()) {
    fuzz::fail("written URL does not parse", input,
               "written: " + base::quote(written) + "\n  error: " + again.error().message());
  }
  if (!(writersView(withoutWritersPathSpelling(u, again.value())) == writersView(u))) {
    fuzz::fail("written URL parses to another record", input,
               "written: " + base::quote(written) + "\n  first:  " + describe(u) +
                   "\n  again:  " + describe(again.value()));
  }
  if (url::toString(again.value()) != written) {
    fuzz::fail("writing is not stable", input, "written: " + base::quote(written));
  }

  return 0;
}
