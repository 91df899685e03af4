#pragma once
// What a test does when something it needs is missing here: under CI=true every service, package
// and privilege the suite needs is there, so a missing one fails the run; elsewhere the test says
// what it lacks and skips.
#include <cstdlib>
#include <gtest/gtest.h>
#include <string_view>
#include <unistd.h>

namespace tamberlyn::testing {

// True when the environment says this is a CI run.
inline bool runningInCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

} // namespace tamberlyn::testing

// Ends the current test: a failure under CI=true, else a skip, with `message` either way.
#define TAMBERLYN_SKIP_OR_FAIL(message)                                                            \
  do {                                                                                             \
    if (::tamberlyn::testing::runningInCI())                                                       \
      FAIL() << message;                                                                           \
    GTEST_SKIP() << message;                                                                       \
  } while (false)

// For tests that act as root (other users' files, system folders under a temporary root, dropping
// to another user): the suite is meant to run as root, as CI does.
#define TAMBERLYN_REQUIRE_ROOT(what)                                                               \
  do {                                                                                             \
    if (::geteuid() != 0)                                                                          \
      TAMBERLYN_SKIP_OR_FAIL(what << " needs root; run the suite as root");                        \
  } while (false)
