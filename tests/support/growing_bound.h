#pragma once

// For a test whose time bound must pass, but only after work that has to
// finish within it (a dial that must succeed before its deadline ends, a
// chain of redirects before the deadline cuts it): no one bound is both short
// enough for a quick test and long enough for a loaded machine. The bound
// starts short and doubles only while the machine was too slow for the work.

#include <chrono>

namespace testsupport {

// Runs attempt(bound) with bound = first, 2 * first, ... until it returns
// true (the work finished within the bound and the test went on), and last
// as the final try. Returns what the final attempt returned. An attempt
// returns false only when the bound passed before the work was done; it makes
// its own assertions otherwise.
template <class Attempt>
bool withGrowingBound(std::chrono::milliseconds first, std::chrono::milliseconds last,
                      Attempt&& attempt) {
  for (std::chrono::milliseconds bound = first;; bound *= 2) {
    if (bound >= last) return attempt(last);
    if (attempt(bound)) return true;
  }
}

}  // namespace testsupport
