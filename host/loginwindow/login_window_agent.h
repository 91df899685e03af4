#pragma once
// The body of the "--login-window" process: the host controller in its login-window variant on
// the process's main loop (listener on its own port, paired devices from the access file, its
// watchdogs), until the system ends the agent with SIGTERM.
#include "host/core/login_access_file.h"
#include "host/core/services/screen_media.h"
#include "host/loginwindow/login_window_access.h"
#include "kit/runtime/asio_executor.h"
#include "kit/screensharing/screen_sharing_client.h"
#include "platform/login_screen.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tamberlyn {

class HostController;

struct LoginWindowAgentOptions {
  std::string appVersion;
  // The access file the helper writes, and who alone may have written it.
  std::filesystem::path accessFile = LoginAccess::accessFilePath();
  uid_t accessFileOwner = 0;
  // 47101 unless set; 0 picks a free port.
  std::optional<std::uint16_t> port;
  // Where the listener listens ("::": every address).
  std::string listenAddress = "::";
  // Whether the agent announces itself through DNS-SD.
  bool advertise = true;
  // The agent's own defaults (the app's domain in this folder).
  std::filesystem::path settingsFolder;
  LoginWindowAccess::Options access;
  // Makes the client a sign-in at the login screen goes through; the RFB client that answers
  // only a service run by root unless set.
  ScreenSharingClientFactory screenSharing;
  // The process's one controller, kept for the life of the process; tests make one of their
  // own that ends with the run.
  bool processController = true;
  // Makes each session's input injector; none drops device input.
  InputInjectorFactory makeInputInjector;
  // Runs on the main loop once the agent runs.
  std::function<void(HostController&)> onRunning;
  // Who has the screen. With it the agent serves only while the login screen shows: it waits for
  // the login screen before it listens, and ends once anything else has the screen (a user logged
  // in), for its service to start it again for the next login screen. Absent: it serves at once.
  std::shared_ptr<LoginScreenWatch> loginScreen;
};

// Runs the agent on `loop` (on the calling thread) until SIGTERM or SIGINT, which say goodbye to
// connected devices and end the loop, until the login screen it served gives way, or until the
// loop is quit; returns the exit status, 0.
int runLoginWindowAgent(MainLoop& loop, LoginWindowAgentOptions options);

// The computer's own screen sharing service through RFB on the loopback address; the password is
// sent only when the listener on that port belongs to root.
ScreenSharingClientFactory screenSharingClientFactory();

namespace LoginAccess {

inline constexpr std::string_view agentRunningMessage = "login-window agent running";
inline constexpr std::string_view waitingForLoginScreenMessage =
    "login window: waiting for the login screen";
inline constexpr std::string_view loginScreenGoneMessage =
    "login window: the login screen gave way; the agent ends";

// The "--login-window" process on this system's folders and desktop; ends the process with
// status 0 when the loop ends.
[[noreturn]] void agentMain(std::string appVersion);

} // namespace LoginAccess

} // namespace tamberlyn
