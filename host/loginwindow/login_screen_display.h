#pragma once
// Where the login screen is drawn, for the agent, which its service starts with no display of
// its own: logind names seat0's active session; when that is the display manager's greeter on
// X11, its X display; the X server that listens for that display is the peer of a connection to
// its socket, and its authority file comes from the server's "-auth" argument or, failing that,
// from where a display manager is known to keep it. Only a server run by root and an authority
// file only root can change are taken: anything else could hand the agent's input and the
// cookie to another user's server.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace tamberlyn::LoginAccess {

struct LoginScreenDisplay {
  std::string display;             // ":0"
  std::filesystem::path authority; // the X authority file
};

enum class LoginScreenProblem {
  noLoginScreen, // logind cannot be asked, or seat0 shows no greeter
  wayland,       // the greeter runs on Wayland, which the agent cannot show
  noDisplay,     // an X11 greeter whose display or X server cannot be found
  noAuthority,   // no authority file that only root can change
};

std::string_view describe(LoginScreenProblem problem);

struct LoginScreenSources {
  // The bus logind is on; absent: the system bus.
  std::optional<std::string> busAddress;
  // The kernel's process folder.
  std::filesystem::path proc{"/proc"};
  // Where display managers keep a display's authority file ("{}" stands for the display).
  std::vector<std::string> knownAuthorities{"/run/lightdm/root/{}", "/var/run/lightdm/root/{}"};
};

std::variant<LoginScreenDisplay, LoginScreenProblem>
findLoginScreenDisplay(const LoginScreenSources& sources = {});

struct XServerProcess {
  pid_t pid = 0;
  uid_t uid = 0;
};

// The process that accepts connections on the X socket of display `display` (":N" or ":N.S"),
// as the kernel names the other end of a connection to it; nothing when none answers.
std::optional<XServerProcess> xServerProcess(std::string_view display);

// The value after "-auth" in a NUL-separated command line.
std::optional<std::string> authArgument(std::string_view commandLine);

// Whether `file` is a regular file of root's that nobody else can change.
bool onlyRootCanChange(const std::filesystem::path& file);

// The agent runs as its own user, which cannot read the login screen's authority file (root's
// alone). Its service's start step runs as root: it finds the login screen and leaves, in the
// agent's runtime folder, what it found and a copy of the authority file that the agent's user
// owns. These are the arguments of that step and of the stop step after it.
inline constexpr std::string_view prepareLoginScreenArgument = "--prepare-login-screen";
inline constexpr std::string_view releaseLoginScreenArgument = "--release-login-screen";
inline constexpr std::string_view preparedLoginScreenFile = "login-screen";
inline constexpr std::string_view preparedAuthorityFile = "Xauthority";

using FoundLoginScreen = std::variant<LoginScreenDisplay, LoginScreenProblem>;

// Leaves `found` in `folder` for `uid` and `gid`: the display and the authority file's copy, or
// the problem. The folder belongs to the agent's user, so nothing there is followed or opened
// as it is: each file is made new and renamed over what was there. False when that fails.
[[nodiscard]] bool writePreparedLoginScreen(const std::filesystem::path& folder,
                                            const FoundLoginScreen& found, uid_t uid, gid_t gid);

// What the start step left in `folder`, with the copy as the display's authority file; nothing
// when it left nothing readable.
std::optional<FoundLoginScreen> readPreparedLoginScreen(const std::filesystem::path& folder);

} // namespace tamberlyn::LoginAccess
