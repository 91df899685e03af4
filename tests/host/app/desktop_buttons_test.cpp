// The permission buttons on each desktop the host meets: on X11 and GNOME nothing is granted per
// app, so no "Manage", "Open Settings…", "Allow" or "Fix access" shows; a desktop that cannot
// share says what to do instead; only a desktop whose settings keep a grant offers its page, and
// pressing it starts that page through the launcher (a stand-in here records the command). The
// maker's credit links only where the build names an address.
#undef QT_WIDGETS_LIB // a QGuiApplication: QTest must not take it for a widgets application
#include "host/app/shell/desktop_launcher.h"
#include "testing/fake_host.h"
#include "host/app/shell/onboarding.h"
#include "host/app/ui/first_run_models.h"
#include "host/app/ui/host_model.h"
#include "platform/sim/memory_settings_store.h"
#include "tests/host/app/support/qt_application.h"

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

using Commands = std::vector<std::vector<std::string>>;

// Records each command the windows start, in place of the real launcher.
class RecordedLauncher {
public:
  RecordedLauncher()
      : previous_(replaceDesktopLauncher(
            [this](const std::vector<std::string>& command) { commands.push_back(command); })) {}
  ~RecordedLauncher() { replaceDesktopLauncher(std::move(previous_)); }
  Commands commands;

private:
  DesktopLauncher previous_;
};

struct Desktop {
  const char* name;
  DesktopAccess access;
  bool screenAllowed;
  bool controlAllowed;
  // What the settings page shows.
  const char* manage; // each row's button: "" none, else its label
  const char* screenState;
  const char* controlState;
  // What the dashboard's card says, when it shows ("" hidden: both allowed).
  const char* cardTitle;
  const char* cardNames; // a part of its detail: the sessions that can share
  // What each onboarding permission page offers.
  Onboarding::Control onboardingScreen;
  Onboarding::Control onboardingControl;
  // What pressing every shown button starts.
  Commands started;
};

std::vector<Desktop> desktops() {
  using C = Onboarding::Control;
  const std::vector<std::string> page{"/usr/bin/desktop-settings", "--page", "privacy"};
  return {
      {"X11",
       desktopAccess(DesktopKind::x11, true, true),
       true,
       true,
       "",
       "Allowed by this desktop",
       "Allowed by this desktop",
       "",
       "",
       C::checkmark,
       C::checkmark,
       {}},
      {"GNOME",
       desktopAccess(DesktopKind::gnomeWayland, true, true),
       true,
       true,
       "",
       "Allowed by this desktop",
       "Allowed by this desktop",
       "",
       "",
       C::checkmark,
       C::checkmark,
       {}},
      {"other Wayland",
       desktopAccess(DesktopKind::otherWayland, false, false),
       false,
       false,
       "",
       "Not available here",
       "Not available here",
       "This desktop can't be shared",
       "GNOME or a desktop on Xorg (X11)",
       C::none,
       C::none,
       {}},
      {"X11 without XTest",
       desktopAccess(DesktopKind::x11, true, false),
       true,
       false,
       "",
       "Allowed by this desktop",
       "Not available here",
       "This desktop can't take remote input",
       "choose GNOME at the login screen",
       C::checkmark,
       C::none,
       {}},
      {"a desktop that keeps grants",
       desktopAccess(DesktopKind::x11, true, true, page),
       true,
       true,
       "Manage",
       "Allowed",
       "Allowed",
       "",
       "",
       C::openSettings,
       C::openSettings,
       {page, page, page, page}},
  };
}

class DesktopButtonsTest : public ::testing::Test {
protected:
  void TearDown() override {
    item_.reset();
    window_.reset();
  }

  void setUpHost(const Desktop& desktop) {
    // Asked on an earlier launch: the repair would show here if any desktop offered it.
    host_ = std::make_unique<FakeHost>("paired");
    host_->access = desktop.access;
    host_->askedEarlier = true;
    host_->screenRecordingAllowed().set(desktop.screenAllowed);
    host_->accessibilityAllowed().set(desktop.controlAllowed);
    model_ = std::make_unique<HostModel>(*host_, settings_, [] {});
  }

  void open(const char* file, QVariantMap properties) {
    item_.reset();
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine_, QStringLiteral("qrc:/qt/qml/Tamberlyn/Host/%1").arg(file));
    ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
    properties.insert(QStringLiteral("width"), 460);
    item_.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(properties)));
    ASSERT_TRUE(item_);
    window_ = std::make_unique<QQuickWindow>();
    window_->resize(520, 700);
    item_->setParentItem(window_->contentItem());
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    (void)window_->grabWindow(); // lays the positioners out
  }
  void openWithHost(const char* file, bool management = false) {
    QVariantMap properties{{QStringLiteral("host"), QVariant::fromValue(model_.get())}};
    if (management)
      properties.insert(QStringLiteral("showsManagement"), true);
    open(file, properties);
  }

  static QQuickItem* find(QQuickItem* from, const QString& name) {
    for (auto* child : from->childItems()) {
      if (child->objectName() == name)
        return child;
      if (auto* found = find(child, name))
        return found;
    }
    return nullptr;
  }
  QQuickItem* shown(const char* name, QQuickItem* within = nullptr) const {
    auto* found = find(within ? within : item_.get(), QString::fromLatin1(name));
    return found && found->isVisible() ? found : nullptr;
  }
  QQuickItem* rowButton(const char* row) const {
    auto* found = shown(row);
    return found ? shown("permissionButton", found) : nullptr;
  }
  QString rowState(const char* row) const {
    auto* found = shown(row);
    auto* status = found ? shown("permissionStatus", found) : nullptr;
    return status ? status->property("label").toString() : QString();
  }
  void click(QQuickItem* target) {
    ASSERT_TRUE(target);
    QTest::mouseClick(
        window_.get(), Qt::LeftButton, {},
        target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
    QCoreApplication::processEvents();
  }

  QGuiApplication& app_ = testing::qtApplication();
  QQmlEngine engine_;
  std::shared_ptr<MemorySettingsStore> settings_ = std::make_shared<MemorySettingsStore>();
  std::unique_ptr<FakeHost> host_;
  std::unique_ptr<HostModel> model_;
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<QQuickItem> item_;
};

TEST_F(DesktopButtonsTest, EachDesktopShowsOnlyButtonsThatOpenSomething) {
  for (const auto& desktop : desktops()) {
    SCOPED_TRACE(desktop.name);
    RecordedLauncher launcher;
    setUpHost(desktop);

    // Settings › Permissions: the rows with management.
    openWithHost("PermissionsContent.qml", true);
    EXPECT_EQ(rowState("screenRow"), desktop.screenState);
    EXPECT_EQ(rowState("controlRow"), desktop.controlState);
    for (const char* row : {"screenRow", "controlRow"}) {
      auto* button = rowButton(row);
      EXPECT_EQ(button ? button->property("text").toString() : QString(), desktop.manage) << row;
      if (button)
        click(button);
    }
    EXPECT_FALSE(shown("fixAccessButton"));

    // The dashboard's card: what to do where the desktop cannot share, and no button at all.
    openWithHost("PermissionsCard.qml");
    if (*desktop.cardTitle) {
      EXPECT_EQ(item_->property("title").toString(), desktop.cardTitle);
      EXPECT_TRUE(item_->property("subtitle").toString().contains(desktop.cardNames))
          << item_->property("subtitle").toString().toStdString();
    }
    EXPECT_FALSE(rowButton("screenRow"));
    EXPECT_FALSE(rowButton("controlRow"));
    EXPECT_FALSE(shown("fixAccessButton"));

    // The onboarding's two permission pages, their one control pressed where it is offered.
    Onboarding::Flow flow(*host_);
    for (auto [step, control] : {std::pair{Onboarding::Step::screen, desktop.onboardingScreen},
                                 std::pair{Onboarding::Step::control, desktop.onboardingControl}}) {
      const auto page = Onboarding::setupPage(step, Onboarding::readState(*host_), {});
      EXPECT_EQ(page.control, control) << Onboarding::name(step);
      EXPECT_FALSE(page.fix);
      EXPECT_EQ(page.statusLabel.find("Waiting"), std::string_view::npos);
      if (control == Onboarding::Control::none) {
        EXPECT_NE(page.note.value_or("").find("login screen"), std::string::npos);
      }
      flow.openSettings(step);
      EXPECT_FALSE(flow.act(step)); // nothing to ask: allowed, or not available here
    }
    EXPECT_EQ(launcher.commands, desktop.started);
    EXPECT_EQ(host_->screenRequests + host_->accessibilityRequests + host_->accessFixes, 0);
  }
}

TEST_F(DesktopButtonsTest, TheCreditLinksOnlyToTheAddressTheBuildNames) {
  const auto built = CardRules::creditAddress();
  for (const QString& address : {QString(), QStringLiteral("https://maker.test/tamberlyn")}) {
    SCOPED_TRACE(address.toStdString());
    RecordedLauncher launcher;
    CardRules::setCreditAddress(QUrl(address));
    open("VellacourtCredit.qml", {});
    const bool link = !address.isEmpty();
    EXPECT_EQ(item_->property("isLink").toBool(), link);
    EXPECT_EQ(item_->property("activeFocusOnTab").toBool(), link);
    click(shown("creditLine"));
    const Commands expected =
        link ? Commands{{"/usr/bin/xdg-open", address.toStdString()}} : Commands{};
    EXPECT_EQ(launcher.commands, expected);
  }
  CardRules::setCreditAddress(built);
}

} // namespace
} // namespace tamberlyn
