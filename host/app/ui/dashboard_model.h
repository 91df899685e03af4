#pragma once
// The dashboard, pairing panel, device tiles, session card and tray panel as QML sees them:
// the host's paired devices, invitation and session as properties with change signals, the
// texts chosen by the dashboard's rules, the countdown and copy feedback on the host's clock,
// and the operations those views call.
#include "host/app/shell/dashboard_host.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class QTimer;

namespace tamberlyn {

class HostModel;

class DashboardModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(HostModel* host READ host WRITE setHost NOTIFY hostChanged)
  // Paired devices, each {id, name, model, symbol, kind, connected, tooltip}.
  Q_PROPERTY(QVariantList devices READ devices NOTIFY devicesChanged)
  Q_PROPERTY(int deviceCount READ deviceCount NOTIFY devicesChanged)
  Q_PROPERTY(QString trustProblem READ trustProblem NOTIFY stateChanged)
  // While "Try Again" reads or saves the list.
  Q_PROPERTY(bool trustStoreBusy READ trustStoreBusy NOTIFY stateChanged)
  Q_PROPERTY(bool noDevicesAndNoTrustProblem READ noDevicesAndNoTrustProblem NOTIFY stateChanged)
  Q_PROPERTY(QString lastPairedDeviceName READ lastPairedDeviceName NOTIFY stateChanged)
  Q_PROPERTY(bool screenRecordingAllowed READ screenRecordingAllowed NOTIFY stateChanged)
  Q_PROPERTY(bool accessibilityAllowed READ accessibilityAllowed NOTIFY stateChanged)
  Q_PROPERTY(QString statusKind READ statusKind NOTIFY stateChanged)
  Q_PROPERTY(QString statusLabel READ statusLabel NOTIFY stateChanged)
  Q_PROPERTY(QString statusHint READ statusHint NOTIFY stateChanged)
  Q_PROPERTY(bool listenerReady READ listenerReady NOTIFY stateChanged)
  // The open invitation.
  Q_PROPERTY(bool invitationOpen READ invitationOpen NOTIFY invitationChanged)
  Q_PROPERTY(QString invitationUrl READ invitationUrl NOTIFY invitationChanged)
  Q_PROPERTY(QString pairingCode READ pairingCode NOTIFY invitationChanged)
  Q_PROPERTY(QString address READ address NOTIFY invitationChanged)
  Q_PROPERTY(bool countdownShown READ countdownShown NOTIFY invitationChanged)
  Q_PROPERTY(QString countdown READ countdown NOTIFY clockChanged)
  Q_PROPERTY(bool copied READ copied NOTIFY clockChanged)
  // The active session.
  Q_PROPERTY(bool sessionActive READ sessionActive NOTIFY sessionChanged)
  Q_PROPERTY(QString sessionDevice READ sessionDevice NOTIFY sessionChanged)
  Q_PROPERTY(QString sessionSymbol READ sessionSymbol NOTIFY sessionChanged)
  Q_PROPERTY(QString sessionSince READ sessionSince NOTIFY sessionChanged)
  Q_PROPERTY(QString cameraKind READ cameraKind NOTIFY mediaChanged)
  Q_PROPERTY(QString cameraValue READ cameraValue NOTIFY mediaChanged)
  Q_PROPERTY(QString microphoneKind READ microphoneKind NOTIFY mediaChanged)
  Q_PROPERTY(QString microphoneValue READ microphoneValue NOTIFY mediaChanged)
  Q_PROPERTY(bool returnAudio READ returnAudio NOTIFY sessionChanged)
  Q_PROPERTY(QString quality READ quality NOTIFY sessionChanged)
  Q_PROPERTY(bool qualityLimited READ qualityLimited NOTIFY sessionChanged)
  Q_PROPERTY(QString screenLine READ screenLine NOTIFY mediaChanged)
  // Why the screen is this computer's own though a separate one was asked for; empty: none.
  Q_PROPERTY(QString screenNote READ screenNote NOTIFY mediaChanged)
  Q_PROPERTY(QString clipboardLine READ clipboardLine NOTIFY sessionChanged)
  Q_PROPERTY(QString fileNote READ fileNote NOTIFY sessionChanged)
  Q_PROPERTY(bool fileNoteProblem READ fileNoteProblem NOTIFY sessionChanged)
  Q_PROPERTY(bool fileNoteCanShow READ fileNoteCanShow NOTIFY sessionChanged)
  Q_PROPERTY(bool monitorMicrophone READ monitorMicrophone WRITE setMonitorMicrophone NOTIFY
                 sessionChanged)
  // Why "Hear the mic here" went back off; empty while it plays or was not asked.
  Q_PROPERTY(QString monitorMicrophoneProblem READ monitorMicrophoneProblem NOTIFY sessionChanged)
  // While playback is being started or stopped; the switch stays pressable meanwhile.
  Q_PROPERTY(bool monitorMicrophoneBusy READ monitorMicrophoneBusy NOTIFY sessionChanged)
  Q_PROPERTY(QString chooseFilesTitle READ chooseFilesTitle NOTIFY sessionChanged)
  // Whether the view is on screen: the clock is read only then (the view binds it to its window).
  Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)

public:
  explicit DashboardModel(QObject* parent = nullptr);
  ~DashboardModel() override;

  HostModel* host() const { return host_; }
  void setHost(HostModel* host);

  QVariantList devices() const;
  int deviceCount() const;
  QString trustProblem() const;
  bool trustStoreBusy() const;
  bool noDevicesAndNoTrustProblem() const;
  QString lastPairedDeviceName() const;
  bool screenRecordingAllowed() const;
  bool accessibilityAllowed() const;
  QString statusKind() const;
  QString statusLabel() const;
  QString statusHint() const;
  bool listenerReady() const;
  bool invitationOpen() const;
  QString invitationUrl() const;
  QString pairingCode() const;
  QString address() const { return address_; }
  bool countdownShown() const;
  QString countdown() const;
  bool copied() const;
  bool sessionActive() const;
  QString sessionDevice() const;
  QString sessionSymbol() const;
  QString sessionSince() const;
  QString cameraKind() const;
  QString cameraValue() const;
  QString microphoneKind() const;
  QString microphoneValue() const;
  bool returnAudio() const;
  QString quality() const;
  bool qualityLimited() const;
  QString screenLine() const;
  QString screenNote() const;
  QString clipboardLine() const;
  QString fileNote() const;
  bool fileNoteProblem() const;
  bool fileNoteCanShow() const;
  bool monitorMicrophone() const;
  void setMonitorMicrophone(bool monitor);
  QString monitorMicrophoneProblem() const;
  bool monitorMicrophoneBusy() const;
  QString chooseFilesTitle() const;
  bool shown() const { return shown_; }
  void setShown(bool shown);
  // Whether the clock ticks now: shown, and a countdown, a copy feedback or a session's media
  // rows can change with time.
  bool ticking() const;
  // The countdown's own timer, armed to fire just after the clock crosses the next whole second
  // (what the countdown then reads); nothing while it is not running.
  std::optional<std::chrono::milliseconds> countdownTimer() const;

  // Opens an invitation when the dashboard should have one by itself (outside a tour, nothing
  // paired, the store readable, none open).
  Q_INVOKABLE void startPairingIfNeeded(bool tourRunning);
  Q_INVOKABLE void startPairing();
  Q_INVOKABLE void endPairing();
  // "Try Again": the owed save, else a load; on success the listener takes the list again.
  Q_INVOKABLE void retryTrustStore();
  Q_INVOKABLE void disconnectSession();
  // The copy button: the grouped code to the clipboard and its own 2 s of checkmark.
  Q_INVOKABLE void copyCode();
  // Ctrl+C in the selectable code and address: the host's clipboard, never Qt's.
  Q_INVOKABLE void copyText(const QString& text);
  // Dropped or chosen files: the local files among `urls`, in order; other URLs are ignored.
  Q_INVOKABLE void sendFiles(const QList<QUrl>& urls);
  Q_INVOKABLE void sendUriList(const QString& uriList);
  // "Show": the received file in the file manager, else its folder; never the file itself.
  Q_INVOKABLE void revealFileNote();
  // Re-reads the clock: the countdown, the copy feedback and the media rows.
  Q_INVOKABLE void tick();

  // The reveal, replaced in tests.
  std::function<void(const std::filesystem::path&)> reveal;

Q_SIGNALS:
  void hostChanged();
  void devicesChanged();
  // The paired-device list itself changed (not only who is connected).
  void pairedListChanged();
  void stateChanged();
  void invitationChanged();
  void clockChanged();
  void sessionChanged();
  void mediaChanged();
  void shownChanged();

private:
  DashboardHost* dash() const;
  void subscribe();
  void updateTicker();
  template <typename T> void republish(Observable<T>& value, void (DashboardModel::*signal)());
  HostModel* host_ = nullptr;
  std::vector<Subscription> subscriptions_;
  std::vector<QMetaObject::Connection> connections_;
  std::vector<Duration> copyClicks_;
  QString address_;
  QTimer* timer_;
  QTimer* countdownTimer_;
  bool shown_ = true;
};

// The reveal of a received file: the file manager's ShowItems over D-Bus, else its folder with
// xdg-open. Returns at once: the file manager answers later, or never.
void revealInFileManager(const std::filesystem::path& file);

} // namespace tamberlyn
