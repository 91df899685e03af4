/*
 * Decides which role this process plays and provides the paths, names and log that go with it. The
 * choice rests first on whole command-line arguments, read back from the kernel, and only then on
 * whether the folder around the executable sits in an Applications folder. The argument list, the
 * two role flags, the support folder and the log are function-local statics, so each is made on
 * first use and kept for the life of the process.
 */
#include "host/core/roles.h"

#include "host/core/login_access_file.h"
#include "kit/runtime/log.h"
#include "platform/paths.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace tamberlyn {

namespace fs = std::filesystem;

bool hasWholeArgument(std::span<const std::string> arguments, std::string_view flag) {
  return std::any_of(arguments.begin(), arguments.end(),
                     [flag](const std::string& argument) { return argument == flag; });
}

const std::vector<std::string>& processArguments() {
  // NUL-separated, exactly as the process was started; no shell quoting to undo.
  static const std::vector<std::string> arguments = [] {
    std::vector<std::string> list;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < all.size()) {
      // When the last entry has no closing NUL, find returns npos; clamping it to the size keeps
      // end + 1 from wrapping to 0 and reading the list again forever. With "a", NUL, "bc", NUL
      // the ends are 1 and 4, start then reaches the size, 5, and no empty entry follows the last.
      const auto end = std::min(all.find('\0', start), all.size());
      list.emplace_back(all.substr(start, end - start));
      start = end + 1;
    }
    return list;
  }();
  return arguments;
}

bool isHelperDaemon() {
  static const bool value = hasWholeArgument(processArguments(), helperArgument);
  return value;
}

bool isLoginWindowAgent() {
  static const bool value = hasWholeArgument(processArguments(), loginWindowArgument);
  return value;
}

HostRole chooseRole(std::span<const std::string> arguments,
                    const std::function<bool()>& bundleIsInApplicationsFolder) {
  if (hasWholeArgument(arguments, helperArgument))
    return HostRole::helperDaemon;
  if (hasWholeArgument(arguments, loginWindowArgument))
    return HostRole::loginWindowAgent;
  return bundleIsInApplicationsFolder() ? HostRole::hostApp : HostRole::installer;
}

bool isInApplicationsFolder(const fs::path& bundle, const fs::path& applications,
                            const fs::path& userApplications) {
  std::error_code error;
  // Fails for a path that does not exist, which then counts as not being in Applications.
  const fs::path resolved = fs::canonical(bundle, error);
  if (error)
    return false;
  const fs::path parent = resolved.parent_path();
  return parent == applications.lexically_normal() || parent == userApplications.lexically_normal();
}

bool isInApplicationsFolder(const fs::path& bundle) {
  const Paths paths = Paths::current();
  return isInApplicationsFolder(bundle, Paths::applications(), paths.userApplications());
}

fs::path mainBundlePath() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error)
    return {};
  return executable.parent_path();
}

std::string_view roleName(HostRole role) {
  switch (role) {
  case HostRole::helperDaemon:
    return "helper";
  case HostRole::loginWindowAgent:
    return "login-window agent";
  case HostRole::hostApp:
    return "app";
  case HostRole::installer:
    return "installer";
  }
  // Reached only with a value that is none of the enumerators.
  return "unknown";
}

fs::path helperSupportDirectory() {
  static const fs::path folder =
      Paths::localApplicationSupport() / LoginAccess::helperSupportFolderName;
  return folder;
}

const Log& loginAccessLog() {
  static const Log log("login-access");
  return log;
}

} // namespace tamberlyn
