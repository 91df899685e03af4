#pragma once
// The shared navigation as the QML views see it: page, section, pairing, tour and history as
// properties with change signals, the operations as invokable methods, and the sections' and the
// tour's display data.
#include "host/app/shell/host_navigation.h"

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace tamberlyn {

class HostModel;

class NavigationModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the app")
  Q_PROPERTY(QString page READ page WRITE setPage NOTIFY pageChanged)
  Q_PROPERTY(QString section READ section NOTIFY sectionChanged)
  Q_PROPERTY(bool pairing READ pairing WRITE setPairing NOTIFY pairingChanged)
  // -1 while no tour step shows.
  Q_PROPERTY(int tourStep READ tourStep WRITE setTourStep NOTIFY tourChanged)
  Q_PROPERTY(int tourStepCount READ tourStepCount CONSTANT)
  Q_PROPERTY(QStringList history READ history NOTIFY historyChanged)
  Q_PROPERTY(QVariantList sections READ sections CONSTANT)
  Q_PROPERTY(QVariantList sidebarGroups READ sidebarGroups CONSTANT)
  Q_PROPERTY(QVariantList tourSteps READ tourSteps CONSTANT)

public:
  NavigationModel(HostNavigation& navigation, HostModel* host, QObject* parent = nullptr);

  QString page() const;
  void setPage(const QString& page);
  QString section() const;
  bool pairing() const;
  void setPairing(bool pairing);
  int tourStep() const;
  void setTourStep(int step);
  int tourStepCount() const;
  QStringList history() const;
  QVariantList sections() const;
  QVariantList sidebarGroups() const;
  QVariantList tourSteps() const;

  // An empty section keeps the one last shown.
  Q_INVOKABLE void openSettings(const QString& section = QString());
  Q_INVOKABLE void showTourStep(int index);
  Q_INVOKABLE void syncTour();
  Q_INVOKABLE void show(const QString& section);
  Q_INVOKABLE void back();
  Q_INVOKABLE void beginPairing();

Q_SIGNALS:
  void pageChanged();
  void sectionChanged();
  void pairingChanged();
  void tourChanged();
  void historyChanged();

private:
  HostNavigation& navigation_;
  HostModel* host_;
  std::vector<Subscription> subscriptions_;
};

} // namespace tamberlyn
