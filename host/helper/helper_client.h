#pragma once
// The host's privileged helper: every root action goes through `performHelperCall` to the helper
// daemon, one connection and one status challenge per call, with a 30 s deadline.
#include "host/core/services/login_window.h"
#include "host/helper/helper_call.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tamberlyn {

class HelperClient final : public PrivilegedHelper {
public:
  struct Options {
    HelperCallEnvironment environment;
    // The running app's bundle, which an update installs; empty when it has no path.
    std::filesystem::path bundlePath;
    // The name of the user running the app, sent with a disk-unlocking restart.
    std::function<std::optional<std::string>()> userName;
    // Whether the helper is installed, and whether its copy of the app differs from this one.
    std::function<bool()> installed;
    std::function<bool()> copyDiffers;
  };

  explicit HelperClient(Options options);

  bool loginAccessInstalled() const override;
  bool installedCopyDiffers() const override;
  void replaceAccessFile(AccessFileSource source, Authorization authorized,
                         Completion completion) override;
  void updateInstalledCopy(Authorization authorized, Completion completion) override;
  void restart(std::optional<SecretBytes> password,
               std::shared_ptr<HelperCallCancellation> cancellation, Authorization authorized,
               Completion completion) override;

  // The user running this process, from the password database.
  static std::optional<std::string> currentUserName();

private:
  Options options_;
};

} // namespace tamberlyn
