/*
 * Presents the host's live state to QML and passes the views' actions back to it. Getters read
 * current values through dash() rather than keep copies, so a change only has to raise the signal
 * that makes bindings read again. setHost does the wiring: subscribe ties the host's observables
 * to those signals, and a host switch drops the old ties first. Time is the other source of
 * change: updateTicker runs a steady timer for media rows and copy feedback and a one-shot timer
 * for the countdown, and must be called whenever something either one depends on changes.
 */
#include "host/app/ui/dashboard_model.h"

#include "host/app/shell/dashboard_rules.h"
#include "host/app/ui/host_model.h"
#include "host/app/ui/queued_signal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDateTime>
#include <QLocale>
#include <QMetaObject>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QVariantMap>

namespace tamberlyn {

namespace {
// The clock is read this often for the copy feedback; the media rows age with it too (the card
// needs once a second). The countdown has a timer of its own, on the second.
constexpr int tickMs = 200;

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// Reads the time as a count from the Unix epoch and cuts it to whole milliseconds, so 1500.9 ms
// becomes 1500. QDateTime gives it in the system's time zone, so the date and time taken from it
// are the user's local ones.
QDateTime localTime(WallTime time) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}
} // namespace

void revealInFileManager(const std::filesystem::path& file) {
  const auto uri = QUrl::fromLocalFile(QString::fromStdString(file.string())).toString();
  auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                             QStringLiteral("/org/freedesktop/FileManager1"),
                                             QStringLiteral("org.freedesktop.FileManager1"),
                                             QStringLiteral("ShowItems"));
  // The argument types must match what ShowItems accepts: a list of URI strings, then one string.
  call << QStringList{uri} << QString();
  // Worked out now and captured by value, because the handler below runs after this function has
  // returned and `file` may be gone.
  const auto folder = QString::fromStdString(file.parent_path().string());
  // The watcher has no parent, so it lives until its own handler calls deleteLater. The 3000 ms
  // limit turns a silent file manager into an error reply, which leads to the folder fallback.
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 3000));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, folder] {
    watcher->deleteLater();
    if (!watcher->isError())
      return;
    // The folder, never the file: it came from a device and could be a program.
    QProcess::startDetached(QStringLiteral("/usr/bin/xdg-open"), {folder});
  });
}

// Both timers are children of this object and are deleted with it. Neither starts here;
// updateTicker decides when they run.
DashboardModel::DashboardModel(QObject* parent)
    : QObject(parent), reveal(revealInFileManager), timer_(new QTimer(this)),
      countdownTimer_(new QTimer(this)) {
  timer_->setInterval(tickMs);
  connect(timer_, &QTimer::timeout, this, &DashboardModel::tick);
  // Each wait differs, since it runs to the next change of the text, so every firing has to arm
  // the timer again through updateTicker.
  countdownTimer_->setSingleShot(true);
  // Qt's default coarse timer may be off by about 5% of the interval, which on a wait of one
  // second is 50 ms. The countdown needs to land just after its change.
  countdownTimer_->setTimerType(Qt::PreciseTimer);
  connect(countdownTimer_, &QTimer::timeout, this, [this] {
    Q_EMIT clockChanged();
    updateTicker();
  });
}

DashboardModel::~DashboardModel() = default;

// Null while no host is set, so callers test it before use. A non-null result also means that
// host_ is set, which is why some methods use host_ after testing only dash().
DashboardHost* DashboardModel::dash() const {
  return host_ ? &host_->facade().dashboard() : nullptr;
}

void DashboardModel::setHost(HostModel* host) {
  if (host_ == host)
    return;
  // The old host's subscriptions and connections go while host_ still points to it; left in place,
  // they would keep raising signals here for a host no longer shown.
  subscriptions_.clear();
  for (auto& c : connections_)
    disconnect(c);
  connections_.clear();
  host_ = host;
  if (host_) {
    // Needs host_ already set, because subscribe reaches the observables through dash().
    subscribe();
    address_ =
        invitationOpen() ? QString::fromStdString(macIPv4Addresses().value_or("")) : QString();
  }
  updateTicker();
  // Every group of properties may differ under another host, so all are announced, and only after
  // the state behind them is in place: a binding that reads at once sees the new host.
  Q_EMIT hostChanged();
  Q_EMIT devicesChanged();
  Q_EMIT stateChanged();
  Q_EMIT invitationChanged();
  Q_EMIT sessionChanged();
  Q_EMIT mediaChanged();
  Q_EMIT clockChanged();
}

template <typename T>
void DashboardModel::republish(Observable<T>& value, void (DashboardModel::*signal)()) {
  // The subscription is held in subscriptions_ so that setHost can end it by clearing the list.
  subscriptions_.push_back(emitQueued(this, value, signal));
}

// An observable is republished once for each signal whose properties depend on it. When adding a
// getter that reads another observable, add a line here for the NOTIFY signal of its property, or
// its bindings will go stale.
void DashboardModel::subscribe() {
  auto& d = *dash();
  republish(d.trustedDevices(), &DashboardModel::devicesChanged);
  republish(d.trustedDevices(), &DashboardModel::stateChanged);
  // Separate from devicesChanged, which a session change also raises through activeSession.
  republish(d.trustedDevices(), &DashboardModel::pairedListChanged);
  republish(d.trustProblem(), &DashboardModel::stateChanged);
  republish(d.trustStoreBusy(), &DashboardModel::stateChanged);
  republish(d.lastPairedDeviceName(), &DashboardModel::stateChanged);
  republish(d.screenRecordingAllowed(), &DashboardModel::stateChanged);
  republish(d.accessibilityAllowed(), &DashboardModel::stateChanged);
  republish(d.invitation(), &DashboardModel::invitationChanged);
  republish(d.invitationExpiresAt(), &DashboardModel::invitationChanged);
  // The session feeds four groups: its own card, the connected mark on device tiles, the status
  // header, and the camera and microphone rows.
  republish(d.activeSession(), &DashboardModel::sessionChanged);
  republish(d.activeSession(), &DashboardModel::devicesChanged);
  republish(d.activeSession(), &DashboardModel::stateChanged);
  republish(d.activeSession(), &DashboardModel::mediaChanged);
  republish(d.quality(), &DashboardModel::sessionChanged);
  republish(d.fileNote(), &DashboardModel::sessionChanged);
  republish(d.lastClipboardEvent(), &DashboardModel::sessionChanged);
  republish(d.monitorMicrophone(), &DashboardModel::sessionChanged);
  republish(d.monitorMicrophoneProblem(), &DashboardModel::sessionChanged);
  republish(d.monitorMicrophoneBusy(), &DashboardModel::sessionChanged);
  republish(d.displayMode(), &DashboardModel::mediaChanged);
  republish(d.displayNote(), &DashboardModel::mediaChanged);
  republish(host_->facade().discoverable(), &DashboardModel::stateChanged);
  // Connections are stored even where this object is both sender and receiver. Without that, each
  // host switch would add another set, and one invitationChanged would run updateTicker twice
  // after the second host.
  connections_.push_back(
      connect(host_, &HostModel::listenerStatusChanged, this, &DashboardModel::stateChanged));
  // What can make the clock matter: a countdown begins or ends, a session comes or goes.
  connections_.push_back(
      connect(this, &DashboardModel::invitationChanged, this, &DashboardModel::updateTicker));
  connections_.push_back(
      connect(this, &DashboardModel::sessionChanged, this, &DashboardModel::updateTicker));
  // Each rebuild of the panel reads the address again.
  connections_.push_back(connect(this, &DashboardModel::invitationChanged, this, [this] {
    address_ =
        invitationOpen() ? QString::fromStdString(macIPv4Addresses().value_or("")) : QString();
    Q_EMIT clockChanged(); // the countdown counts to the new expiry
  }));
}

QVariantList DashboardModel::devices() const {
  QVariantList list;
  if (!dash())
    return list;
  const auto session = dash()->activeSession().get();
  for (const auto& device : dash()->trustedDevices().get()) {
    // A session is matched to a paired device by name, as in sessionSymbol.
    const bool connected = session && session->deviceName == device.name;
    const auto paired = QLocale().toString(localTime(device.pairedAt).date(), QLocale::ShortFormat);
    list.append(QVariantMap{
        {QStringLiteral("id"), q(device.id)},
        {QStringLiteral("name"), q(device.name)},
        {QStringLiteral("model"), q(device.model)},
        {QStringLiteral("symbol"), q(deviceSymbol(device.model))},
        {QStringLiteral("kind"), q(deviceKindLine(device.name, device.model))},
        {QStringLiteral("connected"), connected},
        {QStringLiteral("tooltip"),
         connected ? q(device.name) + QStringLiteral(" is using this computer now.")
                   : QStringLiteral("Paired ") + paired +
                         QStringLiteral(". Open Tamberlyn on it and choose this computer.")},
    });
  }
  return list;
}

int DashboardModel::deviceCount() const {
  return dash() ? static_cast<int>(dash()->trustedDevices().get().size()) : 0;
}
QString DashboardModel::trustProblem() const {
  return dash() ? q(dash()->trustProblem().get().value_or("")) : QString();
}
bool DashboardModel::noDevicesAndNoTrustProblem() const {
  // False without a host, and false for an empty list while a trust problem stands, so neither
  // case passes for "nothing paired yet". The status header and startPairingIfNeeded both rely on
  // this.
  return dash() && dash()->trustedDevices().get().empty() && !dash()->trustProblem().get();
}
QString DashboardModel::lastPairedDeviceName() const {
  return dash() ? q(dash()->lastPairedDeviceName().get().value_or("")) : QString();
}
bool DashboardModel::screenRecordingAllowed() const {
  return dash() && dash()->screenRecordingAllowed().get();
}
bool DashboardModel::accessibilityAllowed() const {
  return dash() && dash()->accessibilityAllowed().get();
}

// Gathers the facts afresh for each call, so kind, label and hint come from the same rule and
// agree as long as the host's values have not changed between the reads.
static DashboardStatus currentStatus(DashboardHost& d, HostFacade& host, bool noDevices) {
  StatusHeaderFacts facts;
  if (const auto session = d.activeSession().get())
    facts.activeDeviceName = session->deviceName;
  facts.screenRecordingAllowed = d.screenRecordingAllowed().get();
  facts.accessibilityAllowed = d.accessibilityAllowed().get();
  facts.listenerStatus = host.listenerStatus().get();
  facts.noDevicesAndNoTrustProblem = noDevices;
  facts.askedOnEarlierLaunch = d.askedOnEarlierLaunch();
  facts.hostName = host.hostName();
  facts.access = host.desktopAccess();
  facts.discoverable = host.discoverable().get();
  return statusHeader(facts);
}

QString DashboardModel::statusKind() const {
  return dash() ? q(currentStatus(*dash(), host_->facade(), noDevicesAndNoTrustProblem()).kind)
                : QString();
}
QString DashboardModel::statusLabel() const {
  return dash() ? q(currentStatus(*dash(), host_->facade(), noDevicesAndNoTrustProblem()).label)
                : QString();
}
QString DashboardModel::statusHint() const {
  return dash() ? q(currentStatus(*dash(), host_->facade(), noDevicesAndNoTrustProblem()).hint)
                : QString();
}
bool DashboardModel::listenerReady() const {
  // The namespace is needed: inside the class, the plain name finds this member, which takes no
  // argument, and hides the free function.
  return host_ && tamberlyn::listenerReady(host_->facade().listenerStatus().get());
}

bool DashboardModel::invitationOpen() const {
  return dash() && dash()->invitation().get().has_value();
}
QString DashboardModel::invitationUrl() const {
  // No host and no invitation both become an empty optional, so the single test below covers both.
  // The other getters of optional values follow the same pattern.
  const auto invitation = dash() ? dash()->invitation().get() : std::nullopt;
  return invitation ? q(invitation->url()) : QString();
}
QString DashboardModel::pairingCode() const {
  const auto invitation = dash() ? dash()->invitation().get() : std::nullopt;
  return invitation ? q(invitation->manualCode()) : QString();
}
bool DashboardModel::countdownShown() const {
  const auto expires = dash() ? dash()->invitationExpiresAt().get() : std::nullopt;
  // At the exact moment of expiry this is already false.
  return expires && *expires > dash()->clock().wallNow();
}
QString DashboardModel::countdown() const {
  const auto expires = dash() ? dash()->invitationExpiresAt().get() : std::nullopt;
  if (!expires)
    return QString();
  return q(countdownText(*expires - dash()->clock().wallNow()));
}
bool DashboardModel::copied() const {
  // Uses the monotonic clock, as copyCode does when it records a click, so setting the computer's
  // time cannot stretch or cut the feedback.
  return dash() && copyFeedbackShows(copyClicks_, dash()->clock().monotonic());
}

bool DashboardModel::sessionActive() const {
  return dash() && dash()->activeSession().get().has_value();
}
QString DashboardModel::sessionDevice() const {
  const auto session = dash() ? dash()->activeSession().get() : std::nullopt;
  return session ? q(session->deviceName) : QString();
}
QString DashboardModel::sessionSymbol() const {
  const auto session = dash() ? dash()->activeSession().get() : std::nullopt;
  if (!session)
    return QStringLiteral("ipad");
  // The first paired device with the session's name decides the symbol. If none matches, the
  // result is the same default as without a session.
  for (const auto& device : dash()->trustedDevices().get())
    if (device.name == session->deviceName)
      return q(deviceSymbol(device.model));
  return QStringLiteral("ipad");
}
QString DashboardModel::sessionSince() const {
  const auto session = dash() ? dash()->activeSession().get() : std::nullopt;
  if (!session)
    return QString();
  return QStringLiteral("Connected since ") +
         QLocale().toString(localTime(session->startedAt).time(), QLocale::ShortFormat);
}

// The last frame is passed with the camera's own clock, while the microphone's last packet goes
// with the dashboard's. Keep each time with the clock of its source when changing either.
static MediaLine cameraLine(HostModel& host, DashboardHost& d) {
  const auto session = d.activeSession().get();
  auto& camera = host.facade().camera();
  return mediaLine(session && session->media.camera, camera.lastFrame(),
                   camera.clock().monotonic());
}
static MediaLine microphoneLine(DashboardHost& d) {
  const auto session = d.activeSession().get();
  return mediaLine(session && session->media.microphone, d.lastMicrophonePacket(),
                   d.clock().monotonic());
}

QString DashboardModel::cameraKind() const {
  return dash() ? q(cameraLine(*host_, *dash()).kind) : QString();
}
QString DashboardModel::cameraValue() const {
  return dash() ? q(cameraLine(*host_, *dash()).value) : QString();
}
QString DashboardModel::microphoneKind() const {
  return dash() ? q(microphoneLine(*dash()).kind) : QString();
}
QString DashboardModel::microphoneValue() const {
  return dash() ? q(microphoneLine(*dash()).value) : QString();
}
bool DashboardModel::returnAudio() const {
  const auto session = dash() ? dash()->activeSession().get() : std::nullopt;
  return session && session->media.returnAudio;
}
QString DashboardModel::quality() const {
  const auto value = dash() ? dash()->quality().get() : std::nullopt;
  return value ? q(value->summary()) : QString();
}
bool DashboardModel::qualityLimited() const {
  const auto value = dash() ? dash()->quality().get() : std::nullopt;
  return value && value->limitedByNetwork;
}
QString DashboardModel::screenLine() const {
  // The order of the tests matters: without a virtual display there is no line at all, a separate
  // screen is named whether or not a physical display exists, and only then does the physical
  // display choose between the last two texts.
  if (!dash() || !dash()->holdsVirtualDisplay())
    return QString();
  if (dash()->displayMode().get() == SessionDisplayMode::separate)
    return QStringLiteral("A separate screen");
  return dash()->hasPhysicalDisplay() ? QStringLiteral("Fills the device")
                                      : QStringLiteral("Made by Tamberlyn");
}
QString DashboardModel::screenNote() const {
  return dash() ? q(dash()->displayNote().get().value_or("")) : QString();
}
QString DashboardModel::clipboardLine() const {
  return dash() ? q(dash()->lastClipboardEvent().get().value_or("")) : QString();
}
QString DashboardModel::fileNote() const {
  const auto note = dash() ? dash()->fileNote().get() : std::nullopt;
  return note ? q(note->text) : QString();
}
bool DashboardModel::fileNoteProblem() const {
  const auto note = dash() ? dash()->fileNote().get() : std::nullopt;
  return note && note->isProblem;
}
bool DashboardModel::fileNoteCanShow() const {
  const auto note = dash() ? dash()->fileNote().get() : std::nullopt;
  return note && note->url.has_value();
}
bool DashboardModel::monitorMicrophone() const {
  return dash() && dash()->monitorMicrophone().get();
}
void DashboardModel::setMonitorMicrophone(bool monitor) {
  // Writing the present value does nothing, so a binding that echoes the property back makes no
  // new request. No signal is raised here; it comes through the observable once the host's value
  // changes.
  if (dash() && dash()->monitorMicrophone().get() != monitor)
    dash()->setMonitorMicrophone(monitor);
}
bool DashboardModel::monitorMicrophoneBusy() const {
  return dash() && dash()->monitorMicrophoneBusy().get();
}
QString DashboardModel::monitorMicrophoneProblem() const {
  return dash() ? q(dash()->monitorMicrophoneProblem().get().value_or("")) : QString();
}
QString DashboardModel::chooseFilesTitle() const {
  const auto session = dash() ? dash()->activeSession().get() : std::nullopt;
  return q(
      tamberlyn::chooseFilesTitle(session ? std::optional(session->deviceName) : std::nullopt));
}

void DashboardModel::startPairingIfNeeded(bool tourRunning) {
  if (dash() && shouldStartPairing(tourRunning, noDevicesAndNoTrustProblem(), invitationOpen()))
    host_->startPairing();
}

void DashboardModel::startPairing() {
  if (host_)
    host_->startPairing();
}

void DashboardModel::endPairing() {
  if (dash())
    dash()->endPairing();
}

bool DashboardModel::trustStoreBusy() const {
  return dash() && dash()->trustStoreBusy().get();
}

void DashboardModel::retryTrustStore() {
  if (dash())
    dash()->retryTrustStore();
}

void DashboardModel::disconnectSession() {
  if (dash())
    dash()->disconnect();
}

void DashboardModel::copyCode() {
  // The click is recorded only when there is a code to copy, so the checkmark cannot appear
  // without one.
  if (!dash() || !invitationOpen())
    return;
  dash()->copyText(pairingCode().toStdString());
  copyClicks_.push_back(dash()->clock().monotonic());
  // Shows the checkmark at once instead of at the next tick; updateTicker then starts the steady
  // timer that will later take it away.
  Q_EMIT clockChanged();
  updateTicker();
}

void DashboardModel::copyText(const QString& text) {
  // Empty text is ignored, so copying with nothing selected leaves the clipboard as it was.
  if (dash() && !text.isEmpty())
    dash()->copyText(text.toStdString());
}

void DashboardModel::sendFiles(const QList<QUrl>& urls) {
  if (!dash())
    return;
  std::vector<std::filesystem::path> files;
  for (const auto& url : urls)
    if (url.isLocalFile())
      files.emplace_back(url.toLocalFile().toStdString());
  // Called even when no URL was local, with an empty list.
  dash()->sendFiles(std::move(files));
}

void DashboardModel::sendUriList(const QString& uriList) {
  // text/uri-list: one URI a line, lines starting with "#" are comments.
  QList<QUrl> urls;
  for (const auto& line : uriList.split(QStringLiteral("\n"))) {
    const auto trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
      continue;
    urls.append(QUrl(trimmed));
  }
  sendFiles(urls);
}

void DashboardModel::revealFileNote() {
  const auto note = dash() ? dash()->fileNote().get() : std::nullopt;
  // `reveal` is a public, replaceable std::function, and calling an empty one would throw.
  if (note && note->url && reveal)
    reveal(*note->url);
}

void DashboardModel::tick() {
  if (!dash())
    return;
  // Forget clicks whose timers ended long ago; the rule reads only the recent ones.
  const auto now = dash()->clock().monotonic();
  // With a hold of 2 s, a click made at 10 s is kept up to 14 s and dropped after that. Dropping
  // it matters: ticking() stays true while any click is left, so the timer would otherwise never
  // stop.
  std::erase_if(copyClicks_, [&](Duration click) { return now - click > 2 * copyFeedbackHold; });
  Q_EMIT clockChanged();
  Q_EMIT mediaChanged();
  // Runs after the erase, so the tick that drops the last click can also stop the timer.
  updateTicker();
}

void DashboardModel::setShown(bool shown) {
  if (shown_ == shown)
    return;
  shown_ = shown;
  Q_EMIT shownChanged();
  // What aged while hidden shows its present value at once.
  if (shown_ && dash()) {
    Q_EMIT clockChanged();
    Q_EMIT mediaChanged();
  }
  updateTicker();
}

bool DashboardModel::ticking() const {
  if (!shown_ || !dash())
    return false;
  // The countdown is left out because it has its own timer.
  return sessionActive() || !copyClicks_.empty();
}

std::optional<std::chrono::milliseconds> DashboardModel::countdownTimer() const {
  if (!countdownTimer_->isActive())
    return std::nullopt;
  // The length the timer was armed with, not the time left on it.
  return std::chrono::milliseconds(countdownTimer_->interval());
}

// Can be called at any time and as often as needed: it derives both timers from the current state,
// so callers need not know whether either is running.
void DashboardModel::updateTicker() {
  // A ticker read the countdown up to a tick late, and a reading between ticks could show a
  // second the clock had not reached: the countdown reads the clock when its text changes.
  const auto expires = dash() ? dash()->invitationExpiresAt().get() : std::nullopt;
  // The countdown timer needs all three: a view on screen, an expiry time and an open invitation.
  // Otherwise `until` is empty and the timer stops.
  const auto until = shown_ && expires && invitationOpen()
                         ? untilCountdownChanges(*expires - dash()->clock().wallNow())
                         : std::nullopt;
  // Rounds up and adds 1 ms so the timer does not fire before the text has changed: 400.2 ms left
  // becomes 401, then 402. Starting a running timer restarts it with the new wait, so a new expiry
  // replaces the old one.
  if (until)
    countdownTimer_->start(
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*until).count()) + 1);
  else
    countdownTimer_->stop();
  if (!ticking()) {
    timer_->stop();
    return;
  }
  // An active timer is left alone, since start() would begin its 200 ms again and frequent session
  // changes could keep putting off the tick.
  if (!timer_->isActive())
    timer_->start();
}

} // namespace tamberlyn
