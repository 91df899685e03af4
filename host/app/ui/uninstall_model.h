#pragma once
// The uninstall group's model: the host's uninstall progress as the checklist and the result show
// it, the start, and the app's quit after a clean removal (4 s after the result first shows, or
// at once when the result goes away before then). Its waits run on the design system's queue, so
// tests move them on a simulated clock.
#include "host/app/ui/host_model.h"
#include "kit/runtime/executor.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tamberlyn {

class UninstallModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(HostModel* host READ host WRITE setHost NOTIFY hostChanged)
  // "none" (not started in this process), "running" or "finished".
  Q_PROPERTY(QString phase READ phase NOTIFY stateChanged)
  // The step in progress, as an index into `stepLabels`.
  Q_PROPERTY(int step READ step NOTIFY stateChanged)
  Q_PROPERTY(QVariantList doneSteps READ doneSteps NOTIFY stateChanged)
  Q_PROPERTY(QStringList stepLabels READ stepLabels CONSTANT)
  Q_PROPERTY(bool appRemoved READ appRemoved NOTIFY stateChanged)
  Q_PROPERTY(QStringList notes READ notes NOTIFY stateChanged)
  // The result's status line: "good" or "attention", and its text.
  Q_PROPERTY(QString statusKind READ statusKind NOTIFY stateChanged)
  Q_PROPERTY(QString statusText READ statusText NOTIFY stateChanged)
  // A clean removal: the app quits by itself.
  Q_PROPERTY(bool quitsByItself READ quitsByItself NOTIFY stateChanged)

public:
  static constexpr Duration autoQuitDelay = std::chrono::seconds(4);
  static constexpr Duration revealDelay = std::chrono::milliseconds(250);
  static constexpr std::string_view removedText = "Tamberlyn Host is removed from this computer.";
  static constexpr std::string_view removedWithNotesText =
      "The app was removed. Some components still need attention.";
  static constexpr std::string_view notRemovedText =
      "Uninstall couldn’t finish. Tamberlyn Host is still on this computer.";

  explicit UninstallModel(QObject* parent = nullptr);
  ~UninstallModel() override;

  HostModel* host() const { return host_; }
  void setHost(HostModel* host);
  QString phase() const;
  int step() const;
  QVariantList doneSteps() const;
  QStringList stepLabels() const;
  bool appRemoved() const;
  QStringList notes() const;
  QString statusKind() const;
  QString statusText() const;
  bool quitsByItself() const;

  Q_INVOKABLE void uninstall();
  // The confirmation opened: the group is brought into view a moment later.
  Q_INVOKABLE void confirmationOpened();
  // The result came into view / went away.
  Q_INVOKABLE void resultShown();
  Q_INVOKABLE void resultLeft();
  Q_INVOKABLE void quit();

Q_SIGNALS:
  void hostChanged();
  void stateChanged();
  // The settings page should bring the element with this id into view.
  void revealRequested(const QString& id);

private:
  std::optional<UninstallState> state() const;
  void watch();

  QPointer<HostModel> host_;
  Subscription subscription_;
  TimerHandle revealTimer_;
  TimerHandle quitTimer_;
  bool quitPending_ = false;
  bool quit_ = false;
};

} // namespace tamberlyn
