#pragma once
// What the desktop says about the look it wants: its colour scheme and whether animations are
// reduced. On Linux the XDG desktop portal's Settings interface answers both and signals changes;
// tests give their own source.
#include "design/tokens.h"

#include <QDBusVariant>
#include <QObject>
#include <optional>

namespace tamberlyn::design {

class DesktopSettings : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;
  // Dark or light when the desktop states a preference, else nothing.
  virtual std::optional<ColorScheme> colorScheme() const = 0;
  virtual bool reduceMotion() const = 0;

Q_SIGNALS:
  void changed();
};

// A desktop that states nothing: light, animations on. Snapshots draw against it.
class NoDesktopSettings final : public DesktopSettings {
  Q_OBJECT
public:
  using DesktopSettings::DesktopSettings;
  std::optional<ColorScheme> colorScheme() const override { return std::nullopt; }
  bool reduceMotion() const override { return false; }
};

// The portal's "org.freedesktop.appearance" "color-scheme" (1 dark, 2 light, anything else no
// preference) and GNOME's "enable-animations", read once asynchronously and followed on change.
// Without a session bus or a portal it says nothing: light, animations on.
class PortalDesktopSettings final : public DesktopSettings {
  Q_OBJECT
public:
  explicit PortalDesktopSettings(QObject* parent = nullptr);
  std::optional<ColorScheme> colorScheme() const override { return scheme_; }
  bool reduceMotion() const override { return reduceMotion_; }

  // The portal's colour-scheme value, which only ever picks light or dark.
  static std::optional<ColorScheme> schemeFromPortalValue(const QVariant& value);

private Q_SLOTS:
  void settingChanged(const QString& space, const QString& key, const QDBusVariant& value);

private:
  void read(const QString& space, const QString& key);
  void apply(const QString& space, const QString& key, const QVariant& value);

  std::optional<ColorScheme> scheme_;
  bool reduceMotion_ = false;
};

} // namespace tamberlyn::design
