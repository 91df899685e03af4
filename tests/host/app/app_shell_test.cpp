// The main view and the camera window drawn offscreen over a scripted host: the splash once per
// process, the onboarding flag, a tour ended by closing the window, and the "No signal" card on a
// clock the test moves.
#include "design/qt/ui_queue.h"
#include "host/app/shell/host_navigation.h"
#include "host/app/ui/camera_frame_item.h"
#include "host/app/ui/host_model.h"
#include "host/app/ui/navigation_model.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/sim/memory_settings_store.h"
#include "testing/fake_host.h"
#include "tests/host/app/support/qt_application.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <memory>

Q_IMPORT_QML_PLUGIN(Tamberlyn_DesignPlugin)
Q_IMPORT_QML_PLUGIN(Tamberlyn_HostPlugin)

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

// The design's timelines (the splash's among them) on a clock the test moves, while it lives.
struct DesignClock {
  DesignClock() { design::setUiQueue(queue); }
  ~DesignClock() { design::setUiQueue(nullptr); }
  SimScheduler sim;
  std::shared_ptr<Executor> queue = sim.makeQueue("ui");
};

class AppShellTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    HostModel::resetSplashForTesting();
  }

  // A fresh main view, as a window opening makes it.
  std::unique_ptr<QQuickItem> mainView() {
    QQmlComponent component(&engine_,
                            QStringLiteral("qrc:/qt/qml/Tamberlyn/Host/HostMainView.qml"));
    EXPECT_FALSE(component.isError()) << component.errorString().toStdString();
    if (component.isError())
      return nullptr;
    auto* item = qobject_cast<QQuickItem*>(component.createWithInitialProperties(
        {{QStringLiteral("host"), QVariant::fromValue(&model_)},
         {QStringLiteral("nav"), QVariant::fromValue(&navModel_)}}));
    return std::unique_ptr<QQuickItem>(item);
  }

  // The design's launch wrapper holds its splash in a loader while it plays and fades.
  static bool splashPresent(QQuickItem& view) {
    auto* splash = view.findChild<QObject*>(QStringLiteral("launchSplash"));
    EXPECT_TRUE(splash);
    return splash && splash->property("active").toBool();
  }
  static bool tourShowing(QQuickItem& view) {
    auto* overlay = view.findChild<QQuickItem*>(QStringLiteral("tourOverlay"));
    EXPECT_TRUE(overlay);
    return overlay && overlay->isVisible();
  }

  // By object name through the item tree: a repeater's or a loader's items are not found as
  // the view's QObject children.
  static QQuickItem* findItem(QQuickItem* from, const char* name) {
    if (from->objectName() == QLatin1String(name))
      return from;
    for (auto* child : from->childItems())
      if (auto* found = findItem(child, name))
        return found;
    return nullptr;
  }

  static bool shown(QQuickItem& view, const char* name) {
    auto* item = view.findChild<QQuickItem*>(QString::fromLatin1(name));
    return item && item->isVisible() && item->opacity() > 0.99;
  }

  // Made before the engine, which needs the application.
  QGuiApplication& app_ = testing::qtApplication();
  QQmlEngine engine_;
  FakeHost host_{"paired"};
  std::shared_ptr<MemorySettingsStore> settings_ = std::make_shared<MemorySettingsStore>();
  HostNavigation nav_;
  HostModel model_{host_, settings_, [] {}};
  NavigationModel navModel_{nav_, &model_};
};

TEST_F(AppShellTest, splashPlaysOncePerProcessAlsoWhenTheWindowOpensAgain) {
  DesignClock clock;
  auto first = mainView();
  ASSERT_TRUE(first);
  EXPECT_TRUE(splashPresent(*first));
  // The design's timeline: 1.55 s, or 0.9 s under Reduce Motion. Not over before its end.
  clock.sim.advance(890ms);
  EXPECT_TRUE(splashPresent(*first));
  EXPECT_TRUE(model_.showsSplash());
  clock.sim.advance(700ms);
  // Then the fade on Qt's animation clock (0.45 s, none under Reduce Motion).
  ASSERT_TRUE(testing::waitUntil("the splash to go", [&] { return !splashPresent(*first); }));
  EXPECT_FALSE(model_.showsSplash());
  // Opening reads the window's view again: each opening refreshes the host's states.
  EXPECT_EQ(host_.permissionRefreshes, 1);
  EXPECT_EQ(host_.componentRefreshes, 1);

  first.reset();
  auto reopened = mainView();
  EXPECT_FALSE(splashPresent(*reopened));
}

TEST_F(AppShellTest, debugNoSplashShowsNoSplashAtAll) {
  DesignClock clock;
  settings_->setBoolean(HostModel::noSplashKey, true);
  auto view = mainView();
  ASSERT_TRUE(view);
  EXPECT_FALSE(splashPresent(*view));
  // Nothing plays, so nothing finishes, however long the window stays: a later window would
  // still show it were the flag gone.
  clock.sim.advance(5s);
  QCoreApplication::processEvents();
  settings_->setBoolean(HostModel::noSplashKey, false);
  EXPECT_TRUE(model_.showsSplash());
}

TEST_F(AppShellTest, onboardingUntilFinishedAndAgainWhenTheFlagIsCleared) {
  settings_->setBoolean(HostModel::noSplashKey, true);
  nav_.openSettings(SettingsSection::screen);
  auto view = mainView();
  ASSERT_TRUE(view);
  ASSERT_TRUE(
      testing::waitUntil("the onboarding to show", [&] { return shown(*view, "onboardingPage"); }));
  EXPECT_FALSE(shown(*view, "settingsPage"));

  QMetaObject::invokeMethod(view.get(), "finishOnboarding");
  EXPECT_TRUE(settings_->boolean(HostModel::onboardingKey).value_or(false));
  EXPECT_EQ(nav_.page.get(), HostNavigation::Page::dashboard);
  ASSERT_TRUE(
      testing::waitUntil("the dashboard to show", [&] { return shown(*view, "dashboardPage"); }));
  ASSERT_TRUE(testing::waitUntil("the onboarding to hide", [&] {
    return !view->findChild<QQuickItem*>("onboardingPage")->isVisible();
  }));

  // "Show Again" clears the flag: the open window switches at once.
  model_.setHasSeenOnboarding(false);
  EXPECT_TRUE(testing::waitUntil("the onboarding to show again",
                                 [&] { return shown(*view, "onboardingPage"); }));
}

TEST_F(AppShellTest, closingTheWindowMidTourRestoresWhereTheTourBegan) {
  settings_->setBoolean(HostModel::noSplashKey, true);
  settings_->setBoolean(HostModel::onboardingKey, true);
  nav_.openSettings(SettingsSection::devices);
  auto view = mainView();
  ASSERT_TRUE(view);
  nav_.showTourStep(0);
  // The overlay's Next moves the step alone; the view brings the page along.
  navModel_.setTourStep(3);
  EXPECT_EQ(nav_.page.get(), HostNavigation::Page::settings);
  EXPECT_EQ(nav_.section.get(), SettingsSection::general);
  // A tour step shows: the page changed without animation.
  EXPECT_TRUE(shown(*view, "settingsPage"));
  EXPECT_TRUE(tourShowing(*view));

  view->setProperty("shown", false);
  EXPECT_FALSE(nav_.tour.get().current);
  EXPECT_EQ(nav_.page.get(), HostNavigation::Page::settings);
  EXPECT_EQ(nav_.section.get(), SettingsSection::devices);
}

TEST_F(AppShellTest, theOverlaysButtonsMoveTheNavigationAndThePageFollows) {
  settings_->setBoolean(HostModel::noSplashKey, true);
  settings_->setBoolean(HostModel::onboardingKey, true);
  auto view = mainView();
  ASSERT_TRUE(view);
  auto* tour = view->findChild<QQuickItem*>(QStringLiteral("tour"));
  auto* content = view->findChild<QQuickItem*>(QStringLiteral("pageContent"));
  ASSERT_TRUE(tour && content);
  EXPECT_FALSE(tourShowing(*view));
  EXPECT_TRUE(content->isEnabled());

  navModel_.showTourStep(2);
  EXPECT_EQ(tour->property("index").toInt(), 2);
  EXPECT_TRUE(tourShowing(*view));
  // The page below takes no input while a step shows.
  EXPECT_FALSE(content->isEnabled());
  // Next on the third step brings the settings' General section.
  QMetaObject::invokeMethod(tour, "next");
  EXPECT_EQ(nav_.tour.get().current, std::optional<int>(3));
  EXPECT_EQ(nav_.page.get(), HostNavigation::Page::settings);
  EXPECT_EQ(nav_.section.get(), SettingsSection::general);
  QMetaObject::invokeMethod(tour, "back");
  EXPECT_EQ(nav_.page.get(), HostNavigation::Page::dashboard);

  // Closed from the overlay, then opened again from the navigation: the overlay follows both ways.
  QMetaObject::invokeMethod(tour, "close");
  EXPECT_FALSE(nav_.tour.get().current);
  EXPECT_FALSE(tourShowing(*view));
  EXPECT_TRUE(content->isEnabled());
  navModel_.showTourStep(5);
  EXPECT_EQ(tour->property("index").toInt(), 5);
  EXPECT_EQ(nav_.section.get(), SettingsSection::help);
  QMetaObject::invokeMethod(tour, "next"); // Done
  EXPECT_FALSE(nav_.tour.get().current);
  EXPECT_EQ(nav_.page.get(), HostNavigation::Page::dashboard);
}

TEST_F(AppShellTest, escapeClosesTheTourThenLeavesTheSettings) {
  settings_->setBoolean(HostModel::noSplashKey, true);
  settings_->setBoolean(HostModel::onboardingKey, true);
  nav_.openSettings(SettingsSection::devices);
  auto view = mainView();
  ASSERT_TRUE(view);
  QQuickWindow window;
  window.resize(980, 700);
  view->setParentItem(window.contentItem());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testing::viewDeadlineMs));
  const auto press = [&window](bool repeat) {
    QKeyEvent event(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, QString(), repeat);
    QCoreApplication::sendEvent(&window, &event);
    return event.isAccepted();
  };

  nav_.showTourStep(0);
  EXPECT_EQ(nav_.page.get(), HostNavigation::Page::dashboard);
  EXPECT_TRUE(press(false));
  EXPECT_FALSE(nav_.tour.get().current);
  // Back where the tour began; a held key's repeat does not also leave the settings.
  EXPECT_EQ(nav_.page.get(), HostNavigation::Page::settings);
  EXPECT_EQ(nav_.section.get(), SettingsSection::devices);
  EXPECT_TRUE(press(true));
  EXPECT_EQ(nav_.page.get(), HostNavigation::Page::settings);
  EXPECT_TRUE(press(false));
  EXPECT_EQ(nav_.page.get(), HostNavigation::Page::dashboard);
  // On the dashboard nothing claims Escape: the focused control may have it.
  EXPECT_FALSE(press(false));
  view->setParentItem(nullptr);
}

TEST_F(AppShellTest, aStepsControlRegisteredInThePageIsRinged) {
  settings_->setBoolean(HostModel::noSplashKey, true);
  settings_->setBoolean(HostModel::onboardingKey, true);
  auto view = mainView();
  ASSERT_TRUE(view);
  QQuickWindow window;
  window.resize(980, 700);
  view->setParentItem(window.contentItem());
  view->setSize(QSizeF(980, 700));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testing::viewDeadlineMs));
  auto* overlay = view->findChild<QQuickItem*>(QStringLiteral("tourOverlay"));
  auto* ring = view->findChild<QQuickItem*>(QStringLiteral("tourRing"));
  auto* notShown = view->findChild<QQuickItem*>(QStringLiteral("tourNotShown"));
  ASSERT_TRUE(overlay && ring && notShown);
  const auto ringRect = [ring] {
    return QRectF(ring->x(), ring->y(), ring->width(), ring->height());
  };

  // Each step's control as the paired dashboard and the settings register it; the pages of the
  // later steps come along with the step.
  const char* const controls[] = {"devicesSection",  "pairTile",     "settingsButton",
                                  "settingsSidebar", "allowedGroup", "tourRow"};
  for (int step = 0; step < 6; ++step) {
    SCOPED_TRACE(controls[step]);
    navModel_.showTourStep(step);
    QQuickItem* control = nullptr;
    ASSERT_TRUE(testing::waitUntil("the step's control to show", [&] {
      control = findItem(view.get(), controls[step]);
      return control && control->isVisible();
    }));
    // 6 px around the control, within the window.
    const auto around = [&] {
      return control->mapRectToItem(overlay, control->boundingRect())
          .adjusted(-6, -6, 6, 6)
          .intersected(overlay->boundingRect());
    };
    EXPECT_TRUE(testing::waitUntil("the ring around it",
                                   [&] { return ring->isVisible() && ringRect() == around(); }))
        << "the ring is at " << ringRect().x() << "," << ringRect().y() << " " << ringRect().width()
        << "x" << ringRect().height();
    EXPECT_FALSE(notShown->isVisible());
  }
  view->setParentItem(nullptr);
}

class CameraWindowTest : public AppShellTest {
protected:
  FakeHost cameraHost_{"camera-none"};
  HostModel cameraModel_{cameraHost_, settings_, [] {}};
};

TEST_F(CameraWindowTest, noSignalCardFollowsTheLastFrameOnTheClock) {
  CameraFrameItem frame;
  frame.setHost(&cameraModel_);
  auto& camera = cameraHost_.fakeCamera();
  EXPECT_TRUE(frame.noSignal()); // nothing ever arrived

  camera.deliver(colourBarsPicture(64, 36));
  // The timer's next look, within 0.5 s, clears the card.
  ASSERT_TRUE(testing::waitUntil("the card to clear", [&] { return !frame.noSignal(); }));
  camera.fakeClock().advance(std::chrono::milliseconds(1490));
  frame.poll();
  EXPECT_FALSE(frame.noSignal());
  camera.fakeClock().advance(std::chrono::milliseconds(10));
  frame.poll();
  EXPECT_TRUE(frame.noSignal());
  camera.deliver(colourBarsPicture(64, 36));
  frame.poll();
  EXPECT_FALSE(frame.noSignal());
}

TEST_F(CameraWindowTest, everyPictureReachesTheItemAsItArrivesConvertedOffTheUiThread) {
  CameraFrameItem frame;
  frame.setHost(&cameraModel_);
  auto& camera = cameraHost_.fakeCamera();
  // A second of the camera's 30 pictures, each sent when the last has been drawn: every one
  // reaches the item, none waits for the card's look, and none is converted on the UI thread.
  for (std::uint64_t i = 1; i <= 30; ++i) {
    camera.deliver(colourBarsPicture(64, 36));
    ASSERT_TRUE(testing::waitUntil("picture " + std::to_string(i) + " to be shown",
                                   [&] { return frame.picturesShown() >= i; }));
    EXPECT_EQ(frame.picturesShown(), i);
    EXPECT_EQ(frame.shownPicture(), camera.picture());
    EXPECT_NE(frame.lastConversionThread(), nullptr);
    EXPECT_NE(frame.lastConversionThread(), QThread::currentThread());
  }
  // A burst faster than the worker: the newest wins, and it is drawn.
  for (int i = 0; i < 30; ++i)
    camera.deliver(colourBarsPicture(64, 36));
  ASSERT_TRUE(testing::waitUntil("the newest picture to be shown",
                                 [&] { return frame.shownPicture() == camera.picture(); }));
  EXPECT_LE(frame.picturesShown(), 60u);
  EXPECT_FALSE(frame.noSignal());
}

TEST_F(CameraWindowTest, hiddenWindowPausesThePreview) {
  CameraFrameItem frame;
  frame.setHost(&cameraModel_);
  EXPECT_FALSE(cameraHost_.fakeCamera().paused());
  frame.setActive(false);
  EXPECT_TRUE(cameraHost_.fakeCamera().paused());
  frame.setActive(true);
  EXPECT_FALSE(cameraHost_.fakeCamera().paused());
}

TEST_F(CameraWindowTest, pictureFitsKeepingItsShape) {
  const QRectF wide = CameraFrameItem::fitted({640, 360}, {0, 0, 520, 380});
  EXPECT_DOUBLE_EQ(wide.width(), 520);
  EXPECT_DOUBLE_EQ(wide.height(), 292.5);
  EXPECT_DOUBLE_EQ(wide.y(), 43.75);
  const QRectF tall = CameraFrameItem::fitted({360, 640}, {0, 0, 520, 380});
  EXPECT_DOUBLE_EQ(tall.height(), 380);
  EXPECT_NEAR(tall.x(), (520 - 213.75) / 2, 1e-9);
  EXPECT_TRUE(CameraFrameItem::fitted({0, 0}, {0, 0, 520, 380}).isEmpty());
}

TEST_F(CameraWindowTest, cameraViewShowsTheCardOverTheNightGround) {
  QQmlComponent component(&engine_, QStringLiteral("qrc:/qt/qml/Tamberlyn/Host/CameraView.qml"));
  ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
  std::unique_ptr<QObject> view(component.createWithInitialProperties(
      {{QStringLiteral("host"), QVariant::fromValue(&cameraModel_)}}));
  auto* card = view->findChild<QQuickItem*>("noSignalCard");
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->isVisible());
  cameraHost_.fakeCamera().deliver(colourBarsPicture(64, 36));
  EXPECT_TRUE(testing::waitUntil("the card to hide", [&] { return !card->isVisible(); }));
}

} // namespace
} // namespace tamberlyn
