#pragma once
// The device camera's picture in the camera window: each picture drawn as it is decoded, fitted to
// the item keeping its shape (black bars where the shapes differ), and whether the "No signal"
// card shows, looked at every 0.5 s. Pictures are turned into images on a worker thread, the
// newest winning when the worker is behind, so the UI thread only draws. While the item is not
// shown the preview's decoding pauses.
#include "host/app/shell/host_facade.h"
#include "host/app/ui/host_model.h"

#include <QImage>
#include <QQuickPaintedItem>
#include <QThread>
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
  // Pictures that reached the item since it was made, and the thread that converted the last.
  std::uint64_t picturesShown() const { return picturesShown_; }
  QThread* lastConversionThread() const { return lastConversionThread_; }
  const std::shared_ptr<const Picture>& shownPicture() const { return shown_; }
  // The rectangle a picture of `picture` size takes inside `bounds`, keeping its shape.
  static QRectF fitted(QSizeF picture, QRectF bounds);

Q_SIGNALS:
  void hostChanged();
  void noSignalChanged();
  void activeChanged();

private:
  struct Conversion;
  CameraPictureSource* source() const;
  void watch();
  void show(std::shared_ptr<const Picture> picture, QImage image, QThread* converter);
  void updateCard();
  HostModel* host_ = nullptr;
  bool noSignal_ = true;
  bool active_ = true;
  QTimer timer_;
  std::shared_ptr<const Picture> shown_;
  QImage image_;
  std::shared_ptr<Conversion> conversion_;
  std::shared_ptr<void> watching_;
  std::uint64_t picturesShown_ = 0;
  QThread* lastConversionThread_ = nullptr;
};

} // namespace tamberlyn
