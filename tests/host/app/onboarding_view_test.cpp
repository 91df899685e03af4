// The onboarding in the main view over a scripted host, as a keyboard and a pointer meet it:
// Skip, Return on every page, the one-press actions, the notes the host's answers bring, the
// startup switch, the summary, and a walk from the welcome to the dashboard with keys alone.
//
// The program is a QGuiApplication: QTest's pointer and key helpers must not take it for a
// widgets application.
#undef QT_WIDGETS_LIB
#include "design/qt/appearance_controller.h"
#include "host/app/shell/host_navigation.h"
#include "host/app/ui/first_run_models.h"
#include "host/app/ui/host_model.h"
#include "host/app/ui/navigation_model.h"
#include "host/components/systemd_camera_extension.h"
#include "platform/sim/memory_settings_store.h"
#include "testing/fake_host.h"
#include "tests/host/app/support/press.h"
#include "tests/host/app/support/qt_application.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QThread>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <memory>

Q_IMPORT_QML_PLUGIN(Tamberlyn_DesignPlugin)
Q_IMPORT_QML_PLUGIN(Tamberlyn_HostPlugin)

namespace tamberlyn {
namespace {

class OnboardingViewTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Page changes settle at once, as under Reduce Motion.
    design::AppearanceController::instance().setReduceMotionOverride(true);
    settings_->setBoolean(HostModel::noSplashKey, true);
  }
  void TearDown() override {
    view_.reset();
    window_.reset();
    design::AppearanceController::instance().setReduceMotionOverride(std::nullopt);
  }

  // The main view in a window of the main window's size, shown and active, over `scenario`.
  void open(std::string_view scenario) {
    host_ = std::make_unique<FakeHost>(scenario);
    model_ = std::make_unique<HostModel>(*host_, settings_, [] {});
    navModel_ = std::make_unique<NavigationModel>(nav_, model_.get());
    window_ = std::make_unique<QQuickWindow>();
    window_->resize(980, 700);
    QQmlComponent component(&engine_,
                            QStringLiteral("qrc:/qt/qml/Tamberlyn/Host/HostMainView.qml"));
    ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
    view_.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(
        {{QStringLiteral("host"), QVariant::fromValue(model_.get())},
         {QStringLiteral("nav"), QVariant::fromValue(navModel_.get())}})));
    ASSERT_TRUE(view_);
    view_->setParentItem(window_->contentItem());
    view_->setSize(window_->size());
    window_->show();
    window_->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), testing::viewDeadlineMs));
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get(), testing::viewDeadlineMs));
    ASSERT_TRUE(settles([&] { return flow() != nullptr; }));
    ASSERT_TRUE(settles([&] { return window_->activeFocusItem() != nullptr; }));
  }

  // Lets Qt run until `done` holds, at most `ms`; whether it did.
  template <typename F> static bool settles(F done, int ms = testing::viewDeadlineMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
      if (clock.elapsed() > ms)
        return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(5);
    }
    return true;
  }

  OnboardingModel* flow() const { return view_->findChild<OnboardingModel*>(); }
  QString step() const { return flow()->step(); }

  // Every item below `root` by the item tree (a repeater's pages have no object parent).
  static void collect(QQuickItem* root, const QString& name, QList<QQuickItem*>& found) {
    for (auto* child : root->childItems()) {
      if (child->objectName() == name)
        found.append(child);
      collect(child, name, found);
    }
  }
  QList<QQuickItem*> items(const char* name) const {
    QList<QQuickItem*> found;
    collect(view_.get(), QString::fromLatin1(name), found);
    return found;
  }
  // The item of that name on the page that shows (or the skip button), enabled or not.
  QQuickItem* item(const char* name) const {
    for (auto* candidate : items(name))
      if (shownOnPage(candidate))
        return candidate;
    return nullptr;
  }
  static bool shownOnPage(QQuickItem* candidate) {
    for (auto* up = candidate; up; up = up->parentItem())
      if (!up->isVisible() || up->opacity() <= 0)
        return false;
    return true;
  }
  QString text(const char* name, const char* property = "text") const {
    auto* found = item(name);
    return found ? found->property(property).toString() : QString();
  }
  void click(const char* name) { ASSERT_TRUE(testing::press(item(name))) << name; }
  void key(Qt::Key key) {
    QTest::keyClick(window_.get(), key);
    QCoreApplication::processEvents();
  }
  // Tab until the named control has the focus; false when it never does.
  bool tabTo(const char* name) {
    for (int i = 0; i < 12; ++i) {
      auto* focused = window_->activeFocusItem();
      if (focused && focused->objectName() == QLatin1String(name))
        return true;
      key(Qt::Key_Tab);
    }
    return false;
  }

  QGuiApplication& app_ = testing::qtApplication();
  QQmlEngine engine_;
  std::shared_ptr<MemorySettingsStore> settings_ = std::make_shared<MemorySettingsStore>();
  HostNavigation nav_;
  std::unique_ptr<FakeHost> host_;
  std::unique_ptr<HostModel> model_;
  std::unique_ptr<NavigationModel> navModel_;
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<QQuickItem> view_;
};

TEST_F(OnboardingViewTest, SkipFromTheWelcomeShowsEverythingSkippedAndNoSkip) {
  open("onboarding-nothing-set");
  EXPECT_EQ(flow()->progressLabel(), "Step 1 of 7");
  click("skipButton");
  EXPECT_EQ(step(), "done");
  EXPECT_EQ(flow()->progressLabel(), "Step 7 of 7");
  EXPECT_FALSE(item("skipButton"));
  auto skipped = [&] {
    int count = 0;
    for (auto* value : items("summaryValue"))
      if (shownOnPage(value) && value->property("text").toString() == QLatin1String("Skipped"))
        ++count;
    return count;
  };
  EXPECT_TRUE(settles([&] { return skipped() == 5; }));
  EXPECT_EQ(text("finishButton"), "Pair Your First Device");
  // Skipping starts nothing.
  EXPECT_EQ(host_->screenRequests + host_->accessibilityRequests + host_->cameraInstalls +
                host_->microphoneInstalls,
            0);
}

TEST_F(OnboardingViewTest, ReturnPressesContinueOnEveryPageAndFinishesOnTheSummary) {
  open("onboarding-all-set");
  std::vector<QString> seen{step()};
  for (int i = 0; i < 6; ++i) {
    key(Qt::Key_Return);
    seen.push_back(step());
  }
  EXPECT_EQ(seen, (std::vector<QString>{"intro", "screen", "control", "camera", "microphone",
                                        "startup", "done"}));
  // Everything set and devices paired: the short message and "Done".
  EXPECT_TRUE(
      settles([&] { return text("pageMessage") == "Anything you skipped is in Settings."; }));
  EXPECT_EQ(text("finishButton"), "Done");
  key(Qt::Key_Enter);
  EXPECT_TRUE(settings_->boolean(HostModel::onboardingKey).value_or(false));
  EXPECT_EQ(nav_.page.get(), HostNavigation::Page::dashboard);
}

// A failed install ends its spinner: the step reads as failed in the error tone, says why,
// offers to try again, and the summary says it did not install instead of "Skipped".
TEST_F(OnboardingViewTest, AFailedInstallReadsAsAFailureOnItsStepAndInTheSummary) {
  struct Case {
    const char* scenario;
    const char* step;
    std::string_view error;
    const char* summaryLine;
    int FakeHost::*installs;
  };
  for (const auto& c :
       {Case{"onboarding-microphone-cancelled", "microphone",
             HostController::microphoneInstallCancelledText, "summaryLine-Tamberlyn Microphone",
             &FakeHost::microphoneInstalls},
        Case{"onboarding-camera-failed", "camera", SystemdCameraExtension::startFailedText,
             "summaryLine-Tamberlyn Camera", &FakeHost::cameraInstalls}}) {
    SCOPED_TRACE(c.scenario);
    open(c.scenario);
    flow()->go(c.step);
    ASSERT_TRUE(settles([&] { return item("actionButton") != nullptr; }));
    EXPECT_EQ(text("actionButton"), "Install");
    click("actionButton");
    EXPECT_EQ((*host_).*c.installs, 1);
    const auto error = QString::fromUtf8(c.error.data(), static_cast<qsizetype>(c.error.size()));
    EXPECT_TRUE(settles([&] { return text("waitingNote") == error; }))
        << text("waitingNote").toStdString();
    EXPECT_EQ(text("waitingNote", "tone"), "bad");
    EXPECT_EQ(text("stepStatus", "label"), "Didn't install");
    EXPECT_EQ(text("stepStatus", "kind"), "bad");
    EXPECT_EQ(text("actionButton"), "Try Again");
    click("actionButton");
    EXPECT_EQ((*host_).*c.installs, 2);

    flow()->go("done");
    ASSERT_TRUE(settles([&] { return item(c.summaryLine) != nullptr; }));
    auto* line = item(c.summaryLine);
    QList<QQuickItem*> values;
    for (auto* value : items("summaryValue"))
      for (auto* up = value; up; up = up->parentItem())
        if (up == line)
          values.push_back(value);
    ASSERT_EQ(values.size(), 1);
    EXPECT_EQ(values.front()->property("text").toString(), "Didn't install");
    // The next case's host replaces this one: the view and models that follow it go first.
    view_.reset();
    window_.reset();
    navModel_.reset();
    model_.reset();
  }
}

TEST_F(OnboardingViewTest, CameraAwaitingApprovalShowsTheApprovalNote) {
  open("onboarding-camera-approval");
  flow()->go("camera");
  ASSERT_TRUE(settles([&] { return item("actionButton") != nullptr; }));
  EXPECT_FALSE(item("waitingNote"));
  click("actionButton");
  const auto approval =
      QString::fromUtf8("Tamberlyn Camera is waiting for your approval. Allow it when this "
                        "desktop asks for your password, then press Install again.");
  EXPECT_TRUE(settles([&] { return text("waitingNote") == approval; }))
      << text("waitingNote").toStdString();
  EXPECT_EQ(text("stepStatus", "label"), "Adding…");
  EXPECT_FALSE(item("actionButton")->isEnabled());
  // A click on the disabled button, as a person can still make one, starts nothing.
  auto* button = item("actionButton");
  ASSERT_TRUE(button);
  QTest::mouseClick(
      window_.get(), Qt::LeftButton, {},
      button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
  QCoreApplication::processEvents();
  EXPECT_EQ(host_->cameraInstalls, 1);
  // Approved: installed, with the check mark and no note.
  host_->cameraPending().set(CameraExtensionPending::none);
  host_->cameraInstalled().set(true);
  ASSERT_TRUE(settles([&] { return item("doneCheck") != nullptr; }));
  EXPECT_EQ(text("stepStatus", "label"), "Installed");
  EXPECT_FALSE(item("waitingNote"));
}

TEST_F(OnboardingViewTest, StartupRefusedSpringsBackAndReadsAdding) {
  open("onboarding-login-refused");
  flow()->go("startup");
  ASSERT_TRUE(settles([&] { return item("startupSwitch") != nullptr; }));
  click("startupSwitch");
  EXPECT_EQ(host_->openAtLoginRequests, std::vector<bool>{true});
  EXPECT_FALSE(item("startupSwitch")->property("checked").toBool());
  EXPECT_EQ(text("stepStatus", "label"), "Adding…");
  EXPECT_FALSE(item("waitingNote"));

  // Allowed this time: on, with a lit tile.
  host_->loginItemNeedsApproval = false;
  click("startupSwitch");
  EXPECT_TRUE(item("startupSwitch")->property("checked").toBool());
  EXPECT_EQ(text("stepStatus", "label"), "On");
}

TEST_F(OnboardingViewTest, KeysAloneWalkFromTheWelcomeToTheDashboard) {
  open("onboarding-nothing-set");
  host_->grantsScreen = true;
  host_->grantsAccessibility = true;
  key(Qt::Key_Return);
  ASSERT_EQ(step(), "screen");
  for (const char* page : {"screen", "control", "camera", "microphone"}) {
    SCOPED_TRACE(page);
    ASSERT_EQ(step(), page);
    ASSERT_TRUE(tabTo("actionButton"));
    key(Qt::Key_Space);
    key(Qt::Key_Return);
  }
  ASSERT_EQ(step(), "startup");
  ASSERT_TRUE(tabTo("startupSwitch"));
  key(Qt::Key_Space);
  EXPECT_TRUE(host_->openAtLogin().get());
  key(Qt::Key_Return);
  ASSERT_EQ(step(), "done");
  EXPECT_EQ(host_->screenRequests, 1);
  EXPECT_EQ(host_->accessibilityRequests, 1);
  EXPECT_EQ(host_->cameraInstalls, 1);
  EXPECT_EQ(host_->microphoneInstalls, 1);
  EXPECT_TRUE(settles([&] { return text("finishButton") == "Pair Your First Device"; }));
  for (auto* value : items("summaryValue")) {
    if (shownOnPage(value)) {
      EXPECT_NE(value->property("text").toString(), QStringLiteral("Skipped"));
    }
  }
  key(Qt::Key_Return);
  EXPECT_TRUE(settings_->boolean(HostModel::onboardingKey).value_or(false));
  EXPECT_EQ(nav_.page.get(), HostNavigation::Page::dashboard);
  ASSERT_TRUE(
      settles([&] { return !view_->findChild<QQuickItem*>("onboardingPage")->isVisible(); }));
}

} // namespace
} // namespace tamberlyn
