// The appearance setting: read back exactly, applied to every binding at once, and the System
// choice following the desktop's portal, which can only ever pick light or dark.
#include "design/appearance.h"
#include "design/qt/appearance_controller.h"
#include "design/qt/desktop_settings.h"
#include "design/qt/tamb_theme.h"
#include "platform/sim/memory_settings_store.h"
#include "tests/host/app/support/qt_application.h"

#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <map>

namespace tamberlyn::design {
namespace {

// The portal as a test scripts it.
class FakeDesktop final : public DesktopSettings {
public:
  std::optional<ColorScheme> colorScheme() const override { return scheme; }
  bool reduceMotion() const override { return reduce; }
  // The value is stored before the signal goes out, because a slot that asks colorScheme() while
  // handling it must see the new one.
  void set(std::optional<ColorScheme> next) {
    scheme = next;
    Q_EMIT changed();
  }
  // Empty means the desktop states no preference, which is how each fake starts.
  std::optional<ColorScheme> scheme;
  // Setting this raises no signal, so a test has to emit changed itself afterwards.
  bool reduce = false;
};

TEST(Appearance, StoredValuesAreReadExactly) {
  // The outer optional separates a key that was never written from one holding an empty string;
  // both read as system.
  const std::vector<std::pair<std::optional<std::string>, TambAppearance>> cases = {
      {std::nullopt, TambAppearance::system}, {"ice", TambAppearance::ice},
      {"midnight", TambAppearance::midnight}, {"system", TambAppearance::system},
      {"Ice", TambAppearance::system},        {"dark", TambAppearance::system},
      {"", TambAppearance::system},           {"ice ", TambAppearance::system},
      {"MIDNIGHT", TambAppearance::system}};
  for (const auto& [stored, want] : cases) {
    // A new store for each case, so the case with nothing stored does not see an earlier value.
    MemorySettingsStore settings;
    if (stored)
      settings.setString("appearance", *stored);
    EXPECT_EQ(savedAppearance(settings), want) << stored.value_or("(nothing)");
  }
}

TEST(Appearance, NamesTitlesAndSymbols) {
  EXPECT_EQ(accessibilityName(TambAppearance::ice), "Ice appearance");
  EXPECT_EQ(accessibilityName(TambAppearance::midnight), "Midnight appearance");
  EXPECT_EQ(accessibilityName(TambAppearance::system), "Use the system appearance");
  EXPECT_EQ(title(TambAppearance::midnight), "Midnight");
  EXPECT_EQ(systemImage(TambAppearance::ice), "sun.max");
  EXPECT_EQ(systemImage(TambAppearance::system), "display");
  // Every raw value must lead back to its own appearance, or a stored choice would come back as
  // another one.
  for (auto appearance : allAppearances)
    EXPECT_EQ(appearanceFromRawValue(rawValue(appearance)), appearance);
}

TEST(Appearance, SchemeRule) {
  // The fixed choices win over the desktop: ice stays light although the desktop asks for dark.
  EXPECT_EQ(effectiveScheme(TambAppearance::ice, ColorScheme::dark), ColorScheme::light);
  EXPECT_EQ(effectiveScheme(TambAppearance::midnight, std::nullopt), ColorScheme::dark);
  EXPECT_EQ(effectiveScheme(TambAppearance::system, ColorScheme::dark), ColorScheme::dark);
  EXPECT_EQ(effectiveScheme(TambAppearance::system, ColorScheme::light), ColorScheme::light);
  // With no preference to follow, System falls back to light.
  EXPECT_EQ(effectiveScheme(TambAppearance::system, std::nullopt), ColorScheme::light);
}

TEST(Appearance, ThePortalsAnswerOnlyPicksLightOrDark) {
  using P = PortalDesktopSettings;
  // In the portal's colour scheme setting 1 prefers dark, 2 prefers light and 0 states no
  // preference. The u suffix matters, since the portal sends an unsigned integer.
  EXPECT_EQ(P::schemeFromPortalValue(QVariant::fromValue(1u)), ColorScheme::dark);
  EXPECT_EQ(P::schemeFromPortalValue(QVariant::fromValue(2u)), ColorScheme::light);
  EXPECT_EQ(P::schemeFromPortalValue(QVariant::fromValue(0u)), std::nullopt);
  EXPECT_EQ(P::schemeFromPortalValue(QVariant::fromValue(7u)), std::nullopt);
  // QVariant could convert this text to the number 1, so the refusal shows that the value's type
  // counts too.
  EXPECT_EQ(P::schemeFromPortalValue(QVariant(QStringLiteral("1"))), std::nullopt);
  EXPECT_EQ(P::schemeFromPortalValue(QVariant()), std::nullopt);
  // Older portals wrap the value once more.
  const QVariant wrapped = QVariant::fromValue(QDBusVariant(QVariant::fromValue(1u)));
  EXPECT_EQ(P::schemeFromPortalValue(wrapped), ColorScheme::dark);
}

TEST(Appearance, SystemFollowsTheDesktopAndEveryBindingSwitchesAtOnce) {
  testing::qtApplication();
  // The controller and theme are shared by the whole process, so what a test leaves set is still
  // there for the next one.
  auto& controller = AppearanceController::instance();
  auto& theme = TambTheme::instance();
  FakeDesktop desktop;
  controller.setDesktopSettings(&desktop);
  // Applied before the spy exists, so a switch away from whatever an earlier test left is not
  // counted.
  controller.apply(QStringLiteral("ice"));
  QSignalSpy switched(&theme, &TambTheme::currentChanged);

  // These compare pointers: switching the scheme swaps which colour object is current, and
  // currentChanged tells bindings to read it again.
  EXPECT_EQ(theme.current(), theme.lightColors());
  controller.apply(QStringLiteral("midnight"));
  EXPECT_EQ(theme.current(), theme.darkColors());
  EXPECT_EQ(theme.current()->ink(), QColor(0xF4, 0xF6, 0xFB));
  // One change of scheme gives one signal, not one for each colour.
  EXPECT_EQ(switched.count(), 1);

  // System: light while the desktop states nothing, then its changes as they come.
  controller.apply(QStringLiteral("system"));
  EXPECT_FALSE(controller.dark());
  desktop.set(ColorScheme::dark);
  EXPECT_TRUE(controller.dark());
  EXPECT_EQ(theme.current(), theme.darkColors());
  // Losing the preference returns to light; the last dark answer is not kept.
  desktop.set(std::nullopt);
  EXPECT_FALSE(controller.dark());
  // Ice ignores the desktop; an unknown value applies System.
  desktop.set(ColorScheme::dark);
  controller.apply(QStringLiteral("ice"));
  EXPECT_FALSE(controller.dark());
  controller.apply(QStringLiteral("Midnight"));
  // Raw values are case sensitive, so "Midnight" is unknown and System is applied. The result is
  // dark only because the desktop was left on dark above.
  EXPECT_EQ(controller.applied(), QStringLiteral("system"));
  EXPECT_TRUE(controller.dark());

  // The controller was given the address of a local object, so it must be detached before desktop
  // is destroyed.
  controller.setDesktopSettings(nullptr);
}

// What Qt draws by itself (the stock file dialog, a text selection) takes the scheme's tokens, not
// Qt's light palette, and switches with the setting.
TEST(Appearance, QtsOwnPaletteFollowsTheScheme) {
  testing::qtApplication();
  auto& controller = AppearanceController::instance();
  FakeDesktop desktop;
  controller.setDesktopSettings(&desktop);
  // Each pair holds the background colour first, then the text colour.
  const std::map<QString, std::pair<QColor, QColor>> expected = {
      {QStringLiteral("midnight"), {QColor(0x11, 0x18, 0x33), QColor(0xF4, 0xF6, 0xFB)}},
      {QStringLiteral("ice"), {QColor(0xF4, 0xF7, 0xFC), QColor(0x0E, 0x17, 0x26)}},
  };
  for (const auto& [raw, colours] : expected) {
    controller.apply(raw);
    // Fetched again after each apply, as a QPalette is a value and an earlier copy would keep the
    // old colours.
    const QPalette palette = QGuiApplication::palette();
    EXPECT_EQ(palette.color(QPalette::Window), colours.first) << raw.toStdString();
    EXPECT_EQ(palette.color(QPalette::WindowText), colours.second) << raw.toStdString();
    EXPECT_EQ(palette.color(QPalette::Text), colours.second) << raw.toStdString();
    EXPECT_EQ(palette.color(QPalette::ToolTipBase), colours.first) << raw.toStdString();
  }
  // The map runs in key order, ice then midnight, so without this the dark scheme would stay
  // applied for later tests.
  controller.apply(QStringLiteral("system"));
  controller.setDesktopSettings(nullptr);
}

TEST(Appearance, StoresOnlyTheThreeRawValues) {
  testing::qtApplication();
  auto& controller = AppearanceController::instance();
  // The test keeps its own share of the store, so it can read what the controller wrote and write
  // past it.
  auto settings = std::make_shared<MemorySettingsStore>();
  controller.setSettings(settings);
  EXPECT_EQ(controller.saved(), QStringLiteral("system"));
  controller.store(QStringLiteral("midnight"));
  EXPECT_EQ(settings->string("appearance"), "midnight");
  EXPECT_EQ(controller.saved(), QStringLiteral("midnight"));
  // An unknown value is dropped and the earlier choice stays; it does not reset the setting to
  // system.
  controller.store(QStringLiteral("Dark"));
  EXPECT_EQ(settings->string("appearance"), "midnight");
  // Written directly, since store would refuse it. This stands for a settings file holding a bad
  // value, which has to read as system.
  settings->setString("appearance", "Ice");
  EXPECT_EQ(controller.saved(), QStringLiteral("system"));
  controller.setSettings(nullptr);
}

TEST(Appearance, ReduceMotionFromTheDesktopOrTheOverrideStopsEveryAnimation) {
  testing::qtApplication();
  auto& controller = AppearanceController::instance();
  auto* motion = TambMotion::create(nullptr, nullptr);
  FakeDesktop desktop;
  controller.setDesktopSettings(&desktop);
  // An empty override leaves the decision to the desktop; false is different, as it forces motion
  // on.
  controller.setReduceMotionOverride(std::nullopt);
  EXPECT_FALSE(motion->reduceMotion());
  EXPECT_GT(motion->duration(0.15), 0);
  // The field changes silently, so the signal on the next line is what announces it.
  desktop.reduce = true;
  Q_EMIT desktop.changed();
  EXPECT_TRUE(motion->reduceMotion());
  EXPECT_EQ(motion->duration(0.15), 0);
  EXPECT_EQ(motion->duration(0.2), 0);
  // A test or a snapshot decides for itself, whatever the desktop says.
  controller.setReduceMotionOverride(false);
  // The desktop still asks for reduced motion here, so this shows the override winning; the lines
  // below check the opposite pairing.
  EXPECT_FALSE(motion->reduceMotion());
  controller.setReduceMotionOverride(true);
  desktop.reduce = false;
  Q_EMIT desktop.changed();
  EXPECT_TRUE(motion->reduceMotion());
  // Cleared so that later tests follow their own desktop again rather than this forced value.
  controller.setReduceMotionOverride(std::nullopt);
  controller.setDesktopSettings(nullptr);
}

} // namespace
} // namespace tamberlyn::design
