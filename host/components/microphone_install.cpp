#include "host/components/microphone_install.h"

#include "host/components/component_records.h"
#include "platform/paths.h"
#include "platform/shell_quoting.h"

namespace tamberlyn::MicrophoneInstall {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view header =
    "# Tamberlyn Microphone: the virtual microphone meeting apps record from.";

// Through polkit a status of 127 means the elevation was refused: a command the script could not
// find must not read as that.
std::string withStatusMapped(const std::vector<std::string>& commands) {
  std::string body;
  for (const auto& command : commands)
    body += (body.empty() ? "" : " &&\n  ") + command;
  return "{\n  " + body +
         "\n}\nstatus=$?\nif [ \"$status\" -eq 127 ]; then exit 1; fi\nexit \"$status\"\n";
}

std::string writeFile(const fs::path& file, const std::string& text) {
  // One printf argument per line, each quoted: the text reaches the file unchanged.
  std::string command = "printf '%s\\n'";
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    command += " " + shellQuoted(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return command + " > " + shellQuoted(file.string()) + " && chmod 0644 " +
         shellQuoted(file.string());
}

std::string spaJsonString(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"')
      quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

} // namespace

Layout Layout::system() {
  return {Paths::audioPlugIns(), "/etc/pulse/default.pa.d", "/etc/pipewire/pipewire-pulse.conf.d"};
}

Layout Layout::under(const fs::path& root) {
  const Layout real = system();
  return {root / real.pluginFolder.relative_path(), root / real.pulseDropInFolder.relative_path(),
          root / real.pipewireDropInFolder.relative_path()};
}

fs::path Layout::installedDriver() const {
  return pluginFolder / std::string(Components::microphoneDriverName);
}
fs::path Layout::pulseDropIn() const {
  return pulseDropInFolder / (std::string(dropInName) + ".pa");
}
fs::path Layout::pipewireDropIn() const {
  return pipewireDropInFolder / (std::string(dropInName) + ".conf");
}

std::string pulseDropInText(const std::vector<ModuleLoad>& modules) {
  // A module that fails must not stop the user's sound server from starting.
  std::string text = std::string(header) + "\n.nofail\n";
  for (const auto& module : modules)
    text += "load-module " + module.name + " " + module.arguments + "\n";
  return text + ".fail\n";
}

std::string pipewireDropInText(const std::vector<ModuleLoad>& modules) {
  std::string text = std::string(header) + "\npulse.cmd = [\n";
  for (const auto& module : modules)
    text += "    { cmd = \"load-module\" args = " +
            spaJsonString(module.name + " " + module.arguments) + " flags = [ \"nofail\" ] }\n";
  return text + "]\n";
}

std::string installScript(const Layout& layout, const fs::path& bundledDriver,
                          const std::vector<ModuleLoad>& modules) {
  const std::string folder = shellQuoted(layout.pluginFolder.string());
  const std::string installed = shellQuoted(layout.installedDriver().string());
  return withStatusMapped({
      "mkdir -p -- " + folder,
      "rm -rf -- " + installed,
      "cp -R -P -- " + shellQuoted(bundledDriver.string()) + " " + installed,
      // Links stay links (-h): nothing outside the copy changes owner.
      "chown -R -h root:root -- " + installed,
      "chmod -R go-w -- " + installed,
      "mkdir -p -- " + shellQuoted(layout.pulseDropInFolder.string()),
      writeFile(layout.pulseDropIn(), pulseDropInText(modules)),
      "mkdir -p -- " + shellQuoted(layout.pipewireDropInFolder.string()),
      writeFile(layout.pipewireDropIn(), pipewireDropInText(modules)),
  });
}

std::string removalScript(const Layout& layout) {
  return withStatusMapped({
      "rm -rf -- " + shellQuoted(layout.installedDriver().string()),
      "rm -f -- " + shellQuoted(layout.pulseDropIn().string()) + " " +
          shellQuoted(layout.pipewireDropIn().string()),
  });
}

} // namespace tamberlyn::MicrophoneInstall
