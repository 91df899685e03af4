/*
 * Three page models share one base that holds the host and its subscriptions. Setting a host drops
 * the old subscriptions, lets the page subscribe through `followHost`, then signals. After that, a
 * change in any followed value raises the single `changed` signal and QML reads the page's
 * properties again. Getters work everything out from the host's current values and store nothing.
 * Without a host they fall back to false, empty or what default facts give, and the operations do
 * nothing.
 */
#include "host/app/ui/settings_actions_models.h"

#include "host/app/shell/meeting_apps_rules.h"
#include "host/app/shell/restart_login_rules.h"
#include "host/app/shell/settings_host.h"
#include "host/app/ui/host_model.h"

#include <QMetaObject>

namespace tamberlyn {

namespace {

QString q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// There is no default case, so a compiler can warn when a tone is added. Info leaves the switch
// and shares the final return.
QString toneName(MeetingAppsTone tone) {
  switch (tone) {
  case MeetingAppsTone::good:
    return QStringLiteral("good");
  case MeetingAppsTone::attention:
    return QStringLiteral("attention");
  case MeetingAppsTone::bad:
    return QStringLiteral("bad");
  case MeetingAppsTone::info:
    break;
  }
  return QStringLiteral("info");
}

} // namespace

// --- SettingsActionsModel ---

SettingsActionsModel::SettingsActionsModel(QObject* parent) : QObject(parent) {}
SettingsActionsModel::~SettingsActionsModel() = default;

void SettingsActionsModel::setHost(HostModel* host) {
  // Setting the same host again must not subscribe a second time or signal a change.
  if (host_ == host)
    return;
  // Dropped before the new host is followed, or the previous host's changes would go on raising
  // `changed`.
  subscriptions_.clear();
  host_ = host;
  // `followHost` is virtual, so it is called from here and not from the base constructor, where
  // the page's override would not be reached yet.
  if (host)
    followHost(host->facade());
  Q_EMIT hostChanged();
  // Sent for a null host too, since the properties then fall back to their defaults.
  Q_EMIT changed();
}

HostFacade* SettingsActionsModel::facade() const {
  // `host_` is a `QPointer`, so it turns null by itself when the host model is destroyed, and
  // callers have to test the result each time.
  return host_ ? &host_->facade() : nullptr;
}

SettingsActionsHost* SettingsActionsModel::actions() const {
  return host_ ? &host_->facade().settingsActions() : nullptr;
}

// A template defined outside the header works because each `followHost` that uses it is in this
// file; a page model defined elsewhere could not link against it.
template <typename T> void SettingsActionsModel::follow(Observable<T>& value) {
  // Observers run where the value is set; the views hear of it on the main thread.
  subscriptions_.push_back(value.observe([target = QPointer<SettingsActionsModel>(this)](const T&) {
    // With the default connection type a value set on the model's own thread emits at once, and
    // one set on another thread is posted to the model's event loop.
    if (target)
      QMetaObject::invokeMethod(target.data(), [target] {
        // Tested again because the model can be destroyed between posting and running.
        if (target)
          Q_EMIT target->changed();
      });
  }));
}

// --- MeetingAppsModel ---

void MeetingAppsModel::followHost(HostFacade& facade) {
  // Each observable the getters read belongs in this list, or the page would not refresh for it.
  // `canInstallSystemExtensions` is a plain query with nothing to follow, so it is read again only
  // when one of these changes.
  follow(facade.cameraInstalled());
  follow(facade.cameraPending());
  follow(facade.microphoneInstalled());
  follow(facade.deviceMessage());
  follow(facade.deviceMessageSource());
  follow(facade.cameraProblem());
  follow(facade.settingsActions().microphoneOutdated());
}

bool MeetingAppsModel::cameraInstalled() const {
  return facade() && facade()->cameraInstalled().get();
}

bool MeetingAppsModel::microphoneInstalled() const {
  return facade() && facade()->microphoneInstalled().get();
}

bool MeetingAppsModel::microphoneOutdated() const {
  return actions() && actions()->microphoneOutdated().get();
}

bool MeetingAppsModel::canInstallSystemExtensions() const {
  return actions() && actions()->canInstallSystemExtensions();
}

bool MeetingAppsModel::cameraHasProblem() const {
  // A reported problem counts only while the camera is not installed: with a problem set and the
  // camera installed, this is false.
  return facade() && facade()->cameraProblem().get() && !cameraInstalled();
}

QString MeetingAppsModel::microphoneRepairLabel() const {
  // The namespace has to be written out, as the member of the same name would otherwise hide the
  // rule function.
  return q(tamberlyn::microphoneRepairLabel(microphoneOutdated()));
}

// Gathers one set of facts, lets the rules make the notes for both rows, then filters. No `row`
// means all notes; the order the rules chose is kept either way.
QVariantList MeetingAppsModel::notesUnder(std::optional<MeetingAppsRow> row) const {
  QVariantList list;
  if (!facade())
    return list;
  MeetingAppsFacts facts;
  facts.canInstallSystemExtensions = canInstallSystemExtensions();
  facts.cameraInstalled = cameraInstalled();
  facts.cameraPending = facade()->cameraPending().get();
  facts.deviceMessage = facade()->deviceMessage().get();
  facts.messageSource = facade()->deviceMessageSource().get();
  facts.cameraProblem = facade()->cameraProblem().get();
  for (const auto& note : meetingAppsNotes(facts)) {
    // With `row` set to the microphone, a camera note is skipped here.
    if (row && note.row != *row)
      continue;
    list.push_back(QVariantMap{{QStringLiteral("tone"), toneName(note.tone)},
                               {QStringLiteral("text"), q(note.text)},
                               {QStringLiteral("row"), note.row == MeetingAppsRow::camera
                                                           ? QStringLiteral("camera")
                                                           : QStringLiteral("microphone")}});
  }
  return list;
}

QVariantMap MeetingAppsModel::rowStatus(bool installed, bool outdated, bool problem) {
  // Static, so it sees no model state: a QML binding refreshes because the flags it passes in are
  // themselves properties with a change signal.
  const auto status = componentRowStatus(installed, outdated, problem);
  return {{QStringLiteral("kind"), q(status.kind)}, {QStringLiteral("label"), q(status.label)}};
}

void MeetingAppsModel::installCamera() {
  if (facade())
    facade()->installVirtualCamera();
}

void MeetingAppsModel::installMicrophone() {
  if (facade())
    facade()->installVirtualMicrophone();
}

void MeetingAppsModel::removeMicrophone() {
  if (actions())
    actions()->removeVirtualMicrophone();
}

// --- RestartLoginModel ---

namespace {

// Each getter that needs the view calls this afresh, so the texts and choices follow the host's
// values at that moment. Without a facade the rules run on default facts, which still gives the
// page its texts.
RestartLoginView viewOf(HostFacade* facade) {
  if (!facade)
    return restartLoginView({});
  auto* host = &facade->settingsActions();
  RestartLoginFacts facts;
  facts.fileVaultOn = host->fileVaultOn();
  facts.keychainMode = host->keychainMode();
  facts.loginAccessBuild = facade->settings().loginAccessBuild().get();
  facts.loginAccessMessage = host->loginAccessMessage().get();
  facts.compatibilityNote = host->loginAccessCompatibilityNote();
  facts.loginAccessCopyDiffers = host->loginAccessCopyDiffers().get();
  return restartLoginView(facts);
}

} // namespace

void RestartLoginModel::followHost(HostFacade& facade) {
  auto& host = facade.settingsActions();
  // `fileVaultOn`, `keychainMode` and the compatibility note are plain queries, so they are read
  // again only when one of these values changes.
  follow(host.allowRestart());
  follow(host.restartProblem());
  follow(facade.settings().loginAccessBuild());
  follow(host.loginAccessMessage());
  follow(host.loginAccessBusy());
  follow(host.loginAccessCopyDiffers());
}

bool RestartLoginModel::allowRestart() const {
  return actions() && actions()->allowRestart().get();
}

void RestartLoginModel::setAllowRestart(bool allow) {
  // A switch that writes back the value it already shows does not reach the host: true while
  // `allowRestart()` is true ends here.
  if (actions() && allow != allowRestart())
    actions()->setAllowRestart(allow);
}

QString RestartLoginModel::restartProblem() const {
  // No problem and no host both read as an empty string.
  return actions() ? q(actions()->restartProblem().get().value_or("")) : QString();
}

QString RestartLoginModel::restartDetail() const {
  return q(viewOf(facade()).restartDetail);
}

QString RestartLoginModel::loginAccessDetail() const {
  return q(viewOf(facade()).loginAccessDetail);
}

bool RestartLoginModel::loginAccessDimmed() const {
  return !facade() || !facade()->settings().loginAccessBuild().get();
}

QString RestartLoginModel::trailing() const {
  using Trailing = RestartLoginView::Trailing;
  // As in `toneName`, the last case shares the final return, which is also the answer for a value
  // outside the enum.
  switch (viewOf(facade()).trailing) {
  case Trailing::setUp:
    return QStringLiteral("setUp");
  case Trailing::needsAttention:
    return QStringLiteral("needsAttention");
  case Trailing::installed:
    return QStringLiteral("installed");
  case Trailing::needsCompatibleHost:
    break;
  }
  return QStringLiteral("needsCompatibleHost");
}

QString RestartLoginModel::messageKind() const {
  using Message = RestartLoginView::Message;
  switch (viewOf(facade()).message) {
  case Message::good:
    return QStringLiteral("good");
  case Message::problem:
    return QStringLiteral("problem");
  case Message::none:
    break;
  }
  return QStringLiteral("none");
}

QString RestartLoginModel::messageText() const {
  return q(viewOf(facade()).messageText);
}

QString RestartLoginModel::messageHelp() const {
  return q(viewOf(facade()).messageHelp);
}

bool RestartLoginModel::busy() const {
  return actions() && actions()->loginAccessBusy().get();
}

bool RestartLoginModel::showsButtons() const {
  return viewOf(facade()).showsButtons;
}

bool RestartLoginModel::showsUpdate() const {
  return viewOf(facade()).showsUpdate;
}

void RestartLoginModel::setUp() {
  // Setting up and turning off share one busy flag, so neither can start while the other is
  // running.
  if (actions() && !busy())
    actions()->installLoginWindowAccess();
}

void RestartLoginModel::turnOff() {
  if (actions() && !busy())
    actions()->removeLoginWindowAccess();
}

// --- UpdateStatusModel ---

void UpdateStatusModel::followHost(HostFacade& facade) {
  // One observable is enough, because text, tone, help and the choice of control all come from the
  // same row value.
  follow(facade.settingsActions().updateStatus());
}

UpdateStatusRow UpdateStatusModel::row() const {
  // Without a host a default-constructed row stands in, so the getters below need no test of their
  // own.
  return actions() ? actions()->updateStatus().get() : UpdateStatusRow{};
}

QString UpdateStatusModel::content() const {
  return row().content == UpdateStatusRow::Content::restartButton ? QStringLiteral("restartButton")
                                                                  : QStringLiteral("text");
}

QString UpdateStatusModel::text() const {
  return q(row().text);
}

QString UpdateStatusModel::tone() const {
  return row().tone == UpdateStatusRow::Tone::secondary ? QStringLiteral("secondary")
                                                        : QStringLiteral("tertiary");
}

QString UpdateStatusModel::help() const {
  return q(row().help.value_or(""));
}

bool UpdateStatusModel::showsCheckLink() const {
  return row().showsCheckLink;
}

void UpdateStatusModel::checkForUpdates() {
  // The call is ignored while the row does not offer the link, whatever the view does.
  if (actions() && showsCheckLink())
    actions()->checkForUpdates();
}

void UpdateStatusModel::restartToUpdate() {
  // Tests the same string QML gets, so the restart is possible exactly when the row shows its
  // button.
  if (actions() && content() == QLatin1String("restartButton"))
    actions()->restartToUpdate();
}

} // namespace tamberlyn
