#pragma once
// Installing the virtual microphone on this system: the app's "TamberlynMicrophone.driver" folder
// (its description only; the sound servers need no library) copied root-owned into the audio
// plug-in folder, and start-up files that make every later PulseAudio or PipeWire session load
// the microphone's two modules. The scripts run as root through the administrator runner; their
// text is fixed here, never copied from the user-writable bundle, and every path is quoted.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn::MicrophoneInstall {

inline constexpr std::string_view dropInName = "com.vellacourt.tamberlyn.microphone";

// Where everything lives. `system()` is the real layout; tests move all of it under a root.
struct Layout {
  std::filesystem::path pluginFolder;
  // Debian's PulseAudio includes this folder from its default script ("*.pa" files).
  std::filesystem::path pulseDropInFolder;
  // pipewire-pulse reads "*.conf" files here.
  std::filesystem::path pipewireDropInFolder;

  static Layout system();
  static Layout under(const std::filesystem::path& root);

  std::filesystem::path installedDriver() const;
  std::filesystem::path pulseDropIn() const;
  std::filesystem::path pipewireDropIn() const;
};

// One module a sound server loads: its name and its arguments.
struct ModuleLoad {
  std::string name;
  std::string arguments;
};

// The start-up files' exact text.
std::string pulseDropInText(const std::vector<ModuleLoad>& modules);
std::string pipewireDropInText(const std::vector<ModuleLoad>& modules);

// Copies `bundledDriver` in and writes both start-up files.
std::string installScript(const Layout& layout, const std::filesystem::path& bundledDriver,
                          const std::vector<ModuleLoad>& modules);
// Removes the installed copy and both start-up files; succeeds when nothing was installed.
std::string removalScript(const Layout& layout);

} // namespace tamberlyn::MicrophoneInstall
