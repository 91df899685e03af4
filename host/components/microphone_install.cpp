/*
 * Builds, as text, the root scripts that install and remove the virtual microphone; nothing here
 * runs them. driverFiles comes first: it lists the driver's files with their hashes or throws, and
 * installScript writes that list into its script. The script copies the driver into a staging
 * folder, holds the copy to the list, and only then puts it in place and writes the start-up
 * files. Both scripts take their paths from Layout and pass through withStatusMapped.
 */
#include "host/components/microphone_install.h"

#include "host/components/component_records.h"
#include "kit/protocol/json.h"
#include "kit/protocol/unique_fd.h"
#include "platform/bundle_manifest.h"
#include "platform/paths.h"
#include "platform/shell_quoting.h"

#include <fcntl.h>
#include <stdexcept>

namespace tamberlyn::MicrophoneInstall {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view header =
    "# Tamberlyn Microphone: the virtual microphone meeting apps record from.";

// Through polkit a status of 127 means the elevation was refused: a command the script could not
// find must not read as that.
std::string withStatusMapped(const std::vector<std::string>& commands) {
  // The && chain stops at the first failure, whose status $? then holds: 0 stays 0, 2 stays 2, 127
  // becomes 1. An entry with its own || must come in braces: the shell ranks && and || equally, so
  // an earlier failure would run that entry's fallback.
  std::string body;
  for (const auto& command : commands)
    body += (body.empty() ? "" : " &&\n  ") + command;
  return "{\n  " + body +
         "\n}\nstatus=$?\nif [ \"$status\" -eq 127 ]; then exit 1; fi\nexit \"$status\"\n";
}

std::string writeFile(const fs::path& file, const std::string& text) {
  return writeFileCommand(file.string(), text);
}

// Borrows the JSON coding of Bytes, whose string form the script decodes with base64 -d. Line
// breaks and odd characters in file names thus pass through echo unchanged.
std::string base64Text(std::string_view text) {
  const Bytes bytes(text.begin(), text.end());
  return JsonCoding<Bytes>::encode(bytes).get<std::string>();
}

// Far beyond any driver description.
constexpr std::uintmax_t maximumDriverBytes = 64 * 1024 * 1024;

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
  // relative_path drops the leading slash, because joining an absolute path would discard root.
  // With root /tmp/t the PulseAudio folder becomes /tmp/t/etc/pulse/default.pa.d.
  return {root / real.pluginFolder.relative_path(), root / real.pulseDropInFolder.relative_path(),
          root / real.pipewireDropInFolder.relative_path()};
}

fs::path Layout::installedDriver() const {
  return pluginFolder / std::string(Components::microphoneDriverName);
}
fs::path Layout::pulseDropIn() const {
  // The ending is appended: the name contains dots, and replace_extension would cut off
  // ".microphone".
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
  // Failing is switched back on, since the setting would otherwise carry over to the default
  // script's lines after the include.
  return text + ".fail\n";
}

std::string pipewireDropInText(const std::vector<ModuleLoad>& modules) {
  std::string text = std::string(header) + "\npulse.cmd = [\n";
  for (const auto& module : modules)
    text += "    { cmd = \"load-module\" args = " +
            spaJsonString(module.name + " " + module.arguments) + " flags = [ \"nofail\" ] }\n";
  return text + "]\n";
}

std::map<std::string, std::string> driverFiles(const fs::path& bundle) {
  const std::string prefix = std::string(Components::microphoneDriverName) + "/";
  std::map<std::string, std::string> files;
  const SignedBundle signedBundle = checkSignedBundle(bundle);
  switch (signedBundle.check.signing) {
  case BundleSigning::valid:
    // These hashes come from the signature, so the script's copy is held to what was signed. The
    // slash in the prefix keeps out a sibling whose name merely begins like the driver's.
    for (const auto& [name, hash] : signedBundle.fileHashes)
      if (name.starts_with(prefix))
        files.emplace(name.substr(prefix.size()), hash);
    break;
  case BundleSigning::absent: {
    // A development build has nothing signed: root's copy is held to what this process reads
    // now, so nothing can be put in between.
    const fs::path driver = bundle / std::string(Components::microphoneDriverName);
    std::error_code error;
    fs::recursive_directory_iterator it(driver, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      const auto status = it->symlink_status(error);
      if (error || fs::is_directory(status))
        continue;
      // O_NOFOLLOW makes a link fail to open, and O_NONBLOCK keeps a named pipe from stalling the
      // open. Both end without a hash, which refuses the whole driver rather than leaving the
      // entry out of the list.
      UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      const auto hash = fd && fs::is_regular_file(status)
                            ? boundedSha256(fd.get(), maximumDriverBytes, std::nullopt)
                            : std::nullopt;
      if (!hash)
        throw std::runtime_error(std::string(driverUnsignedMessage));
      files.emplace(it->path().lexically_relative(driver).generic_string(), *hash);
    }
    if (error)
      throw std::runtime_error(std::string(driverUnsignedMessage));
    break;
  }
  default:
    throw std::runtime_error(std::string(driverUnsignedMessage));
  }
  for (const auto& [name, hash] : files) {
    (void)hash;
    // The script's lists hold one name per line, and sha256sum has its own escaping for
    // backslashes and line breaks, so such names are refused from either source.
    if (name.empty() || name.find_first_of("\n\r\\") != std::string::npos)
      throw std::runtime_error(std::string(driverUnsignedMessage));
  }
  if (files.empty())
    throw std::runtime_error(std::string(driverUnsignedMessage));
  return files;
}

std::string installScript(const Layout& layout, const fs::path& bundledDriver,
                          const std::vector<ModuleLoad>& modules,
                          const std::map<std::string, std::string>& files) {
  const std::string folder = shellQuoted(layout.pluginFolder.string());
  const std::string installed = shellQuoted(layout.installedDriver().string());
  std::string expected;
  std::string sums;
  for (const auto& [name, hash] : files) {
    // Has the shape find prints with '%y %P', such as "f Contents/Info.plist". Both lists go
    // through sort in the script, so the map's order need not match the shell's.
    expected += "f " + name + "\n";
    sums += hash + "  " + name + "\n";
  }
  // The tail of each check: it prints the reason to stderr and exits with 1 at once, skipping the
  // status mapping but not the trap that removes the staging folder.
  const std::string mismatch =
      " || { echo " + shellQuoted(driverMismatchMessage) + " >&2; exit 1; }";
  const std::string stage = "\"$STAGE/driver\"";
  // The order matters. Staging lies inside the plug-in folder, so the final mv is a rename on the
  // same file system. Links are refused before chown and chmod touch anything, and the hashes are
  // checked after the copy belongs to root. The old driver is removed only once every check has
  // passed, so a refused copy leaves the earlier installation and its start-up files as they were.
  return "umask 022\n"
         // The staging folder goes whatever happens to the script.
         "STAGE=\ntrap 'if [ -n \"$STAGE\" ]; then rm -rf -- \"$STAGE\"; fi' EXIT\n" +
         withStatusMapped({
             "mkdir -p -- " + folder,
             "STAGE=$(mktemp -d -- " +
                 shellQuoted((layout.pluginFolder / ".stage-XXXXXX").string()) + ")",
             // Root makes the copy's folder and copies the contents of the user's folder into
             // it: a folder swapped for a link can change what is copied (refused below), never
             // where root's files go or which files root changes.
             "mkdir -m 700 -- " + stage,
             "{ { [ -d " + shellQuoted(bundledDriver.string()) + " ] && [ ! -L " +
                 shellQuoted(bundledDriver.string()) + " ]; }" + mismatch + "; }",
             "cp -R -P -T -- " + shellQuoted((bundledDriver / ".").string()) + " " + stage,
             // Nothing but folders and single-linked regular files is owned or changed.
             "{ [ -z \"$(find -P " + stage +
                 " -mindepth 1 \\( \\( ! -type d ! -type f \\) -o \\( -type f -links +1 \\) \\) "
                 "-print -quit)\" ]" +
                 mismatch + "; }",
             "chown -R -P 0:0 -- " + stage,
             "find -P " + stage + " -type d -exec chmod 0755 {} +",
             "find -P " + stage + " -type f -exec chmod 0644 {} +",
             // The copy is exactly the signed driver: no file more or less, no changed byte.
             "{ echo " + shellQuoted(base64Text(expected)) +
                 " | base64 -d | sort > \"$STAGE/expected\"; }",
             "{ (cd " + stage +
                 " && find . -mindepth 1 ! -type d -printf '%y %P\\n') | sort > "
                 "\"$STAGE/found\"; }",
             "{ cmp -s \"$STAGE/expected\" \"$STAGE/found\"" + mismatch + "; }",
             "{ echo " + shellQuoted(base64Text(sums)) + " | base64 -d > \"$STAGE/sums\"; }",
             "{ (cd " + stage +
                 " && sha256sum -c --strict --quiet \"$STAGE/sums\" >/dev/null 2>&1)" + mismatch +
                 "; }",
             "rm -rf -- " + installed,
             "mv -T -- " + stage + " " + installed,
             "mkdir -p -- " + shellQuoted(layout.pulseDropInFolder.string()),
             writeFile(layout.pulseDropIn(), pulseDropInText(modules)),
             "mkdir -p -- " + shellQuoted(layout.pipewireDropInFolder.string()),
             writeFile(layout.pipewireDropIn(), pipewireDropInText(modules)),
         });
}

std::string removalScript(const Layout& layout) {
  // The -f flags let missing files pass. The drop-in folders stay, as other software may use them.
  return withStatusMapped({
      "rm -rf -- " + shellQuoted(layout.installedDriver().string()),
      "rm -f -- " + shellQuoted(layout.pulseDropIn().string()) + " " +
          shellQuoted(layout.pipewireDropIn().string()),
  });
}

} // namespace tamberlyn::MicrophoneInstall
