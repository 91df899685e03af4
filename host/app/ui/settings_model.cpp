/*
 * Joins values from the facade, the settings host and the dashboard host into four groups of
 * properties: general, screen, devices and permissions. `subscribe` ties each observable to its
 * group's signal, and the signals are queued, so the views read again once the change that caused
 * them is over. Getters compute from the host's current values, with a fallback when there is no
 * host. Setters only pass the wish on; what the views show next is what the host publishes.
 */
#include "host/app/ui/settings_model.h"

#include "design/qt/appearance_controller.h"
#include "host/app/shell/dashboard_host.h"
#include "host/app/shell/dashboard_rules.h"
#include "host/app/shell/settings_rules.h"
#include "host/app/ui/host_model.h"
#include "host/app/ui/queued_signal.h"

#include <QDateTime>
#include <QLocale>
#include <QVariantMap>
#include <algorithm>

namespace tamberlyn {

namespace {

QString q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The `tag` is what a view hands back to the matching setter; the `title` is only for display.
QVariantList choiceList(const std::vector<SettingsChoice>& choices) {
  QVariantList list;
  for (const auto& choice : choices)
    list.append(QVariantMap{{QStringLiteral("tag"), q(choice.tag)},
                            {QStringLiteral("title"), q(choice.title)}});
  return list;
}

// An abbreviated date without time in the user's locale: the long form with the short month
// name and no weekday ("Jun 15, 2026").
QString abbreviatedDate(WallTime time) {
  // The date is taken in the computer's time zone: a device paired at 23:30 UTC on June 15 shows
  // June 16 at UTC+2.
  const auto date =
      QDateTime::fromMSecsSinceEpoch(
          std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count())
          .date();
  const QLocale locale;
  auto format = locale.dateFormat(QLocale::LongFormat);
  // Two patterns because locales write the weekday with or without a comma. "dddd, MMMM d, yyyy"
  // becomes "MMMM d, yyyy" here and "MMM d, yyyy" below. A weekday followed by neither pattern
  // stays in.
  format.replace(QStringLiteral("dddd, "), QString());
  format.replace(QStringLiteral("dddd "), QString());
  format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
  return locale.toString(date, format);
}

} // namespace

SettingsModel::SettingsModel(QObject* parent) : QObject(parent) {}
SettingsModel::~SettingsModel() = default;

SettingsHost* SettingsModel::settings() const {
  return host_ ? &host_->facade().settings() : nullptr;
}
DashboardHost* SettingsModel::dash() const {
  return host_ ? &host_->facade().dashboard() : nullptr;
}

void SettingsModel::setHost(HostModel* host) {
  if (host_ == host)
    return;
  // An emission already queued for the old host still arrives. It carries no value, so it only
  // makes the views read the current ones again.
  subscriptions_.clear();
  // Assigned before `subscribe`, which uses `host_` without testing it.
  host_ = host;
  if (host_)
    subscribe();
  Q_EMIT hostChanged();
  // All four groups are signalled, for a null host too, because each reads from the host.
  Q_EMIT generalChanged();
  Q_EMIT screenChanged();
  Q_EMIT devicesChanged();
  Q_EMIT permissionsChanged();
}

template <typename T>
void SettingsModel::republish(Observable<T>& value, void (SettingsModel::*signal)()) {
  // Each change queues its own emission: a display mode and a monitor set together give two
  // `screenChanged`.
  subscriptions_.push_back(emitQueued(this, value, signal));
}

// The group chosen here must be the signal named by the property that reads the value, or its view
// would stay stale. A value read by a new getter needs a line of its own.
void SettingsModel::subscribe() {
  auto& facade = host_->facade();
  auto& s = facade.settings();
  auto& d = facade.dashboard();
  republish(facade.openAtLogin(), &SettingsModel::generalChanged);
  republish(facade.openAtLoginBusy(), &SettingsModel::generalChanged);
  republish(s.keepMacAwake(), &SettingsModel::generalChanged);
  republish(s.shareClipboard(), &SettingsModel::generalChanged);
  republish(s.displayMode(), &SettingsModel::screenChanged);
  republish(s.monitor(), &SettingsModel::screenChanged);
  republish(s.monitors(), &SettingsModel::screenChanged);
  republish(d.trustedDevices(), &SettingsModel::devicesChanged);
  republish(d.trustProblem(), &SettingsModel::devicesChanged);
  republish(d.trustStoreBusy(), &SettingsModel::devicesChanged);
  // The session decides which device counts as connected, so the list has to be read again when it
  // starts or ends.
  republish(d.activeSession(), &SettingsModel::devicesChanged);
  // Belongs to the devices because `devicesFooter` words its text by it.
  republish(s.loginAccessBuild(), &SettingsModel::devicesChanged);
  republish(facade.screenRecordingAllowed(), &SettingsModel::permissionsChanged);
  republish(facade.accessibilityAllowed(), &SettingsModel::permissionsChanged);
}

bool SettingsModel::openAtLogin() const {
  return host_ && host_->facade().openAtLogin().get();
}
bool SettingsModel::openAtLoginBusy() const {
  return host_ && host_->facade().openAtLoginBusy().get();
}
bool SettingsModel::keepMacAwake() const {
  return settings() && settings()->keepMacAwake().get();
}
void SettingsModel::setKeepMacAwake(bool keep) {
  if (settings())
    settings()->setKeepMacAwake(keep);
}
bool SettingsModel::shareClipboard() const {
  return settings() && settings()->shareClipboard().get();
}
void SettingsModel::setShareClipboard(bool share) {
  if (settings())
    settings()->setShareClipboard(share);
}

QString SettingsModel::displayMode() const {
  // Without a host the main display's tag is given, so a picker still has a valid selection.
  return q(displayModeTag(settings() ? settings()->displayMode().get() : SessionDisplayMode::main));
}
void SettingsModel::setDisplayMode(const QString& tag) {
  const auto mode = displayModeFromTag(tag.toStdString());
  // A tag that matches no mode is ignored and the current mode stays.
  if (settings() && mode)
    settings()->setDisplayMode(*mode);
}
QVariantList SettingsModel::displayModes() const {
  return choiceList(displayModeChoices());
}
QString SettingsModel::screenDetail() const {
  if (!settings())
    return QString();
  return q(tamberlyn::screenDetail(settings()->virtualDisplaySupported(),
                                   settings()->displayMode().get()));
}
bool SettingsModel::monitorShown() const {
  // Depends on both the number of monitors and the mode, and both raise `screenChanged`.
  return settings() &&
         monitorRowShown(settings()->monitors().get().size(), settings()->displayMode().get());
}
QVariantList SettingsModel::monitorChoices() const {
  if (!settings())
    return {};
  const auto monitors = settings()->monitors().get();
  return choiceList(tamberlyn::monitorChoices(monitors));
}
QString SettingsModel::monitor() const {
  return settings() ? q(settings()->monitor().get()) : QString();
}
void SettingsModel::setMonitor(const QString& id) {
  if (settings())
    settings()->setMonitor(id.toStdString());
}

QVariantList SettingsModel::devices() const {
  QVariantList list;
  if (!dash())
    return list;
  const auto session = dash()->activeSession().get();
  // The session is passed on by its device name alone, so connection is judged by name and not by
  // id.
  const auto sessionDevice = session ? std::optional(session->deviceName) : std::nullopt;
  for (const auto& device : dash()->trustedDevices().get()) {
    const bool connected = deviceConnected(device.name, sessionDevice);
    // The pairing date is formatted first and handed over as text, which leaves the rule free of
    // locale handling.
    const auto detail = deviceDetail(device.name, device.model, connected,
                                     abbreviatedDate(device.pairedAt).toStdString());
    list.append(QVariantMap{
        {QStringLiteral("id"), q(device.id)},
        {QStringLiteral("name"), q(device.name)},
        {QStringLiteral("symbol"), q(deviceSymbol(device.model))},
        {QStringLiteral("detail"), q(detail)},
        {QStringLiteral("connected"), connected},
    });
  }
  return list;
}
QString SettingsModel::trustProblem() const {
  return dash() ? q(dash()->trustProblem().get().value_or("")) : QString();
}
QString SettingsModel::devicesFooter() const {
  // No host counts as no login access build.
  return q(tamberlyn::devicesFooter(settings() && settings()->loginAccessBuild().get()));
}
bool SettingsModel::permissionMissing() const {
  if (!host_)
    return false;
  auto& facade = host_->facade();
  // One refusal is enough: screen recording allowed and accessibility not gives true. Without a
  // host the answer is false, so no warning shows before anything is known.
  return !facade.screenRecordingAllowed().get() || !facade.accessibilityAllowed().get();
}
QString SettingsModel::buildChannel() const {
  const auto line = settings() ? buildChannelLine(settings()->buildChannel()) : std::nullopt;
  return line ? q(*line) : QString();
}

void SettingsModel::chooseAppearance(const QString& raw) {
  // Needs no host: the appearance belongs to a controller shared by the process. It is stored as
  // well as applied.
  auto& appearance = design::AppearanceController::instance();
  appearance.store(raw);
  appearance.apply(raw);
}

void SettingsModel::setOpenAtLogin(bool enabled) {
  if (!host_)
    return;
  host_->facade().setOpenAtLogin(enabled);
  // The switch shows the published value, also when the host refused and it did not change.
  Q_EMIT generalChanged();
}

bool SettingsModel::trustStoreBusy() const {
  return dash() && dash()->trustStoreBusy().get();
}

void SettingsModel::retryTrustStore() {
  if (dash())
    dash()->retryTrustStore();
}

void SettingsModel::removeDevice(const QString& id) {
  if (!dash() || !settings())
    return;
  // A copy, so `device` stays valid below even if disconnecting or forgetting changes the
  // published list.
  const auto devices = dash()->trustedDevices().get();
  // Ids are converted just as `devices()` converts them, so the one QML hands back compares equal.
  const auto device = std::find_if(devices.begin(), devices.end(),
                                   [&](const TrustedDevice& d) { return q(d.id) == id; });
  // The device may have left the list since the view was drawn; then there is nothing to do.
  if (device == devices.end())
    return;
  const auto session = dash()->activeSession().get();
  // A connected device is disconnected first and forgotten after, so its session is not left
  // running for a device that is no longer listed. With another device connected, that session is
  // left alone.
  if (deviceConnected(device->name, session ? std::optional(session->deviceName) : std::nullopt))
    dash()->disconnect();
  settings()->forget(*device);
}

} // namespace tamberlyn
