#pragma once
// The installer window's model: the running bundle's installed copy (this very build) or a newer
// one in the Applications folders, looked at again every second, the window's texts for them, and
// what its buttons do. What touches the desktop (opening a folder, revealing the bundle, finding
// and starting the installed app, quitting) comes from outside, so tests run it in temp folders.
#include "host/core/installed_copy.h"
#include "kit/runtime/executor.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

struct InstallerActions {
  // Opens the folder in the file manager.
  std::function<void(const std::filesystem::path&)> openFolder;
  // Shows the item selected in the file manager.
  std::function<void(const std::filesystem::path&)> revealItem;
  // Brings a running app started from `bundle` to the front; false when none runs.
  std::function<bool(const std::filesystem::path& bundle)> raiseRunning;
  // Starts the app in `bundle`; the system's reason when it could not.
  std::function<std::optional<std::string>(const std::filesystem::path& bundle)> start;
  std::function<void()> quit;
  // Where the folders are looked at again each second once the window shows (a slow or hung
  // mount must not hold the window); absent: here. The model must hold the only reference: it
  // ends the queue's thread before it goes.
  std::shared_ptr<Executor> folderQueue;
};

class InstallerModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the installer")
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString instructions READ instructions NOTIFY changed)
  Q_PROPERTY(QString primaryTitle READ primaryTitle NOTIFY changed)
  Q_PROPERTY(QString issue READ issue NOTIFY issueChanged)

public:
  static constexpr int refreshMilliseconds = 1000;

  // `folders`: where copies are looked for, the system's first; the first is where "Open
  // Applications" goes when it is this user's, else the last (a home folder is made when missing).
  InstallerModel(std::filesystem::path running, std::vector<std::filesystem::path> folders,
                 InstallerActions actions, QObject* parent = nullptr);

  QString title() const;
  QString instructions() const;
  QString primaryTitle() const;
  QString issue() const { return issue_; }
  const std::optional<std::filesystem::path>& installed() const { return installed_; }
  const std::optional<std::pair<std::filesystem::path, std::int64_t>>& newer() const {
    return newer_;
  }

  // Looks at the folders again: here, or on the folder queue with the answer published here
  // (one look at a time).
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void openInstalledCopy();
  Q_INVOKABLE void showApp();
  Q_INVOKABLE void quit();

Q_SIGNALS:
  void changed();
  void issueChanged();

private:
  using Found = std::pair<std::optional<std::filesystem::path>,
                          std::optional<std::pair<std::filesystem::path, std::int64_t>>>;
  static Found look(const std::filesystem::path& running,
                    const std::vector<std::filesystem::path>& folders);
  void publish(Found found);

  std::filesystem::path running_;
  std::vector<std::filesystem::path> folders_;
  InstallerActions actions_;
  std::optional<std::filesystem::path> installed_;
  std::optional<std::pair<std::filesystem::path, std::int64_t>> newer_;
  QString issue_;
  QTimer timer_;
  bool looking_ = false;
  // Last: gone first, so no look is running once the rest goes.
  std::shared_ptr<Executor> folderQueue_;
};

} // namespace tamberlyn
