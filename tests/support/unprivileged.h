#pragma once
// Children that run as an unprivileged user with a home of their own: for code that refuses root
// (the activity journal) while tests run as root.
#include "tests/support/temp_folder.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/types.h>

namespace tamberlyn::testing {

// The uid and gid of tests that must not run as root (the journal refuses root).
inline constexpr uid_t unprivilegedUid = 65534;
inline constexpr gid_t unprivilegedGid = 65534;

// Hands `path` and everything under it to the unprivileged user.
void giveToUnprivileged(const std::filesystem::path& path);

// How long a child may run before it is killed and its wait reports `timedOut`.
inline constexpr std::chrono::seconds childDeadline{120};
inline constexpr int timedOut = -1;

// Runs `body` in a forked child as the unprivileged user, with HOME and XDG_DATA_HOME under
// `home`, and returns the child's exit status (128 + a signal that ended it, `timedOut` when it
// outlived `childDeadline`). GoogleTest failures inside the child print there and make it exit
// with 1; an escaping exception exits with 2.
int runUnprivileged(const std::filesystem::path& home, const std::function<void()>& body);

// Starts such a child and returns its pid without waiting; throws when the fork failed, so no
// caller ever signals a pid that is not its child.
pid_t startUnprivileged(const std::filesystem::path& home, const std::function<void()>& body);

// Waits, with `childDeadline`, for `pid` and returns its status as `runUnprivileged` does.
int waitFor(pid_t pid);

// Exit status 0: the child ran its body without a failure.
bool succeeded(int status);
// The child was ended by `signal`.
bool killedBy(int status, int signal);

// A temporary home handed to the unprivileged user (which needs root: the test is skipped, or
// fails under CI=true, without it), and children run there as that user.
class UnprivilegedHomeTest : public ::testing::Test {
protected:
  void SetUp() override;
  const std::filesystem::path& home() const { return home_; }
  // Runs `body` in an unprivileged child with this home; a failure there fails the test.
  void inChild(const std::function<void()>& body);

private:
  TempFolder temp_;
  std::filesystem::path home_ = temp_.path() / "home";
};

} // namespace tamberlyn::testing
