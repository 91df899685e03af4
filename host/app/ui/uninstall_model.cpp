/*
 * Turns the host's optional uninstall state into plain values for QML and runs the two timers
 * around it. The progress getters keep no copy: each reads the facade again, so the observer only
 * has to emit stateChanged for bindings to refresh. The result getters build on appRemoved and
 * notes, and quitsByItself decides whether resultShown may arm the quit timer. That timer,
 * resultLeft and a direct call all end in quit, which asks the host at most once.
 */
#include "host/app/ui/uninstall_model.h"

#include "design/qt/ui_queue.h"

#include <QMetaObject>

namespace tamberlyn {

namespace {
constexpr const char* uninstallElement = "uninstall";
} // namespace

UninstallModel::UninstallModel(QObject* parent) : QObject(parent) {}

UninstallModel::~UninstallModel() = default;

void UninstallModel::setHost(HostModel* host) {
  if (host_ == host)
    return;
  host_ = host;
  watch();
  Q_EMIT hostChanged();
  Q_EMIT stateChanged();
}

void UninstallModel::watch() {
  // Cleared before the null check, so that a model whose host is taken away keeps no subscription
  // to the former one.
  subscription_ = {};
  if (!host_)
    return;
  subscription_ = host_->facade().uninstallState().observe(
      [self = QPointer<UninstallModel>(this)](const std::optional<UninstallState>&) {
        // invokeMethod runs the inner lambda at once on the model's own thread and queues it from
        // any other, so the signals are emitted on the thread the model lives on.
        if (self)
          QMetaObject::invokeMethod(self.data(), [self] {
            if (!self)
              return;
            Q_EMIT self->stateChanged();
            // Each step and the result stay in view while the sequence runs.
            Q_EMIT self->revealRequested(QString::fromLatin1(uninstallElement));
          });
      });
}

std::optional<UninstallState> UninstallModel::state() const {
  if (!host_)
    return std::nullopt;
  return host_->facade().uninstallState().get();
}

QString UninstallModel::phase() const {
  const auto current = state();
  if (!current)
    return QStringLiteral("none");
  // Whatever is not Running counts as finished, a failed uninstall included; appRemoved tells the
  // two apart.
  return std::holds_alternative<UninstallState::Running>(current->value)
             ? QStringLiteral("running")
             : QStringLiteral("finished");
}

int UninstallModel::step() const {
  const auto current = state();
  if (!current)
    return -1;
  if (const auto* running = std::get_if<UninstallState::Running>(&current->value))
    return static_cast<int>(running->step);
  // Past the last step once finished, as -1 is before the first: comparing indexes then shows all
  // steps behind, or all ahead.
  return static_cast<int>(allUninstallSteps.size());
}

// Filled only while running; after the end the list is empty again, and step carries the progress.
QVariantList UninstallModel::doneSteps() const {
  QVariantList steps;
  if (const auto current = state())
    if (const auto* running = std::get_if<UninstallState::Running>(&current->value))
      for (const auto step : running->done)
        steps.push_back(static_cast<int>(step));
  return steps;
}

QStringList UninstallModel::stepLabels() const {
  // The order must follow the step enum's values, because step and doneSteps hand those out as
  // indexes into this list.
  return {QStringLiteral("Disconnect devices"),
          QStringLiteral("Remove Tamberlyn Camera"),
          QStringLiteral("Remove Tamberlyn Microphone and login window access"),
          QStringLiteral("Stop opening at login"),
          QStringLiteral("Take back its permissions"),
          QStringLiteral("Forget paired devices and settings"),
          QStringLiteral("Move Tamberlyn Host to the Trash")};
}

bool UninstallModel::appRemoved() const {
  if (const auto current = state())
    if (const auto* result = std::get_if<HostUninstallResult>(&current->value))
      return result->appRemoved;
  return false;
}

QStringList UninstallModel::notes() const {
  QStringList notes;
  if (const auto current = state()) {
    if (const auto* result = std::get_if<HostUninstallResult>(&current->value))
      for (const auto& note : result->notes)
        notes.push_back(QString::fromStdString(note));
  }
  return notes;
}

QString UninstallModel::statusKind() const {
  // Without a result appRemoved is false, so this already says "attention" before and during the
  // run; it means something only once phase is "finished".
  return appRemoved() && notes().isEmpty() ? QStringLiteral("good") : QStringLiteral("attention");
}

QString UninstallModel::statusText() const {
  const std::string_view text =
      !appRemoved() ? notRemovedText : (notes().isEmpty() ? removedText : removedWithNotesText);
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

bool UninstallModel::quitsByItself() const {
  return phase() == QLatin1String("finished") && appRemoved() && notes().isEmpty();
}

void UninstallModel::uninstall() {
  if (host_)
    host_->facade().uninstall();
}

void UninstallModel::confirmationOpened() {
  revealTimer_ = design::uiQueue()->after(revealDelay, [self = QPointer<UninstallModel>(this)] {
    if (self)
      Q_EMIT self->revealRequested(QString::fromLatin1(uninstallElement));
  });
}

void UninstallModel::resultShown() {
  // A second showing keeps the first deadline: shown at 0 s and again at 3 s, the app still quits
  // at 4 s.
  if (!quitsByItself() || quitPending_ || quit_)
    return;
  quitPending_ = true;
  quitTimer_ = design::uiQueue()->after(autoQuitDelay, [self = QPointer<UninstallModel>(this)] {
    if (self)
      self->quit();
  });
}

void UninstallModel::resultLeft() {
  // The app is already in the trash: leaving its result is no reason to stay.
  if (quitPending_)
    quit();
}

void UninstallModel::quit() {
  quitTimer_ = {};
  quitPending_ = false;
  if (quit_)
    return;
  // Set before the host is called, so that a call coming back in during shutdown stops at the
  // check above.
  quit_ = true;
  if (host_)
    host_->quit();
}

} // namespace tamberlyn
