#pragma once
// The first run as the QML views see it: the onboarding's showing (its step, what was asked, each
// page's texts and controls), the permissions card, and the card rules the small blocks call.
// Each model follows the host's published state; the rules themselves live in the shell
// (Onboarding, Cards) and are tested there.
#include "host/app/shell/cards.h"
#include "host/app/shell/onboarding.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <vector>

namespace tamberlyn {

class HostModel;

// Republishes a set of the facade's values as one change signal, on the main thread.
class HostStateFollower {
public:
  // Follows everything the first-run views read; `changed` runs on `receiver`'s thread.
  void follow(HostFacade& host, QObject* receiver, std::function<void()> changed);
  void stop() { subscriptions_.clear(); }

private:
  template <typename T>
  void add(Observable<T>& value, QObject* receiver, const std::function<void()>& changed);
  std::vector<Subscription> subscriptions_;
};

// One showing of the onboarding; made by the page and dropped with it, so a new showing starts
// at the welcome with nothing asked.
class OnboardingModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(tamberlyn::HostModel* host READ host WRITE setHost NOTIFY hostChanged)
  Q_PROPERTY(QString step READ step NOTIFY stepChanged)
  Q_PROPERTY(int stepIndex READ stepIndex NOTIFY stepChanged)
  Q_PROPERTY(int stepCount READ stepCount CONSTANT)
  Q_PROPERTY(QStringList steps READ steps CONSTANT)
  Q_PROPERTY(QString progressLabel READ progressLabel NOTIFY stepChanged)
  // Grows on every change of the host's state or of what was asked: bindings that call page()
  // or summary() name it to be evaluated again.
  Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)
  Q_PROPERTY(bool openAtLogin READ openAtLogin NOTIFY revisionChanged)

public:
  explicit OnboardingModel(QObject* parent = nullptr);
  ~OnboardingModel() override;

  HostModel* host() const { return host_; }
  void setHost(HostModel* host);
  QString step() const;
  int stepIndex() const;
  int stepCount() const;
  QStringList steps() const;
  QString progressLabel() const;
  int revision() const { return revision_; }
  bool openAtLogin() const;

  // A setup step's page: symbol, tint, rowName, title, message, done, started, fix, failed,
  // statusKind,
  // statusLabel, control ("toggle", "openSettings", "checkmark", "actionButton"), buttonLabel,
  // buttonEnabled, note (empty: none).
  Q_INVOKABLE QVariantMap page(const QString& step) const;
  // title, message, lines ([{label, value, failed}], value empty when skipped), finishButton.
  Q_INVOKABLE QVariantMap summary() const;
  Q_INVOKABLE void go(const QString& step);
  // "Continue" of the current step.
  Q_INVOKABLE void advance();
  Q_INVOKABLE void skip();
  // The step's "Allow…" or "Install"; nothing when it is not offered or was started already.
  Q_INVOKABLE bool act(const QString& step);
  Q_INVOKABLE void setStartup(bool on);
  Q_INVOKABLE void fixAccess();
  Q_INVOKABLE void openSettings(const QString& step);

Q_SIGNALS:
  void hostChanged();
  void stepChanged();
  void revisionChanged();

private:
  void bump();
  QPointer<HostModel> host_;
  std::unique_ptr<Onboarding::Flow> flow_;
  HostStateFollower follower_;
  int revision_ = 0;
};

// The permissions card's state and actions.
class PermissionsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(tamberlyn::HostModel* host READ host WRITE setHost NOTIFY hostChanged)
  Q_PROPERTY(bool screenAllowed READ screenAllowed NOTIFY changed)
  Q_PROPERTY(bool accessibilityAllowed READ accessibilityAllowed NOTIFY changed)
  Q_PROPERTY(bool bothAllowed READ bothAllowed NOTIFY changed)
  Q_PROPERTY(bool repair READ repair NOTIFY changed)
  // Whether this desktop offers each service at all, and keeps a grant a page could manage.
  Q_PROPERTY(bool screenAvailable READ screenAvailable NOTIFY changed)
  Q_PROPERTY(bool controlAvailable READ controlAvailable NOTIFY changed)
  Q_PROPERTY(bool keepsGrants READ keepsGrants NOTIFY changed)
  Q_PROPERTY(QString screenState READ screenState NOTIFY changed)
  Q_PROPERTY(QString controlState READ controlState NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  // "none", "fixButton", "working", "askedAgain", "failed"
  Q_PROPERTY(QString repairKind READ repairKind NOTIFY changed)
  Q_PROPERTY(QString repairText READ repairText NOTIFY changed)
  Q_PROPERTY(bool reopenPrimary READ reopenPrimary NOTIFY changed)

public:
  explicit PermissionsModel(QObject* parent = nullptr);
  ~PermissionsModel() override;

  HostModel* host() const { return host_; }
  void setHost(HostModel* host);
  bool screenAllowed() const;
  bool accessibilityAllowed() const;
  bool bothAllowed() const { return screenAllowed() && accessibilityAllowed(); }
  bool repair() const;
  bool screenAvailable() const { return access().screenAvailable; }
  bool controlAvailable() const { return access().controlAvailable; }
  bool keepsGrants() const { return access().keepsGrants(); }
  QString screenState() const;
  QString controlState() const;
  QString title() const;
  QString subtitle() const;
  QString repairKind() const;
  QString repairText() const;
  bool reopenPrimary() const;

  // The screen row's button: "Manage" opens the privacy page, "Allow" asks.
  Q_INVOKABLE void screenAction();
  Q_INVOKABLE void controlAction();
  Q_INVOKABLE void fixAccess();
  // "Reopen Tamberlyn Host": the app quits and starts again a second later.
  Q_INVOKABLE void reopen();

Q_SIGNALS:
  void hostChanged();
  void changed();

private:
  HostFacade* facade() const;
  DesktopAccess access() const;
  Cards::RepairBlock block() const;
  QPointer<HostModel> host_;
  HostStateFollower follower_;
};

// The blocks' small rules, for QML.
class CardRules : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString creditLine READ creditLine CONSTANT)
  Q_PROPERTY(QString creditDomain READ creditDomain CONSTANT)
  // Whether the credit links to the maker's site: only when the build names one.
  Q_PROPERTY(bool creditIsLink READ creditIsLink CONSTANT)

public:
  static QString creditLine();
  // The address's host, or nothing without an address.
  static QString creditDomain();
  // The maker's site as the build names it (TAMBERLYN_MAKER_URL); empty in a build without one.
  static QUrl creditAddress();
  static bool creditIsLink() { return !creditAddress().isEmpty(); }
  // A build's address replaced, for tests; an empty one makes the credit plain text.
  static void setCreditAddress(const QUrl& address);
  // Opens the address in the desktop's browser, detached; nothing without one.
  Q_INVOKABLE static void openCredit();
  // "none", "manage" or "allow".
  Q_INVOKABLE static QString rowButton(bool allowed, bool showsAllow, bool showsManage);
  // {kind, value} of one medium; `ageMs` counts only with `hasLastData`.
  Q_INVOKABLE static QVariantMap mediaLine(bool wanted, bool hasLastData, double ageMs);
  // The credit's rights line with this year.
  Q_INVOKABLE static QString rightsLine(int year);
};

} // namespace tamberlyn
