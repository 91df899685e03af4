#pragma once
// The QML faces of the marks, the splash's timeline and the guided tour's machinery.
#include "design/qt/painted_items.h"
#include "design/splash.h"

#include <QColor>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QQuickItem>
#include <QQuickPaintedItem>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <memory>

namespace tamberlyn::design {

// The crescent filled with the brand gradient of the scheme, or with `monochrome` when that is a
// valid colour; or, with `stroke` set, only the part of its outline from `trimFrom` to `trimTo`
// of its length, stroked with round ends.
class MarkItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(QColor monochrome READ monochrome WRITE setMonochrome NOTIFY changed)
  Q_PROPERTY(bool stroke READ stroke WRITE setStroke NOTIFY changed)
  Q_PROPERTY(qreal trimFrom READ trimFrom WRITE setTrimFrom NOTIFY changed)
  Q_PROPERTY(qreal trimTo READ trimTo WRITE setTrimTo NOTIFY changed)
  Q_PROPERTY(qreal lineWidth READ lineWidth WRITE setLineWidth NOTIFY changed)
  Q_PROPERTY(QColor lineColor READ lineColor WRITE setLineColor NOTIFY changed)
public:
  explicit MarkItem(QQuickItem* parent = nullptr);
  bool dark() const { return dark_; }
  void setDark(bool v) { set(dark_, v); }
  QColor monochrome() const { return monochrome_; }
  void setMonochrome(const QColor& v) { set(monochrome_, v); }
  bool stroke() const { return stroke_; }
  void setStroke(bool v) { set(stroke_, v); }
  qreal trimFrom() const { return trimFrom_; }
  void setTrimFrom(qreal v) { set(trimFrom_, v); }
  qreal trimTo() const { return trimTo_; }
  void setTrimTo(qreal v) { set(trimTo_, v); }
  qreal lineWidth() const { return lineWidth_; }
  void setLineWidth(qreal v) { set(lineWidth_, v); }
  QColor lineColor() const { return lineColor_; }
  void setLineColor(const QColor& v) { set(lineColor_, v); }
  void paint(QPainter* painter) override;

Q_SIGNALS:
  void changed();

private:
  template <typename T> void set(T& field, const T& value) {
    if (field == value)
      return;
    field = value;
    Q_EMIT changed();
    update();
  }
  bool dark_ = false;
  QColor monochrome_;
  bool stroke_ = false;
  qreal trimFrom_ = 0, trimTo_ = 1, lineWidth_ = 2;
  QColor lineColor_ = Qt::white;
};

// The application icon as drawn for the window icon, in the item's square.
class AppIconItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(bool rounded READ rounded WRITE setRounded NOTIFY changed)
public:
  explicit AppIconItem(QQuickItem* parent = nullptr);
  bool dark() const { return dark_; }
  void setDark(bool v);
  bool rounded() const { return rounded_; }
  void setRounded(bool v);
  void paint(QPainter* painter) override;
Q_SIGNALS:
  void changed();

private:
  bool dark_ = false;
  bool rounded_ = true;
};

// A round glow: `color` at the centre fading to clear at the item's edge. The software renderer
// has no blur, so the fade stands for the blurred disc.
class TambRadialGlow : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
public:
  explicit TambRadialGlow(QQuickItem* parent = nullptr);
  QColor color() const { return color_; }
  void setColor(const QColor& c);
  void paint(QPainter* painter) override;
Q_SIGNALS:
  void colorChanged();

private:
  QColor color_ = Qt::transparent;
};

// The splash's steps for QML. While `fixedTime` is set (pictures at a chosen moment) the values
// are those of that moment and nothing runs; otherwise `start()` plays the timeline on the UI
// queue and the view animates each change. `finished` comes once, also when the item goes first.
class TambSplashTimeline : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
  Q_PROPERTY(bool fixed READ fixed CONSTANT)
  Q_PROPERTY(qreal glow READ glow NOTIFY stateChanged)
  Q_PROPERTY(qreal sweep READ sweep NOTIFY stateChanged)
  Q_PROPERTY(qreal sweepOpacity READ sweepOpacity NOTIFY stateChanged)
  Q_PROPERTY(qreal named READ named NOTIFY stateChanged)
  Q_PROPERTY(bool running READ running NOTIFY stateChanged)
public:
  explicit TambSplashTimeline(QObject* parent = nullptr);
  ~TambSplashTimeline() override;

  bool reduceMotion() const { return reduceMotion_; }
  void setReduceMotion(bool v);
  bool fixed() const;
  qreal glow() const;
  qreal sweep() const;
  qreal sweepOpacity() const;
  qreal named() const;
  bool running() const { return timeline_ && !timeline_->isFinished(); }

  Q_INVOKABLE void start();
  // The view is going: a timeline still playing finishes now, `finished` coming while the view
  // can still hear it.
  Q_INVOKABLE void stop();

  // Pictures at `seconds` after the start; a negative time plays live again.
  static void setFixedTime(double seconds);
  static double fixedTime();

Q_SIGNALS:
  void reduceMotionChanged();
  void stateChanged();
  void finished();

private:
  bool reduceMotion_ = false;
  bool started_ = false; // plays once
  SplashState state_;
  std::unique_ptr<SplashTimeline> timeline_;
};

// `TambTour.anchor: "host.pair"` registers the item as the control a tour step explains, in its
// window.
class TambTourAttached : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(QString anchor READ anchor WRITE setAnchor NOTIFY anchorChanged)
public:
  explicit TambTourAttached(QObject* parent);
  ~TambTourAttached() override;
  QString anchor() const { return anchor_; }
  void setAnchor(const QString& id);
  QQuickItem* item() const;
Q_SIGNALS:
  void anchorChanged();

private:
  QString anchor_;
};

class TambTour : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("TambTour only carries the attached anchor")
  QML_ATTACHED(TambTourAttached)
public:
  static TambTourAttached* qmlAttachedProperties(QObject* object) {
    return new TambTourAttached(object);
  }
  // The item registered under `id` in `window` that is shown and comes last in the window's
  // item tree; null when none.
  static QQuickItem* anchorItem(const QQuickWindow* window, const QString& id);
};

// Follows the anchor of `anchorId` while `active`: its bounds in `overlay`'s coordinates, read
// on every frame and published only when they change.
class TambTourTarget : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString anchorId READ anchorId WRITE setAnchorId NOTIFY anchorIdChanged)
  Q_PROPERTY(QQuickItem* overlay READ overlay WRITE setOverlay NOTIFY overlayChanged)
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(bool found READ found NOTIFY targetChanged)
  Q_PROPERTY(QRectF rect READ rect NOTIFY targetChanged)
public:
  explicit TambTourTarget(QObject* parent = nullptr);
  QString anchorId() const { return anchorId_; }
  void setAnchorId(const QString& id);
  QQuickItem* overlay() const { return overlay_; }
  void setOverlay(QQuickItem* item);
  bool active() const { return active_; }
  void setActive(bool v);
  bool found() const { return found_; }
  QRectF rect() const { return rect_; }
  Q_INVOKABLE void refresh();
Q_SIGNALS:
  void anchorIdChanged();
  void overlayChanged();
  void activeChanged();
  void targetChanged();

private:
  void follow();
  QString anchorId_;
  QPointer<QQuickItem> overlay_;
  QPointer<QQuickWindow> window_;
  QMetaObject::Connection frames_;
  bool active_ = false;
  bool found_ = false;
  QRectF rect_;
};

// The tour's rules for QML: the progress operations (an index of -1 is a closed tour) and the
// highlight and card layout.
class TambTourRules : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
public:
  using QObject::QObject;
  Q_INVOKABLE int start(int stepCount, int requested) const;
  Q_INVOKABLE int advance(int stepCount, int index) const;
  Q_INVOKABLE int back(int stepCount, int index) const;
  // {hasHighlight, highlight (rect), cardWidth, cardHeight, scrollHeight, cardCenterX,
  // cardCenterY} for an overlay of width × height.
  Q_INVOKABLE QVariantMap layout(qreal width, qreal height, qreal cardHeight,
                                 qreal actionsHeight, bool hasTarget, QRectF target) const;
};

// The dimming over the screen with the highlight cut out (even-odd), in black at `opacity`.
class TambTourDimmer : public TambPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QRectF cutout READ cutout WRITE setCutout NOTIFY changed)
  Q_PROPERTY(bool hasCutout READ hasCutout WRITE setHasCutout NOTIFY changed)
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY changed)
  Q_PROPERTY(qreal dimOpacity READ dimOpacity WRITE setDimOpacity NOTIFY changed)
public:
  explicit TambTourDimmer(QQuickItem* parent = nullptr);
  QRectF cutout() const { return cutout_; }
  void setCutout(const QRectF& r);
  bool hasCutout() const { return hasCutout_; }
  void setHasCutout(bool v);
  qreal radius() const { return radius_; }
  void setRadius(qreal v);
  qreal dimOpacity() const { return dimOpacity_; }
  void setDimOpacity(qreal v);
  void paint(QPainter* painter) override;
Q_SIGNALS:
  void changed();

private:
  QRectF cutout_;
  bool hasCutout_ = false;
  qreal radius_ = 18;
  qreal dimOpacity_ = 0.52;
};

// `image://qrcode/<text, percent-encoded>`: the text's QR code; nothing when it cannot be encoded.
class TambQRCodeProvider : public QQuickImageProvider {
public:
  TambQRCodeProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

// Adds the design system's image providers to an engine (the QR code's).
void installDesignImageProviders(QQmlEngine& engine);

} // namespace tamberlyn::design
