// The Activity page drawn offscreen over the real models and a scripted journal: what the panel
// shows in each state (labels, enabled buttons, bodies, rows newest first with their dividers)
// and the report sheet (open while a preview is presented, Escape giving it up unless a save
// runs, the stale view while a save dialog is open).
#include "host/activity/activity_panel_view.h"
#include "host/app/ui/activity_model.h"
#include "host/app/ui/host_model.h"
#include "platform/sim/memory_settings_store.h"
#include "testing/fake_host.h"
#include "tests/host/activity/support/activity_fixture.h"
#include "tests/host/app/support/press.h"
#include "tests/host/app/support/qt_application.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <functional>
#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(Tamberlyn_DesignPlugin)
Q_IMPORT_QML_PLUGIN(Tamberlyn_HostPlugin)

namespace tamberlyn {
namespace {

using namespace tamberlyn::testing;
using State = DiagnosticJournalState;
using Failure = DiagnosticJournalFailure;

// A host whose Activity model runs over the fixture's scripted journal.
class ActivityHost final : public HostFacade {
public:
  explicit ActivityHost(std::shared_ptr<DiagnosticActivityModel> model)
      : model_(std::move(model)) {}
  std::string hostName() const override { return "Studio Linux"; }
  Observable<std::string>& listenerStatus() override { return status_; }
  Observable<std::optional<std::string>>& connectedDevice() override { return none_; }
  Observable<std::optional<std::string>>& pairingCode() override { return none_; }
  Observable<std::size_t>& pairedDeviceCount() override { return count_; }
  void startPairing() override {}
  void refreshPermissions() override {}
  void refreshComponentStatus() override {}
  CameraPictureSource& camera() override { return camera_; }
  void applicationWillTerminate(std::function<void()> done) override { done(); }
  std::shared_ptr<DiagnosticActivityModel> activityModel() override { return model_; }
  DiagnosticReport::Metadata activityReportMetadata() override {
    return ActivityFixture().metadata;
  }
  DashboardHost& dashboard() override { return dashboard_; }
  SettingsHost& settings() override { return settings_; }

private:
  FakeSettingsHost settings_;
  std::shared_ptr<DiagnosticActivityModel> model_;
  Observable<std::string> status_;
  Observable<std::optional<std::string>> none_;
  Observable<std::size_t> count_{0};
  FakeCamera camera_;
  FakeDashboardHost dashboard_{camera_.fakeClock()};
};

// The Activity page in an offscreen window over its own fixture.
struct ActivityPage {
  explicit ActivityPage(QQmlEngine& engine) {
    window.resize(760, 900);
    QQmlComponent component(&engine,
                            QStringLiteral("qrc:/qt/qml/Tamberlyn/Host/HostActivitySettings.qml"));
    EXPECT_FALSE(component.isError()) << component.errorString().toStdString();
    page.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(
        {{QStringLiteral("host"), QVariant::fromValue(&hostModel)}})));
    if (!page)
      return;
    page->setParentItem(window.contentItem());
    page->setWidth(700);
    window.show();
  }
  ~ActivityPage() { page.reset(); }

  ActivityFixture f;
  ActivityHost host{f.model};
  HostModel hostModel{host, std::make_shared<MemorySettingsStore>(), [] {}};
  QQuickWindow window;
  std::unique_ptr<QQuickItem> page;
};

class ActivityViewsTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    open();
  }
  void open() {
    current_.reset();
    current_ = std::make_unique<ActivityPage>(engine_);
    ASSERT_TRUE(current_->page);
    for (int i = 0; i < 3; ++i)
      QCoreApplication::processEvents();
  }
  ActivityFixture& f() { return current_->f; }

  // The scripted journal's answers, then Qt's notifications.
  void settle() {
    f().settle();
    for (int i = 0; i < 3; ++i)
      QCoreApplication::processEvents();
  }

  // Every item under the window (the sheet lives in its overlay) with that name, in tree order.
  std::vector<QQuickItem*> items(const char* name) {
    std::vector<QQuickItem*> found;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (item->objectName() == QLatin1String(name))
        found.push_back(item);
      for (auto* child : item->childItems())
        walk(child);
    };
    walk(current_->window.contentItem());
    // A popup's items hang under its own item, which the window's overlay holds while it is open.
    if (found.empty())
      for (auto* popup : current_->page->findChildren<QObject*>(QStringLiteral("reportSheet")))
        if (auto* popupItem = popup->property("contentItem").value<QQuickItem*>())
          walk(popupItem);
    return found;
  }
  QQuickItem* item(const char* name) {
    auto found = items(name);
    EXPECT_EQ(found.size(), 1u) << name;
    return found.empty() ? nullptr : found.front();
  }
  // Visible on screen: the item and each of its ancestors.
  static bool shown(QQuickItem* item) {
    if (!item)
      return false;
    for (; item; item = item->parentItem())
      if (!item->isVisible())
        return false;
    return true;
  }
  bool shown(const char* name) { return shown(item(name)); }
  QString text(const char* name) { return item(name)->property("text").toString(); }
  bool enabled(const char* name) { return item(name)->isEnabled(); }
  QQuickWindow& window() { return current_->window; }
  // As the keyboard sends it (QTest's key helpers assume a widgets application).
  void pressEscape() {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(&window(), &press);
    QCoreApplication::sendEvent(&window(), &release);
  }

  QGuiApplication& app_ = qtApplication();
  QQmlEngine engine_;
  std::unique_ptr<ActivityPage> current_;
};

TEST_F(ActivityViewsTest, ShowingThePanelRefreshesAndListsRowsNewestFirstWithTwoDividers) {
  // Shown (and the application active): a refresh, which loads.
  EXPECT_GE(f().journal->snapshotCalls, 1);
  EXPECT_TRUE(shown("activityProgress"));
  const auto rows = activityEntries(3); // pairing opened, saved, screen allowed
  f().journal->answerSnapshots(f().journal->accept(rows));
  settle();
  ASSERT_TRUE(shown("activityRows"))
      << current_->page->findChild<ActivityModel*>()->body().toStdString()
      << f().model->rows.get().size();
  EXPECT_EQ(text("activityCaption"), QStringLiteral("3 recent events \u00b7 newest first"));
  std::vector<QString> titles;
  for (auto* title : items("rowTitle"))
    titles.push_back(title->property("text").toString());
  EXPECT_EQ(titles, (std::vector<QString>{QStringLiteral("Screen recording"),
                                          QStringLiteral("Pairing saved"),
                                          QStringLiteral("Pairing opened")}));
  int dividers = 0;
  for (auto* divider : items("rowDivider"))
    dividers += divider->isVisible() ? 1 : 0;
  EXPECT_EQ(dividers, 2);
  EXPECT_EQ(text("recoveryButton"), QStringLiteral("Refresh"));
  EXPECT_TRUE(enabled("recoveryButton"));
  EXPECT_TRUE(enabled("clearButton"));
  EXPECT_TRUE(enabled("previewReportButton"));
}

TEST_F(ActivityViewsTest, StateTable) {
  const struct {
    const char* name;
    std::function<void(ActivityFixture&)> arrange;
    bool actions, recoveryEnabled, clearEnabled, reportEnabled;
    const char* recovery;
    const char* body; // the item shown for the body
    const char* bodyText;
  } cases[] = {
      {"one row",
       [](ActivityFixture& f) {
         f.journal->answerSnapshots(f.journal->accept(activityEntries(1)));
       },
       true, true, true, true, "Refresh", "activityCaption", "1 recent events \u00b7 newest first"},
      {"clearing",
       [](ActivityFixture& f) {
         f.journal->answerSnapshots(f.journal->accept({}));
         f.settle();
         f.model->clear();
       },
       true, false, false, false, "Refresh", "activityProgress", nullptr},
      {"busy",
       [](ActivityFixture& f) {
         f.journal->journalState = State::unavailable(Failure::busy);
         f.journal->answerSnapshots(Failure::busy);
       },
       true, true, true, false, "Retry", "activityNote", "Activity is busy. Try again shortly."},
      {"clear pending",
       [](ActivityFixture& f) {
         f.journal->journalState = State::unavailable(Failure::keyUnavailable);
         f.journal->pendingClear = true;
         f.journal->answerSnapshots(Failure::keyUnavailable);
       },
       true, true, false, false, "Retry Clear", "activityNote",
       "Clear hasn't completed. Recording is paused. Retry Clear to finish."},
      {"unsupported build",
       [](ActivityFixture& f) {
         f.journal->journalState = State::unavailable(Failure::unsupportedBuild);
         f.journal->answerSnapshots(Failure::unsupportedBuild);
       },
       false, false, false, false, "Retry", "activityNote",
       "This version can't access protected Activity storage. A compatible signed version of "
       "Tamberlyn is needed to enable Activity. A copy you built yourself works once you sign it, "
       "as \"Self-built copies\" in the README shows."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    f().journal->journalState = State::ready();
    f().journal->pendingClear = false;
    SetUp();
    c.arrange(f());
    settle();
    EXPECT_TRUE(shown("activityHeader"));
    EXPECT_TRUE(shown("activityFooter"));
    EXPECT_EQ(shown("activityExplanation"), c.actions);
    EXPECT_EQ(shown("activityActions"), c.actions);
    EXPECT_EQ(shown("reportEntry"), c.actions);
    EXPECT_EQ(text("recoveryButton"), QString::fromUtf8(c.recovery));
    EXPECT_EQ(enabled("recoveryButton"), c.recoveryEnabled);
    EXPECT_EQ(enabled("clearButton"), c.clearEnabled);
    EXPECT_EQ(enabled("previewReportButton"), c.reportEnabled);
    EXPECT_TRUE(shown(c.body));
    for (const char* body : {"activityProgress", "activityRows", "activityEmpty", "activityNote"}) {
      if (std::string_view(body) != c.body && std::string_view(c.body) != "activityCaption") {
        EXPECT_FALSE(shown(body)) << body;
      }
    }
    if (c.bodyText) {
      EXPECT_EQ(text(c.body), QString::fromUtf8(c.bodyText));
    }
    if (std::string_view(c.body) == "activityNote") {
      EXPECT_EQ(item("activityNote")->property("tone").toString(),
                QString::fromLatin1(c.actions ? "attention" : "info"));
    }
  }
}

TEST_F(ActivityViewsTest, ReportEntrySheetEscapeAndTheStaleViewWhileSaving) {
  f().journal->answerSnapshots(f().journal->accept(activityEntries(2)));
  settle();
  EXPECT_EQ(text("previewReportButton"), QStringLiteral("Preview Report"));
  ASSERT_TRUE(testing::press(item("previewReportButton")));
  settle();
  // The fresh snapshot the report is made of is on its way.
  EXPECT_EQ(text("previewReportButton"), QStringLiteral("Preparing Report\u2026"));
  EXPECT_FALSE(enabled("previewReportButton"));
  f().journal->answerSnapshots(f().journal->accept(activityEntries(2)));
  settle();
  ASSERT_TRUE(f().reports().presentedPreview.get());
  ASSERT_TRUE(current_->page->findChild<ActivityModel*>()->sheetOpen());
  ASSERT_TRUE(testing::waitUntil("the report to show", [&] { return shown("reportContents"); }));
  EXPECT_EQ(text("reportSummary"),
            QString::fromStdString(activityReportSummary(
                2, f().reports().presentedPreview.get()->report().data.size())));
  // Lines in one list, the blank line after the header kept.
  auto* lines = item("reportLines");
  EXPECT_EQ(lines->property("count").toInt(),
            static_cast<int>(
                activityReportLines(f().reports().presentedPreview.get()->report().text).size()));

  // Escape gives the report up when no save runs.
  pressEscape();
  settle();
  EXPECT_FALSE(f().reports().presentedPreview.get());
  ASSERT_TRUE(testing::waitUntil("the report to close", [&] { return !shown("reportContents"); }));

  // Open again, start a save, then the journal moves on: the sheet stays with the stale view,
  // Escape does nothing, and Done waits for the dialog.
  const auto preview = f().openPreview();
  settle();
  ASSERT_TRUE(preview);
  auto* activity = current_->page->findChild<ActivityModel*>();
  ASSERT_TRUE(activity);
  ASSERT_TRUE(activity->beginSave());
  f().journal->newEpoch();
  activity->revalidate();
  settle();
  ASSERT_TRUE(
      testing::waitUntil("the stale-view notice to show", [&] { return shown("reportGone"); }));
  EXPECT_TRUE(shown("closeSaveDialog"));
  EXPECT_FALSE(enabled("goneDoneButton"));
  pressEscape();
  settle();
  EXPECT_EQ(f().reports().presentedPreview.get(), preview);
  // The dialog ends: the sheet closes without a notice.
  activity->cancelSave();
  settle();
  EXPECT_FALSE(f().reports().presentedPreview.get());
  EXPECT_EQ(f().reports().notice.get(), std::nullopt);
}

} // namespace
} // namespace tamberlyn
