#pragma once
// A locale whose decimal point is a comma, for checking that texts other programs read never
// follow the user's locale. The previous locale comes back when the guard ends.
#include "tests/support/ci.h"

#include <clocale>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tamberlyn::testing {

class DecimalCommaLocale {
public:
  DecimalCommaLocale() : previous_(std::setlocale(LC_ALL, nullptr)) {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"}) {
      if (std::setlocale(LC_ALL, name) != nullptr) {
        chosen_ = name;
        break;
      }
    }
  }
  ~DecimalCommaLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  // The locale in effect; empty when none with a decimal comma is installed.
  const std::string& chosen() const { return chosen_; }
  // Under CI=true a missing locale fails the test instead of skipping it: scripts/install-deps
  // installs one.
  static bool missingFails() { return runningInCI(); }

private:
  std::string previous_;
  std::string chosen_;
};

} // namespace tamberlyn::testing
