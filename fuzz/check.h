#pragma once

// How a fuzz target reports a broken property: the finding is printed with
// the input (in the quoted form, so every byte shows) and the process aborts,
// which libFuzzer records as a crash with the input saved.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/quote.h"

namespace fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view input,
                              std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz finding: %.*s\n  input: %s\n", static_cast<int>(what.size()),
               what.data(), base::quote(input).c_str());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

}  // namespace fuzz
