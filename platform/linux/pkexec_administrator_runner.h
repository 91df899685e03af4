#pragma once
// Administrator scripts through polkit: `pkexec --disable-internal-agent /bin/sh -s` with the
// script on standard input, or, for a process that already is root, the shell itself.
#include "platform/administrator_runner.h"

#include <filesystem>
#include <string>

namespace tamberlyn {

class PkexecAdministratorRunner final : public AdministratorRunner {
public:
  // pkexec's status when the user dismissed the authentication dialog.
  static constexpr int dismissedStatus = 126;
  // pkexec's status when authentication failed or no authentication agent could ask.
  static constexpr int notAuthorizedStatus = 127;

  struct Options {
    std::filesystem::path pkexec{"/usr/bin/pkexec"};
    std::filesystem::path shell{"/bin/sh"};
    // Root needs no elevation; the default asks the kernel.
    bool runningAsRoot = defaultRunningAsRoot();
  };
  static bool defaultRunningAsRoot();

  PkexecAdministratorRunner() : PkexecAdministratorRunner(Options{}) {}
  explicit PkexecAdministratorRunner(Options options);

  void runAsAdministrator(std::string_view script) override;

  // The last non-blank line of what the script wrote to its error output; empty when none.
  static std::string lastErrorLine(std::string_view errorOutput);

private:
  Options options_;
};

} // namespace tamberlyn
