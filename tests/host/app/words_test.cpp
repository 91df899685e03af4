// The words a person reads speak of this computer and its desktop: every text the sources hold
// for the windows, the controller, the devices and the terminal, and every text the app's windows
// show over the scripted host, page by page and state by state in both schemes. The device's own
// vocabulary ("Pair a Mac", "iPhone, iPad or a Mac") is the one place a Mac is named.
#undef QT_WIDGETS_LIB // a QGuiApplication: QTest must not take it for a widgets application
#include "host/app/shell/host_navigation.h"
#include "host/app/ui/first_run_models.h"
#include "host/app/ui/host_model.h"
#include "host/app/ui/navigation_model.h"
#include "platform/sim/memory_settings_store.h"
#include "testing/fake_host.h"
#include "tests/host/app/support/qt_application.h"
#include "tools/ui-snap/snapshot.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaProperty>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;

// What a text must not say, and the device's own words that may.
const std::regex& forbidden() {
  static const std::regex words(R"(\bMac\b|macOS|⌘|Finder|System Settings|\bDock\b)");
  return words;
}
constexpr std::string_view deviceVocabulary[] = {"Pair a Mac", "iPhone, iPad or a Mac",
                                                 "iPhone, iPad and Mac", "From Mac"};

// The fault in `text`, if any: the text with the device's words taken out still names a Mac.
bool speaksOfAMac(std::string text) {
  // A paired device's kind line: the device is a Mac.
  if (text == "Mac")
    return false;
  for (auto allowed : deviceVocabulary)
    for (auto at = text.find(allowed); at != std::string::npos; at = text.find(allowed))
      text.erase(at, allowed.size());
  return std::regex_search(text, forbidden());
}

TEST(WordsRuleTest, NamesAMacOnlyInTheDevicesOwnWords) {
  const struct {
    std::string text;
    bool fault;
  } cases[] = {
      {"Keep this computer awake", false},
      {"Open Tamberlyn on your iPhone, iPad or a Mac.", false},
      {"Choose Pair a Mac.", false},
      {"Mac", false},
      {"keepMacAwake", false},
      {"MacBook Air", false},
      {"Your Mac, wherever you are", true},
      {"Pair a Mac, then this Mac", true},
      {"Settings (⌘,)", true},
      {"What macOS allows", true},
      {"Show the app in Finder", true},
      {"Open System Settings…", true},
      {"here and on the Dock icon", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(speaksOfAMac(c.text), c.fault) << c.text;
}

// --- The sources: every string literal outside comments ---

// The literals of a C++, QML or JavaScript file, comments skipped.
std::vector<std::pair<int, std::string>> literals(const std::string& source, bool cpp) {
  std::vector<std::pair<int, std::string>> found;
  int line = 1;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '\n') {
      ++line;
    } else if (c == '/' && i + 1 < source.size() && source[i + 1] == '/') {
      while (i < source.size() && source[i] != '\n')
        ++i;
      --i;
    } else if (c == '/' && i + 1 < source.size() && source[i + 1] == '*') {
      for (i += 2; i + 1 < source.size() && !(source[i] == '*' && source[i + 1] == '/'); ++i)
        line += source[i] == '\n';
      ++i;
    } else if (c == '"' || (c == '\'' && (!cpp || i == 0 || !std::isalnum(source[i - 1])))) {
      // In C++ a quote after a digit separates digits (1'000).
      std::string text;
      const int at = line;
      for (++i; i < source.size() && source[i] != c && source[i] != '\n'; ++i) {
        if (source[i] == '\\' && i + 1 < source.size())
          text += source[++i];
        else
          text += source[i];
      }
      found.emplace_back(at, text);
    }
  }
  return found;
}

TEST(WordsSourceTest, EveryTextInTheSourcesSpeaksOfThisComputer) {
  const char* root = std::getenv("TAMBERLYN_SOURCE_DIR");
  ASSERT_TRUE(root) << "TAMBERLYN_SOURCE_DIR names the source tree";
  // The app's windows and models, the controller and the texts it sends devices, the Activity
  // journal, the updater, the components, the helper and the login window's sign-in, and the
  // design system's blocks.
  const char* folders[] = {"host/app",        "host/core",         "host/activity", "host/updater",
                           "host/components", "host/helper",       "host/audio",    "host/display",
                           "host/main.cpp",   "kit/screensharing", "design"};
  std::size_t files = 0;
  std::vector<std::string> faults;
  auto check = [&](const fs::path& file) {
    const auto ext = file.extension();
    if (ext != ".cpp" && ext != ".h" && ext != ".qml" && ext != ".js")
      return;
    ++files;
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    for (const auto& [line, text] : literals(content.str(), ext == ".cpp" || ext == ".h"))
      if (speaksOfAMac(text))
        faults.push_back(fs::relative(file, root).string() + ":" + std::to_string(line) + ": " +
                         text);
  };
  for (const char* folder : folders) {
    const fs::path path = fs::path(root) / folder;
    if (fs::is_regular_file(path)) {
      check(path);
      continue;
    }
    for (const auto& entry : fs::recursive_directory_iterator(path))
      if (entry.is_regular_file())
        check(entry.path());
  }
  EXPECT_GT(files, 100u);
  for (const auto& fault : faults)
    ADD_FAILURE() << fault;
}

// --- The windows: every text of every page and state over the scripted host ---

struct Shot {
  std::string scenario;
  std::string page;         // "dashboard", "settings", "onboarding", or a snapshot file
  std::string section = {}; // for settings
  std::string step = {};    // for onboarding
  bool act = false;
};

std::vector<Shot> shots() {
  std::vector<Shot> all;
  // Every scenario on the main window (the onboarding on a first run) and its settings page.
  for (auto scenario : FakeHost::scenarios()) {
    const std::string name(scenario);
    const bool firstRun = name == "first-run" || name.starts_with("onboarding-");
    all.push_back({name, firstRun ? "onboarding" : "dashboard", "", "intro"});
    if (name.starts_with("permissions-") || name.starts_with("onboarding-"))
      all.push_back({name, "snaps/permissions-card.qml"});
    if (name.starts_with("activity"))
      all.push_back({name, "snaps/activity.qml"});
  }
  // Every settings section, over the scenarios that fill each.
  const char* sections[] = {"general",     "screen",   "meetingApps", "devices", "restartAndLogin",
                            "permissions", "activity", "help",        "about"};
  for (const char* scenario :
       {"paired", "connected", "settings-monitors", "settings-login-access", "trust-problem",
        "permissions-repair", "permissions-other-wayland", "permissions-no-xtest",
        "settings-channel", "uninstall-notes", "uninstall-failed"})
    for (const char* section : sections)
      all.push_back({scenario, "settings", section});
  for (auto scenario : FakeSettingsActionsHost::scenarios())
    for (const char* section : {"meetingApps", "restartAndLogin", "about"})
      all.push_back({std::string(scenario), "settings", section});
  all.push_back({"meeting-apps-outdated", "snaps/meeting-apps-sheet.qml", "meetingApps"});
  // Every onboarding step, before and after its action, on each kind of first run.
  for (const char* scenario :
       {"onboarding-nothing-set", "first-run", "onboarding-camera-approval",
        "onboarding-microphone-cancelled", "onboarding-login-refused", "onboarding-all-set",
        "permissions-repair", "onboarding-other-wayland", "onboarding-no-xtest"})
    for (auto step : Onboarding::steps)
      for (bool act : {false, true})
        all.push_back({scenario, "onboarding", "", std::string(Onboarding::name(step)), act});
  all.push_back({"session", "MenuBarPanel.qml"});
  return all;
}

// Every text-valued property of `object` and of everything it holds (attached tool tips and
// accessible names included).
void collectTexts(QObject* object, std::set<QObject*>& seen, std::set<std::string>& texts) {
  if (!object || !seen.insert(object).second)
    return;
  const auto* meta = object->metaObject();
  for (int i = 0; i < meta->propertyCount(); ++i) {
    const auto property = meta->property(i);
    if (property.metaType().id() == QMetaType::QString)
      texts.insert(property.read(object).toString().toStdString());
    else if (property.metaType().id() == QMetaType::QStringList)
      for (const auto& text : property.read(object).toStringList())
        texts.insert(text.toStdString());
  }
  for (auto* child : object->children())
    collectTexts(child, seen, texts);
  if (auto* item = qobject_cast<QQuickItem*>(object))
    for (auto* child : item->childItems())
      collectTexts(child, seen, texts);
}

// Every page and state, drawn as ui-snap draws it, in eight shares that ctest runs side by side
// (each share draws every eighth picture). The texts are the same in both schemes, so one is read.
constexpr std::size_t wordShares = 8;
class WordsWindowTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WordsWindowTest, EveryPageAndStateSpeaksOfThisComputer) {
  const char* root = std::getenv("TAMBERLYN_SOURCE_DIR");
  ASSERT_TRUE(root) << "TAMBERLYN_SOURCE_DIR names the source tree";
  testing::qtApplication();
  const QString ui = QString::fromUtf8(root) + QStringLiteral("/host/app/ui/");
  std::size_t texts = 0;
  std::size_t index = 0;
  // One engine for the share's pictures: each file is compiled once, and every picture still has
  // its own view, host and models.
  QQmlEngine engine;
  uisnap::prepareEngine(engine);
  for (const char* scheme : {"ice"}) {
    for (const auto& shot : shots()) {
      if (index++ % wordShares != GetParam())
        continue;
      const std::string where = shot.scenario + " " + shot.page + " " + shot.section + " " +
                                shot.step + (shot.act ? " act" : "") + " " + scheme;
      SCOPED_TRACE(where);
      ASSERT_TRUE(FakeHost::knowsScenario(shot.scenario));
      FakeHost host(shot.scenario);
      auto settings = std::make_shared<MemorySettingsStore>();
      settings->setBoolean(HostModel::noSplashKey, true);
      settings->setBoolean(HostModel::onboardingKey, shot.page != "onboarding");
      HostModel model(host, settings, [] {});
      HostNavigation navigation;
      NavigationModel navigationModel(navigation, &model);
      if (shot.page == "settings" || !shot.section.empty())
        navigationModel.openSettings(QString::fromStdString(shot.section));
      if (shot.scenario == "pairing-another" || shot.scenario == "expired")
        navigation.pairing.set(true);

      uisnap::SnapshotOptions options;
      options.scheme = QString::fromUtf8(scheme);
      options.time = QDateTime(QDate(2026, 6, 15), QTime(9, 41));
      options.size = QSize(980, 760);
      options.engine = &engine;
      const bool file = shot.page.ends_with(".qml");
      options.file =
          ui + (file ? (shot.page.starts_with("snaps/") ? QString() : QStringLiteral("qml/")) +
                           QString::fromStdString(shot.page)
                     : QStringLiteral("qml/HostMainView.qml"));
      options.initialProperties = {{QStringLiteral("host"), QVariant::fromValue(&model)},
                                   {QStringLiteral("nav"), QVariant::fromValue(&navigationModel)}};
      if (shot.page == "onboarding")
        options.prepare = [&shot](QQuickView& view) {
          auto* flow = view.rootObject()->findChild<OnboardingModel*>();
          ASSERT_TRUE(flow);
          const auto step = QString::fromStdString(shot.step);
          flow->go(step);
          if (shot.act)
            flow->act(step);
          if (shot.act && shot.step == "startup")
            flow->setStartup(true);
        };
      auto picture = uisnap::render(options);
      ASSERT_TRUE(picture.error.isEmpty()) << picture.error.toStdString();
      std::set<QObject*> seen;
      std::set<std::string> shown;
      collectTexts(picture.view->rootObject(), seen, shown);
      texts += shown.size();
      for (const auto& text : shown)
        EXPECT_FALSE(speaksOfAMac(text)) << text;
      // What the view let go of goes before the next picture, while its host still lives.
      picture.view.reset();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  EXPECT_GT(texts, 50u);
}
INSTANTIATE_TEST_SUITE_P(Shares, WordsWindowTest, ::testing::Range<std::size_t>(0, wordShares));

} // namespace
} // namespace tamberlyn
