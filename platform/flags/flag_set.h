#pragma once

// Command-line options with text values.
//
// Syntax: each option is written "-name value", "-name=value", "--name value"
// or "--name=value". Parsing stops before the first argument that is shorter
// than two bytes or does not begin with a dash, and after a lone "--"; the
// arguments left then are not looked at. "-h" and "-help" (with one or two
// dashes, with or without a value) ask for the usage text unless an option of
// that name is registered. An option given twice keeps its last value.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

// How the usage text shows an option's non-empty default: the function's
// result for the default text, in quoted form, so that a secret in the
// default (a token, a URL's password) stays out of the usage text. Null shows
// the default text itself.
using ShowDefault = std::string (*)(std::string_view defaultText);

// Shows any default as "***".
std::string hidden(std::string_view defaultText);

class FlagSet {
 public:
  // program: the program path as the process received it (argv[0]), shown in
  // the first line of the usage text.
  explicit FlagSet(std::string program);

  // Registers an option that stores its value into *field, which must outlive
  // this set. The default text shown in the usage text is *field now; later
  // changes to *field do not alter it; show, when given, decides how it
  // appears. The name must be non-empty, unique, without "=" and not begin
  // with a dash.
  void stringVar(std::string* field, std::string name, std::string usage,
                 ShowDefault show = nullptr);

  struct Outcome {
    enum Kind { kOk, kHelp, kError } kind = kOk;
    std::string error;  // for kError: the message line, without the line feed
  };

  // Parses args (the arguments after the program path), storing each value
  // into its field as it is found. Stops at the first help request or error.
  // Writes nothing and never exits.
  Outcome tryParse(const std::vector<std::string>& args);

  // The whole usage text: "Usage of <program>:" and two lines per option, in
  // ascending byte order of the names.
  std::string usage() const;

  // tryParse, then on a help request writes the usage text to standard error
  // and exits with status 0; on an error writes the message, a line feed and
  // the usage text to standard error and exits with status 2. Returns only
  // when the arguments parsed cleanly.
  void parse(const std::vector<std::string>& args);

 private:
  struct Option {
    std::string* field;
    std::string usage;
    std::string defaultText;
    ShowDefault show;
  };

  std::string program_;
  std::map<std::string, Option, std::less<>> options_;  // sorted by name, byte order
};

}  // namespace flags
