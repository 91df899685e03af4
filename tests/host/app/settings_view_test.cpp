// The settings window drawn offscreen over a scripted host, inside the main view as the window
// holds it: Back through the sections left, the permissions dot, removing devices (named like
// the session or not) with the confirmation's keys, Escape and Return on the page, each control
// reaching the host's operation or stored key, and the appearance picker turning the whole
// window dark.
#include "design/qt/appearance_controller.h"
#include "design/qt/desktop_settings.h"
#include "host/app/shell/host_navigation.h"
#include "host/app/ui/host_model.h"
#include "host/app/ui/navigation_model.h"
#include "host/app/ui/settings_model.h"
#include "host/core/host_controller.h"
#include "platform/sim/memory_settings_store.h"
#include "testing/fake_host.h"
#include "tests/host/app/support/press.h"
#include "tests/host/app/support/qt_application.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <set>

Q_IMPORT_QML_PLUGIN(Tamberlyn_DesignPlugin)
Q_IMPORT_QML_PLUGIN(Tamberlyn_HostPlugin)

namespace tamberlyn {
namespace {

class SettingsViewTest : public ::testing::Test {
protected:
  void SetUp() override {
    static design::NoDesktopSettings quiet;
    design::AppearanceController::instance().setDesktopSettings(&quiet);
    settings_->setBoolean(HostModel::noSplashKey, true);
    settings_->setBoolean(HostModel::onboardingKey, true);
  }
  void TearDown() override {
    design::AppearanceController::instance().apply(QStringLiteral("system"));
    design::AppearanceController::instance().setSettings(nullptr);
  }

  // The main view on the settings at `section`, in a shown, active window.
  void open(std::string_view scenario, SettingsSection section, int height = 900) {
    host_ = std::make_unique<FakeHost>(scenario);
    model_ = std::make_unique<HostModel>(*host_, settings_, [this] { ++quits_; });
    navModel_ = std::make_unique<NavigationModel>(nav_, model_.get());
    nav_.openSettings(section);
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine_,
                            QStringLiteral("qrc:/qt/qml/Tamberlyn/Host/HostMainView.qml"));
    ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
    view_.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(
        {{QStringLiteral("host"), QVariant::fromValue(model_.get())},
         {QStringLiteral("nav"), QVariant::fromValue(navModel_.get())}})));
    ASSERT_TRUE(view_);
    window_.resize(980, height);
    view_->setParentItem(window_.contentItem());
    view_->setSize(QSizeF(980, height));
    window_.show();
    window_.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window_, testing::viewDeadlineMs));
    settle();
  }

  static QQuickItem* find(QQuickItem* from, const QString& name) {
    if (from->objectName() == name)
      return from;
    for (auto* child : from->childItems())
      if (auto* found = find(child, name))
        return found;
    return nullptr;
  }
  // By object name inside the settings (the dashboard behind them has names of its own).
  QQuickItem* item(const QString& name) const {
    auto* settings = find(view_.get(), QStringLiteral("settingsPage"));
    return settings ? find(settings, name) : nullptr;
  }
  // `name` inside the element named `within` (a device's rows share their names).
  QQuickItem* item(const QString& within, const QString& name) const {
    auto* scope = item(within);
    return scope ? find(scope, name) : nullptr;
  }
  bool shown(QQuickItem* found) const { return found && found->isVisible(); }
  bool shown(const QString& name) const { return shown(item(name)); }
  // Pressed once it shows: a section's page fades in after the sidebar changes it.
  void click(QQuickItem* target) {
    ASSERT_TRUE(testing::showsSoon(target));
    ASSERT_TRUE(testing::press(target));
  }
  void click(const QString& name) { click(item(name)); }
  // A key through the window system, as the shortcut map sees it (QTest's own helpers cast the
  // application to a widgets one, which this one is not).
  void key(int code, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    qt_handleKeyEvent(&window_, QEvent::KeyPress, code, modifiers);
    qt_handleKeyEvent(&window_, QEvent::KeyRelease, code, modifiers);
    settle();
  }
  // A pop-up's pick, as its list reports it.
  void choose(const QString& popUp, int index) {
    auto* box = item(popUp);
    ASSERT_TRUE(box);
    QMetaObject::invokeMethod(box, "activated", Q_ARG(int, index));
    settle();
  }
  // The model hears of the host's changes through queued calls, which can queue more.
  void settle() {
    for (int i = 0; i < 5; ++i)
      QCoreApplication::processEvents();
  }
  SettingsModel& settingsModel() const {
    return *view_->findChild<SettingsModel*>(QStringLiteral("settingsModel"));
  }
  QQuickItem* settingsView() const {
    auto* settingsPage = find(view_.get(), QStringLiteral("settingsPage"));
    return settingsPage ? settingsPage->childItems().value(0) : nullptr;
  }
  QString settingsView(const char* property) const {
    auto* settings = settingsView();
    return settings ? settings->property(property).toString() : QString();
  }
  std::optional<std::string> stored(std::string_view key) const {
    return host_->fakeSettings().store()->string(key);
  }
  std::optional<bool> storedFlag(std::string_view key) const {
    return host_->fakeSettings().store()->boolean(key);
  }

  QGuiApplication& app_ = testing::qtApplication();
  QQmlEngine engine_;
  std::shared_ptr<MemorySettingsStore> settings_ = std::make_shared<MemorySettingsStore>();
  HostNavigation nav_;
  std::unique_ptr<FakeHost> host_;
  std::unique_ptr<HostModel> model_;
  std::unique_ptr<NavigationModel> navModel_;
  QQuickWindow window_;
  std::unique_ptr<QQuickItem> view_;
  int quits_ = 0;
};

TEST_F(SettingsViewTest, backReturnsThroughTheSectionsLeftInReverse) {
  open("paired", SettingsSection::general);
  EXPECT_FALSE(shown("backButton"));
  // The selected row changes nothing.
  click("sidebar-general");
  EXPECT_TRUE(nav_.history.get().empty());

  click("sidebar-screen");
  click("sidebar-devices");
  EXPECT_EQ(nav_.section.get(), SettingsSection::devices);
  ASSERT_TRUE(testing::waitUntil("Back to show", [&] { return shown("backButton"); }));
  EXPECT_EQ(settingsView("backTooltip"), "Back to Screen (Ctrl+[)");
  EXPECT_EQ(item("sectionTitle")->property("text").toString(), "Devices");

  click("backButton");
  EXPECT_EQ(nav_.section.get(), SettingsSection::screen);
  EXPECT_EQ(settingsView("backTooltip"), "Back to General (Ctrl+[)");
  // The printed ⌘[ is Ctrl+[ here.
  key(Qt::Key_BracketLeft, Qt::ControlModifier);
  EXPECT_EQ(nav_.section.get(), SettingsSection::general);
  EXPECT_TRUE(nav_.history.get().empty());
  ASSERT_TRUE(testing::waitUntil("Back to hide", [&] { return !shown("backButton"); }));
  // Nothing left: the keys do nothing.
  key(Qt::Key_Left, Qt::AltModifier);
  EXPECT_EQ(nav_.section.get(), SettingsSection::general);
}

TEST_F(SettingsViewTest, thePermissionsDotFollowsBothPermissions) {
  open("paired", SettingsSection::general);
  auto* dot = item("sidebar-permissions", "permissionsDot");
  ASSERT_TRUE(dot);
  EXPECT_FALSE(dot->isVisible());
  host_->accessibilityAllowed().set(false);
  settle();
  EXPECT_TRUE(dot->isVisible());
  host_->screenRecordingAllowed().set(false);
  host_->accessibilityAllowed().set(true);
  settle();
  EXPECT_TRUE(dot->isVisible());
  host_->screenRecordingAllowed().set(true);
  settle();
  EXPECT_FALSE(dot->isVisible());
  // Only the Permissions row carries one.
  EXPECT_FALSE(shown(item("sidebar-devices", "permissionsDot")));
}

TEST_F(SettingsViewTest, twoDevicesNamedLikeTheSessionAreBothConnectedAndEitherDisconnects) {
  open("connected", SettingsSection::devices); // Ana's iPad is connected
  auto& dashboard = host_->fakeDashboard();
  auto devices = dashboard.trustedDevices().get();
  devices.push_back(fakeTrustedDevice("C3", "Ana's iPad", "Ana's iPad", devices[0].pairedAt));
  dashboard.trustedDevices().set(devices);
  settle();
  const auto rows = settingsModel().devices();
  ASSERT_EQ(rows.size(), 3);
  EXPECT_EQ(rows[0].toMap()[QStringLiteral("detail")].toString(), "iPad13,4 · Connected now");
  EXPECT_EQ(rows[2].toMap()[QStringLiteral("detail")].toString(), "Connected now");
  EXPECT_TRUE(
      rows[1].toMap()[QStringLiteral("detail")].toString().startsWith("iPhone15,2 · Paired "));

  // One confirmation at a time: a second Remove moves it.
  click(item("device-A1", "removeButton"));
  EXPECT_TRUE(shown(item("device-A1", "removeConfirmation")));
  click(item("device-B2", "removeButton"));
  EXPECT_FALSE(shown(item("device-A1", "removeConfirmation")));
  EXPECT_TRUE(shown(item("device-B2", "removeConfirmation")));
  EXPECT_EQ(item("device-B2", "confirmationDetail")->property("text").toString(),
            "It won't be able to connect to this computer until it pairs again.");

  click(item("device-C3", "removeButton"));
  EXPECT_EQ(item("device-C3", "confirmationTitle")->property("text").toString(),
            "Remove Ana's iPad?");
  EXPECT_EQ(item("device-C3", "confirmationDetail")->property("text").toString(),
            "It's connected now and will be disconnected. To use this computer again, it has to "
            "pair again.");
  // Return never reaches Done, Escape closes the confirmation alone.
  key(Qt::Key_Return);
  EXPECT_EQ(nav_.page.get(), HostNavigation::Page::settings);
  EXPECT_TRUE(shown(item("device-C3", "removeConfirmation")));
  key(Qt::Key_Escape);
  EXPECT_EQ(nav_.page.get(), HostNavigation::Page::settings);
  EXPECT_FALSE(shown(item("device-C3", "removeConfirmation")));
  EXPECT_TRUE(dashboard.activeSession().get().has_value());

  // The copy that is not the session's own device still ends the session first: the summary
  // names the device, not which record it paired as.
  click(item("device-C3", "removeButton"));
  click(item("device-C3", "confirmRemoveButton"));
  EXPECT_EQ(dashboard.disconnects, 1);
  EXPECT_EQ(host_->fakeSettings().forgotten, std::vector<std::string>{"C3"});
  EXPECT_FALSE(dashboard.activeSession().get().has_value());
  EXPECT_EQ(settingsModel().devices().size(), 2);
}

TEST_F(SettingsViewTest, removingAnotherDeviceLeavesTheSessionAlone) {
  open("connected", SettingsSection::devices);
  click(item("device-B2", "removeButton"));
  click(item("device-B2", "confirmRemoveButton"));
  EXPECT_EQ(host_->fakeDashboard().disconnects, 0);
  EXPECT_EQ(host_->fakeSettings().forgotten, std::vector<std::string>{"B2"});
  EXPECT_TRUE(host_->fakeDashboard().activeSession().get().has_value());
}

TEST_F(SettingsViewTest, escapeAndReturnOnThePageGoBackToTheDashboard) {
  open("paired", SettingsSection::general);
  key(Qt::Key_Return);
  EXPECT_EQ(nav_.page.get(), HostNavigation::Page::dashboard);
  nav_.openSettings();
  settle();
  key(Qt::Key_Escape);
  EXPECT_EQ(nav_.page.get(), HostNavigation::Page::dashboard);
  // Closing keeps the section and its history.
  EXPECT_EQ(nav_.section.get(), SettingsSection::general);
}

TEST_F(SettingsViewTest, generalControlsReachTheirSettings) {
  open("paired", SettingsSection::general);
  auto& fake = *host_;
  click("keepAwakeToggle");
  EXPECT_EQ(storedFlag(HostController::keepMacAwakeKey), false);
  EXPECT_TRUE(item("keepAwakeRow", "rowSymbol")->opacity() < 1.0);
  click("clipboardToggle");
  EXPECT_EQ(storedFlag(HostController::shareClipboardKey), false);
  click("openAtLoginToggle");
  EXPECT_EQ(fake.openAtLoginRequests, std::vector<bool>{true});
  EXPECT_TRUE(item("openAtLoginToggle")->property("checked").toBool());
  // A refused login item: the switch shows what the host publishes, off.
  fake.loginItemNeedsApproval = true;
  click("openAtLoginToggle"); // off
  click("openAtLoginToggle"); // on, refused
  EXPECT_EQ(fake.openAtLoginRequests, (std::vector<bool>{true, false, true}));
  EXPECT_FALSE(item("openAtLoginToggle")->property("checked").toBool());
}

TEST_F(SettingsViewTest, screenChoicesReachTheirSettings) {
  open("settings-monitors", SettingsSection::screen);
  ASSERT_TRUE(shown("monitorRow"));
  choose("monitorPopUp", 1);
  EXPECT_EQ(stored(HostController::monitorKey), "7789-23301-884");
  EXPECT_EQ(item("monitorPopUp")->property("displayText").toString(), "Studio Display");
  choose("monitorPopUp", 0);
  EXPECT_EQ(stored(HostController::monitorKey), "");
  EXPECT_EQ(item("monitorPopUp")->property("displayText").toString(), "Main (Built-in Display)");

  choose("displayModePopUp", 1);
  EXPECT_EQ(stored(HostController::displayModeKey), "separate");
  EXPECT_FALSE(shown("monitorRow"));
  EXPECT_EQ(item("screenModeRow", "rowDetailBelow")->property("text").toString(),
            "The device gets its own screen next to this computer's, like a second monitor.");
}

TEST_F(SettingsViewTest, helpAboutAndDevicesButtonsReachTheirOperations) {
  open("settings-channel", SettingsSection::help);
  click("startTourButton");
  EXPECT_EQ(nav_.tour.get().current, 0);
  nav_.setTourStep(std::nullopt);
  nav_.syncTour();
  nav_.openSettings(SettingsSection::help);
  settle();
  // The page comes back once the tour's page has faded out: on a loaded machine, a while later.
  ASSERT_TRUE(
      testing::waitUntil("the Help page to show", [&] { return shown("showWelcomeButton"); }));
  click("showWelcomeButton");
  EXPECT_FALSE(model_->hasSeenOnboarding());
  EXPECT_EQ(nav_.page.get(), HostNavigation::Page::dashboard);

  model_->setHasSeenOnboarding(true);
  nav_.openSettings(SettingsSection::about);
  settle();
  ASSERT_TRUE(testing::waitUntil("the About page to show", [&] { return shown("quitButton"); }));
  EXPECT_TRUE(shown("buildChannel"));
  EXPECT_EQ(item("buildChannel")->property("text").toString(), "Beta");
  click("quitButton");
  EXPECT_EQ(quits_, 1);

  nav_.openSettings(SettingsSection::devices);
  settle();
  ASSERT_TRUE(
      testing::waitUntil("the Devices page to show", [&] { return shown("pairDeviceButton"); }));
  click("pairDeviceButton");
  EXPECT_EQ(host_->fakeDashboard().invitationsOpened, 1);
  EXPECT_TRUE(nav_.pairing.get());
  EXPECT_EQ(nav_.page.get(), HostNavigation::Page::dashboard);
}

// At the window's minimum height the uninstall group sits below the fold: its confirmation
// scrolls into view as it opens, the whole of it above the page's bottom edge.
TEST_F(SettingsViewTest, theUninstallConfirmationScrollsIntoViewAtTheMinimumSize) {
  open("settings-channel", SettingsSection::about, 600);
  auto* scroller = item(QStringLiteral("settingsScroller"));
  auto* confirmation = item(QStringLiteral("uninstallConfirmation"));
  ASSERT_TRUE(scroller && confirmation);
  click("uninstallOfferButton");
  const auto bottomInView = [&] {
    (void)window_.grabWindow(); // positioners lay out as the window polishes
    const qreal bottom = confirmation->mapToItem(scroller, QPointF(0, confirmation->height())).y();
    return confirmation->isVisible() && confirmation->height() > 0 && bottom > 0 &&
           bottom <= scroller->height() + 1;
  };
  ASSERT_TRUE(testing::waitUntil("the confirmation to scroll into view", bottomInView));
  EXPECT_GT(scroller->property("contentY").toReal(), 0);
}

TEST_F(SettingsViewTest, aTrustProblemOffersTryAgainInsteadOfNoneYet) {
  open("trust-problem", SettingsSection::devices);
  EXPECT_TRUE(shown("trustProblemNote"));
  EXPECT_FALSE(shown("noneYet"));
  click("tryAgainButton");
  EXPECT_EQ(host_->fakeDashboard().loads, 1);
  EXPECT_EQ(host_->fakeDashboard().listenerRefreshes, 1);
  EXPECT_FALSE(shown("trustProblemNote"));
  // Nothing paired and nothing wrong.
  host_->fakeDashboard().trustedDevices().set({});
  settle();
  EXPECT_TRUE(shown("noneYet"));
  EXPECT_EQ(settingsModel().devicesFooter(),
            "A removed device has to pair again before it can connect. Choosing Forget on the "
            "device does the same.");
}

TEST_F(SettingsViewTest, thePickerStoresTheAppearanceAndDarkensTheWholeWindow) {
  auto store = std::make_shared<MemorySettingsStore>();
  auto& appearance = design::AppearanceController::instance();
  appearance.setSettings(store);
  appearance.apply(QStringLiteral("ice"));
  open("paired", SettingsSection::general);
  // The sidebar's glass, far from the picker, in light and then in dark.
  auto brightness = [&] {
    const QImage shot = window_.grabWindow();
    return qGray(shot.pixel(120, 450));
  };
  const int light = brightness();
  click(item("appearancePicker", "segment-midnight"));
  EXPECT_EQ(store->string("appearance"), "midnight");
  EXPECT_EQ(appearance.applied(), "midnight");
  EXPECT_TRUE(appearance.dark());
  const int dark = brightness();
  EXPECT_GT(light, 180);
  EXPECT_LT(dark, 90);
}

// At the window's minimum height the About page fits until the uninstall sequence runs: its
// checklist takes the page past the bottom edge, and each step's change brings the group back to
// the bottom of the page area; so does the reveal after the page was scrolled away.
TEST_F(SettingsViewTest, revealBringsAnElementToTheBottomOfThePageArea) {
  open("paired", SettingsSection::about, 600);
  auto* scroller = item("settingsScroller");
  auto* uninstall = item("uninstall");
  ASSERT_TRUE(scroller && uninstall);
  EXPECT_EQ(scroller->property("contentY").toDouble(), 0);
  const auto bottomGap = [&] {
    (void)window_.grabWindow(); // positioners lay out as the window polishes
    const auto bottom = uninstall->mapToItem(scroller, QPointF(0, uninstall->height())).y();
    return scroller->height() - bottom;
  };
  const auto atTheBottom = [&] { return std::abs(bottomGap()) < 1.0; };
  host_->uninstallState().set(UninstallState{
      UninstallState::Running{UninstallStep::camera, {UninstallStep::sessions}, {}}});
  EXPECT_TRUE(testing::waitUntil("the checklist at the bottom", atTheBottom))
      << "it ends " << bottomGap() << " px above the bottom";
  EXPECT_GT(scroller->property("contentY").toDouble(), 0);

  // An element the page does not have moves nothing.
  key(Qt::Key_End);
  const auto end = scroller->property("contentY").toDouble();
  QMetaObject::invokeMethod(settingsView(), "reveal", Q_ARG(QVariant, QStringLiteral("nothing")));
  settle();
  EXPECT_EQ(scroller->property("contentY").toDouble(), end);

  key(Qt::Key_Home);
  ASSERT_EQ(scroller->property("contentY").toDouble(), 0);
  QMetaObject::invokeMethod(settingsView(), "reveal", Q_ARG(QVariant, QStringLiteral("uninstall")));
  EXPECT_TRUE(testing::waitUntil("the group back at the bottom", atTheBottom))
      << "it ends " << bottomGap() << " px above the bottom";
}

TEST_F(SettingsViewTest, tabReachesTheSidebarThePageAndDone) {
  open("paired", SettingsSection::general);
  std::set<QString> reached;
  for (int i = 0; i < 30; ++i) {
    key(Qt::Key_Tab);
    if (auto* focused = window_.activeFocusItem())
      reached.insert(focused->objectName());
  }
  for (const char* name : {"sidebar-devices", "sidebar-about", "doneButton", "segment-midnight",
                           "openAtLoginToggle", "clipboardToggle"})
    EXPECT_TRUE(reached.count(QString::fromLatin1(name))) << name;
}

} // namespace
} // namespace tamberlyn
