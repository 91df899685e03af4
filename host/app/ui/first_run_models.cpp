/*
 * Backs the first-run QML views with two models that follow a host's published values and a set of
 * stateless card rules. A change in a followed value ends in one coarse signal per model, and the
 * bindings then read the facade afresh instead of a stored copy. The onboarding model also owns a
 * flow, made when a host is set, which keeps the current step and what was asked. Until a host is
 * set, the getters that need one give defaults and the actions do nothing. Deciding is left to
 * Onboarding and Cards; the code here turns their answers into strings and maps.
 */
#include "host/app/ui/first_run_models.h"

#include "host/app/shell/desktop_launcher.h"
#include "host/app/ui/host_model.h"
#include "host/core/user_actions.h"

#include <QMetaObject>

namespace tamberlyn {

namespace {

// The size goes along because a string_view need not end in a null byte.
QString text(std::string_view value) {
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// An unknown name falls back to the intro here. go() looks names up itself instead, so that a
// wrong name there leaves the step alone rather than leading back to the start.
Onboarding::Step stepOf(const QString& name) {
  return Onboarding::stepNamed(name.toStdString()).value_or(Onboarding::Step::intro);
}

} // namespace

// --- HostStateFollower ---

template <typename T>
void HostStateFollower::add(Observable<T>& value, QObject* receiver,
                            const std::function<void()>& changed) {
  // Observers run where the value is set; the views hear of it on the main thread.
  subscriptions_.push_back(value.observe([target = QPointer<QObject>(receiver), changed](const T&) {
    // invokeMethod picks the way by thread: a value set on the receiver's own thread runs
    // `changed` at once, inside the setter, while one set elsewhere queues it.
    if (target)
      QMetaObject::invokeMethod(target.data(), [target, changed] {
        if (target)
          changed();
      });
  }));
}

// Dropping the old subscriptions first makes a second call replace the followed host instead of
// adding to it. A view that starts reading another observable needs it added to this list, or it
// will not hear of changes. Each value reports for itself, so three changes give three calls.
void HostStateFollower::follow(HostFacade& host, QObject* receiver, std::function<void()> changed) {
  subscriptions_.clear();
  add(host.screenRecordingAllowed(), receiver, changed);
  add(host.accessibilityAllowed(), receiver, changed);
  add(host.accessFix(), receiver, changed);
  add(host.cameraInstalled(), receiver, changed);
  add(host.cameraPending(), receiver, changed);
  add(host.microphoneInstalled(), receiver, changed);
  add(host.openAtLogin(), receiver, changed);
  add(host.deviceMessage(), receiver, changed);
  add(host.deviceMessageSource(), receiver, changed);
  add(host.pairedDeviceCount(), receiver, changed);
}

// --- OnboardingModel ---

OnboardingModel::OnboardingModel(QObject* parent) : QObject(parent) {}
OnboardingModel::~OnboardingModel() = default;

// A different host gets a new flow, so the step and what was asked start over. Host, flow and
// follower are all in place before the first signal, because bindings read them as soon as it is
// emitted.
void OnboardingModel::setHost(HostModel* host) {
  if (host_ == host)
    return;
  follower_.stop();
  host_ = host;
  flow_ = host ? std::make_unique<Onboarding::Flow>(host->facade()) : nullptr;
  if (host)
    follower_.follow(host->facade(), this, [this] { bump(); });
  Q_EMIT hostChanged();
  Q_EMIT stepChanged();
  bump();
}

// act() and setStartup() call this by hand: what was asked lives in the flow, which the follower
// does not watch.
void OnboardingModel::bump() {
  ++revision_;
  Q_EMIT revisionChanged();
}

// Without a flow this answers with the intro; stepIndex() and progressLabel() fall back the same
// way, so the three agree.
QString OnboardingModel::step() const {
  return text(Onboarding::name(flow_ ? flow_->step() : Onboarding::Step::intro));
}

int OnboardingModel::stepIndex() const {
  // One less than Onboarding::position, so position 1 becomes index 0.
  return Onboarding::position(flow_ ? flow_->step() : Onboarding::Step::intro) - 1;
}

int OnboardingModel::stepCount() const {
  return static_cast<int>(Onboarding::steps.size());
}

QStringList OnboardingModel::steps() const {
  QStringList names;
  for (auto step : Onboarding::steps)
    names << text(Onboarding::name(step));
  return names;
}

QString OnboardingModel::progressLabel() const {
  return QString::fromStdString(
      Onboarding::progressLabel(flow_ ? flow_->step() : Onboarding::Step::intro));
}

bool OnboardingModel::openAtLogin() const {
  return host_ && host_->facade().openAtLogin().get();
}

// Joins the host's state, read at the time of the call, with what the flow remembers as asked. The
// map is a snapshot that does not update itself. It is empty without a host and for a step that is
// not a setup step, so a view has to cope with missing keys.
QVariantMap OnboardingModel::page(const QString& name) const {
  if (!host_ || !flow_)
    return {};
  const auto step = stepOf(name);
  if (!Onboarding::isSetup(step))
    return {};
  const auto page =
      Onboarding::setupPage(step, Onboarding::readState(host_->facade()), flow_->asked());
  return {{QStringLiteral("symbol"), text(page.symbol)},
          {QStringLiteral("tint"), text(page.tint)},
          {QStringLiteral("rowName"), text(page.rowName)},
          {QStringLiteral("title"), text(page.title)},
          {QStringLiteral("message"), text(page.message)},
          {QStringLiteral("done"), page.done},
          {QStringLiteral("started"), page.started},
          {QStringLiteral("fix"), page.fix},
          {QStringLiteral("failed"), page.failed},
          {QStringLiteral("statusKind"), text(Onboarding::kindName(page.kind))},
          {QStringLiteral("statusLabel"), text(page.statusLabel)},
          {QStringLiteral("control"), text(Onboarding::controlName(page.control))},
          {QStringLiteral("buttonLabel"), text(page.buttonLabel)},
          {QStringLiteral("buttonEnabled"), page.buttonEnabled},
          {QStringLiteral("note"), page.note ? QString::fromStdString(*page.note) : QString()}};
}

// Needs the host but not the flow: the lines come from the host's state alone, whatever was asked
// in this showing.
QVariantMap OnboardingModel::summary() const {
  if (!host_)
    return {};
  const auto summary = Onboarding::summary(Onboarding::readState(host_->facade()));
  QVariantList lines;
  for (const auto& line : summary.lines)
    lines.append(QVariantMap{{QStringLiteral("label"), text(line.label)},
                             {QStringLiteral("value"), line.value ? text(*line.value) : QString()},
                             {QStringLiteral("failed"), line.failed}});
  return {{QStringLiteral("title"), text(summary.title)},
          {QStringLiteral("message"), text(summary.message)},
          {QStringLiteral("lines"), lines},
          {QStringLiteral("finishButton"), text(summary.finishButton)}};
}

void OnboardingModel::go(const QString& name) {
  if (!flow_)
    return;
  const auto step = Onboarding::stepNamed(name.toStdString());
  // An unknown name or the current step ends here, so stepChanged is emitted only for a real move.
  if (!step || *step == flow_->step())
    return;
  flow_->go(*step);
  Q_EMIT stepChanged();
}

void OnboardingModel::advance() {
  // Goes through go(), so should next() answer with the current step, nothing is emitted.
  if (flow_)
    go(text(Onboarding::name(Onboarding::next(flow_->step()))));
}

void OnboardingModel::skip() {
  // Steps in between are passed over without acting on them; on the done step itself go() ignores
  // the call.
  go(QStringLiteral("done"));
}

// The flow decides whether the step can be acted on; the revision grows only when it says yes.
bool OnboardingModel::act(const QString& name) {
  if (!flow_ || !flow_->act(stepOf(name)))
    return false;
  bump();
  return true;
}

void OnboardingModel::setStartup(bool on) {
  if (!flow_)
    return;
  flow_->setStartup(on);
  // Has openAtLogin read again even when the host's value stayed as it was.
  bump();
}

// No bump is needed: accessFix is among the followed values and reports the progress.
void OnboardingModel::fixAccess() {
  if (flow_)
    flow_->fixAccess();
}

void OnboardingModel::openSettings(const QString& name) {
  if (flow_)
    flow_->openSettings(stepOf(name));
}

// --- PermissionsModel ---

PermissionsModel::PermissionsModel(QObject* parent) : QObject(parent) {}
PermissionsModel::~PermissionsModel() = default;

// The properties that depend on the host's state share one signal, so a single change has them all
// read again. The old host is let go before the new one is followed.
void PermissionsModel::setHost(HostModel* host) {
  if (host_ == host)
    return;
  follower_.stop();
  host_ = host;
  if (host)
    follower_.follow(host->facade(), this, [this] { Q_EMIT changed(); });
  Q_EMIT hostChanged();
  Q_EMIT changed();
}

// Null without a host and also once the host model is destroyed, since host_ is a QPointer. That
// is why callers test it on each use.
HostFacade* PermissionsModel::facade() const {
  return host_ ? &host_->facade() : nullptr;
}

bool PermissionsModel::screenAllowed() const {
  return facade() && facade()->screenRecordingAllowed().get();
}

bool PermissionsModel::accessibilityAllowed() const {
  return facade() && facade()->accessibilityAllowed().get();
}

DesktopAccess PermissionsModel::access() const {
  return facade() ? facade()->desktopAccess() : DesktopAccess{};
}

// The title, the subtitle and the repair block all take their case from here, so they cannot
// follow different rules.
bool PermissionsModel::repair() const {
  return facade() && Cards::repairCase(access(), facade()->askedOnEarlierLaunch(), screenAllowed(),
                                       accessibilityAllowed());
}

QString PermissionsModel::screenState() const {
  return text(permissionStateLabel(access(), screenAvailable(), screenAllowed()));
}

QString PermissionsModel::controlState() const {
  return text(permissionStateLabel(access(), controlAvailable(), accessibilityAllowed()));
}

QString PermissionsModel::title() const {
  return QString::fromStdString(Cards::permissionsTitle(access(), repair()).title);
}

QString PermissionsModel::subtitle() const {
  return QString::fromStdString(Cards::permissionsTitle(access(), repair()).subtitle);
}

// Worked out anew for the kind, the text and the primary flag; nothing is kept between calls.
Cards::RepairBlock PermissionsModel::block() const {
  if (!facade())
    return {};
  return Cards::repairBlock(repair(), facade()->accessFix().get());
}

// The switch has no default label, so a compiler can warn when a kind is added without a name
// here.
QString PermissionsModel::repairKind() const {
  switch (block().kind) {
  case Cards::RepairBlock::Kind::fixButton:
    return QStringLiteral("fixButton");
  case Cards::RepairBlock::Kind::working:
    return QStringLiteral("working");
  case Cards::RepairBlock::Kind::askedAgain:
    return QStringLiteral("askedAgain");
  case Cards::RepairBlock::Kind::failed:
    return QStringLiteral("failed");
  case Cards::RepairBlock::Kind::none:
    break;
  }
  return QStringLiteral("none");
}

QString PermissionsModel::repairText() const {
  return QString::fromStdString(block().text);
}

bool PermissionsModel::reopenPrimary() const {
  return block().reopenPrimary;
}

// The grant is tested first, so a service already allowed is not asked for again. Allowed on a
// desktop that keeps no grants does nothing, as there is nothing to manage; not allowed and not
// available does nothing either.
void PermissionsModel::screenAction() {
  if (!facade())
    return;
  if (screenAllowed()) {
    if (keepsGrants())
      facade()->openPrivacySettings(UserActions::screenCaptureAnchor);
  } else if (screenAvailable()) {
    facade()->requestScreenRecording();
  }
}

// The same order of tests as screenAction(), with the accessibility grant and its own settings
// anchor.
void PermissionsModel::controlAction() {
  if (!facade())
    return;
  if (accessibilityAllowed()) {
    if (keepsGrants())
      facade()->openPrivacySettings(UserActions::accessibilityAnchor);
  } else if (controlAvailable()) {
    facade()->requestAccessibility();
  }
}

void PermissionsModel::fixAccess() {
  if (facade())
    facade()->fixAccess();
}

void PermissionsModel::reopen() {
  if (facade())
    facade()->reopen(1);
}

// --- CardRules ---

QString CardRules::rowButton(bool allowed, bool showsAllow, bool showsManage) {
  switch (Cards::rowButton(allowed, showsAllow, showsManage)) {
  case Cards::RowButton::manage:
    return QStringLiteral("manage");
  case Cards::RowButton::allow:
    return QStringLiteral("allow");
  case Cards::RowButton::none:
    break;
  }
  return QStringLiteral("none");
}

QVariantMap CardRules::mediaLine(bool wanted, bool hasLastData, double ageMs) {
  // Ages as a point before a fixed now, so the rule sees exactly the age it was given.
  const Duration now = std::chrono::hours(1);
  // Stays empty without data, so `ageMs` is then ignored. An age of 1500 ms puts `last` 1.5 s
  // before `now`.
  std::optional<Duration> last;
  if (hasLastData)
    last = now -
           std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ageMs));
  const auto line = Cards::mediaLine(wanted, last, now);
  return {{QStringLiteral("kind"), text(line.kind)}, {QStringLiteral("value"), text(line.value)}};
}

QString CardRules::creditLine() {
  return QStringLiteral("Tamberlyn Host by Vellacourt");
}

namespace {
// Returned by reference so that setCreditAddress() can replace the one value the credit functions
// read. It is built from the macro on first use.
QUrl& makerAddress() {
  static QUrl address(QStringLiteral(TAMBERLYN_MAKER_URL));
  return address;
}
} // namespace

QString CardRules::creditDomain() {
  return creditAddress().host();
}

QUrl CardRules::creditAddress() {
  return makerAddress();
}

// The credit properties are CONSTANT and send no signal, so a replacement has to come before QML
// reads them.
void CardRules::setCreditAddress(const QUrl& address) {
  makerAddress() = address;
}

void CardRules::openCredit() {
  // The absolute path keeps the launch independent of PATH.
  if (creditIsLink())
    launchOnDesktop({"/usr/bin/xdg-open", creditAddress().toString().toStdString()});
}

QString CardRules::rightsLine(int year) {
  // The number is filled in without digit grouping, so 2025 does not become 2,025.
  return QStringLiteral("© %1 Vellacourt. All rights reserved.").arg(year);
}

} // namespace tamberlyn
