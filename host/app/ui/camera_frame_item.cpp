#include "host/app/ui/camera_frame_item.h"

#include "host/app/ui/host_model.h"
#include "kit/media/video_picture_colour.h"

#include <QPainter>

namespace tamberlyn {

CameraFrameItem::CameraFrameItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setFillColor(Qt::black);
  timer_.setInterval(pollMilliseconds);
  connect(&timer_, &QTimer::timeout, this, &CameraFrameItem::poll);
  timer_.start();
}

CameraFrameItem::~CameraFrameItem() {
  if (auto* camera = source())
    camera->setPaused(false);
}

CameraPictureSource* CameraFrameItem::source() const {
  return host_ ? &host_->facade().camera() : nullptr;
}

void CameraFrameItem::setHost(HostModel* host) {
  if (host_ == host)
    return;
  host_ = host;
  if (auto* camera = source())
    camera->setPaused(!active_);
  Q_EMIT hostChanged();
  poll();
}

void CameraFrameItem::setActive(bool active) {
  if (active_ == active)
    return;
  active_ = active;
  if (auto* camera = source())
    camera->setPaused(!active);
  if (active)
    timer_.start();
  else
    timer_.stop();
  Q_EMIT activeChanged();
  if (active)
    poll();
}

void CameraFrameItem::poll() {
  auto* camera = source();
  const bool card =
      !camera || cameraShowsNoSignal(camera->lastFrame(), camera->clock().monotonic());
  if (card != noSignal_) {
    noSignal_ = card;
    Q_EMIT noSignalChanged();
  }
  auto picture = camera ? camera->picture() : nullptr;
  if (picture != shown_) {
    shown_ = picture;
    image_ = QImage();
    if (picture && picture->width() > 0 && picture->height() > 0) {
      const auto words = pictureToArgb(*picture);
      image_ = QImage(picture->width(), picture->height(), QImage::Format_RGB32);
      for (int y = 0; y < picture->height(); ++y)
        std::copy_n(words.begin() + static_cast<std::ptrdiff_t>(y) * picture->width(),
                    picture->width(), reinterpret_cast<std::uint32_t*>(image_.scanLine(y)));
    }
    update();
  }
}

QRectF CameraFrameItem::fitted(QSizeF picture, QRectF bounds) {
  if (picture.isEmpty() || bounds.isEmpty())
    return {};
  const QSizeF size = picture.scaled(bounds.size(), Qt::KeepAspectRatio);
  return QRectF(bounds.x() + (bounds.width() - size.width()) / 2,
                bounds.y() + (bounds.height() - size.height()) / 2, size.width(), size.height());
}

void CameraFrameItem::paint(QPainter* painter) {
  if (image_.isNull())
    return;
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->drawImage(fitted(QSizeF(image_.size()), boundingRect()), image_);
}

} // namespace tamberlyn
