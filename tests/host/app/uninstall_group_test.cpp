// The uninstall group over a scripted host, its waits on a simulated clock: the confirmation and
// its keys, the checklist's marks, and the quit after a clean removal.
//
// This program links the widgets, but its application is a QGuiApplication: QtTest's key clicks
// must not take it for a QApplication.
#undef QT_WIDGETS_LIB
#include "design/qt/ui_queue.h"
#include "host/app/ui/host_model.h"
#include "host/app/ui/uninstall_model.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/sim/memory_settings_store.h"
#include "testing/fake_host.h"
#include "tests/host/app/support/press.h"
#include "tests/host/app/support/qt_application.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using Step = UninstallStep;

class UninstallGroupTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    design::setUiQueue(queue_);
  }
  void TearDown() override {
    group_.reset();
    window_.reset();
    design::setUiQueue(nullptr);
  }

  // The group in a shown window of its own, so keys reach its shortcuts.
  QQuickItem& show() {
    window_ = std::make_unique<QQuickWindow>();
    window_->resize(640, 520);
    QQmlComponent component(&engine_,
                            QStringLiteral("qrc:/qt/qml/Tamberlyn/Host/UninstallGroup.qml"));
    EXPECT_FALSE(component.isError()) << component.errorString().toStdString();
    group_.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(
        {{QStringLiteral("host"), QVariant::fromValue(&model_)}})));
    group_->setParentItem(window_->contentItem());
    group_->setWidth(600);
    window_->show();
    window_->requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window_.get(), testing::viewDeadlineMs));
    return *group_;
  }

  // By the item tree: delegates of a Repeater have no object parent to search through.
  QQuickItem* child(const char* name) const {
    return find(group_.get(), QString::fromLatin1(name));
  }
  static QQuickItem* find(QQuickItem* item, const QString& name) {
    if (item->objectName() == name)
      return item;
    for (auto* inner : item->childItems())
      if (auto* found = find(inner, name))
        return found;
    return nullptr;
  }
  bool visible(const char* name) const {
    auto* item = child(name);
    return item && item->isVisible();
  }
  UninstallModel& uninstall() const {
    return *qvariant_cast<UninstallModel*>(group_->property("model"));
  }
  void key(Qt::Key which) {
    QTest::keyClick(window_.get(), which);
    QCoreApplication::processEvents();
  }
  void finish(bool removed, std::vector<std::string> notes) {
    host_.uninstallState().set(UninstallState{HostUninstallResult{removed, std::move(notes)}});
    QCoreApplication::processEvents();
  }

  QGuiApplication& app_ = testing::qtApplication();
  SimScheduler sim_;
  std::shared_ptr<Executor> queue_ = sim_.makeQueue("ui");
  QQmlEngine engine_;
  FakeHost host_{"paired"};
  int quits_ = 0;
  HostModel model_{host_, std::make_shared<MemorySettingsStore>(), [this] { ++quits_; }};
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<QQuickItem> group_;
};

TEST_F(UninstallGroupTest, TheConfirmationOpensInPlaceAndEscapeClosesOnlyIt) {
  auto& group = show();
  // The settings page's own Escape, beside the group.
  QQmlComponent pageKeys(&engine_);
  pageKeys.setData("import Tamberlyn.Design\n"
                   "ShortcutScope { property int escapes: 0; onEscapePressed: escapes++ }",
                   QUrl());
  std::unique_ptr<QQuickItem> page(qobject_cast<QQuickItem*>(pageKeys.create()));
  ASSERT_TRUE(page) << pageKeys.errorString().toStdString();
  page->setParentItem(window_->contentItem());
  QSignalSpy reveals(&uninstall(), &UninstallModel::revealRequested);
  EXPECT_TRUE(visible("uninstallOfferButton"));
  EXPECT_FALSE(visible("uninstallConfirmation"));
  ASSERT_TRUE(testing::press(child("uninstallOfferButton")));
  EXPECT_TRUE(group.property("confirming").toBool());
  EXPECT_TRUE(visible("uninstallConfirmation"));
  EXPECT_FALSE(visible("uninstallOfferButton"));
  // Brought into view a moment later.
  sim_.advance(249ms);
  EXPECT_EQ(reveals.count(), 0);
  sim_.advance(1ms);
  ASSERT_EQ(reveals.count(), 1);
  EXPECT_EQ(reveals.at(0).at(0).toString(), "uninstall");

  // Escape closes it; Return does not start anything.
  key(Qt::Key_Return);
  EXPECT_TRUE(group.property("confirming").toBool());
  key(Qt::Key_Escape);
  EXPECT_FALSE(group.property("confirming").toBool());
  EXPECT_EQ(page->property("escapes").toInt(), 0);
  EXPECT_EQ(host_.uninstallCalls, 0);
  // With nothing open Escape is the page's again.
  key(Qt::Key_Escape);
  EXPECT_EQ(page->property("escapes").toInt(), 1);
  EXPECT_EQ(host_.uninstallCalls, 0);

  // "Uninstall" closes the confirmation and starts the sequence.
  ASSERT_TRUE(testing::press(child("uninstallOfferButton"), testing::PressBy::keyboard));
  // The confirmation fades in; a person presses it once it shows.
  ASSERT_TRUE(testing::waitUntil("the confirmation to fade in",
                                 [&] { return child("uninstallConfirmation")->opacity() >= 1.0; }));
  ASSERT_TRUE(testing::press(child("uninstallConfirm")));
  EXPECT_EQ(host_.uninstallCalls, 1);
  EXPECT_FALSE(group.property("confirming").toBool());
  EXPECT_TRUE(visible("uninstallChecklist"));
  EXPECT_FALSE(visible("uninstallOffer"));
}

TEST_F(UninstallGroupTest, TheChecklistMarksDoneStepsBeforeTheOneInProgress) {
  show();
  QSignalSpy reveals(&uninstall(), &UninstallModel::revealRequested);
  // A skipped step is done as soon as the sequence passed it.
  host_.uninstallState().set(UninstallState{
      UninstallState::Running{Step::systemParts, {Step::sessions, Step::camera}, {}}});
  QCoreApplication::processEvents();
  EXPECT_EQ(reveals.count(), 1); // every change keeps the group in view
  const char* expected[] = {"done", "done", "working", "later", "later", "later", "later"};
  for (int i = 0; i < 7; ++i) {
    auto* row = child(("uninstallStep" + std::to_string(i)).c_str());
    ASSERT_TRUE(row) << i;
    EXPECT_EQ(row->property("mark").toString().toStdString(), expected[i]) << i;
  }
  // A step both current and done shows the check.
  host_.uninstallState().set(UninstallState{UninstallState::Running{
      Step::startup, {Step::sessions, Step::camera, Step::systemParts, Step::startup}, {}}});
  QCoreApplication::processEvents();
  EXPECT_EQ(child("uninstallStep3")->property("mark").toString(), "done");
}

TEST_F(UninstallGroupTest, ACleanRemovalQuitsFourSecondsLaterOrAtOnceWhenLeft) {
  show();
  finish(true, {});
  EXPECT_TRUE(visible("uninstallResult"));
  auto* status = child("uninstallStatus");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->property("kind").toString(), "good");
  EXPECT_EQ(status->property("label").toString(), "Tamberlyn Host is removed from this computer.");
  sim_.advance(3999ms);
  EXPECT_EQ(quits_, 0);
  sim_.advance(1ms);
  EXPECT_EQ(quits_, 1);
  sim_.advance(10s);
  EXPECT_EQ(quits_, 1);

  // Leaving the result before then (the page closed) quits at once, and only once.
  group_.reset();
  host_.uninstallState().set(std::nullopt);
  show();
  finish(true, {});
  sim_.advance(1s);
  group_.reset();
  EXPECT_EQ(quits_, 2);
  sim_.advance(10s);
  EXPECT_EQ(quits_, 2);
}

TEST_F(UninstallGroupTest, NotesKeepTheResultUntilQuitOrReturn) {
  struct Case {
    bool removed;
    std::vector<std::string> notes;
    const char* label;
  } cases[] = {
      {true,
       {"Tamberlyn Camera has stopped and is deleted when you restart this computer. Restart "
        "before "
        "installing Tamberlyn Host again."},
       "The app was removed. Some components still need attention."},
      {false,
       {"Local data couldn’t be cleared. Reopen Tamberlyn Host and retry Uninstall."},
       "Uninstall couldn’t finish. Tamberlyn Host is still on this computer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    group_.reset();
    host_.uninstallState().set(std::nullopt);
    quits_ = 0;
    show();
    finish(c.removed, c.notes);
    auto* status = child("uninstallStatus");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->property("kind").toString(), "attention");
    EXPECT_EQ(status->property("label").toString(), QString::fromUtf8(c.label));
    EXPECT_EQ(uninstall().notes().size(), 1);
    sim_.advance(30s);
    EXPECT_EQ(quits_, 0);
    // Leaving it does not quit either; Return does.
    key(Qt::Key_Return);
    EXPECT_EQ(quits_, 1);
    group_.reset();
    EXPECT_EQ(quits_, 1);
  }
}

} // namespace
} // namespace tamberlyn
