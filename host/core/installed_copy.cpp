/*
 * Tells whether the running bundle is also installed in one of the given folders, as the same
 * build or as a newer one, and words the installer's advice from the second answer. Both searches
 * build one path per folder from the running bundle's own folder name, leave out the running
 * bundle itself and compare the descriptions readBundleInfo gives. The first match in folder order
 * ends a search, and nothing is kept between calls.
 */
#include "host/core/installed_copy.h"

#include "host/core/bundle_info.h"
#include "platform/paths.h"

namespace tamberlyn {

namespace fs = std::filesystem;

namespace {

// Both resolved; a path that cannot be resolved is never the running bundle.
bool isSameFolder(const fs::path& a, const fs::path& b) {
  std::error_code error;
  // canonical fails for a path that does not exist, so a missing candidate yields false here and
  // goes on to readBundleInfo.
  const auto first = fs::canonical(a, error);
  if (error)
    return false;
  const auto second = fs::canonical(b, error);
  return !error && first == second;
}

std::vector<fs::path> candidates(const fs::path& running, const std::vector<fs::path>& folders) {
  std::vector<fs::path> found;
  // A trailing slash leaves the last component empty: for /opt/Host/ the parent is /opt/Host,
  // whose filename gives Host.
  const auto name = running.lexically_normal().filename().empty()
                        ? running.lexically_normal().parent_path().filename()
                        : running.lexically_normal().filename();
  for (const auto& folder : folders)
    found.push_back(folder / name);
  return found;
}

} // namespace

std::vector<fs::path> applicationsFolders() {
  return {Paths::applications(), Paths::current().userApplications()};
}

bool isSameBuild(const fs::path& candidate, const fs::path& running, std::string_view identifier,
                 std::string_view version) {
  if (isSameFolder(candidate, running))
    return false;
  const auto info = readBundleInfo(candidate);
  // A description without an identifier or version compares unequal, since an empty optional never
  // equals a value.
  return info && info->identifier == identifier && info->version == version;
}

std::optional<fs::path> installedCopy(const fs::path& running,
                                      const std::vector<fs::path>& folders) {
  const auto own = readBundleInfo(running);
  if (!own || !own->identifier || !own->version)
    return std::nullopt;
  for (const auto& candidate : candidates(running, folders))
    if (isSameBuild(candidate, running, *own->identifier, *own->version))
      return candidate;
  return std::nullopt;
}

std::optional<std::pair<fs::path, std::int64_t>>
newerInstalledCopy(const fs::path& running, const std::vector<fs::path>& folders) {
  const auto own = readBundleInfo(running);
  if (!own || !own->identifier || !own->version)
    return std::nullopt;
  const auto build = parseBuildNumber(*own->version);
  if (!build)
    return std::nullopt;
  for (const auto& candidate : candidates(running, folders)) {
    if (isSameFolder(candidate, running))
      continue;
    const auto info = readBundleInfo(candidate);
    if (!info || info->identifier != own->identifier || !info->version)
      continue;
    const auto theirs = parseBuildNumber(*info->version);
    // The first higher build wins, not the highest: with build 40 running and 41 and 45 in the two
    // folders, 41 is returned.
    if (theirs && *theirs > *build)
      return std::make_pair(candidate, *theirs);
  }
  return std::nullopt;
}

namespace InstallerText {

std::string newerSentence(std::int64_t build) {
  return "A newer Tamberlyn Host (build " + std::to_string(build) +
         ") is already in ~/Applications or /opt. Open it instead of installing this older copy.";
}

std::string instructions(const std::optional<std::int64_t>& newerBuild) {
  if (newerBuild)
    return newerSentence(*newerBuild);
  return std::string(dragStep) + "\n" + std::string(openStep);
}

} // namespace InstallerText

} // namespace tamberlyn
