/*
 * Checks how Paths picks user folders from XDG variables and turns macOS-style paths into Linux
 * ones. makePaths supplies a fixed home and a map in place of the process environment, so results
 * don't depend on the account running the tests. The downloads test also puts a real
 * user-dirs.dirs in a temporary folder that XDG_CONFIG_HOME names.
 */
#include "platform/paths.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <map>

namespace tamberlyn {
namespace {

Paths makePaths(std::map<std::string, std::string> variables) {
  // The lambda holds its own copy of the map, so lookups stay valid after this function returns. A
  // variable set to "" comes back as an empty string, while an absent one gives nullopt; the tests
  // need both.
  return Paths("/home/ada", [variables](std::string_view name) -> std::optional<std::string> {
    auto it = variables.find(std::string(name));
    if (it == variables.end())
      return std::nullopt;
    return it->second;
  });
}

TEST(Paths, ApplicationSupportFollowsXdgDataHomeOnlyWhenAbsolute) {
  EXPECT_EQ(makePaths({}).userApplicationSupport(), "/home/ada/.local/share");
  EXPECT_EQ(makePaths({{"XDG_DATA_HOME", "/data/ada"}}).userApplicationSupport(), "/data/ada");
  // Relative and empty values are ignored, as the XDG rules ask.
  EXPECT_EQ(makePaths({{"XDG_DATA_HOME", "rel/data"}}).userApplicationSupport(),
            "/home/ada/.local/share");
  EXPECT_EQ(makePaths({{"XDG_DATA_HOME", ""}}).userApplicationSupport(), "/home/ada/.local/share");
  EXPECT_EQ(makePaths({}).userConfiguration(), "/home/ada/.config");
  EXPECT_EQ(makePaths({{"XDG_CONFIG_HOME", "/cfg"}}).userConfiguration(), "/cfg");
}

TEST(Paths, DownloadsFollowTheEnvironmentThenTheUserDirsFile) {
  testing::TempFolder config;
  // One Paths object serves the whole loop, though the file is written only later and replaced for
  // each case. The expectations hold only if downloads() reads the file on each call instead of
  // remembering the first answer.
  const auto paths = makePaths({{"XDG_CONFIG_HOME", config.path().string()}});
  EXPECT_EQ(paths.downloads(), "/home/ada/Downloads"); // no file
  const struct {
    const char* line;
    const char* expected;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"", "/home/ada/Fetched"},
      {"XDG_DOWNLOAD_DIR=\"/srv/in\"", "/srv/in"},
      {"XDG_DOWNLOAD_DIR=\"relative/in\"", "/home/ada/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/", "/home/ada/Downloads"}, // unterminated
      {"XDG_DESKTOP_DIR=\"$HOME/Desk\"", "/home/ada/Downloads"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("# written by the desktop\n") + c.line + "\n";
    testing::TempFolder::writeFile(config.path() / "user-dirs.dirs", asBytes(text));
    EXPECT_EQ(paths.downloads(), c.expected) << c.line;
  }
  EXPECT_EQ(makePaths({{"XDG_CONFIG_HOME", config.path().string()},
                       {"XDG_DOWNLOAD_DIR", "/mnt/downloads"}})
                .downloads(),
            "/mnt/downloads");
}

// The matched folder is swapped and the rest of the path kept: with XDG_DATA_HOME=/data/ada,
// "~/Library/Application Support" becomes "/data/ada" and what follows is appended.
// "/Applications" goes to /opt, but "~/Applications" stays under the home folder.
TEST(Paths, MapsMacFoldersOntoTheLinuxLayout) {
  const auto paths = makePaths({{"XDG_DATA_HOME", "/data/ada"}});
  const struct {
    const char* mac;
    const char* expected;
  } cases[] = {
      {"~/Library/Application Support/Tamberlyn Host/trusted-devices.json",
       "/data/ada/Tamberlyn Host/trusted-devices.json"},
      {"~/Library/Application Support", "/data/ada"},
      {"/Applications/Tamberlyn Host", "/opt/Tamberlyn Host"},
      {"/Applications", "/opt"},
      {"~/Applications/Tamberlyn Host", "/home/ada/Applications/Tamberlyn Host"},
      {"/Library/Application Support/Tamberlyn", "/var/lib/Tamberlyn"},
      {"/Library/Logs/Tamberlyn", "/var/log/Tamberlyn"},
      {"~/Documents", "/home/ada/Documents"},
      {"~", "/home/ada"},
      // Only whole components match.
      {"/ApplicationsX/a", "/ApplicationsX/a"},
      {"~other/file", "~other/file"},
      {"/usr/bin/env", "/usr/bin/env"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(paths.map(c.mac), c.expected) << c.mac;
}

TEST(Paths, CurrentUsesAnAbsoluteHome) {
  // This one reads the real environment, so only a property true for any account can be checked.
  const auto paths = Paths::current();
  EXPECT_TRUE(paths.home().is_absolute());
}

} // namespace
} // namespace tamberlyn
