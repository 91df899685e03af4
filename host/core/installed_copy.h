#pragma once
// The installer role's look at the two Applications folders ("/Applications" and
// "~/Applications" as `Paths` maps them): is this very build installed there, or a newer one?
// A candidate is the folder plus the running bundle's own folder name; no other name counts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamberlyn {

// The folders searched, in order: the system's first.
std::vector<std::filesystem::path> applicationsFolders();

// True when `candidate` is not the running bundle itself (links resolved) and its description
// names `identifier` and exactly `version`.
bool isSameBuild(const std::filesystem::path& candidate, const std::filesystem::path& running,
                 std::string_view identifier, std::string_view version);

// The first candidate of the same build; nothing when the running bundle has no identifier or
// version.
std::optional<std::filesystem::path>
installedCopy(const std::filesystem::path& running,
              const std::vector<std::filesystem::path>& folders = applicationsFolders());

// The first candidate with our identifier and a strictly higher build number, with that number;
// nothing when the running bundle's build is not a number.
std::optional<std::pair<std::filesystem::path, std::int64_t>>
newerInstalledCopy(const std::filesystem::path& running,
                   const std::vector<std::filesystem::path>& folders = applicationsFolders());

// What the installer window shows for the two answers.
namespace InstallerText {
inline constexpr std::string_view title = "Install Tamberlyn Host";
inline constexpr std::string_view dragStep =
    "1. Move the Tamberlyn Host folder into ~/Applications, or /opt for everyone.";
inline constexpr std::string_view openStep = "2. Open it from there to set up your devices.";
inline constexpr std::string_view openApplications = "Open ~/Applications";
inline constexpr std::string_view openHost = "Open Tamberlyn Host";
inline constexpr std::string_view showApp = "Show the app in Files";
inline constexpr std::string_view quit = "Quit";
inline constexpr std::string_view openFailed =
    "The installed Host couldn’t open. Try opening Tamberlyn Host from ~/Applications or /opt. ";

// The two numbered steps, or the newer build's sentence.
std::string instructions(const std::optional<std::int64_t>& newerBuild);
std::string newerSentence(std::int64_t build);
} // namespace InstallerText

} // namespace tamberlyn
