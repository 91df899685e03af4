// The keyboard over the real views, drawn offscreen over a scripted host: a table of control ×
// key → what happens (Return, Enter and Space press the focused control; an open pop-up or menu
// owns Return and Escape; the page's Return and Escape act only where no control or panel takes
// them), the tab chain reaching every control, and the scroll areas moving with the keys.
#include "design/qt/appearance_controller.h"
#include "design/qt/desktop_settings.h"
#include "testing/fake_host.h"
#include "host/app/shell/host_navigation.h"
#include "host/app/ui/host_model.h"
#include "host/app/ui/navigation_model.h"
#include "host/core/host_controller.h"
#include "platform/sim/memory_settings_store.h"
#include "tests/host/app/support/qt_application.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <set>

// These two lines refer to the statically linked QML plugins. A static plugin that nothing refers
// to isn't registered, and the engine then fails to resolve the imports in the views that open()
// loads.
Q_IMPORT_QML_PLUGIN(Tamberlyn_DesignPlugin)
Q_IMPORT_QML_PLUGIN(Tamberlyn_HostPlugin)

namespace tamberlyn {
namespace {

using Page = HostNavigation::Page;

// open() builds navigation, host, models and view in that order. focus() and key() then drive the
// window as a keyboard would, and item(), popupOpen(), menuOpen(), stored() and contentY() read
// what came of it. A test may call open() several times, which starts anew except for the engine,
// the window, the settings store and the quit count.
class KeyboardTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Static, because the controller is reached through instance() and outlives the fixture; the
    // pointer given to it has to stay good after this function returns.
    static design::NoDesktopSettings quiet;
    design::AppearanceController::instance().setDesktopSettings(&quiet);
    // Both flags are in the store before open() hands it to the model. open() doesn't rebuild the
    // store, so they hold for later rows of a table too.
    settings_->setBoolean(HostModel::noSplashKey, true);
    settings_->setBoolean(HostModel::onboardingKey, true);
  }

  // `file` over the scripted host in a shown, active window of `size`; the main view opens on
  // the dashboard, or on the settings at `section`.
  void open(std::string_view scenario, std::optional<SettingsSection> section = std::nullopt,
            QSize size = {980, 700}, const char* file = "HostMainView.qml") {
    // A table's rows each start afresh.
    view_.reset();
    // Users go before what they use: the view before both models, navModel_ before the model and
    // the navigation it was given, model_ before its host. Without these resets, assigning the new
    // host below would destroy the old one while the old model was still built on it.
    navModel_.reset();
    model_.reset();
    host_.reset();
    navigation_ = std::make_unique<HostNavigation>();
    host_ = std::make_unique<FakeHost>(scenario);
    // The quit callback only counts, so choosing Quit leaves the test process running.
    model_ = std::make_unique<HostModel>(*host_, settings_, [this] { ++quits_; });
    navModel_ = std::make_unique<NavigationModel>(nav(), model_.get());
    // The section is chosen before the view is created, so the view comes up on it instead of
    // changing page after it is shown.
    if (section)
      nav().openSettings(*section);
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine_,
                            QStringLiteral("qrc:/qt/qml/Tamberlyn/Host/") + QLatin1String(file));
    // Checked before anything is created, so a mistake in the QML is reported with the component's
    // own text and not as a null view further down.
    ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
    // Both models are passed at creation, so the view's bindings already see them when they first
    // run. The cast gives null if the root object isn't an item, which the next assertion catches.
    view_.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(
        {{QStringLiteral("host"), QVariant::fromValue(model_.get())},
         {QStringLiteral("nav"), QVariant::fromValue(navModel_.get())}})));
    ASSERT_TRUE(view_);
    window_.resize(size);
    // A visual parent makes the item part of the window's scene but doesn't own it; view_ still
    // does.
    view_->setParentItem(window_.contentItem());
    view_->setSize(size);
    window_.show();
    window_.requestActivate();
    // An item can have active focus only in the active window, so focus() and the keys depend on
    // this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
    settle();
  }

  // Depth first, starting with `from` itself; the first match wins and null means none. It follows
  // visual children, so it meets items whose QObject parent lies elsewhere, but not objects that
  // aren't items, such as a menu.
  static QQuickItem* find(QQuickItem* from, const QString& name) {
    if (from->objectName() == name)
      return from;
    for (auto* child : from->childItems())
      if (auto* found = find(child, name))
        return found;
    return nullptr;
  }
  // By object name in the shown page (each page has names of its own), then in the window's
  // overlay (pop-ups and menus).
  QQuickItem* item(const QString& name) const {
    // A page that is hidden is passed over here, so a name used on both pages gives the control
    // the user sees.
    for (const char* page : {"settingsPage", "dashboardPage"}) {
      auto* slot = find(view_.get(), QLatin1String(page));
      if (slot && slot->isVisible())
        if (auto* found = find(slot, name))
          return found;
    }
    // Starting one level above the content item, where there is such a level, takes in its
    // siblings as well. This search doesn't look at visibility. It is also the way in for a view
    // that has neither page.
    return find(window_.contentItem()->parentItem() ? window_.contentItem()->parentItem()
                                                    : window_.contentItem(),
                name);
  }
  void focus(const QString& name) {
    auto* target = item(name);
    ASSERT_TRUE(target) << name.toStdString();
    (void)window_.grabWindow(); // positioners lay out as the window polishes
    // With Tab as the reason the focus counts as coming from the keyboard; Qt Quick Controls show
    // their visual focus only for such reasons.
    target->forceActiveFocus(Qt::TabFocusReason);
    settle();
    ASSERT_TRUE(target->hasActiveFocus()) << name.toStdString();
  }
  void key(int code, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // QTest's own helpers cast the application to a widgets one, which this one is not.
    qt_handleKeyEvent(&window_, QEvent::KeyPress, code, modifiers);
    // The release matters as much as the press: a Qt Quick Controls button, for one, is clicked by
    // Space on the release.
    qt_handleKeyEvent(&window_, QEvent::KeyRelease, code, modifiers);
    settle();
  }
  void settle() {
    // Handling one event can post others, so a single round may leave some behind. The rounds
    // don't wait for time to pass: a timer or animation that needs longer is not finished when
    // this returns.
    for (int i = 0; i < 5; ++i)
      QCoreApplication::processEvents();
  }
  QString focusedName() const {
    auto* focused = window_.activeFocusItem();
    // Empty both when nothing has the focus and when the focused item has no object name.
    return focused ? focused->objectName() : QString();
  }
  // Reads the control's own `popup` property. A control that isn't found also gives false, which
  // is why the tests assert the pop-up open before they expect it closed.
  bool popupOpen(const QString& boxName) const {
    auto* box = item(boxName);
    auto* popup = box ? box->property("popup").value<QObject*>() : nullptr;
    return popup && popup->property("visible").toBool();
  }
  // The menu belongs to the button that opens it.
  bool menuOpen(const QString& button, const QString& name) const {
    // findChild goes through QObject children. A Qt Quick Controls menu is a QObject but not an
    // item, so find() would pass it by.
    auto* opener = item(button);
    auto* menu = opener ? opener->findChild<QObject*>(name) : nullptr;
    return menu && menu->property("visible").toBool();
  }
  // Reads the scripted host's store, not settings_, which goes to the model. An empty result means
  // that nothing was saved under the key.
  std::optional<std::string> stored(std::string_view key) const {
    return host_->fakeSettings().store()->string(key);
  }
  // The area has to exist; the scroll test asserts that before it calls this.
  qreal contentY(const QString& area) const { return item(area)->property("contentY").toReal(); }

  // Declared before the engine and the window on purpose: members are initialised in this order,
  // and both need a running application object.
  QGuiApplication& app_ = testing::qtApplication();
  HostNavigation& nav() const { return *navigation_; }

  QQmlEngine engine_;
  std::shared_ptr<MemorySettingsStore> settings_ = std::make_shared<MemorySettingsStore>();
  // From here on, destruction runs backwards: view, window, navigation model, model, host,
  // navigation. So nothing goes while something built on it is still there, the same rule open()
  // keeps with its resets.
  std::unique_ptr<HostNavigation> navigation_;
  std::unique_ptr<FakeHost> host_;
  std::unique_ptr<HostModel> model_;
  std::unique_ptr<NavigationModel> navModel_;
  QQuickWindow window_;
  std::unique_ptr<QQuickItem> view_;
  int quits_ = 0;
};

// KeyCase names this class in its callback before the class is defined; a reference needs no more
// than the declaration.
class KeyboardTableTest;

// One row: the view, the control with the focus, the key, and what must have happened.
struct KeyCase {
  const char* name;
  const char* scenario;
  // Empty opens the dashboard, a value opens the settings at that section.
  std::optional<SettingsSection> section;
  const char* control;
  int key;
  // The fixture comes in as an argument, so one lambda without captures can serve several rows.
  std::function<void(KeyboardTableTest&)> expect;
};

// The rows' lambdas hold a KeyboardTableTest&. C++ doesn't let a derived test class reach
// protected members through a reference to its base, so these accessors are public.
class KeyboardTableTest : public KeyboardTest {
public:
  Page page() const { return nav().page.get(); }
  SettingsSection section() const { return nav().section.get(); }
  bool pairing() const { return nav().pairing.get(); }
  int tourStep() const { return navModel_->property("tourStep").toInt(); }
  int quits() const { return quits_; }
};

TEST_F(KeyboardTableTest, ReturnEnterAndSpacePressTheFocusedControl) {
  using T = KeyboardTableTest;
  const auto pairs = [](T& t) {
    EXPECT_TRUE(t.pairing());
    EXPECT_EQ(t.page(), Page::dashboard);
  };
  const auto opensSettings = [](T& t) { EXPECT_EQ(t.page(), Page::settings); };
  // Tour steps count from 0, so 0 is a tour that has just begun.
  const auto startsTheTour = [](T& t) { EXPECT_EQ(t.tourStep(), 0); };
  // Both checks are needed. If the row took Return and also let it through to the page, the
  // section would be right but the page would be back on the dashboard.
  const auto showsScreen = [](T& t) {
    EXPECT_EQ(t.section(), SettingsSection::screen);
    EXPECT_EQ(t.page(), Page::settings) << "Return on a sidebar row is not Done";
  };
  const auto leavesSettings = [](T& t) { EXPECT_EQ(t.page(), Page::dashboard); };
  // Return and the keypad's Enter are different key codes in Qt, so handling one doesn't cover the
  // other. The last two rows focus the scroller instead of a control, which lets the key reach the
  // page.
  const std::vector<KeyCase> cases = {
      {"pair tile, Return", "paired", std::nullopt, "pairTile", Qt::Key_Return, pairs},
      {"pair tile, keypad Enter", "paired", std::nullopt, "pairTile", Qt::Key_Enter, pairs},
      {"pair tile, Space", "paired", std::nullopt, "pairTile", Qt::Key_Space, pairs},
      {"settings button, Return", "paired", std::nullopt, "settingsButton", Qt::Key_Return,
       opensSettings},
      {"help link, Return", "paired", std::nullopt, "helpLink", Qt::Key_Return, startsTheTour},
      {"help link, Space", "paired", std::nullopt, "helpLink", Qt::Key_Space, startsTheTour},
      {"sidebar row, Return", "paired", SettingsSection::general, "sidebar-screen", Qt::Key_Return,
       showsScreen},
      {"sidebar row, Space", "paired", SettingsSection::general, "sidebar-screen", Qt::Key_Space,
       showsScreen},
      {"Done, Return", "paired", SettingsSection::general, "doneButton", Qt::Key_Return,
       leavesSettings},
      {"the page itself, Return is Done", "paired", SettingsSection::general, "settingsScroller",
       Qt::Key_Return, leavesSettings},
      {"the page itself, Escape", "paired", SettingsSection::general, "settingsScroller",
       Qt::Key_Escape, leavesSettings},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened again per row, because the row before may have left its page, started the tour or
    // begun pairing.
    open(c.scenario, c.section);
    focus(QLatin1String(c.control));
    key(c.key);
    c.expect(*this);
  }
}

TEST_F(KeyboardTest, AnOpenPopUpOwnsEscapeAndReturn) {
  open("settings-monitors", SettingsSection::screen);
  focus(QStringLiteral("monitorPopUp"));
  key(Qt::Key_Space);
  ASSERT_TRUE(popupOpen(QStringLiteral("monitorPopUp")));
  key(Qt::Key_Escape);
  EXPECT_FALSE(popupOpen(QStringLiteral("monitorPopUp")));
  EXPECT_EQ(nav().page.get(), Page::settings) << "Escape closed the pop-up, not the settings";
  // Escape drops the choice: nothing was saved, not even the entry that was current.
  EXPECT_EQ(stored(HostController::monitorKey), std::nullopt);

  // No focus() before this Space: it works only if closing the pop-up gave the focus back to the
  // control.
  key(Qt::Key_Space);
  ASSERT_TRUE(popupOpen(QStringLiteral("monitorPopUp")));
  key(Qt::Key_Down);
  key(Qt::Key_Return);
  EXPECT_FALSE(popupOpen(QStringLiteral("monitorPopUp")));
  EXPECT_EQ(nav().page.get(), Page::settings) << "Return chose, and stayed";
  // The same key was empty after Escape, so this value comes from the Return just sent.
  EXPECT_EQ(stored(HostController::monitorKey), "7789-23301-884");
}

TEST_F(KeyboardTest, TheOptionsMenuOwnsEscapeAndReturn) {
  open("meeting-apps-outdated", SettingsSection::meetingApps, {1100, 820});
  focus(QStringLiteral("optionsButton"));
  key(Qt::Key_Return);
  ASSERT_TRUE(menuOpen(QStringLiteral("optionsButton"), QStringLiteral("optionsMenu")));
  key(Qt::Key_Escape);
  EXPECT_FALSE(menuOpen(QStringLiteral("optionsButton"), QStringLiteral("optionsMenu")));
  EXPECT_EQ(nav().page.get(), Page::settings);

  // As with the pop-up, the focus must be back on the button for this Return to open the menu
  // again.
  key(Qt::Key_Return);
  ASSERT_TRUE(menuOpen(QStringLiteral("optionsButton"), QStringLiteral("optionsMenu")));
  key(Qt::Key_Down);
  key(Qt::Key_Return);
  EXPECT_FALSE(menuOpen(QStringLiteral("optionsButton"), QStringLiteral("optionsMenu")));
  EXPECT_EQ(nav().page.get(), Page::settings);
  // The first entry asks before it repairs: its confirmation shows, and Escape closes only that.
  auto* sheet = view_->findChild<QObject*>(QStringLiteral("confirmationSheet"));
  ASSERT_TRUE(sheet);
  // key() has sent the release and settled by now, so the Return that picked the entry did not
  // answer the sheet as well.
  EXPECT_TRUE(sheet->property("visible").toBool());
  key(Qt::Key_Escape);
  EXPECT_FALSE(sheet->property("visible").toBool());
  // Three layers lie on each other here: menu, sheet and page. One Escape takes away one layer, so
  // the settings are still there.
  EXPECT_EQ(nav().page.get(), Page::settings);
}

// Tab from the page reaches every control named, the quiet links among them.
TEST_F(KeyboardTest, TabReachesEveryControl) {
  struct Chain {
    const char* scenario;
    const char* file;
    QSize size;
    std::vector<QString> reached;
  };
  // The window size goes with the file, since the tray panel is narrow and tall and the main view
  // is not.
  const std::vector<Chain> chains = {
      {"paired", "HostMainView.qml", {980, 700}, {"pairTile", "helpLink", "settingsButton"}},
      {"connected", "MenuBarPanel.qml", {360, 760}, {"menuBarOpen", "menuBarQuit"}},
  };
  for (const auto& chain : chains) {
    SCOPED_TRACE(chain.file);
    open(chain.scenario, std::nullopt, chain.size, chain.file);
    std::set<QString> seen;
    // 40 is a generous upper bound, not the number of controls: the chain may wrap round, and the
    // set drops repeats. Order isn't checked, only that a name turns up.
    for (int i = 0; i < 40; ++i) {
      key(Qt::Key_Tab);
      seen.insert(focusedName());
    }
    for (const auto& name : chain.reached)
      EXPECT_TRUE(seen.count(name)) << name.toStdString();
  }
}

TEST_F(KeyboardTest, TheTrayPanelsQuitAnswersReturn) {
  open("connected", std::nullopt, {360, 760}, "MenuBarPanel.qml");
  auto* quit = find(view_.get(), QStringLiteral("menuBarQuit"));
  ASSERT_TRUE(quit);
  quit->forceActiveFocus(Qt::TabFocusReason);
  key(Qt::Key_Return);
  // The count starts at 0 and this test opens one view, so 1 means that press and release together
  // quit once, not twice.
  EXPECT_EQ(quits_, 1);
}

// The arrows by a line, Page Down by most of a page, End and Home to either end; from a focused
// control inside, or from the settings' sidebar.
TEST_F(KeyboardTest, ScrollAreasMoveWithTheKeys) {
  struct Area {
    const char* scenario;
    std::optional<SettingsSection> section;
    const char* area;
    const char* focusFrom;
  };
  const std::vector<Area> areas = {
      {"connected", std::nullopt, "dashboardScroll", "pairTile"},
      {"settings-channel", SettingsSection::about, "settingsScroller", "sidebar-about"},
  };
  for (const auto& a : areas) {
    SCOPED_TRACE(a.area);
    // Smaller than the default of 980 × 700, so that both pages are longer than the window.
    open(a.scenario, a.section, {820, 600});
    const QString area = QLatin1String(a.area);
    auto* scroller = item(area);
    ASSERT_TRUE(scroller);
    // The largest contentY: with 900 of content in a height of 600, the area can move by 300.
    const qreal end = scroller->property("contentHeight").toReal() - scroller->height();
    ASSERT_GT(end, 0) << "the page runs past the window at the minimum size";
    // Taking the focus must not scroll the area, as the next check counts from 0.
    focus(QLatin1String(a.focusFrom));
    key(Qt::Key_Down);
    // A line is 40. Where less than that is left to scroll, the move stops at the end. The value
    // is read right after key(), so the move has to be immediate and not animated.
    EXPECT_EQ(contentY(area), std::min<qreal>(40, end));
    key(Qt::Key_Up);
    EXPECT_EQ(contentY(area), 0);
    key(Qt::Key_PageDown);
    // A page is the visible height less one line, which keeps a line of context. A height of 600
    // gives 560, or 300 if the end comes first.
    EXPECT_EQ(contentY(area), std::min<qreal>(end, scroller->height() - 40));
    key(Qt::Key_End);
    EXPECT_EQ(contentY(area), end);
    key(Qt::Key_Home);
    EXPECT_EQ(contentY(area), 0);
    EXPECT_TRUE(item(QStringLiteral("scrollBar"))->isVisible()) << "a scroll bar shows";
  }
}

// The ring is the tile's rounded rectangle 3 out, not a capsule; pills keep the capsule.
TEST_F(KeyboardTest, FocusRingsFollowTheControlsShape) {
  open("paired");
  focus(QStringLiteral("pairTile"));
  // Looked up inside the tile, as other controls may have a ring of the same name and a search
  // from the window would return the first one.
  auto* ring = find(item(QStringLiteral("pairTile")), QStringLiteral("focusRing"));
  ASSERT_TRUE(ring);
  EXPECT_TRUE(ring->isVisible());
  EXPECT_EQ(ring->property("radius").toReal(), 21);
  // A capsule's radius is half its height. With a radius of 21, the ring must be more than 42 high
  // to keep a straight piece at its sides.
  EXPECT_LT(ring->property("radius").toReal(), ring->height() / 2);
}

} // namespace
} // namespace tamberlyn
