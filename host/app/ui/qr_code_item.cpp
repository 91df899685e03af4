/*
 * Builds the code image once per change of text, so that a repaint only scales the stored picture
 * to the item's size.
 */
#include "host/app/ui/qr_code_item.h"

#include "design/qt/brand.h"

#include <QPainter>

namespace tamberlyn {

QrCodeItem::QrCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(false);
  setSmooth(false);
}

void QrCodeItem::setText(const QString& text) {
  if (text == text_)
    return;
  text_ = text;
  // Replaced before `textChanged`, because `ready` reads this image on that signal.
  image_ = text.isEmpty() ? QImage() : design::qrCodeImage(text);
  update();
  Q_EMIT textChanged();
}

void QrCodeItem::paint(QPainter* painter) {
  if (image_.isNull())
    return;
  painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter->drawImage(QRectF(0, 0, width(), height()), image_);
}

} // namespace tamberlyn
