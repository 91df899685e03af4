// The camera's kernel-side root scripts, run for real under /bin/sh on a temporary root whose
// /sys, modinfo, modprobe, v4l2loopback-ctl and udevadm are stand-ins: the stand-in module makes
// a device named by the card label our modprobe.d entry gives, as the real one does. What lands
// where with which text and mode, which device is added or taken away, and when the module is
// left alone.
#include "host/components/camera_loopback_install.h"
#include "platform/linux/pkexec_administrator_runner.h"
#include "platform/shell_quoting.h"
#include "tests/support/temp_folder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
namespace Loopback = CameraLoopbackInstall;

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary, closed at the end of its statement, so the whole text is on disk
// before the script can be run.
void writeExecutable(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
  fs::permissions(file, fs::perms::owner_all);
}

// A temporary root with the stand-ins in place and nothing of ours installed.
struct Stage {
  // Sets up the tools only: no module is installed or loaded yet. The control tool's text is just
  // prepared here, and `withControl` writes it for the cases that have one.
  Stage() {
    root = folder.path() / "Team's root";
    layout = Loopback::Layout::under(root);
    calls = folder.path() / "calls";
    // The stand-ins quote every path as the scripts do: the root's name has a quote in it.
    const auto q = [](const fs::path& path) { return shellQuoted(path.string()); };
    const std::string log = " >> " + q(calls) + "\n";
    const std::string devices = q(layout.virtualVideoDevices());
    // Numbers a new device by counting those present: with no folder the count is 0 and video0 is
    // made, with video0 there it makes video1. This relies on the numbers having no gaps.
    const std::string next =
        "n=$(ls " + devices + " 2>/dev/null | wc -l)\nmkdir -p " + devices + "/video$n\n";
    // The exit status of the test is the script's own, so modinfo succeeds only once
    // `moduleInstalled` has made the marker file.
    writeExecutable(layout.modinfo, "#!/bin/sh\n[ -e " + q(root / "installed") + " ]\n");
    // With -r the module and all its devices go. Otherwise the device's name is cut out of the
    // modprobe.d entry, so an install script that loaded the module before writing that entry
    // would get a device with an empty name.
    writeExecutable(layout.modprobe,
                    "#!/bin/sh\necho \"modprobe $*\"" + log + "if [ \"$1\" = -r ]; then rm -rf " +
                        q(layout.loadedModule()) + " " + devices + "; exit 0; fi\n" + "mkdir -p " +
                        q(layout.loadedModule()) + "\n" + next +
                        "sed -n 's/.*card_label=\"\\([^\"]*\\)\".*/\\1/p' " +
                        q(layout.modprobeFile()) + " > " + devices + "/video$n/name\n");
    // For `add -n <label> -x 1` the name is taken from the third argument, which shows that the
    // label arrived as one argument; the log alone could not, as "$*" joins them with spaces. For
    // `delete` everything up to the last slash is dropped, so a path ending in /video1 removes
    // video1.
    control = "#!/bin/sh\necho \"ctl $*\"" + log + "case \"$1\" in\n  add) " + next +
              "printf '%s\\n' \"$3\" > " + devices + "/video$n/name;;\n  delete) rm -rf " +
              devices + "/\"${2##*/}\";;\nesac\n";
    writeExecutable(layout.udevadm, "#!/bin/sh\nexit 0\n");
  }

  void moduleInstalled() { std::ofstream(root / "installed"); }
  void withControl() { writeExecutable(layout.control, control); }
  // The module loaded already, with devices of these names.
  void loadedWith(const std::vector<std::string>& names) {
    // Makes the folders directly instead of through modprobe, so this state leaves nothing in the
    // call log.
    fs::create_directories(layout.loadedModule());
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto device = layout.virtualVideoDevices() / ("video" + std::to_string(i));
      fs::create_directories(device);
      std::ofstream(device / "name") << names[i] << "\n";
    }
  }
  // Looks at video0 to video3 only and skips missing numbers, so a device keeps its place in the
  // list when a lower one is deleted. The names keep their line end.
  std::vector<std::string> deviceNames() {
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
      const auto file = layout.virtualVideoDevices() / ("video" + std::to_string(i)) / "name";
      if (fs::exists(file))
        names.push_back(readText(file));
    }
    return names;
  }
  // Runs `script` as root would; the error's text, or nothing when it succeeded.
  std::optional<std::string> run(const std::string& script) {
    // Only a script that failed becomes a text. Another exception passes through and fails the
    // test.
    try {
      asRoot.runAsAdministrator(script);
      return std::nullopt;
    } catch (const AdministratorScriptFailed& failure) {
      return failure.what();
    }
  }

  TempFolder folder;
  fs::path root;
  fs::path calls;
  std::string control;
  Loopback::Layout layout;
  // The pkexec path names nothing, so a script can succeed only when the runner starts /bin/sh
  // directly.
  PkexecAdministratorRunner asRoot{{"/nonexistent/pkexec", "/bin/sh", true}};
};

// `lstat` gives a link's own mode, not its target's. The mask drops the file type but keeps the
// setuid, setgid and sticky bits, so a stray one of those shows up too.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// With the line end, because `deviceNames` returns each name file whole.
const std::string ours = "Tamberlyn Camera\n";
const std::string studio = "Studio Camera\n";
using Names = std::vector<std::string>;

// A missing module stops the script before it writes anything. A loaded module without our device
// needs the control tool, and the module itself is not reloaded, as that would take the other
// program's device away.
TEST(CameraLoopbackScripts, InstallLoadsTheModuleOrAddsOurDeviceBesideAnotherProgramsOnly) {
  struct Case {
    const char* name;
    bool installed;
    bool control;
    // Nothing means the module is not loaded; otherwise the devices it has, numbered from video0.
    std::optional<Names> loaded;
    std::optional<std::string_view> error;
    std::string calls;
    Names devices;
  };
  const std::vector<Case> cases{
      {"not installed", false, true, std::nullopt, Loopback::moduleMissingText, "", {}},
      {"not loaded", true, false, std::nullopt, std::nullopt, "modprobe v4l2loopback\n", {ours}},
      {"another program's",
       true,
       true,
       Names{"Studio Camera"},
       std::nullopt,
       "ctl add -n Tamberlyn Camera -x 1\n",
       {studio, ours}},
      {"ours already", true, false, Names{"Tamberlyn Camera"}, std::nullopt, "", {ours}},
      {"another program's, no control tool",
       true,
       false,
       Names{"Studio Camera"},
       Loopback::controlMissingText,
       "",
       {studio}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stage stage;
    if (c.installed)
      stage.moduleInstalled();
    if (c.control)
      stage.withControl();
    if (c.loaded)
      stage.loadedWith(*c.loaded);
    // Whatever the caller's umask, what root makes is readable by all and writable by root only.
    const mode_t umask = ::umask(0);
    const auto error = stage.run(Loopback::installScript(stage.layout));
    ::umask(umask);

    EXPECT_EQ(error, c.error ? std::optional<std::string>(*c.error) : std::nullopt);
    // The whole log is compared, so an extra call fails as well as a missing one.
    EXPECT_EQ(readText(stage.calls), c.calls);
    EXPECT_EQ(stage.deviceNames(), c.devices);
    // Asks whether the module is installed, not whether the script succeeded: without the control
    // tool the script fails, yet all three files are already in place.
    if (c.installed) {
      EXPECT_EQ(readText(stage.layout.modulesLoadFile()), Loopback::modulesLoadText());
      EXPECT_EQ(readText(stage.layout.modprobeFile()), Loopback::modprobeText());
      EXPECT_EQ(readText(stage.layout.udevRuleFile()), Loopback::udevRuleText());
      for (const auto& file : {stage.layout.modulesLoadFile(), stage.layout.modprobeFile(),
                               stage.layout.udevRuleFile()})
        EXPECT_EQ(modeOf(file), 0644u) << file;
      EXPECT_EQ(modeOf(stage.layout.udevRulesFolder), 0755u);
    } else {
      EXPECT_FALSE(Loopback::anyInstalled(stage.layout));
    }
    // Files alone are not enough for `inPlace`: it is false in the case where they are written but
    // our device could not be added.
    EXPECT_EQ(Loopback::inPlace(stage.layout), !c.error);
  }
}

// The two longer texts are searched with a line end on both sides, so the entry has to be a line
// of its own and cannot be part of a comment. The card label and the name the udev rule matches
// must stay the same text, or the rule would not apply to our device.
TEST(CameraLoopbackScripts, TheFilesSayWhatTheKernelAndUdevNeed) {
  EXPECT_EQ(Loopback::modulesLoadText(), "# Tamberlyn Camera: the virtual camera meeting apps see, "
                                         "as a v4l2loopback device.\nv4l2loopback\n");
  EXPECT_NE(Loopback::modprobeText().find(
                "\noptions v4l2loopback card_label=\"Tamberlyn Camera\" exclusive_caps=1\n"),
            std::string::npos);
  // Before logind's seat rules, so the tag is acted on; nobody but the seat's user and root.
  EXPECT_NE(Loopback::udevRuleText().find(
                "\nSUBSYSTEM==\"video4linux\", ATTR{name}==\"Tamberlyn Camera\", GROUP=\"root\", "
                "MODE=\"0600\", TAG+=\"uaccess\"\n"),
            std::string::npos);
  // udev takes rule files in the order of their names whatever folder they are in, so comparing
  // the file names as strings is enough.
  EXPECT_LT(Loopback::Layout::system().udevRuleFile().filename().string(), "73-seat-late.rules");
}

TEST(CameraLoopbackScripts, RemovalUnloadsTheModuleOnlyWhenNoOtherProgramHasADeviceOnIt) {
  struct Case {
    const char* name;
    std::optional<Names> loaded;
    // '@' stands for the device folder, whose path is known only once the stage exists.
    std::string calls;
    Names devices;
    bool stillLoaded;
  };
  const std::vector<Case> cases{
      {"ours alone",
       Names{"Tamberlyn Camera"},
       "ctl delete @/video0\nmodprobe -r v4l2loopback\n",
       {},
       false},
      {"beside another program's",
       Names{"Studio Camera", "Tamberlyn Camera"},
       "ctl delete @/video1\n",
       {studio},
       true},
      {"another program's alone", Names{"Studio Camera"}, "", {studio}, true},
      {"not loaded", std::nullopt, "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stage stage;
    stage.moduleInstalled();
    stage.withControl();
    ASSERT_EQ(stage.run(Loopback::installScript(stage.layout)), std::nullopt);
    // The install above loaded the module and made a device. Both are dropped here so that the
    // case's own state takes their place, while the installed files stay for the removal to find.
    fs::remove_all(stage.layout.sysFolder);
    // Leaves only the removal's calls to compare.
    fs::remove(stage.calls);
    if (c.loaded)
      stage.loadedWith(*c.loaded);

    EXPECT_EQ(stage.run(Loopback::removalScript(stage.layout)), std::nullopt);
    auto expected = c.calls;
    // Each search starts at the beginning again, so the loop relies on the device folder's path
    // having no '@' in it.
    for (auto at = expected.find('@'); at != std::string::npos; at = expected.find('@'))
      expected.replace(at, 1, stage.layout.devFolder.string());
    EXPECT_EQ(readText(stage.calls), expected);
    EXPECT_EQ(stage.deviceNames(), c.devices);
    EXPECT_EQ(fs::exists(stage.layout.loadedModule()), c.stillLoaded);
    // Our files go in every case, also where the module stays loaded for another program.
    EXPECT_FALSE(Loopback::anyInstalled(stage.layout));
    // Again, with nothing left to remove.
    EXPECT_EQ(stage.run(Loopback::removalScript(stage.layout)), std::nullopt);
  }
}

} // namespace
} // namespace tamberlyn
