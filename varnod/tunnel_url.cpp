/*
 * Builds the device's tunnel URL by adding session and role query values to the relay URL, and
 * makes URL text fit for log lines; text that does not parse is logged unchanged.
 */
#include "varnod/tunnel_url.h"

#include "platform/url/url.h"

namespace varnod {

base::Result<std::string> buildTunnelURL(std::string_view relayURL, std::string_view session) {
  base::Result<url::URL> parsed = url::parse(relayURL);
  if (!parsed.ok()) return base::wrapf("invalid relay url: %w", parsed.error());
  url::URL u = std::move(parsed).value();
  url::Values query = url::parseQuery(u.rawQuery);
  // Assignment replaces any session value already in the relay URL's query.
  query["session"] = {std::string(session)};
  query["role"] = {"device"};
  u.rawQuery = url::encodeQuery(query);
  return url::toString(u);
}

std::string redactURL(std::string_view text) {
  base::Result<url::URL> parsed = url::parse(text);
  if (!parsed.ok()) return std::string(text);
  url::URL u = std::move(parsed).value();
  // The whole query is dropped, session value included.
  u.rawQuery.clear();
  return u.redacted();
}

std::string maskURLPassword(std::string_view text) {
  base::Result<url::URL> parsed = url::parse(text);
  if (!parsed.ok() || !parsed.value().user || !parsed.value().user->hasPassword) {
    return std::string(text);
  }
  return parsed.value().redacted();
}

}  // namespace varnod
