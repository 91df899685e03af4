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
  // The first look before the window shows, so that it opens with the right texts.
  publish(look(running_, folders_));
  folderQueue_ = std::move(actions_.folderQueue);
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

InstallerModel::Found InstallerModel::look(const fs::path& running,
                                           const std::vector<fs::path>& folders) {
  return {installedCopy(running, folders), newerInstalledCopy(running, folders)};
}

void InstallerModel::publish(Found found) {
  if (found.first == installed_ && found.second == newer_)
    return;
  installed_ = std::move(found.first);
  newer_ = std::move(found.second);
  Q_EMIT changed();
}

void InstallerModel::refresh() {
  if (!folderQueue_) {
    publish(look(running_, folders_));
    return;
  }
  if (looking_)
    return;
  looking_ = true;
  // `this` outlives the look: the queue goes first, and its thread with it.
  folderQueue_->post([this, running = running_, folders = folders_] {
    auto found = look(running, folders);
    QMetaObject::invokeMethod(
        this,
        [this, found = std::move(found)]() mutable {
          looking_ = false;
          publish(std::move(found));
        },
        Qt::QueuedConnection);
  });
}

void InstallerModel::openInstalledCopy() {
  // What the last look found (each second); here when there is no queue to look on.
  if (!folderQueue_)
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
