#pragma once
// `TambAppearance` for QML and the app: the applied setting, the scheme every window draws in,
// and the stored value. One instance per process, shared by every QML engine.
#include "design/appearance.h"
#include "design/qt/desktop_settings.h"

#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <memory>

class QQmlEngine;
class QJSEngine;

namespace tamberlyn {
class SettingsStore;
}

namespace tamberlyn::design {

class AppearanceController : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(TambAppearance)
  QML_SINGLETON
  // The applied setting's raw value: "ice", "midnight" or "system".
  Q_PROPERTY(QString applied READ applied NOTIFY appliedChanged)
  // True while windows draw dark: Midnight, or System on a desktop that prefers dark.
  Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
  Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY reduceMotionChanged)
  // The raw values in the picker's order.
  Q_PROPERTY(QStringList allCases READ allCases CONSTANT)

public:
  static AppearanceController& instance();
  static AppearanceController* create(QQmlEngine*, QJSEngine*);

  QString applied() const;
  bool dark() const { return dark_; }
  bool reduceMotion() const;
  QStringList allCases() const;

  // Applies a raw value to every window at once; anything but the three raw values is System.
  Q_INVOKABLE void apply(const QString& raw);
  void apply(TambAppearance appearance);
  // The stored setting ("appearance"), System when nothing or something unknown is stored or
  // no store is set.
  Q_INVOKABLE QString saved() const;
  // Stores a raw value as the settings page does; only the three raw values are written.
  Q_INVOKABLE void store(const QString& raw);
  Q_INVOKABLE QString title(const QString& raw) const;
  Q_INVOKABLE QString systemImage(const QString& raw) const;
  Q_INVOKABLE QString accessibilityName(const QString& raw) const;

  // The app's settings store; the app sets it at launch.
  void setSettings(std::shared_ptr<SettingsStore> settings);
  // Where the desktop's preferences come from; the portal by default. Not owned.
  void setDesktopSettings(DesktopSettings* desktop);
  // Tests and snapshots force Reduce Motion on or off; nothing follows the desktop again.
  void setReduceMotionOverride(std::optional<bool> reduce);

Q_SIGNALS:
  void appliedChanged();
  void darkChanged();
  void reduceMotionChanged();

private:
  AppearanceController();
  void update();

  TambAppearance applied_ = TambAppearance::system;
  bool dark_ = false;
  bool reduceMotion_ = false;
  std::optional<bool> reduceMotionOverride_;
  std::shared_ptr<SettingsStore> settings_;
  DesktopSettings* desktop_ = nullptr;
  std::unique_ptr<DesktopSettings> portal_;
  QMetaObject::Connection desktopConnection_;
};

} // namespace tamberlyn::design
