#include "host/app/ui/installer_model.h"

namespace tamberlyn {

namespace fs = std::filesystem;

namespace {
QString text(std::string_view value) {
  return QString::fromUtf8(value.data(), static_cast<int>(value.size()));
}
} // namespace

InstallerModel::InstallerModel(fs::path running, std::vector<fs::path> folders,
                               InstallerActions actions, QObject* parent)
    : QObject(parent), running_(std::move(running)), folders_(std::move(folders)),
      actions_(std::move(actions)) {
  refresh();
  timer_.setInterval(refreshMilliseconds);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &InstallerModel::refresh);
  timer_.start();
}

QString InstallerModel::title() const {
  return text(InstallerText::title);
}

QString InstallerModel::instructions() const {
  return QString::fromStdString(InstallerText::instructions(
      newer_ ? std::optional<std::int64_t>(newer_->second) : std::nullopt));
}

QString InstallerModel::primaryTitle() const {
  return text(installed_ || newer_ ? InstallerText::openHost : InstallerText::openApplications);
}

void InstallerModel::refresh() {
  auto installed = installedCopy(running_, folders_);
  auto newer = newerInstalledCopy(running_, folders_);
  if (installed == installed_ && newer == newer_)
    return;
  installed_ = std::move(installed);
  newer_ = std::move(newer);
  Q_EMIT changed();
}

void InstallerModel::openInstalledCopy() {
  refresh();
  std::optional<fs::path> target = installed_;
  if (!target && newer_)
    target = newer_->first;
  if (!target) {
    // The system folder belongs to root; the user drags into their own, made when missing.
    if (folders_.empty())
      return;
    const fs::path folder = folders_.back();
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    if (actions_.openFolder)
      actions_.openFolder(folder);
    return;
  }
  if (actions_.raiseRunning && actions_.raiseRunning(*target)) {
    quit();
    return;
  }
  const auto error =
      actions_.start ? actions_.start(*target) : std::optional<std::string>("nothing can start it");
  if (!error) {
    quit();
    return;
  }
  issue_ = text(InstallerText::openFailed) + QString::fromStdString(*error);
  Q_EMIT issueChanged();
}

void InstallerModel::showApp() {
  if (actions_.revealItem)
    actions_.revealItem(running_);
}

void InstallerModel::quit() {
  timer_.stop();
  if (actions_.quit)
    actions_.quit();
}

} // namespace tamberlyn
