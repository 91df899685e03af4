#pragma once
// The roles one host executable serves, and how the entry chooses among them: the privileged
// helper daemon ("--helper"), the login-window agent ("--login-window"), the host app (bundle in an
// Applications folder) and the drag-to-Applications installer (anywhere else).
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

class Log;

inline constexpr std::string_view helperArgument = "--helper";
inline constexpr std::string_view loginWindowArgument = "--login-window";

enum class HostRole { helperDaemon, loginWindowAgent, hostApp, installer };

// True when one element of `arguments` equals `flag` exactly; a longer argument that only starts
// with or contains it does not count, and its position does not matter.
bool hasWholeArgument(std::span<const std::string> arguments, std::string_view flag);

// The process's whole argument list (the program name first), read once from the kernel.
const std::vector<std::string>& processArguments();

// The process-wide role flags, each computed once on first use and fixed afterwards; safe to read
// from any thread. `isLoginWindowAgent` is the flag shared code consults to switch features off;
// `isHelperDaemon` is read only by the entry.
bool isHelperDaemon();
bool isLoginWindowAgent();

// The role for `arguments`: "--helper" wins over "--login-window"; only without either is the
// bundle's location asked about (`bundleIsInApplicationsFolder` is not called otherwise).
HostRole chooseRole(std::span<const std::string> arguments,
                    const std::function<bool()>& bundleIsInApplicationsFolder);

// True when the folder holding `bundle`, after resolving symbolic links, is exactly
// `applications` or `userApplications`. A bundle in a subfolder of either is not "in
// Applications"; nor is one in a folder that is merely named "Applications".
bool isInApplicationsFolder(const std::filesystem::path& bundle,
                            const std::filesystem::path& applications,
                            const std::filesystem::path& userApplications);
// The same for this system's folders ("/Applications" and "~/Applications" as `Paths` maps them).
bool isInApplicationsFolder(const std::filesystem::path& bundle);

// The running application's bundle: the folder holding this executable, links resolved.
std::filesystem::path mainBundlePath();

std::string_view roleName(HostRole role);

// The root support folder the helper daemon writes and the login-window agent reads:
// "/Library/Application Support/Tamberlyn" as `Paths` maps it ("/var/lib/Tamberlyn").
std::filesystem::path helperSupportDirectory();

// The one log of the helper daemon, the login-window agent and its watchdog (category
// "login-access").
const Log& loginAccessLog();

} // namespace tamberlyn
