#pragma once

// HTTP header fields: a name and the values of each of its lines. Names are
// compared without regard to case (RFC 9110 section 5.1), but a field keeps
// the spelling it was given, so a request goes out with the names its caller
// chose.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class Header {
 public:
  struct Field {
    std::string name;
    std::vector<std::string> values;  // one per line, in arrival order
  };

  Header() = default;
  Header(std::initializer_list<Field> fields);

  // Adds a line: to the field of that name if there is one, else as a new
  // field spelled as given.
  void add(std::string_view name, std::string value);
  // Replaces any field of that name (any spelling) by one line spelled as given.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);

  bool has(std::string_view name) const { return find(name) != nullptr; }
  // The value on the field's first line, or "" when the field is absent.
  std::string get(std::string_view name) const;
  // Every line's value, or nullptr when the field is absent.
  const std::vector<std::string>* values(std::string_view name) const;
  // The pieces of every line of the field, split at commas and trimmed of
  // blanks; empty pieces are kept.
  std::vector<std::string> tokens(std::string_view name) const;
  // True when a token of the field equals token without regard to case.
  bool hasToken(std::string_view name, std::string_view token) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  const Field* find(std::string_view name) const;

  std::vector<Field> fields_;
};

// The canonical spelling of a field name: the first letter and each letter
// after a hyphen upper case, every other letter lower case. A name holding a
// byte that cannot appear in a field name is returned unchanged.
std::string canonicalName(std::string_view name);

// ASCII case-insensitive equality.
bool equalFold(std::string_view a, std::string_view b);

// True for the characters of an RFC 9110 token (tchar).
bool isTokenChar(char c);

// Trims blanks (SP and HTAB) from both ends.
std::string_view trimBlanks(std::string_view s);

}  // namespace http
