// The Meeting Apps and Restart & Login pages and the update row over a scripted host: what each
// shows in the states that matter, the component sheet's keys, the buttons disabled while
// login-window access is busy, and each control reaching the operation it names.
//
// This program links the widgets, but its application is a QGuiApplication: QtTest's key clicks
// must not take it for a QApplication.
#undef QT_WIDGETS_LIB
#include "host/app/shell/meeting_apps_rules.h"
#include "host/app/ui/host_model.h"
#include "host/app/ui/settings_actions_models.h"
#include "host/components/component_records.h"
#include "host/components/systemd_camera_extension.h"
#include "platform/sim/memory_settings_store.h"
#include "testing/fake_host.h"
#include "tests/host/app/support/press.h"
#include "tests/host/app/support/qt_application.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace tamberlyn {
namespace {

// One page of the settings in a shown window of its own, so keys reach its shortcut scopes.
class SettingsPageFixture : public ::testing::Test {
protected:
  void SetUp() override { engine_.addImportPath(QStringLiteral("qrc:/qt/qml")); }
  void TearDown() override {
    scope_.reset();
    page_.reset();
    window_.reset();
  }

  QQuickItem& show(const char* file, std::string_view scenario) {
    TearDown();
    model_.reset();
    host_ = std::make_unique<FakeHost>(scenario);
    model_ = std::make_unique<HostModel>(*host_, std::make_shared<MemorySettingsStore>(), [] {});
    window_ = std::make_unique<QQuickWindow>();
    window_->resize(760, 720);
    QQmlComponent component(&engine_, QStringLiteral("qrc:/qt/qml/Tamberlyn/Host/%1").arg(file));
    EXPECT_FALSE(component.isError()) << component.errorString().toStdString();
    page_.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(
        {{QStringLiteral("host"), QVariant::fromValue(model_.get())}})));
    EXPECT_TRUE(page_);
    page_->setParentItem(window_->contentItem());
    page_->setWidth(700);
    // The settings page's own Escape and Return (Done), beside the page's content.
    QQmlComponent pageKeys(&engine_);
    pageKeys.setData("import Tamberlyn.Design\n"
                     "ShortcutScope { property int escapes: 0; property int returns: 0\n"
                     "  onEscapePressed: escapes++; onReturnPressed: returns++ }",
                     QUrl());
    scope_.reset(qobject_cast<QQuickItem*>(pageKeys.create()));
    EXPECT_TRUE(scope_) << pageKeys.errorString().toStdString();
    scope_->setParentItem(window_->contentItem());
    window_->show();
    window_->requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window_.get(), testing::viewDeadlineMs));
    return *page_;
  }

  // Through the object tree: a popup's content and a menu's items sit outside the page's items.
  QObject* child(const char* name, QObject* under = nullptr) const {
    return (under ? under : page_.get())->findChild<QObject*>(QString::fromLatin1(name));
  }
  QVariant get(const char* name, const char* property, QObject* under = nullptr) const {
    auto* object = child(name, under);
    EXPECT_TRUE(object) << name;
    return object ? object->property(property) : QVariant();
  }
  std::string text(const char* name, QObject* under = nullptr) const {
    return get(name, "text", under).toString().toStdString();
  }
  // Shown on screen: visible itself and every item above it.
  bool shown(const char* name, QObject* under = nullptr) const {
    auto* item = qobject_cast<QQuickItem*>(child(name, under));
    return item && item->isVisible();
  }
  bool enabled(const char* name, QObject* under = nullptr) const {
    auto* item = qobject_cast<QQuickItem*>(child(name, under));
    return item && item->isEnabled();
  }
  // Pressed as a person can: shown, enabled, on top, by a real click.
  void click(const char* name, QObject* under = nullptr) {
    ASSERT_TRUE(testing::press(qobject_cast<QQuickItem*>(child(name, under)))) << name;
  }
  void key(Qt::Key which) {
    QTest::keyClick(window_.get(), which);
    QCoreApplication::processEvents();
  }
  int pageKeys(const char* which) const { return scope_->property(which).toInt(); }
  std::string accessibleName(const char* name, QObject* under = nullptr) const {
    auto* accessible = QAccessible::queryAccessibleInterface(child(name, under));
    return accessible ? accessible->text(QAccessible::Name).toStdString() : std::string();
  }
  // A switch or a link, pressed as the user presses it.
  void tap(const char* name) {
    ASSERT_TRUE(testing::press(qobject_cast<QQuickItem*>(child(name)))) << name;
  }
  // A click on a disabled control, as a person can still make one: it must start nothing.
  void clickDisabled(const char* name, QObject* under = nullptr) {
    auto* item = qobject_cast<QQuickItem*>(child(name, under));
    ASSERT_TRUE(item) << name;
    ASSERT_FALSE(item->isEnabled()) << name;
    QTest::mouseClick(window_.get(), Qt::LeftButton, {},
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    QCoreApplication::processEvents();
  }

  QGuiApplication& app_ = testing::qtApplication();
  QQmlEngine engine_;
  std::unique_ptr<FakeHost> host_;
  std::unique_ptr<HostModel> model_;
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<QQuickItem> page_;
  std::unique_ptr<QQuickItem> scope_;
};

// --- Meeting Apps ---

class SettingsMeetingAppsPageTest : public SettingsPageFixture {
protected:
  QObject* row(const char* name) const { return child(name); }
  QVariantList notes() const {
    return qvariant_cast<MeetingAppsModel*>(page_->property("model"))->notes();
  }
  // By object name through the item tree, where a repeater puts what it makes.
  QQuickItem* drawn(const char* name, QQuickItem* from = nullptr) const {
    from = from ? from : page_.get();
    if (from->objectName() == QLatin1String(name))
      return from;
    for (auto* item : from->childItems())
      if (auto* found = drawn(name, item))
        return found;
    return nullptr;
  }
  static QVariantMap note(const char* tone, std::string_view text, const char* row = "camera") {
    return {{QStringLiteral("tone"), QString::fromLatin1(tone)},
            {QStringLiteral("text"), QString::fromUtf8(text.data(), qsizetype(text.size()))},
            {QStringLiteral("row"), QString::fromLatin1(row)}};
  }
};

TEST_F(SettingsMeetingAppsPageTest, ACameraThatMayNotBeInstalledHereSaysWhyAndCannotBeInstalled) {
  show("SettingsMeetingAppsPage.qml", "meeting-apps-unsigned");
  auto* camera = row("cameraComponentRow");
  EXPECT_EQ(get("componentStatus", "label", camera).toString(), "Not installed");
  EXPECT_TRUE(shown("installButton", camera));
  EXPECT_FALSE(enabled("installButton", camera));
  EXPECT_EQ(notes(), (QVariantList{note("info", HostController::cameraNeedsSignedHostText)}));
  // A repair asked for all the same runs nothing.
  QMetaObject::invokeMethod(camera, "ask", Q_ARG(QVariant, QStringLiteral("repair")));
  QMetaObject::invokeMethod(camera, "confirm");
  EXPECT_EQ(host_->cameraInstalls, 0);
  // The microphone is not the camera's business.
  EXPECT_TRUE(enabled("optionsButton", row("microphoneComponentRow")));
}

TEST_F(SettingsMeetingAppsPageTest, AnOutdatedMicrophoneOffersItsUpdateBehindTheSheet) {
  show("SettingsMeetingAppsPage.qml", "meeting-apps-outdated");
  auto* microphone = row("microphoneComponentRow");
  EXPECT_EQ(get("componentStatus", "label", microphone).toString(), "Update available");
  EXPECT_EQ(get("componentStatus", "kind", microphone).toString(), "attention");
  EXPECT_TRUE(shown("updateButton", microphone));
  EXPECT_EQ(text("repairItem", microphone), "Update…");
  EXPECT_EQ(accessibleName("optionsButton", microphone), "Tamberlyn Microphone options");
  click("updateButton", microphone);
  EXPECT_TRUE(get("confirmationSheet", "opened", microphone).toBool());
  EXPECT_EQ(text("sheetHeading", microphone), "Update: Tamberlyn Microphone?");
  EXPECT_EQ(text("sheetConfirm", microphone), "Update");
  EXPECT_EQ(get("sheetConfirm", "kind", microphone).toString(), "secondary");
  EXPECT_EQ(host_->microphoneInstalls, 0);
  click("sheetConfirm", microphone);
  EXPECT_EQ(host_->microphoneInstalls, 1);
  EXPECT_FALSE(microphone->property("showsConfirmation").toBool());
  // The camera's menu only checks its installation: it cannot be removed from here.
  auto* camera = row("cameraComponentRow");
  EXPECT_FALSE(shown("updateButton", camera));
  EXPECT_EQ(text("repairItem", camera), "Check installation…");
  click("optionsButton", camera);
  EXPECT_TRUE(shown("repairItem", camera));
  EXPECT_FALSE(shown("uninstallItem", camera));
  EXPECT_EQ(notes(),
            (QVariantList{note("good", HostController::microphoneReadyText, "microphone")}));
}

TEST_F(SettingsMeetingAppsPageTest, ACurrentMicrophoneRepairsOrUninstallsAndInstallRunsAtOnce) {
  show("SettingsMeetingAppsPage.qml", "meeting-apps-approval");
  auto* microphone = row("microphoneComponentRow");
  EXPECT_EQ(get("componentStatus", "label", microphone).toString(), "Installed");
  EXPECT_FALSE(shown("updateButton", microphone));
  EXPECT_EQ(text("repairItem", microphone), "Repair…");
  click("optionsButton", microphone);
  EXPECT_TRUE(get("optionsMenu", "opened", microphone).toBool());
  EXPECT_TRUE(shown("uninstallItem", microphone));
  click("uninstallItem", microphone);
  EXPECT_EQ(text("sheetHeading", microphone), "Uninstall Tamberlyn Microphone?");
  EXPECT_EQ(text("sheetConfirm", microphone), "Uninstall");
  EXPECT_EQ(get("sheetConfirm", "kind", microphone).toString(), "destructive");
  click("sheetConfirm", microphone);
  EXPECT_EQ(host_->fakeSettingsActions().microphoneRemovals, 1);
  EXPECT_EQ(host_->microphoneInstalls, 0);
  // The page follows: removed, so Install shows, and it runs without asking.
  EXPECT_TRUE(shown("installButton", microphone));
  click("installButton", microphone);
  EXPECT_EQ(host_->microphoneInstalls, 1);
  click("installButton", row("cameraComponentRow"));
  EXPECT_EQ(host_->cameraInstalls, 1);
}

TEST_F(SettingsMeetingAppsPageTest, TheApprovalNoteGivesWayToAMessageButARemovalNoteStays) {
  show("SettingsMeetingAppsPage.qml", "meeting-apps-approval");
  EXPECT_EQ(notes(), (QVariantList{note("attention", cameraAwaitingApprovalNote)}));
  host_->deviceMessage().set(std::string(HostController::installingCameraText));
  QCoreApplication::processEvents();
  EXPECT_EQ(notes(), (QVariantList{note("info", HostController::installingCameraText)}));

  show("SettingsMeetingAppsPage.qml", "meeting-apps-removal");
  EXPECT_EQ(notes(),
            (QVariantList{note("attention", cameraRemovalAfterRestartNote),
                          note("info", HostController::installingMicrophoneText, "microphone")}));
}

// Each row's notes are drawn under it: a failure in the error tone under the camera, never
// under the microphone; a camera the host found unusable says why there and needs attention.
TEST_F(SettingsMeetingAppsPageTest, ACameraFailureOrProblemStandsUnderTheCameraRow) {
  struct Case {
    const char* scenario;
    const char* tone;
    std::string_view text;
    const char* status;
  };
  for (const auto& c : {Case{"meeting-apps-camera-failed", "bad",
                             SystemdCameraExtension::startFailedText, "Not installed"},
                        Case{"meeting-apps-camera-problem", "attention",
                             Components::cameraServiceFailedNote, "Needs attention"}}) {
    SCOPED_TRACE(c.scenario);
    show("SettingsMeetingAppsPage.qml", c.scenario);
    auto* camera = row("cameraComponentRow");
    EXPECT_EQ(get("componentStatus", "label", camera).toString(), c.status);
    // A repeater's notes sit in the item tree, not among the page's QObject children.
    auto* note = drawn("cameraNote0");
    ASSERT_TRUE(note && note->isVisible());
    EXPECT_EQ(note->property("tone").toString(), c.tone);
    EXPECT_EQ(note->property("text").toString().toStdString(), c.text);
    EXPECT_FALSE(drawn("microphoneNote0"));
    // Drawn between the camera's row and the microphone's.
    auto* microphone = qobject_cast<QQuickItem*>(row("microphoneComponentRow"));
    ASSERT_TRUE(microphone);
    const auto noteY = note->mapToScene({0, 0}).y();
    EXPECT_GT(noteY, qobject_cast<QQuickItem*>(camera)->mapToScene({0, 0}).y());
    EXPECT_LT(noteY, microphone->mapToScene({0, 0}).y());
  }
}

TEST_F(SettingsMeetingAppsPageTest,
       InTheSheetReturnCancelsAndEscapeDismissesNeitherReachingThePage) {
  show("SettingsMeetingAppsPage.qml", "meeting-apps-outdated");
  auto* microphone = row("microphoneComponentRow");
  QMetaObject::invokeMethod(microphone, "ask", Q_ARG(QVariant, QStringLiteral("repair")));
  QCoreApplication::processEvents();
  ASSERT_TRUE(get("confirmationSheet", "opened", microphone).toBool());
  key(Qt::Key_Return);
  EXPECT_FALSE(microphone->property("showsConfirmation").toBool());
  EXPECT_EQ(pageKeys("returns"), 0);

  QMetaObject::invokeMethod(microphone, "ask", Q_ARG(QVariant, QStringLiteral("uninstall")));
  QCoreApplication::processEvents();
  key(Qt::Key_Escape);
  EXPECT_FALSE(microphone->property("showsConfirmation").toBool());
  EXPECT_EQ(pageKeys("escapes"), 0);
  // Dismissing keeps the operation last asked for; nothing ran.
  EXPECT_EQ(microphone->property("pendingOperation").toString(), "uninstall");
  EXPECT_EQ(host_->microphoneInstalls, 0);
  EXPECT_EQ(host_->fakeSettingsActions().microphoneRemovals, 0);
  // Confirming a closed sheet does nothing either.
  QMetaObject::invokeMethod(microphone, "confirm");
  EXPECT_EQ(host_->fakeSettingsActions().microphoneRemovals, 0);

  // With the sheet gone the keys are the page's again.
  key(Qt::Key_Escape);
  key(Qt::Key_Return);
  EXPECT_EQ(pageKeys("escapes"), 1);
  EXPECT_EQ(pageKeys("returns"), 1);
}

// --- Restart & Login ---

class SettingsRestartPageTest : public SettingsPageFixture {
protected:
  FakeSettingsActionsHost& actions() { return host_->fakeSettingsActions(); }
};

TEST_F(SettingsRestartPageTest, TurnOffDisablesAllThreeButtonsBeforeTheRemovalRuns) {
  show("SettingsRestartPage.qml", "restart-installed");
  EXPECT_EQ(get("loginAccessStatus", "label").toString(), "Installed");
  EXPECT_TRUE(shown("loginAccessGood"));
  EXPECT_TRUE(shown("updateButton"));
  EXPECT_TRUE(enabled("updateButton"));
  EXPECT_TRUE(enabled("turnOffButton"));

  // "Update…" sets it up again over the older copy.
  click("updateButton");
  EXPECT_EQ(actions().loginAccessInstalls, 1);
  EXPECT_FALSE(enabled("updateButton"));
  EXPECT_FALSE(enabled("turnOffButton"));
  actions().finishLoginAccessTask(std::nullopt);
  QCoreApplication::processEvents();
  EXPECT_FALSE(shown("updateButton")); // the same copy now
  EXPECT_TRUE(enabled("turnOffButton"));

  click("turnOffButton");
  EXPECT_EQ(actions().loginAccessRemovals, 1);
  // Busy before the removal has done anything: every button is off.
  EXPECT_FALSE(enabled("turnOffButton"));
  EXPECT_FALSE(enabled("setUpButton"));
  clickDisabled("turnOffButton");
  EXPECT_EQ(actions().loginAccessRemovals, 1);
  actions().finishLoginAccessTask(std::nullopt);
  QCoreApplication::processEvents();
  EXPECT_FALSE(shown("loginAccessButtons"));
  EXPECT_TRUE(shown("setUpButton"));
  EXPECT_TRUE(enabled("setUpButton"));
  EXPECT_TRUE(get("loginAccessRow", "dimmed").toBool());

  // "Set up…" is off while its own set-up runs, and a failure shows as the page words it.
  click("setUpButton");
  EXPECT_EQ(actions().loginAccessInstalls, 2);
  EXPECT_FALSE(enabled("setUpButton"));
  actions().finishLoginAccessTask("The installer was cancelled.");
  QCoreApplication::processEvents();
  EXPECT_TRUE(enabled("setUpButton"));
  EXPECT_TRUE(shown("loginAccessProblem"));
  EXPECT_EQ(text("loginAccessProblemText"), "Setup was cancelled.");
}

TEST_F(SettingsRestartPageTest, AFailureIsWordedForTheUserWithTheFullTextAsHelp) {
  show("SettingsRestartPage.qml", "restart-failed");
  EXPECT_EQ(get("loginAccessStatus", "label").toString(), "Needs attention");
  EXPECT_EQ(get("loginAccessStatus", "kind").toString(), "attention");
  EXPECT_EQ(text("loginAccessProblemText"),
            "The system component couldn't be reached. No change was confirmed.");
  EXPECT_EQ(get("loginAccessProblemHelp", "text").toString(), "The Helper didn't answer in time.");
  EXPECT_FALSE(shown("loginAccessGood"));
  EXPECT_FALSE(shown("updateButton"));
  EXPECT_TRUE(shown("turnOffButton"));
}

TEST_F(SettingsRestartPageTest, ABuildThatCannotManageItExplainsAndOffersNothing) {
  show("SettingsRestartPage.qml", "restart-unsigned-installed");
  EXPECT_EQ(get("loginAccessStatus", "label").toString(), "Needs a compatible Host");
  EXPECT_EQ(text("loginAccessProblemText").rfind("The installed system component is build ", 0),
            0u);
  EXPECT_FALSE(shown("setUpButton"));
  EXPECT_FALSE(shown("loginAccessButtons"));
  EXPECT_FALSE(get("loginAccessRow", "dimmed").toBool());
}

TEST_F(SettingsRestartPageTest, TheSwitchWritesTheSettingAndShowsWhyARestartCannotHappen) {
  show("SettingsRestartPage.qml", "restart-setup");
  actions().restartNeedsAutomation = true;
  EXPECT_TRUE(get("restartRow", "dimmed").toBool());
  EXPECT_FALSE(shown("restartProblem"));
  tap("restartToggle");
  EXPECT_EQ(actions().allowRestartRequests, std::vector<bool>{true});
  EXPECT_TRUE(get("restartToggle", "checked").toBool());
  EXPECT_FALSE(get("restartRow", "dimmed").toBool());
  EXPECT_TRUE(shown("restartProblem"));
  EXPECT_EQ(text("restartProblem"), HostController::restartAutomationProblem);
  tap("restartToggle");
  EXPECT_EQ(actions().allowRestartRequests, (std::vector<bool>{true, false}));
  EXPECT_TRUE(get("restartRow", "dimmed").toBool());
}

// --- The update row ---

class UpdateStatusViewTest : public SettingsPageFixture {};

TEST_F(UpdateStatusViewTest, EachStateShowsItsRowAndItsControlsReachTheUpdater) {
  struct Case {
    const char* scenario;
    const char* text;
    bool link;
    bool button;
    const char* help;
  };
  for (const auto& c : {
           Case{"update-off", "Version 1.4.2 (1402)", false, false, ""},
           Case{"update-idle", "Version 1.4.2 (1402)", true, false, ""},
           Case{"update-checking", "Checking for updates…", false, false, ""},
           Case{"update-downloading", "Downloading 1.5…", false, false, ""},
           Case{"update-ready", "Restart to update to 1.5", false, true, ""},
           Case{"update-installing", "Updating…", false, false, ""},
           Case{"update-failed", "Version 1.4.2 (1402)", false, false,
                "The update couldn't be verified."},
       }) {
    show("UpdateStatusView.qml", c.scenario);
    EXPECT_EQ(shown("updateText"), !c.button) << c.scenario;
    EXPECT_EQ(shown("restartToUpdate"), c.button) << c.scenario;
    EXPECT_EQ(text(c.button ? "restartToUpdate" : "updateText"), c.text) << c.scenario;
    EXPECT_EQ(shown("checkForUpdates"), c.link) << c.scenario;
    EXPECT_EQ(get("updateHelp", "text").toString().toStdString(), c.help) << c.scenario;
    if (c.link)
      tap("checkForUpdates");
    if (c.button)
      click("restartToUpdate");
    // Only the offered control reaches the updater, even when asked directly.
    auto* model = qvariant_cast<UpdateStatusModel*>(page_->property("model"));
    model->checkForUpdates();
    model->restartToUpdate();
    EXPECT_EQ(host_->fakeSettingsActions().updateChecks, c.link ? 2 : 0) << c.scenario;
    EXPECT_EQ(host_->fakeSettingsActions().updateInstalls, c.button ? 2 : 0) << c.scenario;
  }
}

} // namespace
} // namespace tamberlyn
