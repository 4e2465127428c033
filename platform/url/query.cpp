/*
 * Converts between query strings and the Values map. parseQuery cuts the text at each "&", splits
 * each piece at its first "=" and unescapes both halves, dropping unusable pieces without a
 * report. encodeQuery writes every key-value pair back, escaped.
 */
#include "platform/url/query.h"

#include "platform/url/escape.h"

namespace url {

Values parseQuery(std::string_view query) {
  Values out;
  while (!query.empty()) {
    std::string_view piece = query;
    if (const auto amp = query.find('&'); amp != std::string_view::npos) {
      piece = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    } else {
      query = {};
    }
    // ";" was once a separator too; a piece holding one is ambiguous, so it
    // is dropped rather than read one way or the other.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    std::string_view rawKey = piece;
    std::string_view rawValue;
    // Only the first "=" splits: "a=b=c" gives the key "a" and the value "b=c".
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      rawKey = piece.substr(0, eq);
      rawValue = piece.substr(eq + 1);
    }
    auto key = unescape(rawKey, Encoding::kQueryComponent);
    if (!key.ok()) continue;
    auto value = unescape(rawValue, Encoding::kQueryComponent);
    if (!value.ok()) continue;
    // A repeated key appends its values in the order they appear.
    out[std::move(key).value()].push_back(std::move(value).value());
  }
  return out;
}

std::string encodeQuery(const Values& v) {
  std::string out;
  for (const auto& [key, values] : v) {
    const std::string k = escape(key, Encoding::kQueryComponent);
    for (const auto& value : values) {
      // A key with no values writes nothing, and a valueless "a" reads back as "a=".
      if (!out.empty()) out.push_back('&');
      out.append(k).append("=").append(escape(value, Encoding::kQueryComponent));
    }
  }
  return out;
}

}  // namespace url
