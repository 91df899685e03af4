// The dashboard drawn offscreen over a scripted host on a clock the test moves: the first code
// opened without a click, expiry, the expired block when pairing another device, Escape and
// Return, the copy button's feedback, drops on the session card and the connected tile.
#include "design/qt/appearance_controller.h"
#include "design/qt/desktop_settings.h"
#include "host/app/menu_bar_icon.h"
#include "host/app/shell/dashboard_rules.h"
#include "host/app/shell/host_navigation.h"
#include "host/app/ui/dashboard_model.h"
#include "host/app/ui/host_model.h"
#include "host/app/ui/navigation_model.h"
#include "platform/sim/memory_settings_store.h"
#include "testing/fake_host.h"
#include "tests/host/app/support/press.h"
#include "tests/host/app/support/qt_application.h"
#include "tests/support/qr_reader.h"

#include <QGuiApplication>
#include <QMimeData>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <memory>

// Loads the real QML pages into a window over a scripted host, acts on them through presses, keys,
// drops and published host values, and reads the result back from items found by object name. A
// test calls open() first, because the helpers use the host, view and model it creates. Host
// changes reach the model through queued calls, so settle() comes between a change and the checks
// that depend on it; advance() moves the scripted clock and ticks the model. The tray panel shares
// the same fixture, and the tray icon is checked as plain images. The plugin imports link the
// static QML modules in, so their types can be found.
Q_IMPORT_QML_PLUGIN(Tamberlyn_DesignPlugin)
Q_IMPORT_QML_PLUGIN(Tamberlyn_HostPlugin)

namespace tamberlyn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class DashboardTest : public ::testing::Test {
protected:
  // The dashboard in a shown, active window, as the main window holds it.
  void open(std::string_view scenario, const char* file = "Dashboard.qml",
            const char* modelName = "dashboardModel") {
    // The host comes first because the model keeps working with it, and the navigation model is
    // built on that model in turn.
    host_ = std::make_unique<FakeHost>(scenario);
    model_ = std::make_unique<HostModel>(*host_, settings_, [] {});
    navModel_ = std::make_unique<NavigationModel>(nav_, model_.get());
    // The modules are stored in the application's resources, so the engine needs this path before
    // it loads a component that imports them.
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine_,
                            QStringLiteral("qrc:/qt/qml/Tamberlyn/Host/") + QLatin1String(file));
    ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
    // Host and nav are handed over at creation, so the view's first bindings already see them
    // instead of null.
    view_.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(
        {{QStringLiteral("host"), QVariant::fromValue(model_.get())},
         {QStringLiteral("nav"), QVariant::fromValue(navModel_.get())}})));
    ASSERT_TRUE(view_);
    window_.resize(980, 1000);
    // This sets the visual parent alone; view_ still owns the item and deletes it.
    view_->setParentItem(window_.contentItem());
    view_->setSize(QSizeF(980, 1000));
    window_.show();
    window_.requestActivate();
    // Shortcuts such as Return and Escape go to the active window, so the tests wait for it here.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window_, testing::viewDeadlineMs));
    // The search goes down through nested objects, so it also finds the model when the dashboard
    // sits inside the larger main view.
    dash_ = view_->findChild<DashboardModel*>(QLatin1String(modelName));
    ASSERT_TRUE(dash_);
  }

  FakeDashboardHost& fake() { return host_->fakeDashboard(); }
  // Moves the scripted clock and has the model look at it at once, so no test depends on a real
  // timer firing.
  void advance(Duration by) {
    host_->fakeCamera().fakeClock().advance(by);
    dash_->tick();
  }
  // By object name through the item tree (a repeater's items are not the view's QObject
  // children).
  static QQuickItem* find(QQuickItem* from, const QString& name) {
    // Depth first, starting with the item itself: where several items share a name, the first in
    // the tree is returned, and null when there is none.
    if (from->objectName() == name)
      return from;
    for (auto* child : from->childItems())
      if (auto* found = find(child, name))
        return found;
    return nullptr;
  }
  QQuickItem* item(const QString& name) const { return find(view_.get(), name); }
  // A key through the window system, as the shortcut map sees it.
  void key(int code) {
    // QTest's own helpers cast the application to a widgets one, which this one is not.
    qt_handleKeyEvent(&window_, QEvent::KeyPress, code, Qt::NoModifier);
    qt_handleKeyEvent(&window_, QEvent::KeyRelease, code, Qt::NoModifier);
    settle();
  }
  // An item counts as shown when its parents are visible too. One that doesn't exist counts as
  // hidden, so a false result covers both cases.
  bool shown(const QString& name) const {
    auto* found = item(name);
    return found && found->isVisible();
  }
  // A missing item gives an empty string, not a failure, so a check against the expected text
  // reports it.
  QString text(const QString& name) const {
    auto* found = item(name);
    return found ? found->property("text").toString() : QString();
  }
  // The model hears of the host's changes through queued calls, which can queue more.
  void settle() {
    // Five passes let a chain of queued calls run through, and the fixed count ends the loop even
    // if something keeps posting events.
    for (int i = 0; i < 5; ++i)
      QCoreApplication::processEvents();
  }

  // Declared first so the application exists before the engine and the window are built, and
  // outlives them.
  QGuiApplication& app_ = testing::qtApplication();
  QQmlEngine engine_;
  std::shared_ptr<MemorySettingsStore> settings_ = std::make_shared<MemorySettingsStore>();
  // Navigation and settings exist before open(), so a test can start a tour or store a setting
  // that the view finds from its first moment.
  HostNavigation nav_;
  std::unique_ptr<FakeHost> host_;
  std::unique_ptr<HostModel> model_;
  std::unique_ptr<NavigationModel> navModel_;
  QQuickWindow window_;
  // Declared after the window, the models and the engine, so it is destroyed before them and its
  // bindings don't reach into deleted objects.
  std::unique_ptr<QQuickItem> view_;
  // Owned by the view; valid once open() has succeeded.
  DashboardModel* dash_ = nullptr;
};

TEST_F(DashboardTest, firstRunOpensACodeWithoutAClickAndOffersNoCancel) {
  open("nothing"); // nothing paired, no invitation yet
  settle();
  // Nothing was pressed, so this one invitation came from the dashboard itself.
  EXPECT_EQ(fake().invitationsOpened, 1);
  EXPECT_EQ(dash_->statusLabel(),
            "Studio Linux is ready. Pair your iPhone, iPad or a Mac to start.");
  EXPECT_EQ(dash_->statusKind(), "good");
  EXPECT_TRUE(shown("pairingPanel"));
  EXPECT_FALSE(shown("devicesSection"));
  EXPECT_FALSE(shown("cancelButton"));
  EXPECT_EQ(text("pairingTitle"), "Pair your first device");
  const auto code = text("codeText");
  // 32 characters with 6 hyphens leave 26 characters of code in 7 groups.
  EXPECT_EQ(code.size(), 32);
  EXPECT_EQ(code.count(QLatin1Char('-')), 6);
  EXPECT_EQ(code, QString::fromStdString(fake().invitation().get()->manualCode()));
  EXPECT_TRUE(shown("qrSquare"));
  EXPECT_FALSE(shown("expiredBlock"));
  EXPECT_EQ(text("step3"), "Scan this code, or type the one below.");
  // One millisecond in, 599.999 s are left, and cutting off the part second gives 9:59.
  advance(milliseconds(1));
  EXPECT_EQ(text("countdownText"), "New code in 9:59");
  // The countdown's timer is due just past the moment the clock reaches its next second, and
  // runs only while the dashboard shows.
  EXPECT_EQ(dash_->countdownTimer(), milliseconds(1000));
  advance(milliseconds(400));
  // 401 ms have passed, so 599.599 s are left: 599 ms to the whole second and 1 ms more to land
  // just past it.
  EXPECT_EQ(dash_->countdownTimer(), milliseconds(600));
  EXPECT_EQ(text("countdownText"), "New code in 9:59");
  advance(milliseconds(600));
  EXPECT_EQ(text("countdownText"), "New code in 9:58");
  // A hidden dashboard has no countdown to redraw, so its timer stops.
  dash_->setShown(false);
  EXPECT_FALSE(dash_->countdownTimer());
}

TEST_F(DashboardTest, expiryWithNothingPairedOpensANewCodeAtOnce) {
  open("first-run");
  settle();
  const auto first = text("codeText");
  // The clock moves before the code expires, so the replacement starts from the new time and shows
  // the full 10:00.
  advance(seconds(600));
  fake().expireInvitation();
  settle();
  EXPECT_EQ(fake().invitationsOpened, 2);
  EXPECT_TRUE(shown("qrSquare"));
  EXPECT_NE(text("codeText"), first);
  EXPECT_EQ(text("countdownText"), "New code in 10:00");
}

// With a device already paired, an expired code isn't replaced by itself: the expired block waits
// for Return, unlike the first run, where a new code opens at once.
TEST_F(DashboardTest, pairingAnotherKeepsTheExpiredBlockUntilReturnAndEscapeCancels) {
  open("paired");
  settle();
  EXPECT_EQ(fake().invitationsOpened, 0);
  EXPECT_TRUE(shown("devicesSection"));
  EXPECT_FALSE(shown("pairingPanel"));

  // The user's request to pair is what opens the invitation here; the paired dashboard had opened
  // none.
  navModel_->beginPairing();
  settle();
  EXPECT_TRUE(shown("pairingPanel"));
  EXPECT_TRUE(shown("cancelButton"));
  EXPECT_EQ(text("pairingTitle"), "Pair another device");
  advance(seconds(1));
  // The prefix accepts 9:50 to 9:59; what matters is the wording, which says Closes here where the
  // first run says New code.
  EXPECT_TRUE(text("countdownText").startsWith("Closes in 9:5"));

  fake().expireInvitation();
  settle();
  EXPECT_EQ(fake().invitationsOpened, 1); // no new code by itself
  EXPECT_TRUE(shown("expiredBlock"));
  EXPECT_FALSE(shown("qrSquare"));
  EXPECT_FALSE(shown("manualCode"));
  EXPECT_FALSE(shown("addressLine"));
  EXPECT_FALSE(shown("countdown"));
  EXPECT_EQ(text("step3"), "Show a new code, then scan it or type it.");
  // The block is as wide as the code square is high, 228, so it fills the square the picture
  // leaves.
  EXPECT_EQ(item("expiredBlock")->width(), 228);
  EXPECT_EQ(item("codeSquare")->height(), 228);

  key(Qt::Key_Return);
  settle();
  EXPECT_EQ(fake().invitationsOpened, 2);
  EXPECT_TRUE(shown("qrSquare"));

  key(Qt::Key_Escape);
  settle();
  // Escape has to end both the host's invitation and the navigation's pairing state; the devices
  // then come back in place of the panel.
  EXPECT_FALSE(fake().invitation().get());
  EXPECT_FALSE(nav_.pairing.get());
  EXPECT_TRUE(shown("devicesSection"));
}

TEST_F(DashboardTest, copyClicksEachRunTheirOwnTimerAndTheEarliestEndsIt) {
  open("first-run");
  settle();
  auto* button = item("copyButton");
  ASSERT_TRUE(button);
  const auto code = text("codeText");
  ASSERT_TRUE(testing::press(button));
  EXPECT_TRUE(dash_->copied());
  advance(milliseconds(1500));
  // The second press uses the keyboard and must count as a click like the first one, made by
  // pointer.
  ASSERT_TRUE(testing::press(button, testing::PressBy::keyboard));
  // This brings the clock to 1999 ms after the first click, the last millisecond in which the
  // feedback still shows.
  advance(milliseconds(499));
  EXPECT_TRUE(dash_->copied());
  advance(milliseconds(1));
  EXPECT_FALSE(dash_->copied()); // 2 s after the first click, not the second
  // Both clicks copied the code, though the second came while the feedback was still up.
  ASSERT_EQ(fake().copied.size(), 2U);
  EXPECT_EQ(QString::fromStdString(fake().copied[0]), code);
  EXPECT_EQ(QString::fromStdString(fake().copied[1]), code);
}

TEST_F(DashboardTest, pairedDeviceReplacesThePanelWithItsTileAndTheNote) {
  open("first-run");
  settle();
  // The new device arrives from the host while the code is on screen, and that alone must close
  // the panel.
  fake().pair(fakeTrustedDevice("C3", "Ana's iPad", "iPad13,4", std::chrono::system_clock::now()));
  settle();
  EXPECT_TRUE(shown("devicesSection"));
  EXPECT_FALSE(shown("pairingPanel"));
  EXPECT_TRUE(shown("pairedNote"));
  EXPECT_EQ(text("pairedNote"),
            "Ana's iPad is paired. It can connect whenever Tamberlyn Host is running.");
  EXPECT_TRUE(shown("deviceTile:Ana's iPad"));
  EXPECT_TRUE(shown("pairTile"));
  // Still the invitation from the first run: pairing a device doesn't open another.
  EXPECT_EQ(fake().invitationsOpened, 1);
}

TEST_F(DashboardTest, connectedTileIsChosenByNameAndTheSessionCardShows) {
  open("connected");
  settle();
  EXPECT_EQ(dash_->statusLabel(), "Ana's iPad is connected.");
  EXPECT_TRUE(shown("sessionCard"));
  auto* connected = item("deviceTile:Ana's iPad");
  auto* other = item("deviceTile:Work iPhone");
  ASSERT_TRUE(connected && other);
  // Both tiles hold an item named deviceStatus, so the search starts at the tile; from the view it
  // would return the first one for both.
  EXPECT_EQ(find(connected, "deviceStatus")->property("label"), "Connected");
  EXPECT_EQ(find(other, "deviceStatus")->property("label"), "Not connected");
  EXPECT_EQ(connected->property("device").toMap().value("tooltip"),
            "Ana's iPad is using this computer now.");
  // The start of the text is enough here, because the rest depends on when the device was paired.
  EXPECT_TRUE(other->property("device").toMap().value("tooltip").toString().startsWith("Paired "));

  ASSERT_TRUE(testing::press(item("disconnectButton")));
  settle();
  EXPECT_EQ(fake().disconnects, 1);
  EXPECT_FALSE(shown("sessionCard"));
}

TEST_F(DashboardTest, dropOnTheSessionCardSendsLocalFilesInOrder) {
  open("connected");
  settle();
  auto* area = item("sendDropArea");
  ASSERT_TRUE(area);
  // The events are sent to the window, so the middle of the drop area is turned into window
  // coordinates.
  const QPointF at = area->mapToScene(QPointF(area->width() / 2, area->height() / 2));
  QMimeData data;
  // A web link sits between two local files, and b comes before a: the link must be left out and
  // the order kept, not sorted.
  data.setUrls({QUrl::fromLocalFile("/tmp/b.txt"), QUrl("https://example.com/page"),
                QUrl::fromLocalFile("/tmp/a.txt")});
  // The enter event has to come first, because Qt Quick delivers a drop to the item that accepted
  // the drag on entry.
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window_, &enter);
  QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window_, &drop);
  // Both files go out in one call, not one call for each.
  ASSERT_EQ(fake().sentFiles.size(), 1U);
  const std::vector<std::filesystem::path> expected = {"/tmp/b.txt", "/tmp/a.txt"};
  EXPECT_EQ(fake().sentFiles[0], expected);
  EXPECT_TRUE(drop.isAccepted());
}

// Ready without a DNS-SD daemon: the dashboard says devices won't find this computer by
// browsing and what to do; the hint goes as soon as a daemon runs.
TEST_F(DashboardTest, readyWithoutDnsSdSaysDevicesWillNotFindItByBrowsing) {
  open("paired-no-dns-sd");
  settle();
  EXPECT_TRUE(shown("discoveryHint"));
  EXPECT_EQ(text("discoveryHint").toStdString(), notDiscoverableHint);
  // The host publishes that it can be found now, and the hint goes without the page being opened
  // again.
  host_->discoverable().set(true);
  settle();
  EXPECT_FALSE(shown("discoveryHint"));
}

// A separate screen that could not be made is told on the session card, in the attention tone.
TEST_F(DashboardTest, theSessionCardTellsOfTheScreenFallback) {
  open("session-screen-fallback");
  settle();
  EXPECT_TRUE(shown("screenFallbackNote"));
  EXPECT_EQ(item("screenFallbackNote")->property("kind"), "attention");
  EXPECT_EQ(item("screenFallbackNote")->property("label").toString().toStdString(),
            HostController::separateScreenFallbackText);
  // The note follows the host's published value, so clearing that value removes it.
  fake().displayNote().set(std::nullopt);
  settle();
  EXPECT_FALSE(shown("screenFallbackNote"));
}

// "Hear the mic here" shows only what the host published: a playback that could not start
// leaves it off with the reason under it, and a later success clears the reason.
TEST_F(DashboardTest, hearTheMicSwitchGoesBackOffAndSaysWhyWhenPlaybackFails) {
  open("connected");
  settle();
  // Set before the press, because the attempt to start playback is made when the switch is
  // pressed.
  fake().monitorFails = true;
  auto* micSwitch = item("hearMicSwitch");
  ASSERT_TRUE(micSwitch);
  EXPECT_FALSE(shown("hearMicProblem"));
  ASSERT_TRUE(testing::press(micSwitch));
  settle();
  EXPECT_FALSE(micSwitch->property("checked").toBool());
  EXPECT_TRUE(shown("hearMicProblem"));
  EXPECT_EQ(item("hearMicProblem")->property("kind"), "bad");
  EXPECT_EQ(item("hearMicProblem")->property("label").toString().toStdString(),
            HostController::monitorMicrophoneFailedText);

  fake().monitorFails = false;
  // The same press succeeds this time, which turns the switch on and clears the old reason with no
  // separate step.
  ASSERT_TRUE(testing::press(micSwitch));
  settle();
  EXPECT_TRUE(micSwitch->property("checked").toBool());
  EXPECT_FALSE(shown("hearMicProblem"));
}

TEST_F(DashboardTest, sessionCardRowsAgeOnTheClock) {
  open("session");
  settle();
  EXPECT_EQ(dash_->microphoneValue(), "Live");
  EXPECT_EQ(dash_->cameraValue(), "No signal"); // wanted, nothing arrived
  // The microphone's last data is now at least 1500 ms old, the age at which Live turns into No
  // signal.
  advance(milliseconds(1500));
  EXPECT_EQ(dash_->microphoneValue(), "No signal");
  EXPECT_EQ(dash_->screenLine(), "A separate screen");
  EXPECT_EQ(dash_->quality(),
            "Picture 12.0 Mbps, 60 fps, softer (75%) — lowered for a slow network");
  EXPECT_TRUE(shown("showFileButton"));
  std::vector<std::filesystem::path> revealed;
  // The test's own function takes the place of showing the file on the desktop and records the
  // path it was given.
  dash_->reveal = [&](const std::filesystem::path& file) { revealed.push_back(file); };
  ASSERT_TRUE(testing::press(item("showFileButton")));
  EXPECT_EQ(revealed, std::vector<std::filesystem::path>{"/tmp/Report.pdf"});
}

TEST_F(DashboardTest, noInvitationWhileATourRunsAndOneWhenItEnds) {
  // The tour starts before the view exists, so the dashboard finds it running from its first
  // moment and opens no code.
  nav_.showTourStep(0);
  open("nothing");
  settle();
  EXPECT_EQ(fake().invitationsOpened, 0);
  // Step -1 ends the tour, and with nothing paired the held back invitation opens now.
  navModel_->setTourStep(-1);
  settle();
  EXPECT_EQ(fake().invitationsOpened, 1);
}

TEST_F(DashboardTest, trustProblemShowsTheGridAndTryAgainSavesWhatIsOwed) {
  open("trust-problem");
  settle();
  EXPECT_TRUE(shown("devicesSection"));
  EXPECT_TRUE(shown("trustTryAgainButton"));
  // A trust problem isn't taken for an empty device list, so no pairing opens by itself.
  EXPECT_EQ(fake().invitationsOpened, 0);
  // With a save still owed, Try again saves instead of loading, which the zero loads below
  // confirm.
  fake().pendingSave = true;
  fake().saveSucceeds = false;
  ASSERT_TRUE(testing::press(item("trustTryAgainButton")));
  EXPECT_EQ(fake().saves, 1);
  // The listener is refreshed just after a save that worked; the failed one leaves it alone.
  EXPECT_EQ(fake().listenerRefreshes, 0);
  fake().saveSucceeds = true;
  ASSERT_TRUE(testing::press(item("trustTryAgainButton")));
  settle();
  EXPECT_EQ(fake().saves, 2);
  EXPECT_EQ(fake().loads, 0);
  EXPECT_EQ(fake().listenerRefreshes, 1);
  EXPECT_FALSE(shown("trustTryAgainButton"));
}

TEST_F(DashboardTest, firstRunPictureCarriesTheInvitationLinkInBothSchemes) {
  // The appearance controller is shared and gets a plain pointer, so this object is static and
  // outlives the test.
  static design::NoDesktopSettings quiet;
  auto& appearance = design::AppearanceController::instance();
  appearance.setDesktopSettings(&quiet);
  open("first-run");
  settle();
  const auto link = fake().invitation().get()->url();
  for (const char* scheme : {"ice", "midnight"}) {
    appearance.apply(QString::fromLatin1(scheme));
    settle();
    // The whole window, as a camera pointed at the screen would see it.
    const QImage shot = window_.grabWindow().convertToFormat(QImage::Format_Grayscale8);
    testing::GreyImage grey;
    grey.width = shot.width();
    grey.height = shot.height();
    // Copied row by row, because QImage may pad a row to a multiple of four bytes, and copying the
    // buffer whole would shift the picture.
    for (int y = 0; y < shot.height(); ++y)
      grey.pixels.insert(grey.pixels.end(), shot.constScanLine(y),
                         shot.constScanLine(y) + shot.width());
    // Equality with a one-element list also means that no second code is readable in the window.
    EXPECT_EQ(testing::readQRCodes(grey), std::vector<std::string>{link}) << scheme;
  }
  // The controller is shared, so the scheme is put back for the tests that run after this one.
  appearance.apply(QStringLiteral("system"));
}

TEST_F(DashboardTest, noInvitationBehindTheOnboardingAndOneWhenItIsDone) {
  // Stored before open(), because the model and the view read the settings when they are created.
  settings_->setBoolean(HostModel::noSplashKey, true);
  open("nothing", "HostMainView.qml");
  settle();
  EXPECT_EQ(fake().invitationsOpened, 0);
  QMetaObject::invokeMethod(view_.get(), "finishOnboarding");
  // The page shows as its slot fades in.
  ASSERT_TRUE(
      testing::waitUntil("the invitation to open", [&] { return fake().invitationsOpened > 0; }));
  EXPECT_EQ(fake().invitationsOpened, 1);
}

class DashboardTrayPanelTest : public DashboardTest {
protected:
  // The same fixture with another page: dash_ becomes the panel's own model, found under its
  // object name.
  void openPanel(std::string_view scenario) { open(scenario, "MenuBarPanel.qml", "menuBarModel"); }
};

TEST_F(DashboardTrayPanelTest, noDevicesSaysSoAndPairADeviceShowsTheDashboardPairing) {
  openPanel("nothing");
  settle();
  EXPECT_EQ(item("menuBarDevices")->property("subtitle"), "None paired yet.");
  EXPECT_EQ(fake().invitationsOpened, 0); // the panel never opens pairing by itself
  // Going to the settings first means the press has to bring the dashboard back, not just start
  // pairing.
  nav_.openSettings(SettingsSection::screen);
  ASSERT_TRUE(testing::press(item("menuBarPair"), testing::PressBy::screenReader));
  settle();
  EXPECT_TRUE(nav_.pairing.get());
  EXPECT_EQ(nav_.page.get(), HostNavigation::Page::dashboard);
  EXPECT_EQ(fake().invitationsOpened, 1);
}

TEST_F(DashboardTrayPanelTest, rowsShowWhoIsConnectedAndTheSettingsButtonEndsATour) {
  openPanel("connected");
  settle();
  EXPECT_EQ(item("menuBarDevices")->property("subtitle"), "");
  EXPECT_TRUE(shown("menuBarSessionCard"));
  EXPECT_EQ(find(item("menuBarDevice:Ana's iPad"), "menuBarDeviceStatus")->property("label"),
            "Connected");
  EXPECT_EQ(find(item("menuBarDevice:Work iPhone"), "menuBarDeviceStatus")->property("label"),
            "Not connected");
  EXPECT_EQ(item("menuBarStatus")->property("kind"), "good");
  // The device is still connected, yet the panel's status follows the listener. This differs from
  // the dashboard's line, where a session wins over it.
  host_->listenerStatus().set("Starting…");
  settle();
  EXPECT_EQ(item("menuBarStatus")->property("kind"), "attention");

  nav_.showTourStep(1);
  ASSERT_TRUE(testing::press(item("menuBarSettings")));
  EXPECT_FALSE(nav_.tour.get().current);
  EXPECT_EQ(nav_.page.get(), HostNavigation::Page::settings);
  // Settings opened from the panel start afresh: the tour is over and there is no earlier page to
  // go back to.
  EXPECT_TRUE(nav_.history.get().empty());
}

TEST(DashboardTrayIconTest, markInWhiteOnTheNightGroundAtEverySize) {
  testing::qtApplication(); // the icon's pixmaps need the application
  for (const int size : {16, 22, 24, 32, 48, 64}) {
    const QImage image = menuBarIconImage(size);
    ASSERT_FALSE(image.isNull()) << size;
    EXPECT_EQ(image.size(), QSize(size, size));
    // Rounded corners stay clear; the ground is the night colour; the mark is white.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << size;
    // A point in the middle, three rows from the bottom, lies on the ground below the mark.
    const QColor ground = image.pixelColor(size / 2, size - 3);
    EXPECT_EQ(ground, QColor(0x07, 0x0B, 0x1A)) << size;
    int white = 0;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        white += image.pixelColor(x, y).lightness() > 128 ? 1 : 0;
    // The mark must cover more than a twelfth of the square: at 16 pixels, 256 / 12 gives 21, so
    // at least 22 light pixels.
    EXPECT_GT(white, size * size / 12) << size;
  }
  EXPECT_FALSE(menuBarIcon().isNull());
  // Size zero gives a null image, not a failure.
  EXPECT_TRUE(menuBarIconImage(0).isNull());
}

} // namespace
} // namespace tamberlyn
