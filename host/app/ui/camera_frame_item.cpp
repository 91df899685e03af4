/*
 * Brings camera pictures to the screen with the conversion kept off the UI thread. The watcher and
 * the timer's `poll` both hand pictures to the shared `Conversion`, whose worker turns the newest
 * into an image and queues `show` on the item's thread; `show` stores it and asks for a repaint,
 * and `paint` draws it. `Conversion` is owned jointly by the item, the watcher's callback and a
 * running worker, so it can outlive the item.
 */
#include "host/app/ui/camera_frame_item.h"

#include "host/app/ui/host_model.h"
#include "kit/media/video_picture_colour.h"

#include <QMetaObject>
#include <QPainter>
#include <QThreadPool>
#include <mutex>

namespace tamberlyn {

namespace {

QImage imageOf(const Picture& picture) {
  if (picture.width() <= 0 || picture.height() <= 0)
    return {};
  // The words lie row after row without gaps: at width 640, row 2 starts at word 1280. `scanLine`
  // finds the matching row in the image.
  const auto words = pictureToArgb(picture);
  QImage image(picture.width(), picture.height(), QImage::Format_RGB32);
  for (int y = 0; y < picture.height(); ++y)
    std::copy_n(words.begin() + static_cast<std::ptrdiff_t>(y) * picture.width(), picture.width(),
                reinterpret_cast<std::uint32_t*>(image.scanLine(y)));
  return image;
}

} // namespace

// The worker's side: at most one conversion runs; a picture that arrives meanwhile waits, and a
// newer one replaces it. The item leaves by clearing `receiver`.
struct CameraFrameItem::Conversion : std::enable_shared_from_this<Conversion> {
  // Guards the three fields below, which the item's thread, the watcher's caller and the worker
  // share.
  std::mutex lock;
  CameraFrameItem* receiver = nullptr;
  std::shared_ptr<const Picture> pending;
  bool running = false;

  void arrived(std::shared_ptr<const Picture> picture) {
    {
      const std::scoped_lock guard(lock);
      if (!receiver)
        return;
      pending = std::move(picture);
      // The running worker looks at `pending` again before it stops, so it will find this picture.
      if (running)
        return;
      running = true;
    }
    QThreadPool::globalInstance()->start([self = shared_from_this()] { self->drain(); });
  }

  void drain() {
    for (;;) {
      std::shared_ptr<const Picture> picture;
      {
        const std::scoped_lock guard(lock);
        picture = std::exchange(pending, nullptr);
        // Finding nothing and clearing `running` happen under one lock. A picture arriving around
        // then is either seen here or starts a new worker; it cannot be left waiting.
        if (!picture || !receiver) {
          running = false;
          return;
        }
      }
      // Converted without the lock, so `arrived` never waits for a conversion.
      QImage image = imageOf(*picture);
      QThread* converter = QThread::currentThread();
      // Held until the call is queued: the destructor needs the same lock to clear `receiver`, so
      // the item cannot vanish between the check and the call.
      const std::scoped_lock guard(lock);
      if (!receiver)
        continue;
      // Queued to the item's thread; Qt drops it if the item goes first.
      QMetaObject::invokeMethod(
          receiver,
          [item = receiver, picture, image = std::move(image), converter]() mutable {
            item->show(std::move(picture), std::move(image), converter);
          },
          Qt::QueuedConnection);
    }
  }
};

CameraFrameItem::CameraFrameItem(QQuickItem* parent)
    : QQuickPaintedItem(parent), conversion_(std::make_shared<Conversion>()) {
  conversion_->receiver = this;
  setFillColor(Qt::black);
  timer_.setInterval(pollMilliseconds);
  connect(&timer_, &QTimer::timeout, this, &CameraFrameItem::poll);
  timer_.start();
}

CameraFrameItem::~CameraFrameItem() {
  // New pictures stop first; then clearing `receiver` under the lock makes a worker still
  // converting drop its result.
  watching_.reset();
  {
    const std::scoped_lock guard(conversion_->lock);
    conversion_->receiver = nullptr;
  }
  // An inactive item had paused the camera, which must not stay paused after the item has gone.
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
  // The new camera takes over the item's present state, since `setActive` acts only on a change.
  if (auto* camera = source())
    camera->setPaused(!active_);
  watch();
  Q_EMIT hostChanged();
  poll();
}

void CameraFrameItem::watch() {
  watching_.reset();
  auto* camera = source();
  if (!camera)
    return;
  // The callback holds the conversion, not the item, so a picture delivered late meets an empty
  // `receiver` instead of a destroyed item.
  watching_ =
      camera->watchPictures([conversion = conversion_](std::shared_ptr<const Picture> picture) {
        conversion->arrived(std::move(picture));
      });
}

void CameraFrameItem::show(std::shared_ptr<const Picture> picture, QImage image,
                           QThread* converter) {
  // `poll` may hand in a picture the watcher has already delivered; it counts and repaints once.
  if (picture == shown_)
    return;
  shown_ = std::move(picture);
  image_ = std::move(image);
  lastConversionThread_ = converter;
  ++picturesShown_;
  updateCard();
  update();
}

void CameraFrameItem::updateCard() {
  auto* camera = source();
  // No camera counts as no signal; otherwise the age of the last frame decides, measured on the
  // camera's own clock.
  const bool card =
      !camera || cameraShowsNoSignal(camera->lastFrame(), camera->clock().monotonic());
  if (card != noSignal_) {
    noSignal_ = card;
    Q_EMIT noSignalChanged();
  }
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
  // Looks at once, rather than up to 500 ms later at the timer's first tick.
  if (active)
    poll();
}

void CameraFrameItem::poll() {
  updateCard();
  // Pictures arrive through the watcher; the look only catches what it cannot say: the picture
  // there when the window opened, a cleared preview, and sources that are only polled. The
  // conversion goes to the worker all the same.
  auto* camera = source();
  auto picture = camera ? camera->picture() : nullptr;
  // Also true when both are null, so an idle preview causes no repaints.
  if (picture == shown_)
    return;
  // A cleared preview drops the old image, leaving the black fill.
  if (!picture) {
    shown_.reset();
    image_ = QImage();
    update();
    return;
  }
  conversion_->arrived(std::move(picture));
}

QRectF CameraFrameItem::fitted(QSizeF picture, QRectF bounds) {
  if (picture.isEmpty() || bounds.isEmpty())
    return {};
  // A 1280x720 picture in 800x600 scales to 800x450 and is centred at x 0, y 75, with bars above
  // and below.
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
