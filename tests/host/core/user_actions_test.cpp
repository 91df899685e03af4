// The user actions' decisions: sendable files, opening at login and the permission repair.
#include "host/core/user_actions.h"
#include "platform/sim/sim_login_item.h"
#include "platform/sim/sim_privacy_permissions.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using Service = PrivacyPermissions::Service;

// Builds a real folder holding one entry of each kind a user might pick: regular files, a folder,
// a fifo, and links to a file, to a folder and to nothing.
class SendableFilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; leftovers of an earlier
    // process with the same id are cleared first.
    dir_ = fs::temp_directory_path() / ("tamberlyn-send-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "folder");
    std::ofstream(dir_ / "a.txt") << "a";
    std::ofstream(dir_ / "b.txt") << "b";
    fs::create_symlink(dir_ / "b.txt", dir_ / "link-to-file");
    fs::create_symlink(dir_ / "folder", dir_ / "link-to-folder");
    // The target "gone" is never created, and making a symlink does not check its target, so this
    // link resolves to nothing.
    fs::create_symlink(dir_ / "gone", dir_ / "dangling");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SendableFilesTest, onlyRegularFilesRemainInOrderAfterFollowingLinks) {
  const std::vector<fs::path> chosen = {
      dir_ / "folder",   dir_ / "b.txt",          dir_ / "fifo",
      "/dev/zero",       dir_ / "gone",           dir_ / "link-to-file",
      dir_ / "dangling", dir_ / "link-to-folder", dir_ / "a.txt"};
  // Each path comes back as chosen: link-to-file is not replaced by its target and not dropped as
  // a duplicate of b.txt, and b.txt stays ahead of a.txt because nothing is sorted.
  EXPECT_EQ(UserActions::sendableFiles(chosen),
            (std::vector<fs::path>{dir_ / "b.txt", dir_ / "link-to-file", dir_ / "a.txt"}));
  EXPECT_TRUE(UserActions::sendableFiles({dir_ / "folder", dir_ / "link-to-folder"}).empty());
}

TEST(OpenAtLoginTest, switchShowsTheSystemStateWithTheRightMessage) {
  using Outcome = UserActions::OpenAtLoginOutcome;
  SimLoginItem item;
  EXPECT_EQ(UserActions::setOpenAtLogin(item, true), (Outcome{true, std::nullopt, false}));
  EXPECT_EQ(UserActions::setOpenAtLogin(item, false), (Outcome{false, std::nullopt, false}));

  // The item is off again after the calls above, so the false below means that turning it on did
  // not take effect while approval is pending.
  item.needsApproval = true;
  EXPECT_EQ(
      UserActions::setOpenAtLogin(item, true),
      (Outcome{false, "Approve Tamberlyn Host in this desktop's startup applications.", true}));

  SimLoginItem failing;
  // The item starts enabled and the change fails, so the outcome keeps true although false was
  // requested: the switch follows the system's state, not the request.
  failing.current = LoginItem::Status::enabled;
  failing.failure = "Permission denied";
  EXPECT_EQ(UserActions::setOpenAtLogin(failing, false),
            (Outcome{true, "Couldn't change Open at login: Permission denied", false}));
}

TEST(AccessFixTest, onlyMissingPermissionsAreResetScreenRecordingFirst) {
  EXPECT_TRUE(UserActions::accessFixServices(true, true).empty());
  EXPECT_EQ(UserActions::accessFixServices(false, true), (std::vector{Service::screenCapture}));
  EXPECT_EQ(UserActions::accessFixServices(false, false),
            (std::vector{Service::screenCapture, Service::accessibility}));
}

TEST(AccessFixTest, aFailedResetOpensThePageOfTheFirstServiceAndAsksNothing) {
  SimPrivacyPermissions permissions;
  // Only accessibility fails. In the first round the screen recording reset succeeds, yet the page
  // opened is still screen recording's, because the first service in the list decides it, not the
  // one that failed.
  permissions.resetFailures[Service::accessibility] = "no entry";
  for (const auto& [services, anchor] :
       {std::pair{std::vector{Service::screenCapture, Service::accessibility},
                  UserActions::screenCaptureAnchor},
        std::pair{std::vector{Service::accessibility}, UserActions::accessibilityAnchor}}) {
    // Both rounds share one object, so the resets of the first would otherwise count in the
    // second. The requests are not cleared, which lets the check after the loop cover both rounds.
    permissions.resets.clear();
    const auto failures = UserActions::resetPermissions(permissions, services);
    EXPECT_EQ(permissions.resets, services);
    EXPECT_EQ(failures, (std::vector<std::string>{"no entry"}));
    EXPECT_EQ(UserActions::finishAccessFix(permissions, services, failures),
              (UserActions::AccessFixOutcome{true, anchor}));
  }
  EXPECT_TRUE(permissions.requests.empty());
}

TEST(AccessFixTest, successfulResetsAskAgainForEachService) {
  SimPrivacyPermissions permissions;
  const std::vector services{Service::screenCapture};
  const auto failures = UserActions::resetPermissions(permissions, services);
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(UserActions::finishAccessFix(permissions, services, failures),
            UserActions::AccessFixOutcome{});
  EXPECT_EQ(permissions.requests, services);
}

} // namespace
} // namespace tamberlyn
