/*
 * Puts the brand drawing, the splash and the tour within QML's reach. The painted items hold
 * properties, repaint when one changes and leave the shapes to the shared drawing functions. The
 * splash object either plays a timeline once or answers from a process-wide fixed moment. For the
 * tour, attached objects enter themselves in a global list, `TambTour::anchorItem` searches it,
 * and `TambTourTarget` repeats that search every frame and publishes the bounds. `TambTourRules`
 * turns such bounds into a layout, and the dimmer draws the cutout it is given. The shared list
 * and fixed time have no lock, so they belong to the GUI thread.
 */
#include "design/qt/brand_items.h"

#include "design/qt/brand.h"
#include "design/qt/item_order.h"
#include "design/qt/ui_queue.h"
#include "design/tour.h"

#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QRadialGradient>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <vector>

namespace tamberlyn::design {

namespace {

// The points of `path` from `from` to `to` of its length, close enough for a smooth stroke.
QPainterPath trimmed(const QPainterPath& path, double from, double to) {
  QPainterPath part;
  from = std::clamp(from, 0.0, 1.0);
  to = std::clamp(to, 0.0, 1.0);
  const double length = path.length();
  // A reversed or empty range gives an empty path, so nothing is stroked.
  if (to <= from || length <= 0)
    return part;
  // One segment for each 1.5 units of length, and at least two: half of a 300-unit outline gets
  // 100.
  const int samples = std::max(2, static_cast<int>(std::ceil((to - from) * length / 1.5)));
  for (int i = 0; i <= samples; ++i) {
    const double at = (from + (to - from) * i / samples) * length;
    // A path's percentage follows the curve parameter, not the distance, so the distance is
    // converted first. Passing the fraction directly would make an animated trim run unevenly.
    const QPointF point = path.pointAtPercent(path.percentAtLength(at));
    if (i == 0)
      part.moveTo(point);
    else
      part.lineTo(point);
  }
  return part;
}

} // namespace

MarkItem::MarkItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAcceptedMouseButtons(Qt::NoButton);
  setAntialiasing(true);
}

void MarkItem::paint(QPainter* painter) {
  const QRectF frame(0, 0, width(), height());
  if (frame.isEmpty())
    return;
  painter->setRenderHint(QPainter::Antialiasing);
  const QPainterPath path = tamberlynMarkPath(frame);
  if (stroke_) {
    QPen pen(lineColor_, lineWidth_, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    painter->drawPath(trimmed(path, trimFrom_, trimTo_));
    return;
  }
  painter->setPen(Qt::NoPen);
  // The gradient spans the mark's own square, whatever the item's proportions.
  const double side = std::min(frame.width(), frame.height());
  const QRectF square(frame.center().x() - side / 2, frame.center().y() - side / 2, side, side);
  // An invalid colour, the initial value, is what selects the gradient.
  if (monochrome_.isValid())
    painter->setBrush(monochrome_);
  else
    painter->setBrush(tamberlynMarkGradient(dark_, square));
  painter->drawPath(path);
}

AppIconItem::AppIconItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAcceptedMouseButtons(Qt::NoButton);
  setAntialiasing(true);
}

void AppIconItem::setDark(bool v) {
  if (v != dark_) {
    dark_ = v;
    Q_EMIT changed();
    update();
  }
}

void AppIconItem::setRounded(bool v) {
  if (v != rounded_) {
    rounded_ = v;
    Q_EMIT changed();
    update();
  }
}

void AppIconItem::paint(QPainter* painter) {
  paintAppIcon(*painter, QRectF(0, 0, width(), height()), dark_, rounded_);
}

TambRadialGlow::TambRadialGlow(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAcceptedMouseButtons(Qt::NoButton);
  setAntialiasing(true);
}

void TambRadialGlow::setColor(const QColor& c) {
  if (c != color_) {
    color_ = c;
    Q_EMIT colorChanged();
    update();
  }
}

void TambRadialGlow::paint(QPainter* painter) {
  // The shorter side decides, so a 200 × 100 item gets a centred circle of radius 50 and no oval.
  const double r = std::min(width(), height()) / 2;
  if (r <= 0)
    return;
  const QPointF centre(width() / 2, height() / 2);
  QRadialGradient gradient(centre, r);
  QColor clear = color_;
  clear.setAlphaF(0);
  gradient.setColorAt(0, color_);
  gradient.setColorAt(1, clear);
  painter->setPen(Qt::NoPen);
  painter->setBrush(gradient);
  painter->drawEllipse(centre, r, r);
}

// --- splash ---

namespace {
// Negative means live play. Changing the value signals nothing and QML treats `fixed` as constant,
// so set it before the timelines are created.
double& fixedSplashTime() {
  static double seconds = -1;
  return seconds;
}
} // namespace

void TambSplashTimeline::setFixedTime(double seconds) { fixedSplashTime() = seconds; }
double TambSplashTimeline::fixedTime() { return fixedSplashTime(); }

TambSplashTimeline::TambSplashTimeline(QObject* parent) : QObject(parent) {}

// The reset belongs in the body: the callbacks passed in `start` write `state_` and emit this
// class's signals, so they must run while the object is still whole.
TambSplashTimeline::~TambSplashTimeline() {
  // Going mid-play finishes the timeline, which says so once through `finished` (unless `stop`
  // did so already).
  timeline_.reset();
}

bool TambSplashTimeline::fixed() const { return fixedTime() >= 0; }

void TambSplashTimeline::setReduceMotion(bool v) {
  if (v == reduceMotion_)
    return;
  reduceMotion_ = v;
  Q_EMIT reduceMotionChanged();
  // A fixed frame is computed from `reduceMotion_`, so its values may have changed with it. A live
  // timeline received the flag in `start`, and later changes are not forwarded to it.
  if (fixed())
    Q_EMIT stateChanged();
}

// Live play only switches between 0 and 1 and leaves the easing to the view; a fixed moment takes
// its value from the computed frame.
qreal TambSplashTimeline::glow() const {
  return fixed() ? splashFrameAt(fixedTime(), reduceMotion_).glow : (state_.glow ? 1 : 0);
}
qreal TambSplashTimeline::sweep() const {
  return fixed() ? splashFrameAt(fixedTime(), reduceMotion_).sweep : state_.sweep;
}
qreal TambSplashTimeline::sweepOpacity() const {
  return fixed() ? splashFrameAt(fixedTime(), reduceMotion_).sweepOpacity
                 : (state_.sweeping ? 1 : 0);
}
qreal TambSplashTimeline::named() const {
  return fixed() ? splashFrameAt(fixedTime(), reduceMotion_).named : (state_.named ? 1 : 0);
}

// `started_` stays set, so a stopped timeline cannot be played again.
void TambSplashTimeline::stop() { timeline_.reset(); }

// With a fixed time this returns at once and `finished` does not follow, so a view must not wait
// for it then.
void TambSplashTimeline::start() {
  if (started_ || fixed())
    return;
  started_ = true;
  timeline_ = std::make_unique<SplashTimeline>(
      uiQueue(), reduceMotion_,
      [this](const SplashState& state) {
        state_ = state;
        Q_EMIT stateChanged();
      },
      [this] { Q_EMIT finished(); });
  // Begins only once `timeline_` is assigned, so `running` can already see it if a state change
  // arrives during this call.
  timeline_->start();
}

// --- tour ---

namespace {
// Raw pointers to the live attached objects of all windows. The constructor adds and the
// destructor removes, which keeps the list free of dangling entries.
std::vector<TambTourAttached*>& anchors() {
  static std::vector<TambTourAttached*> list;
  return list;
}
} // namespace

TambTourAttached::TambTourAttached(QObject* parent) : QObject(parent) {
  anchors().push_back(this);
}

TambTourAttached::~TambTourAttached() { std::erase(anchors(), this); }

void TambTourAttached::setAnchor(const QString& id) {
  if (id == anchor_)
    return;
  anchor_ = id;
  Q_EMIT anchorChanged();
}

QQuickItem* TambTourAttached::item() const { return qobject_cast<QQuickItem*>(parent()); }

QQuickItem* TambTour::anchorItem(const QQuickWindow* window, const QString& id) {
  if (!window || id.isEmpty())
    return nullptr;
  QQuickItem* best = nullptr;
  std::vector<std::ptrdiff_t> bestPath;
  for (TambTourAttached* anchor : anchors()) {
    QQuickItem* item = anchor->item();
    // `isVisible` is also false under a hidden ancestor, so an anchor on a hidden page does not
    // win over one on screen.
    if (!item || anchor->anchor() != id || item->window() != window || !item->isVisible())
      continue;
    auto path = itemTreePath(item);
    // Paths compare entry by entry: {0, 2} beats {0, 1, 5} at the second entry, and a parent {0}
    // loses to its child {0, 1}.
    if (!best || path >= bestPath) {
      best = item;
      bestPath = std::move(path);
    }
  }
  return best;
}

TambTourTarget::TambTourTarget(QObject* parent) : QObject(parent) {}

void TambTourTarget::setAnchorId(const QString& id) {
  if (id == anchorId_)
    return;
  anchorId_ = id;
  Q_EMIT anchorIdChanged();
  refresh();
}

void TambTourTarget::setOverlay(QQuickItem* item) {
  if (item == overlay_)
    return;
  if (overlay_)
    disconnect(overlay_, &QQuickItem::windowChanged, this, nullptr);
  overlay_ = item;
  // An overlay may get its window later or move to another one, and the frame connection has to go
  // with it.
  if (overlay_)
    connect(overlay_, &QQuickItem::windowChanged, this, [this] { follow(); });
  Q_EMIT overlayChanged();
  follow();
}

void TambTourTarget::setActive(bool v) {
  if (v == active_)
    return;
  active_ = v;
  Q_EMIT activeChanged();
  follow();
}

void TambTourTarget::follow() {
  // Drops the old connection first, or repeated calls would stack up refreshes and a former window
  // would keep driving them.
  disconnect(frames_);
  window_ = overlay_ ? overlay_->window() : nullptr;
  // Every frame while the tour shows, so a control that moves or scrolls keeps its ring.
  if (active_ && window_)
    frames_ = connect(window_, &QQuickWindow::afterAnimating, this, [this] { refresh(); });
  // Also runs when inactive, which clears the last target instead of leaving a stale ring.
  refresh();
}

void TambTourTarget::refresh() {
  bool found = false;
  QRectF rect;
  if (active_ && overlay_) {
    if (QQuickItem* item = TambTour::anchorItem(overlay_->window(), anchorId_)) {
      found = true;
      rect = item->mapRectToItem(overlay_, QRectF(0, 0, item->width(), item->height()));
    }
  }
  // This runs on every frame, so an unchanged result must stay silent or the bindings would be
  // re-evaluated each time.
  if (found == found_ && rect == rect_)
    return;
  found_ = found;
  rect_ = rect;
  Q_EMIT targetChanged();
}

namespace {
// The rules object keeps no progress; QML passes the index in and stores the one it gets back. An
// index outside the steps, such as 5 of 5 or -1, is not taken over.
TambTourProgress progressAt(int stepCount, int index) {
  TambTourProgress progress(stepCount);
  if (index >= 0 && index < progress.stepCount)
    progress.index = index;
  return progress;
}
int indexOf(const TambTourProgress& progress) { return progress.index.value_or(-1); }
} // namespace

int TambTourRules::start(int stepCount, int requested) const {
  auto progress = progressAt(stepCount, -1);
  progress.start(requested);
  return indexOf(progress);
}

int TambTourRules::advance(int stepCount, int index) const {
  auto progress = progressAt(stepCount, index);
  progress.advance();
  return indexOf(progress);
}

int TambTourRules::back(int stepCount, int index) const {
  auto progress = progressAt(stepCount, index);
  progress.back();
  return indexOf(progress);
}

QVariantMap TambTourRules::layout(qreal width, qreal height, qreal cardHeight,
                                  qreal actionsHeight, bool hasTarget, QRectF target) const {
  std::optional<TourRect> from;
  if (hasTarget)
    from = TourRect{target.x(), target.y(), target.width(), target.height()};
  // The card is laid out around the computed highlight, not the raw target, and `hasHighlight`
  // reports that result rather than `hasTarget`.
  const auto highlight = highlightRect(from, width, height);
  const auto card = tourCardLayout(width, height, cardHeight, actionsHeight, highlight);
  QVariantMap out;
  out.insert(QStringLiteral("hasHighlight"), highlight.has_value());
  out.insert(QStringLiteral("highlight"),
             highlight ? QRectF(highlight->x, highlight->y, highlight->width, highlight->height)
                       : QRectF());
  out.insert(QStringLiteral("cardWidth"), card.width);
  out.insert(QStringLiteral("cardHeight"), card.height);
  out.insert(QStringLiteral("scrollHeight"), card.scrollHeight);
  out.insert(QStringLiteral("cardCenterX"), card.centerX);
  out.insert(QStringLiteral("cardCenterY"), card.centerY);
  return out;
}

TambTourDimmer::TambTourDimmer(QQuickItem* parent) : TambPaintedItem(parent) {
  setAntialiasing(true);
}

void TambTourDimmer::setCutout(const QRectF& r) {
  if (r != cutout_) {
    cutout_ = r;
    Q_EMIT changed();
    update();
  }
}
void TambTourDimmer::setHasCutout(bool v) {
  if (v != hasCutout_) {
    hasCutout_ = v;
    Q_EMIT changed();
    update();
  }
}
void TambTourDimmer::setRadius(qreal v) {
  if (v != radius_) {
    radius_ = v;
    Q_EMIT changed();
    update();
  }
}
void TambTourDimmer::setDimOpacity(qreal v) {
  if (v != dimOpacity_) {
    dimOpacity_ = v;
    Q_EMIT changed();
    update();
  }
}

void TambTourDimmer::paint(QPainter* painter) {
  // A point inside both shapes is crossed twice and stays unpainted, which makes the hole. Keep
  // the cutout within the item: a part outside the outer rectangle would count once and be filled.
  QPainterPath path;
  path.setFillRule(Qt::OddEvenFill);
  path.addRect(QRectF(0, 0, width(), height()));
  if (hasCutout_)
    path.addRoundedRect(cutout_, radius_, radius_);
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  // The default 0.52 gives an alpha of 133. Values outside 0 to 1 would make the colour invalid.
  painter->setBrush(QColor(0, 0, 0, static_cast<int>(std::lround(255 * dimOpacity_))));
  painter->drawPath(path);
}

// Decoding turns "a%2Fb" back into "a/b" before encoding. The requested size is ignored, so any
// scaling is up to the caller.
QImage TambQRCodeProvider::requestImage(const QString& id, QSize* size, const QSize&) {
  const QImage image = qrCodeImage(QUrl::fromPercentEncoding(id.toUtf8()));
  if (size)
    *size = image.size();
  return image;
}

void installDesignImageProviders(QQmlEngine& engine) {
  // The engine owns its provider, and adding a second under the same name would replace it, so
  // repeated calls keep the first.
  if (!engine.imageProvider(QStringLiteral("qrcode")))
    engine.addImageProvider(QStringLiteral("qrcode"), new TambQRCodeProvider);
}

} // namespace tamberlyn::design
