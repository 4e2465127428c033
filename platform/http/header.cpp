/*
 * Implements header fields as a vector of named fields, each holding its lines in arrival order.
 * Every lookup scans that vector with equalFold, so the first field whose name matches in any
 * spelling answers. tokens splits a field's lines into pieces, and hasToken compares those pieces.
 */
#include "platform/http/header.h"

#include <algorithm>

namespace http {

namespace {

// Only ASCII letters change; every other byte, including UTF-8, passes through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string canonicalName(std::string_view name) {
  // For example, "content-LENGTH" becomes "Content-Length". Only '-' starts a new word, so "x_y"
  // becomes "X_y", while "a b" is returned as it is.
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) return std::string(name);
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    c = up ? upper(c) : lower(c);
    up = c == '-';
  }
  return out;
}

Header::Header(std::initializer_list<Field> fields) {
  for (const Field& f : fields) {
    // Going through add merges a repeated name into the first field listed with that name, keeping
    // that field's spelling.
    for (const std::string& v : f.values) add(f.name, v);
  }
}

const Header::Field* Header::find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equalFold(f.name, name)) return &f;
  }
  return nullptr;
}

void Header::add(std::string_view name, std::string value) {
  for (Field& f : fields_) {
    if (equalFold(f.name, name)) {
      f.values.push_back(std::move(value));
      return;
    }
  }
  fields_.push_back(Field{std::string(name), {std::move(value)}});
}

void Header::set(std::string_view name, std::string value) {
  // The new field goes to the end, so set moves a field behind all the others.
  remove(name);
  fields_.push_back(Field{std::string(name), {std::move(value)}});
}

void Header::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.name, name); });
}

std::string Header::get(std::string_view name) const {
  const Field* f = find(name);
  // A field with no lines would also give "", but add and set always create a field with one line.
  return (f != nullptr && !f->values.empty()) ? f->values.front() : std::string();
}

const std::vector<std::string>* Header::values(std::string_view name) const {
  const Field* f = find(name);
  return f != nullptr ? &f->values : nullptr;
}

std::vector<std::string> Header::tokens(std::string_view name) const {
  std::vector<std::string> out;
  const Field* f = find(name);
  if (f == nullptr) return out;
  for (std::string_view line : f->values) {
    for (;;) {
      std::size_t comma = line.find(',');
      // substr with npos takes the rest of the line. "a, b,,c" gives "a", "b", "", "c", and an
      // empty line gives one empty piece.
      out.emplace_back(trimBlanks(line.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool Header::hasToken(std::string_view name, std::string_view token) const {
  for (const std::string& t : tokens(name)) {
    if (equalFold(t, token)) return true;
  }
  return false;
}

}  // namespace http
