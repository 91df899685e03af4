#pragma once
// Runs one shell script with administrator rights. The script travels on the shell's standard
// input, never on a command line, so pairing secrets embedded in it are invisible to other users.
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamberlyn {

// The runner's sentences.
inline constexpr std::string_view installerPrepareFailedMessage = "Couldn't prepare the installer.";
inline constexpr std::string_view installerCancelledMessage = "The installer was cancelled.";

// A script that could not be started or did not succeed; `what()` is the text the user sees.
// Callers recognise a dismissed password prompt by the word "cancel" in it.
class AdministratorScriptFailed : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class AdministratorRunner {
public:
  virtual ~AdministratorRunner() = default;
  // Blocks until the script has finished; throws AdministratorScriptFailed otherwise.
  virtual void runAsAdministrator(std::string_view script) = 0;
};

} // namespace tamberlyn
