/*
 * Hands paths to the unprivileged user and runs test bodies as that user in forked children.
 * startUnprivileged forks, drops the uid and points HOME at the given home. The child turns the
 * result of its body into an exit code, which waitFor collects or replaces with timedOut. The
 * fixture joins the two: SetUp prepares the home as root, and inChild expects status 0.
 */
#include "tests/support/unprivileged.h"

#include "tests/support/child_process.h"
#include "tests/support/ci.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <unistd.h>

namespace tamberlyn::testing {

void giveToUnprivileged(const std::filesystem::path& path) {
  // lchown changes a link itself and leaves its target alone.
  if (::lchown(path.c_str(), unprivilegedUid, unprivilegedGid) != 0) {
    throw std::runtime_error("lchown failed: " + path.string());
  }
  // symlink_status does not follow a link, so a link to a directory is not walked and files
  // outside the tree keep their owner.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      if (::lchown(entry.path().c_str(), unprivilegedUid, unprivilegedGid) != 0) {
        throw std::runtime_error("lchown failed: " + entry.path().string());
      }
    }
  }
}

pid_t startUnprivileged(const std::filesystem::path& home, const std::function<void()>& body) {
  // Text still buffered here would be copied into the child by the fork and printed twice.
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = forkChild([&] {
    if (::geteuid() == 0 && !dropTo(unprivilegedUid)) {
      std::cerr << "could not drop to the unprivileged user\n";
      return 3;
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    int code = 0;
    try {
      body();
      code = ::testing::Test::HasFailure() ? 1 : 0;
    } catch (const std::exception& error) {
      std::cerr << "unexpected exception in the child: " << error.what() << "\n";
      code = 2;
    } catch (...) {
      code = 2;
    }
    std::cout.flush();
    std::fflush(nullptr);
    return code;
  });
  // A failed fork's -1 must never reach a caller that kills the child.
  if (pid <= 0)
    throw std::runtime_error("fork failed for an unprivileged child");
  return pid;
}

int waitFor(pid_t pid) {
  return waitForExit(pid, childDeadline).value_or(timedOut);
}

int runUnprivileged(const std::filesystem::path& home, const std::function<void()>& body) {
  return waitFor(startUnprivileged(home, body));
}

bool succeeded(int status) {
  return status == 0;
}

bool killedBy(int status, int signal) {
  // For example, a child ended by SIGKILL, signal 9, gives 137.
  return status == 128 + signal;
}

void UnprivilegedHomeTest::SetUp() {
  TAMBERLYN_REQUIRE_ROOT("handing a home to another user");
  // The execute bits let the other user pass through this folder to the home inside it without
  // being able to list it.
  std::filesystem::permissions(temp_.path(), std::filesystem::perms::owner_all |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec);
  std::filesystem::create_directory(home_);
  giveToUnprivileged(home_);
}

void UnprivilegedHomeTest::inChild(const std::function<void()>& body) {
  EXPECT_TRUE(succeeded(runUnprivileged(home_, body)));
}

} // namespace tamberlyn::testing
