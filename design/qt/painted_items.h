#pragma once
// The two surfaces Qt Quick's software renderer cannot draw from plain items: the wallpaper's
// gradient and radial glows, and soft shadows. Both paint with QPainter, so they look the same
// with or without a GPU.
#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

class QPainter;

namespace tamberlyn::design {

// An item drawn with QPainter, as Qt's painted item is, at a lower cost in memory: the scene graph
// holds one picture of it, made when the item first shows. Qt's own item, under the software
// renderer, keeps a blank picture of its size beside the painted one, and paints both for items
// on pages never shown: the window's idle dashboard held 27 MB of them, for a wallpaper and
// shadows mostly out of sight. A change while the item is hidden is painted as it shows; a
// picture once made stays while the item hides, so a page shown again costs no painting (a
// shadow's blur takes tens of milliseconds). It paints again at every `update()` and change of
// size; `antialiasing` smooths what it draws and `smooth` filters the picture where the scene
// scales it, as with Qt's item.
class TambPaintedItem : public QQuickItem {
  Q_OBJECT
  QML_ANONYMOUS
public:
  explicit TambPaintedItem(QQuickItem* parent = nullptr);
  // Draws the item at its own size, on a clear picture.
  virtual void paint(QPainter* painter);

protected:
  QSGNode* updatePaintNode(QSGNode* node, UpdatePaintNodeData* data) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
  // Whether the picture shown lags a change made while the item was hidden (or none was made).
  bool needsPaint_ = true;
};

// The full-window backdrop: a diagonal three-stop gradient and three glows placed by the item's
// size. It takes no input, so clicks reach whatever lies beneath.
class TambWallpaperPainter : public TambPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)
public:
  explicit TambWallpaperPainter(QQuickItem* parent = nullptr);
  bool dark() const { return dark_; }
  void setDark(bool dark);
  void paint(QPainter* painter) override;

Q_SIGNALS:
  void darkChanged();

private:
  bool dark_ = false;
};

// A soft shadow of a rounded rectangle with corner `cornerRadius`, blurred by `blur` (the
// shadow's radius) and moved by `offsetX`, `offsetY`. The shape is the item inset by `spread` on
// every side, room for the blur and the offset: place the item over its target with
// `anchors.margins: -spread`. The blurred picture is made for each paint and not kept: the item
// keeps what it painted, and is painted again only when a parameter or its size changes.
class TambShadow : public TambPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal cornerRadius READ cornerRadius WRITE setCornerRadius NOTIFY shapeChanged)
  Q_PROPERTY(qreal blur READ blur WRITE setBlur NOTIFY shapeChanged)
  Q_PROPERTY(qreal offsetX READ offsetX WRITE setOffsetX NOTIFY shapeChanged)
  Q_PROPERTY(qreal offsetY READ offsetY WRITE setOffsetY NOTIFY shapeChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY shapeChanged)
  Q_PROPERTY(qreal spread READ spread NOTIFY shapeChanged)
public:
  explicit TambShadow(QQuickItem* parent = nullptr);
  qreal cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(qreal value);
  qreal blur() const { return blur_; }
  void setBlur(qreal value);
  qreal offsetX() const { return offsetX_; }
  void setOffsetX(qreal value);
  qreal offsetY() const { return offsetY_; }
  void setOffsetY(qreal value);
  QColor color() const { return color_; }
  void setColor(const QColor& value);
  qreal spread() const;
  void paint(QPainter* painter) override;

  // The shadow's picture for a shape of `size` (a margin of twice the blur around it).
  static QImage render(QSizeF size, qreal cornerRadius, qreal blur, QColor color);

Q_SIGNALS:
  void shapeChanged();

private:
  void changed();

  qreal cornerRadius_ = 0, blur_ = 0, offsetX_ = 0, offsetY_ = 0;
  QColor color_ = Qt::transparent;
};

} // namespace tamberlyn::design
