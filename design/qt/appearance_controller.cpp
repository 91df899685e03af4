/*
 * Holds the appearance in force for QML and works out from it, the desktop's settings and an
 * optional override whether to draw dark and reduce motion. Every change of input ends in
 * update(), which signals only what really changed. Saving is separate from applying: storing a
 * choice does not switch to it, and applying one does not save it.
 */
#include "design/qt/appearance_controller.h"

#include "design/qt/tamb_colors.h"
#include "platform/settings_store.h"

#include <QGuiApplication>
#include <QJSEngine>
#include <QQmlEngine>

namespace tamberlyn::design {

namespace {
QString qt(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
// Unknown text counts as system here, unlike in store(), which ignores it.
TambAppearance fromRaw(const QString& raw) {
  return appearanceFromRawValue(raw.toStdString()).value_or(TambAppearance::system);
}
} // namespace

AppearanceController::AppearanceController() = default;

AppearanceController& AppearanceController::instance() {
  // Made on first use on Qt's main thread and kept for the process: every engine shares it.
  static AppearanceController* controller = new AppearanceController();
  return *controller;
}

AppearanceController* AppearanceController::create(QQmlEngine*, QJSEngine*) {
  auto* controller = &instance();
  // Without this the QML engine could take the singleton as its own and delete it, while other
  // engines still use it.
  QJSEngine::setObjectOwnership(controller, QJSEngine::CppOwnership);
  return controller;
}

QString AppearanceController::applied() const {
  return qt(rawValue(applied_));
}

bool AppearanceController::reduceMotion() const {
  return reduceMotion_;
}

QStringList AppearanceController::allCases() const {
  QStringList list;
  for (auto appearance : allAppearances)
    list << qt(rawValue(appearance));
  return list;
}

void AppearanceController::apply(const QString& raw) {
  apply(fromRaw(raw));
}

void AppearanceController::apply(TambAppearance appearance) {
  // The portal is asked once the app applies its setting, unless something else answers already.
  if (!desktop_) {
    portal_ = std::make_unique<PortalDesktopSettings>();
    setDesktopSettings(portal_.get());
  }
  // The signal goes out before update(), so its handlers can still see the previous dark value.
  // update() runs even when the appearance is unchanged, as the desktop may differ.
  const bool changed = appearance != applied_;
  applied_ = appearance;
  if (changed)
    Q_EMIT appliedChanged();
  update();
}

QString AppearanceController::saved() const {
  if (!settings_)
    return qt(rawValue(TambAppearance::system));
  return qt(rawValue(savedAppearance(*settings_)));
}

void AppearanceController::store(const QString& raw) {
  const auto appearance = appearanceFromRawValue(raw.toStdString());
  if (!settings_ || !appearance)
    return;
  settings_->setString(appearanceStorageKey, rawValue(*appearance));
}

QString AppearanceController::title(const QString& raw) const {
  return qt(design::title(fromRaw(raw)));
}

QString AppearanceController::systemImage(const QString& raw) const {
  return qt(design::systemImage(fromRaw(raw)));
}

QString AppearanceController::accessibilityName(const QString& raw) const {
  return qt(design::accessibilityName(fromRaw(raw)));
}

// Only saved() and store() use the settings; replacing them leaves the applied appearance as it
// is.
void AppearanceController::setSettings(std::shared_ptr<SettingsStore> settings) {
  settings_ = std::move(settings);
}

// The object is not owned and must outlive its use here. The old connection is dropped first, so a
// replaced source no longer triggers updates. With null, system means light and motion is not
// reduced unless overridden, and the next apply() sets up the portal.
void AppearanceController::setDesktopSettings(DesktopSettings* desktop) {
  QObject::disconnect(desktopConnection_);
  desktop_ = desktop;
  if (desktop_)
    desktopConnection_ =
        connect(desktop_, &DesktopSettings::changed, this, &AppearanceController::update);
  update();
}

// An empty value hands the decision back to the desktop.
void AppearanceController::setReduceMotionOverride(std::optional<bool> reduce) {
  reduceMotionOverride_ = reduce;
  update();
}

void AppearanceController::update() {
  const auto desktopScheme = desktop_ ? desktop_->colorScheme() : std::nullopt;
  const bool dark = effectiveScheme(applied_, desktopScheme) == ColorScheme::dark;
  // The member is set before the signal, so handlers read the new value.
  if (dark != dark_) {
    dark_ = dark;
    Q_EMIT darkChanged();
  }
  // What Qt draws by itself (the stock file dialog, selections) follows the scheme too.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    const QPalette palette = schemePalette(dark ? ColorScheme::dark : ColorScheme::light);
    // Setting a palette notifies the whole application, so an equal one is not set again.
    if (QGuiApplication::palette() != palette)
      QGuiApplication::setPalette(palette);
  }
  const bool reduce = reduceMotionOverride_.value_or(desktop_ ? desktop_->reduceMotion() : false);
  if (reduce != reduceMotion_) {
    reduceMotion_ = reduce;
    Q_EMIT reduceMotionChanged();
  }
}

} // namespace tamberlyn::design
