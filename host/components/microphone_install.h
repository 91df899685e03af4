#pragma once
// Installing the virtual microphone on this system: the app's "TamberlynMicrophone.driver" folder
// (its description only; the sound servers need no library) copied root-owned into the audio
// plug-in folder, and start-up files that make every later PulseAudio or PipeWire session load
// the microphone's two modules. The scripts run as root through the administrator runner; their
// text is fixed here, never copied from the user-writable bundle, and every path is quoted.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn::MicrophoneInstall {

inline constexpr std::string_view dropInName = "com.vellacourt.tamberlyn.microphone";
// Why the script refused the copy it made of the driver.
inline constexpr std::string_view driverMismatchMessage =
    "The microphone component doesn't match its signature.";
// Why no script was built: the bundle's signature is broken or the driver can't be read.
inline constexpr std::string_view driverUnsignedMessage =
    "The microphone component can't be checked against its signature.";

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

// The driver's files in `bundle` by their path inside the driver folder, with their SHA-256: as
// its valid signature names them, or for an unsigned development build as read now. Throws
// std::runtime_error with driverUnsignedMessage for a broken signature or an unreadable driver.
std::map<std::string, std::string> driverFiles(const std::filesystem::path& bundle);

// Copies the contents of `bundledDriver` into a folder root makes, refuses the copy unless it is
// exactly `files` (see driverFiles), and writes both start-up files.
std::string installScript(const Layout& layout, const std::filesystem::path& bundledDriver,
                          const std::vector<ModuleLoad>& modules,
                          const std::map<std::string, std::string>& files);
// Removes the installed copy and both start-up files; succeeds when nothing was installed.
std::string removalScript(const Layout& layout);

} // namespace tamberlyn::MicrophoneInstall
