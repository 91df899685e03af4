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
// Elevation refused without a dismissed prompt: a wrong password, or nothing on the desktop that
// could ask for one. Callers that name the password (the components, the restart page) rely on
// the word.
inline constexpr std::string_view installerNotAuthorizedMessage =
    "The administrator password wasn't accepted, or no authentication agent is running to ask "
    "for it.";

// A script that could not be started or did not succeed; `what()` is the text the user sees.
// Callers recognise a dismissed password prompt by the word "cancel" in it. Scripts must not end
// with status 127 themselves: through polkit that status means the elevation was refused.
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
