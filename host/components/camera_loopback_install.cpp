/*
 * Builds the root scripts that set up or remove the virtual camera, and checks from the user's
 * side what is in place. Both sides take their paths from one Layout and their file contents from
 * the same text functions, so the checks compare against exactly what the install script writes.
 * The script builders only return text and run nothing. The checks read the files and the kernel's
 * device names, and one of them also runs modinfo.
 */
#include "host/components/camera_loopback_install.h"

#include "host/components/quiet_command.h"
#include "platform/shell_quoting.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace tamberlyn::CameraLoopbackInstall {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view fileName = "tamberlyn-camera";
// logind's seat rules (73-seat-late) turn the `uaccess` tag into the seat user's access, so our
// rule must come before them.
constexpr std::string_view ruleName = "70-tamberlyn-camera.rules";
// Starts all three files, whose formats each take a leading # as a comment. It is part of the
// exact text the in-place check compares, so changing it makes existing installs read as not in
// place.
constexpr std::string_view header =
    "# Tamberlyn Camera: the virtual camera meeting apps see, as a v4l2loopback device.";

std::string q(const fs::path& path) {
  return shellQuoted(path.string());
}

// Through polkit a status of 127 means the elevation was refused: a command the script could not
// find must not read as that. Files are made 0644 and folders 0755 whatever the caller's umask.
std::string script(const std::string& body) {
  // The body must end with a newline, because the shell accepts the closing brace only where a
  // command can start. Braces open no subshell, so an `exit 3` in the body ends the whole script
  // with 3 and skips the mapping below, while a body that falls through with 127 ends with 1.
  return "umask 022\n{\n" + body + "}\nstatus=$?\nif [ \"$status\" -eq 127 ]; then exit 1; fi\n" +
         "exit \"$status\"\n";
}

std::string writeFile(const fs::path& file, const std::string& text) {
  return writeFileCommand(file.string(), text);
}

// The text is an argument and not the format, so a percent sign or backslash in it prints as it
// is.
std::string complain(std::string_view text) {
  return "printf '%s\\n' " + shellQuoted(text) + " >&2";
}

// Nullopt means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace

Layout Layout::system() {
  return {"/etc/modules-load.d",
          "/etc/modprobe.d",
          "/etc/udev/rules.d",
          "/sys",
          "/dev",
          "/usr/sbin/modprobe",
          "/usr/sbin/modinfo",
          "/usr/bin/v4l2loopback-ctl",
          "/usr/bin/udevadm"};
}

Layout Layout::under(const fs::path& root) {
  const Layout real = system();
  // The leading slash has to go, since joining an absolute path would discard the root:
  // /etc/modprobe.d under /tmp/t becomes /tmp/t/etc/modprobe.d.
  const auto in = [&](const fs::path& path) { return root / path.relative_path(); };
  return {in(real.modulesLoadFolder), in(real.modprobeFolder), in(real.udevRulesFolder),
          in(real.sysFolder),         in(real.devFolder),      in(real.modprobe),
          in(real.modinfo),           in(real.control),        in(real.udevadm)};
}

fs::path Layout::modulesLoadFile() const {
  return modulesLoadFolder / (std::string(fileName) + ".conf");
}
fs::path Layout::modprobeFile() const {
  return modprobeFolder / (std::string(fileName) + ".conf");
}
fs::path Layout::udevRuleFile() const {
  return udevRulesFolder / std::string(ruleName);
}
fs::path Layout::loadedModule() const {
  return sysFolder / "module" / std::string(moduleName);
}
fs::path Layout::virtualVideoDevices() const {
  return sysFolder / "devices" / "virtual" / "video4linux";
}

std::string modulesLoadText() {
  return std::string(header) + "\n" + std::string(moduleName) + "\n";
}

// Modprobe applies these options only while loading the module. When it is loaded already, the
// install script passes the same label and exclusive_caps value to the control tool instead.
std::string modprobeText() {
  return std::string(header) + "\noptions " + std::string(moduleName) + " card_label=\"" +
         std::string(cardLabel) + "\" exclusive_caps=1\n";
}

std::string udevRuleText() {
  // Not the video group: the camera is the person's at the seat, and follows the seat when
  // another user switches in.
  return std::string(header) + "\nSUBSYSTEM==\"video4linux\", ATTR{name}==\"" +
         std::string(cardLabel) + "\", GROUP=\"root\", MODE=\"0600\", TAG+=\"uaccess\"\n";
}

// The module check comes first, so a missing module ends the script before any file is written.
// The steps after it are chained with &&, so a failed one skips the rest and gives the script its
// status; the udevadm calls end in `|| true` and cannot fail it. The files come before modprobe,
// which reads the label from them. With no video device the glob stays literal, fails the -r test
// and leaves `ours` empty.
std::string installScript(const Layout& layout) {
  const std::string label = shellQuoted(cardLabel);
  const std::string udevadm = q(layout.udevadm);
  return script(
      "if ! " + q(layout.modinfo) + " " + std::string(moduleName) + " >/dev/null 2>&1; then\n  " +
      complain(moduleMissingText) + "\n  exit " + std::to_string(moduleMissingStatus) + "\nfi\n" +
      "mkdir -p -- " + q(layout.modulesLoadFolder) + " &&\n" +
      writeFile(layout.modulesLoadFile(), modulesLoadText()) + " &&\nmkdir -p -- " +
      q(layout.modprobeFolder) + " &&\n" + writeFile(layout.modprobeFile(), modprobeText()) +
      " &&\nmkdir -p -- " + q(layout.udevRulesFolder) + " &&\n" +
      writeFile(layout.udevRuleFile(), udevRuleText()) + " &&\n{ " + udevadm +
      " control --reload || true; } &&\n"
      // Loaded already (by another program, or by us before): never reload it with other
      // options; add our device beside the others unless it is there.
      "if [ -d " +
      q(layout.loadedModule()) + " ]; then\n  ours=''\n  for device in " +
      q(layout.virtualVideoDevices()) +
      "/video*; do\n    if [ -r \"$device/name\" ] && [ \"$(cat -- \"$device/name\")\" = " + label +
      " ]; then ours=1; fi\n  done\n  if [ -z \"$ours\" ]; then\n    if [ ! -x " +
      q(layout.control) + " ]; then\n      " + complain(controlMissingText) +
      "\n      exit 1\n    fi\n    " + q(layout.control) + " add -n " + label +
      " -x 1\n  fi\nelse\n  " + q(layout.modprobe) + " " + std::string(moduleName) +
      "\nfi &&\n"
      // A device made before our rule existed gets its owner and mode now.
      "{ " +
      udevadm + " trigger --subsystem-match=video4linux --action=change || true; }\n");
}

std::string removalScript(const Layout& layout) {
  const std::string label = shellQuoted(cardLabel);
  return script("rm -f -- " + q(layout.modulesLoadFile()) + " " + q(layout.modprobeFile()) + " " +
                q(layout.udevRuleFile()) + " &&\n{ " + q(layout.udevadm) +
                " control --reload || true; } &&\nif [ -d " + q(layout.loadedModule()) +
                " ]; then\n  others=''\n  for device in " + q(layout.virtualVideoDevices()) +
                "/video*; do\n    [ -r \"$device/name\" ] || continue\n    if [ \"$(cat -- "
                "\"$device/name\")\" = " +
                label + " ]; then\n      if [ -x " + q(layout.control) + " ]; then " +
                q(layout.control) + " delete " + q(layout.devFolder) +
                "/\"${device##*/}\" || true; fi\n    else\n      others=1\n    fi\n  done\n"
                // Only ours was on it: unload it, unless something still holds it open.
                "  if [ -z \"$others\" ]; then " +
                q(layout.modprobe) + " -r " + std::string(moduleName) + " || true; fi\nfi\n");
}

bool moduleInstalled(const Layout& layout) {
  // A loaded module counts as installed without asking modinfo.
  if (fs::is_directory(layout.loadedModule()))
    return true;
  return runQuietly({layout.modinfo.string(), std::string(moduleName)}) == 0;
}

std::optional<fs::path> ourDevice(const Layout& layout) {
  std::error_code error;
  std::vector<fs::path> devices;
  // The error code keeps a missing folder from throwing: while the module is not loaded the folder
  // may not exist, and the loop then sees no entries.
  for (const auto& entry : fs::directory_iterator(layout.virtualVideoDevices(), error))
    if (entry.path().filename().string().starts_with("video"))
      devices.push_back(entry.path());
  // Directory order is unspecified, so sorting makes the choice repeatable if several devices
  // carry the label. It goes by text: video10 comes before video2.
  std::sort(devices.begin(), devices.end());
  for (const auto& device : devices) {
    auto name = readText(device / "name");
    if (!name)
      continue;
    // The kernel ends the name with a newline, which would defeat the comparison. The scripts need
    // no such step because `$(...)` drops it.
    while (!name->empty() && name->back() == '\n')
      name->pop_back();
    if (*name == cardLabel)
      return layout.devFolder / device.filename();
  }
  return std::nullopt;
}

// A file that cannot be read gives nullopt, which equals no text, so a missing file and an edited
// one both read as not in place.
bool inPlace(const Layout& layout) {
  return readText(layout.modulesLoadFile()) == modulesLoadText() &&
         readText(layout.modprobeFile()) == modprobeText() &&
         readText(layout.udevRuleFile()) == udevRuleText() && ourDevice(layout).has_value();
}

// Looks at existence alone, so files with changed text still count, and a device without any of
// the files does not. A path that cannot be examined counts as absent.
bool anyInstalled(const Layout& layout) {
  std::error_code error;
  return fs::exists(layout.modulesLoadFile(), error) || fs::exists(layout.modprobeFile(), error) ||
         fs::exists(layout.udevRuleFile(), error);
}

} // namespace tamberlyn::CameraLoopbackInstall
