// The permissions card and the maker's credit drawn offscreen over the scripted host, pressed as
// a pointer presses them: which button each row and the repair block offer, what each one asks
// of the host, and the credit's hover.
#undef QT_WIDGETS_LIB // a QGuiApplication: QTest must not take it for a widgets application
#include "host/app/shell/desktop_launcher.h"
#include "host/app/ui/first_run_models.h"
#include "host/app/ui/host_model.h"
#include "platform/sim/memory_settings_store.h"
#include "testing/fake_host.h"
#include "tests/host/app/support/press.h"
#include "tests/host/app/support/qt_application.h"

#include <QColor>
#include <QDate>
#include <QFont>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <memory>

namespace tamberlyn {
namespace {

// Each test calls open() once, which builds the scripted host, the model over it, the item and its
// window. The test then finds controls by object name through shown() and rowButton(), presses
// them, and reads the result from the counters and lists that FakeHost keeps. Several tests also
// play the host's part by writing its observable state directly and letting Qt run before they
// look again.
class PermissionsCardViewTest : public ::testing::Test {
protected:
  // The item goes while the window it is drawn in, the model it reads and the engine that created
  // it still exist. setParentItem gives only a visual parent, so item_ remains the owner.
  void TearDown() override {
    item_.reset();
    window_.reset();
  }

  // `file` of the module in a shown window, with the scripted host of `scenario` when it takes one.
  void open(const char* file, std::string_view scenario, bool withHost = true) {
    host_ = std::make_unique<FakeHost>(scenario);
    model_ = std::make_unique<HostModel>(*host_, settings_, [] {});
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine_, QStringLiteral("qrc:/qt/qml/Tamberlyn/Host/%1").arg(file));
    ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
    // The item is 460 wide at the left of a 520 wide window, which leaves a strip on the right
    // that it does not cover; the credit test rests its pointer there, at x 500.
    QVariantMap properties{{QStringLiteral("width"), 460}};
    if (withHost)
      properties.insert(QStringLiteral("host"), QVariant::fromValue(model_.get()));
    item_.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(properties)));
    // Null when creation failed or when the root object of the file is not a QQuickItem.
    ASSERT_TRUE(item_);
    window_ = std::make_unique<QQuickWindow>();
    window_->resize(520, 700);
    item_->setParentItem(window_->contentItem());
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), testing::viewDeadlineMs));
  }

  // Walks the item tree depth first and keeps the first visible match; `found` must come in null,
  // since a set value stops later matches from replacing it. isVisible() is already false below a
  // hidden ancestor, so parents need no check of their own.
  static void collect(QQuickItem* root, const QString& name, QQuickItem*& found) {
    for (auto* child : root->childItems()) {
      if (!found && child->objectName() == name && child->isVisible())
        found = child;
      collect(child, name, found);
    }
  }
  // Null both for a name that does not exist and for one that is hidden, so
  // EXPECT_FALSE(shown(...)) covers either.
  QQuickItem* shown(const char* name) const {
    QQuickItem* found = nullptr;
    collect(item_.get(), QString::fromLatin1(name), found);
    return found;
  }
  void click(QQuickItem* target) { ASSERT_TRUE(testing::press(target)); }
  // The named row's one button, when it shows.
  QQuickItem* rowButton(const char* row) const {
    // Two searches, because the buttons of different rows share the object name
    // "permissionButton": first the row, then the button inside it. Null when either is not
    // showing.
    QQuickItem* found = nullptr;
    collect(item_.get(), QString::fromLatin1(row), found);
    if (!found)
      return nullptr;
    QQuickItem* button = nullptr;
    collect(found, QStringLiteral("permissionButton"), button);
    return button;
  }

  // Declared first so that the application exists before the engine and any window. The rest
  // follows in order of dependence, as members are destroyed in reverse.
  QGuiApplication& app_ = testing::qtApplication();
  QQmlEngine engine_;
  std::shared_ptr<MemorySettingsStore> settings_ = std::make_shared<MemorySettingsStore>();
  std::unique_ptr<FakeHost> host_;
  std::unique_ptr<HostModel> model_;
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<QQuickItem> item_;
};

TEST_F(PermissionsCardViewTest, FirstRunOffersAllowOnEachMissingRowAndAsksTheHost) {
  open("PermissionsCard.qml", "onboarding-nothing-set");
  EXPECT_EQ(item_->property("title").toString(), "Allow two things");
  auto* screen = rowButton("screenRow");
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->property("text").toString(), "Allow");
  click(screen);
  EXPECT_EQ(host_->screenRequests, 1);
  click(rowButton("controlRow"));
  EXPECT_EQ(host_->accessibilityRequests, 1);
  EXPECT_FALSE(shown("fixAccessButton"));
  EXPECT_FALSE(shown("repairNote"));
  // Granted meanwhile: the card has no management, so the row keeps no button.
  host_->screenRecordingAllowed().set(true);
  // Lets whatever the change queued run before the row is read again.
  QCoreApplication::processEvents();
  EXPECT_FALSE(rowButton("screenRow"));
  // Only screen recording was granted; the request for control was counted but not answered, so
  // one of the two is still missing.
  EXPECT_FALSE(item_->property("bothAllowed").toBool());
}

TEST_F(PermissionsCardViewTest, RepairBlockWalksFromFixAccessToReopen) {
  open("PermissionsCard.qml", "permissions-repair");
  EXPECT_EQ(item_->property("title").toString(), "This desktop doesn't recognize this copy yet");
  EXPECT_FALSE(rowButton("controlRow")); // no Allow in the repair case
  click(shown("fixAccessButton"));
  EXPECT_EQ(host_->accessFixes, 1);
  QCoreApplication::processEvents();
  ASSERT_TRUE(shown("repairWorking"));
  EXPECT_EQ(shown("repairWorking")->property("label").toString(), "Clearing the old entry…");

  // The fake only counts the press, so the test moves the repair on by setting each state itself.
  host_->accessFix().set({HostController::AccessFix::State::askedAgain, {}});
  QCoreApplication::processEvents();
  ASSERT_TRUE(shown("reopenButton"));
  EXPECT_EQ(shown("reopenButton")->property("kind").toString(), "primary");
  click(shown("tryAgainButton"));
  // Trying again goes through the same request as the first press, so the count rises from 1 to 2.
  EXPECT_EQ(host_->accessFixes, 2);

  // After a failure the note carries the message from the state, reopening stays on offer but no
  // longer as the primary button, and trying again is withdrawn.
  host_->accessFix().set({HostController::AccessFix::State::failed, "It failed."});
  QCoreApplication::processEvents();
  EXPECT_EQ(shown("repairNote")->property("text").toString(), "It failed.");
  EXPECT_EQ(shown("repairNote")->property("tone").toString(), "attention");
  EXPECT_EQ(shown("reopenButton")->property("kind").toString(), "secondary");
  EXPECT_FALSE(shown("tryAgainButton"));
  click(shown("reopenButton"));
  EXPECT_EQ(host_->reopens, std::vector<double>{1});
}

TEST_F(PermissionsCardViewTest, SettingsContentManagesGrantedPermissions) {
  // A desktop whose settings keep the grants; its page is recorded, not started.
  const auto launcher = replaceDesktopLauncher([](const std::vector<std::string>&) {});
  open("PermissionsContent.qml", "onboarding-all-set");
  EXPECT_FALSE(rowButton("controlRow")); // no Manage without management
  // Switched on after loading, so the same granted row is seen first without a button and then
  // with one.
  item_->setProperty("showsManagement", true);
  QCoreApplication::processEvents();
  auto* manage = rowButton("controlRow");
  ASSERT_TRUE(manage);
  EXPECT_EQ(manage->property("text").toString(), "Manage");
  click(manage);
  EXPECT_EQ(host_->openedPages, std::vector<std::string>{"Privacy_Accessibility"});
  // Managing a granted permission opens its settings page and does not ask for the permission
  // again.
  EXPECT_EQ(host_->accessibilityRequests, 0);
  // The replacement returned the previous launcher, which goes back here because the setting
  // outlives this test.
  replaceDesktopLauncher(launcher);
}

TEST_F(PermissionsCardViewTest, CreditDarkensAndUnderlinesUnderThePointer) {
  // The address is shared by the whole program: kept here, replaced before the item is created,
  // and put back at the end.
  const auto built = CardRules::creditAddress();
  CardRules::setCreditAddress(QUrl(QStringLiteral("https://maker.test/")));
  open("VellacourtCredit.qml", "paired", false);
  auto* line = shown("creditLine");
  ASSERT_TRUE(line);
  QTest::mouseMove(window_.get(), QPoint(500, 680)); // the pointer starts away from it
  QCoreApplication::processEvents();
  ASSERT_FALSE(item_->property("hovering").toBool());
  // Read only once the pointer is known to be away, so this is the resting colour that both later
  // comparisons depend on.
  const auto tertiary = item_->property("tone").value<QColor>();
  EXPECT_FALSE(line->property("font").value<QFont>().underline());
  // The year comes from the clock at run time, so the expectation holds in any year.
  EXPECT_TRUE(shown("rightsLine")
                  ->property("text")
                  .toString()
                  .contains(QString::number(QDate::currentDate().year())));
  // mouseMove takes window coordinates, so a point just inside the line's top left corner is
  // mapped to the scene first.
  QTest::mouseMove(window_.get(), line->mapToScene(QPointF(4, 4)).toPoint());
  QCoreApplication::processEvents();
  EXPECT_TRUE(item_->property("hovering").toBool());
  EXPECT_TRUE(line->property("font").value<QFont>().underline());
  EXPECT_NE(item_->property("tone").value<QColor>(), tertiary);
  // Leaving must undo the hover completely, back to the very colour read at the start.
  QTest::mouseMove(window_.get(), QPoint(500, 680));
  QCoreApplication::processEvents();
  EXPECT_FALSE(item_->property("hovering").toBool());
  EXPECT_EQ(item_->property("tone").value<QColor>(), tertiary);
  CardRules::setCreditAddress(built);
}

} // namespace
} // namespace tamberlyn
