/*
 * Follows two desktop preferences over D-Bus, the colour scheme and whether animations run. The
 * constructor subscribes to changes and then asks for the current values. Replies and change
 * signals both end in `apply`, which picks the setting by namespace and key, stores a value that
 * differs and emits `changed`. Until an answer arrives the defaults stand.
 */
#include "design/qt/desktop_settings.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace tamberlyn::design {

namespace {
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceSpace = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");
const QString interfaceSpace = QStringLiteral("org.gnome.desktop.interface");
const QString animationsKey = QStringLiteral("enable-animations");

// Read answers a variant that older portals wrap once more.
QVariant unwrap(QVariant value) {
  // Peels nested variants until another type shows, four layers at most. The exact type check
  // leaves alone a value that could merely be converted.
  for (int depth = 0; depth < 4 && value.canConvert<QDBusVariant>() &&
                      value.metaType() == QMetaType::fromType<QDBusVariant>();
       ++depth)
    value = value.value<QDBusVariant>().variant();
  return value;
}
} // namespace

PortalDesktopSettings::PortalDesktopSettings(QObject* parent) : DesktopSettings(parent) {
  // A desktop session names its bus. Without one there is no portal to ask, and asking anyway
  // would have the bus library start a bus of its own for the X display (autolaunch).
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
    return;
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected())
    return;
  // Subscribed before the first reads, so a change made while they are in flight is still heard.
  // Qt matches the slot by this text at run time, so it must stay in step with the declaration.
  bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
              SLOT(settingChanged(QString, QString, QDBusVariant)));
  read(appearanceSpace, colorSchemeKey);
  read(interfaceSpace, animationsKey);
}

std::optional<ColorScheme> PortalDesktopSettings::schemeFromPortalValue(const QVariant& value) {
  const QVariant plain = unwrap(value);
  bool ok = false;
  const uint number = plain.toUInt(&ok);
  // The string "1" would pass toUInt, so text is turned away by its type.
  if (!ok || plain.metaType() == QMetaType::fromType<QString>())
    return std::nullopt;
  if (number == 1)
    return ColorScheme::dark;
  if (number == 2)
    return ColorScheme::light;
  return std::nullopt;
}

void PortalDesktopSettings::read(const QString& space, const QString& key) {
  auto message = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface,
                                                QStringLiteral("Read"));
  message << space << key;
  // The watcher is a child of this object, so no reply is handled after destruction. An error, the
  // 2000 ms timeout included, leaves the stored values alone.
  auto* watcher =
      new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message, 2000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, space, key](QDBusPendingCallWatcher* call) {
            QDBusPendingReply<QDBusVariant> reply = *call;
            if (!reply.isError())
              apply(space, key, reply.value().variant());
            call->deleteLater();
          });
}

void PortalDesktopSettings::settingChanged(const QString& space, const QString& key,
                                           const QDBusVariant& value) {
  apply(space, key, value.variant());
}

void PortalDesktopSettings::apply(const QString& space, const QString& key, const QVariant& value) {
  if (space == appearanceSpace && key == colorSchemeKey) {
    const auto scheme = schemeFromPortalValue(value);
    // Losing the preference is a change too: dark followed by 0 stores nothing and emits.
    if (scheme == scheme_)
      return;
    scheme_ = scheme;
    Q_EMIT changed();
    return;
  }
  if (space == interfaceSpace && key == animationsKey) {
    const QVariant plain = unwrap(value);
    // Anything but a bool keeps the last state, whereas an unknown scheme value clears the scheme.
    if (plain.metaType() != QMetaType::fromType<bool>())
      return;
    const bool reduce = !plain.toBool();
    if (reduce == reduceMotion_)
      return;
    reduceMotion_ = reduce;
    Q_EMIT changed();
  }
}

} // namespace tamberlyn::design
