// Runs the helper daemon's code on a layout a test made (folder, socket, tools, signing), for
// tests only: the shipped executable takes none of these from outside.
#include "host/helper/helper_daemon.h"

#include <cstdlib>
#include <iostream>
#include <string>

using namespace tamberlyn;

// Defaults are set first and options are applied in order on top of them, so a repeated option
// keeps its last value. An unknown name stops with 2 before the daemon starts.
int main(int argc, char** argv) {
  HelperDaemonOptions options;
  options.now = [] { return std::chrono::system_clock::now(); };
  // Disk unlock counts as unsupported unless `--unlock` names a tool, which replaces this object.
  options.diskUnlock = std::make_shared<UnsupportedDiskUnlockRestart>();
  options.handlerGrace = std::chrono::milliseconds(5'000);
  // Options need a value after them, so the loop normally stops one short of the end. `--release`
  // stands alone and may come last, which the second half of the condition allows.
  for (int i = 1; i + 1 < argc || (i < argc && std::string(argv[i]) == "--release"); ++i) {
    const std::string option = argv[i];
    // Skips the step that takes a value, so the next argument is read as an option.
    if (option == "--release") {
      options.releaseInstall = true;
      continue;
    }
    const std::string value = argv[++i];
    if (option == "--support")
      options.supportDirectory = value;
    else if (option == "--socket")
      options.socketPath = value;
    else if (option == "--bundle")
      options.ownBundle = value;
    else if (option == "--shutdown")
      options.shutdownTool = value;
    else if (option == "--restart-authority")
      options.restartAuthority = value;
    else if (option == "--loginctl")
      options.sessionManager.loginctl = value;
    else if (option == "--busctl")
      options.sessionManager.busctl = value;
    else if (option == "--namespace-reference")
      options.namespaceReference = std::stoi(value);
    else if (option == "--unlock")
      options.diskUnlock = std::make_shared<ToolDiskUnlockRestart>(value);
    else if (option == "--release-team")
      options.teams.release = value;
    else if (option == "--own-team")
      options.teams.own = value;
    else if (option == "--frame-timeout")
      options.frameTimeout = std::chrono::milliseconds(std::stoi(value));
    else {
      std::cerr << "unknown option " << option << "\n";
      return 2;
    }
  }
  return runHelperDaemon(options);
}
