/*
 * Hands the staged update over to a shell that outlives the app. The script loops until OLD_PID is
 * gone, so the app has to quit after starting it. It then starts whatever stands at TARGET: the
 * new copy, or the old bundle when moving it aside or copying failed.
 */
#include "host/updater/update_installation.h"

namespace tamberlyn {

namespace {

constexpr std::string_view shellPath = "/bin/sh";

} // namespace

// The copy goes through "cp -a" and the app starts again detached, as its installed program.
const std::string_view replacementScript =
    "while /bin/kill -0 \"$OLD_PID\" 2>/dev/null; do /bin/sleep 0.2; done\n"
    "/bin/rm -rf \"$TARGET.previous\"\n"
    "if /bin/mv \"$TARGET\" \"$TARGET.previous\"; then\n"
    "  if /bin/cp -a \"$STAGED\" \"$TARGET\"; then\n"
    "    /bin/rm -rf \"$TARGET.previous\" \"$STAGED\"\n"
    "  else\n"
    "    /bin/rm -rf \"$TARGET\"; /bin/mv \"$TARGET.previous\" \"$TARGET\"\n"
    "  fi\n"
    "fi\n"
    "/usr/bin/setsid -f \"$TARGET/tamberlyn-host\" </dev/null >/dev/null 2>&1";

const std::vector<std::string_view> replacementDesktopVariables = {"DISPLAY",
                                                                   "XAUTHORITY",
                                                                   "WAYLAND_DISPLAY",
                                                                   "XDG_SESSION_TYPE",
                                                                   "XDG_CURRENT_DESKTOP",
                                                                   "XDG_RUNTIME_DIR",
                                                                   "DBUS_SESSION_BUS_ADDRESS",
                                                                   "HOME",
                                                                   "LANG"};

std::vector<std::string>
replacementEnvironment(pid_t oldPid, const std::filesystem::path& target,
                       const std::filesystem::path& staged,
                       const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  // The script expands these inside double quotes, so a path with a space, such as one ending in
  // "Tamberlyn Host", stays one word and needs no escaping here.
  std::vector<std::string> environment = {"OLD_PID=" + std::to_string(oldPid),
                                          "TARGET=" + target.string(), "STAGED=" + staged.string()};
  // A variable that the lookup doesn't know is left out instead of being passed empty.
  for (const auto name : replacementDesktopVariables)
    if (const auto value = lookup(name))
      environment.push_back(std::string(name) + "=" + *value);
  return environment;
}

DetachedStart startReplacement(const std::vector<std::string>& environment) {
  // The shell's path appears twice: once as the program to run, once as its own first argument.
  // The script is a single argument after "-c".
  return startDetached(std::string(shellPath),
                       {std::string(shellPath), "-c", std::string(replacementScript)}, environment);
}

} // namespace tamberlyn
