#pragma once

// Query strings: "k=v&k2=v2" with keys and values in the query-component
// escape set.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace url {

// Keys in ascending order of their bytes compared as unsigned values
// (std::string compares through char_traits<char>, which is unsigned), a key
// ahead of every longer key that begins with it. Values keep their order.
using Values = std::map<std::string, std::vector<std::string>>;

// Splits at "&"; skips empty pieces, pieces holding ";" and pieces with a
// malformed escape; a piece without "=" has an empty value. Reports nothing.
Values parseQuery(std::string_view query);

// "key=value" pairs joined by "&", keys in map order, values in their order,
// both escaped with the query-component set. An empty map gives "".
std::string encodeQuery(const Values& v);

}  // namespace url
