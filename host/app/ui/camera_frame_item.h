#pragma once
// The device camera's picture in the camera window: the preview's newest picture drawn to fit
// its item, keeping the picture's shape (black bars where the shapes differ), and whether the
// "No signal" card shows, looked at every 0.5 s. While the item is not shown the preview's
// decoding pauses.
#include "host/app/shell/host_facade.h"
#include "host/app/ui/host_model.h"

#include <QImage>
#include <QQuickPaintedItem>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <memory>

namespace tamberlyn {

class HostModel;

class CameraFrameItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(tamberlyn::HostModel* host READ host WRITE setHost NOTIFY hostChanged)
  Q_PROPERTY(bool noSignal READ noSignal NOTIFY noSignalChanged)
  // Whether the window shows the item; false pauses the decoding.
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)

public:
  static constexpr int pollMilliseconds = 500;

  explicit CameraFrameItem(QQuickItem* parent = nullptr);
  ~CameraFrameItem() override;

  HostModel* host() const { return host_; }
  void setHost(HostModel* host);
  bool noSignal() const { return noSignal_; }
  bool active() const { return active_; }
  void setActive(bool active);

  void paint(QPainter* painter) override;
  // One look at the preview, as the timer takes it.
  Q_INVOKABLE void poll();
  // The rectangle a picture of `picture` size takes inside `bounds`, keeping its shape.
  static QRectF fitted(QSizeF picture, QRectF bounds);

Q_SIGNALS:
  void hostChanged();
  void noSignalChanged();
  void activeChanged();

private:
  CameraPictureSource* source() const;
  HostModel* host_ = nullptr;
  bool noSignal_ = true;
  bool active_ = true;
  QTimer timer_;
  std::shared_ptr<const Picture> shown_;
  QImage image_;
};

} // namespace tamberlyn
