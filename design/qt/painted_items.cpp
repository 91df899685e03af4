#include "design/qt/painted_items.h"

#include "design/geometry.h"
#include "design/qt/tamb_colors.h"
#include "design/tokens.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QRadialGradient>
#include <QSGImageNode>
#include <QSGTexture>
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace tamberlyn::design {

namespace {

QColor withOpacity(std::uint32_t rgb, double opacity) {
  return toQColor({rgb, opacity});
}

void paintGlow(QPainter* painter, const Glow& glow, QColor colour) {
  QRadialGradient gradient(QPointF(glow.centreX, glow.centreY), glow.endRadius);
  QColor clear = colour;
  clear.setAlphaF(0);
  gradient.setColorAt(0, colour);
  gradient.setColorAt(1, clear);
  const QRectF square(glow.centreX - glow.square / 2, glow.centreY - glow.square / 2, glow.square,
                      glow.square);
  painter->fillRect(square, gradient);
}

} // namespace

TambPaintedItem::TambPaintedItem(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents);
}

void TambPaintedItem::paint(QPainter*) {}

QSGNode* TambPaintedItem::updatePaintNode(QSGNode* node, UpdatePaintNodeData*) {
  auto* image = static_cast<QSGImageNode*>(node);
  QQuickWindow* shownIn = window();
  const qreal ratio = shownIn ? shownIn->effectiveDevicePixelRatio() : 1.0;
  const QSize pixels(static_cast<int>(std::ceil(width() * ratio)),
                     static_cast<int>(std::ceil(height() * ratio)));
  if (shownIn == nullptr || pixels.isEmpty()) {
    delete image;
    needsPaint_ = true;
    return nullptr;
  }
  // The scene graph updates hidden items too: a hidden one paints when it shows.
  if (!isVisible()) {
    needsPaint_ = true;
    return image;
  }
  QImage picture(pixels, QImage::Format_ARGB32_Premultiplied);
  picture.setDevicePixelRatio(ratio);
  picture.fill(Qt::transparent);
  {
    QPainter painter(&picture);
    if (antialiasing())
      painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                             QPainter::SmoothPixmapTransform);
    paint(&painter);
  }
  // The texture takes its own copy; the picture goes at the end of this call.
  std::unique_ptr<QSGTexture> texture(
      shownIn->createTextureFromImage(picture, QQuickWindow::TextureHasAlphaChannel));
  if (!texture) {
    delete image;
    return nullptr;
  }
  if (image == nullptr) {
    image = shownIn->createImageNode();
    image->setOwnsTexture(true);
  }
  image->setFiltering(smooth() ? QSGTexture::Linear : QSGTexture::Nearest);
  image->setSourceRect(QRectF(QPointF(0, 0), QSizeF(pixels)));
  image->setRect(QRectF(0, 0, pixels.width() / ratio, pixels.height() / ratio));
  image->setTexture(texture.release());
  needsPaint_ = false;
  return image;
}

void TambPaintedItem::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if ((change == ItemVisibleHasChanged && value.boolValue && needsPaint_) ||
      change == ItemSceneChange || change == ItemDevicePixelRatioHasChanged ||
      change == ItemAntialiasingHasChanged)
    update();
}

void TambPaintedItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  if (newGeometry.size() != oldGeometry.size())
    update();
}

TambWallpaperPainter::TambWallpaperPainter(QQuickItem* parent) : TambPaintedItem(parent) {
  setAcceptedMouseButtons(Qt::NoButton);
  setAntialiasing(true);
}

void TambWallpaperPainter::setDark(bool dark) {
  if (dark == dark_)
    return;
  dark_ = dark;
  Q_EMIT darkChanged();
  update();
}

void TambWallpaperPainter::paint(QPainter* painter) {
  const qreal w = width();
  const qreal h = height();
  if (w <= 0 || h <= 0)
    return;
  // Gradient stops from the top-leading to the bottom-trailing corner, in the unit square
  // stretched over the item, so the bottom-leading corner always sits halfway.
  const std::uint32_t darkStops[] = {TambPalette::night.dark.rgb, 0x0D1530, 0x1A1D44};
  const std::uint32_t lightStops[] = {0xDCE6FF, 0xD9DEFA, 0xE3DAFB};
  const auto* stops = dark_ ? darkStops : lightStops;
  // Drawn in the unit square stretched over the item, so the lines of equal colour run corner
  // to corner along the other diagonal whatever the item's shape.
  QLinearGradient gradient(0, 0, 1, 1);
  gradient.setColorAt(0.0, withOpacity(stops[0], 1));
  gradient.setColorAt(0.5, withOpacity(stops[1], 1));
  gradient.setColorAt(1.0, withOpacity(stops[2], 1));
  painter->save();
  painter->scale(w, h);
  painter->fillRect(QRectF(0, 0, 1, 1), gradient);
  painter->restore();

  const auto glows = wallpaperGlows(w, h);
  paintGlow(painter, glows.blue, withOpacity(TambPalette::glow.dark.rgb, dark_ ? 0.32 : 0.45));
  paintGlow(painter, glows.violet,
            withOpacity(TambPalette::glowViolet.dark.rgb, dark_ ? 0.30 : 0.32));
  paintGlow(painter, glows.warm, withOpacity(0xFFD9A8, dark_ ? 0.06 : 0.16));
}

TambShadow::TambShadow(QQuickItem* parent) : TambPaintedItem(parent) {
  setAcceptedMouseButtons(Qt::NoButton);
  setAntialiasing(true);
}

void TambShadow::setCornerRadius(qreal value) {
  if (value != cornerRadius_) {
    cornerRadius_ = value;
    changed();
  }
}
void TambShadow::setBlur(qreal value) {
  if (value != blur_) {
    blur_ = value;
    changed();
  }
}
void TambShadow::setOffsetX(qreal value) {
  if (value != offsetX_) {
    offsetX_ = value;
    changed();
  }
}
void TambShadow::setOffsetY(qreal value) {
  if (value != offsetY_) {
    offsetY_ = value;
    changed();
  }
}
void TambShadow::setColor(const QColor& value) {
  if (value != color_) {
    color_ = value;
    changed();
  }
}

void TambShadow::changed() {
  Q_EMIT shapeChanged();
  update();
}

qreal TambShadow::spread() const {
  return std::ceil(blur_ * 2) + 1 + std::ceil(std::max(std::abs(offsetX_), std::abs(offsetY_)));
}

QImage TambShadow::render(QSizeF size, qreal cornerRadius, qreal blur, QColor color) {
  const int m = static_cast<int>(std::ceil(blur * 2) + 1);
  const int w = static_cast<int>(std::ceil(size.width())) + 2 * m;
  const int h = static_cast<int>(std::ceil(size.height())) + 2 * m;
  if (w <= 0 || h <= 0)
    return {};
  // Coverage of the shape as alpha, then blurred with three box passes (close to a Gaussian
  // whose standard deviation is half the radius, as the design's shadow radius means). The
  // loops walk plain pointers: a window draws a dozen shadows, and an unoptimized build pays for
  // every call made per pixel.
  std::vector<float> alphaBuffer(static_cast<std::size_t>(w) * h, 0.0f);
  float* const alpha = alphaBuffer.data();
  {
    QImage shape(w, h, QImage::Format_Alpha8);
    shape.fill(0);
    QPainter p(&shape);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRoundedRect(QRectF(m, m, size.width(), size.height()), cornerRadius, cornerRadius);
    p.end();
    for (int y = 0; y < h; ++y) {
      const uchar* line = shape.constScanLine(y);
      float* row = alpha + static_cast<std::size_t>(y) * w;
      for (int x = 0; x < w; ++x)
        row[x] = line[x] / 255.0f;
    }
  }
  const double sigma = blur / 2.0;
  if (sigma > 0.01) {
    // Box width for three passes approximating the Gaussian.
    const int box = std::max(1, static_cast<int>(std::lround(std::sqrt(4.0 * sigma * sigma + 1))));
    const int half = box / 2;
    const double width = 2 * half + 1;
    std::vector<float> outBuffer(static_cast<std::size_t>(std::max(w, h)));
    float* const out = outBuffer.data();
    // One line of `length` values `stride` apart, replaced by its running box average.
    const auto blurLine = [half, width, out](float* first, std::ptrdiff_t stride, int length) {
      double sum = 0;
      for (int i = 0; i <= half && i < length; ++i)
        sum += first[i * stride];
      for (int i = 0; i < length; ++i) {
        out[i] = static_cast<float>(sum / width);
        if (i - half >= 0)
          sum -= first[(i - half) * stride];
        if (i + half + 1 < length)
          sum += first[(i + half + 1) * stride];
      }
      for (int i = 0; i < length; ++i)
        first[i * stride] = out[i];
    };
    for (int i = 0; i < 3; ++i) {
      for (int y = 0; y < h; ++y)
        blurLine(alpha + static_cast<std::size_t>(y) * w, 1, w);
      for (int x = 0; x < w; ++x)
        blurLine(alpha + x, w, h);
    }
  }
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  const float base = static_cast<float>(color.alphaF());
  const int red = color.red(), green = color.green(), blue = color.blue();
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    const float* row = alpha + static_cast<std::size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const float a = row[x] * base;
      const int a8 = std::clamp(static_cast<int>(std::lround(a * 255)), 0, 255);
      line[x] = qPremultiply(qRgba(red, green, blue, a8));
    }
  }
  return image;
}

void TambShadow::paint(QPainter* painter) {
  if (color_.alpha() == 0 || width() <= 0 || height() <= 0)
    return;
  const qreal s = spread();
  const QSizeF shape(width() - 2 * s, height() - 2 * s);
  if (shape.width() <= 0 || shape.height() <= 0)
    return;
  // Made for this paint alone: the scene keeps what the item painted, so a picture kept beside it
  // would double each shadow's memory for as long as a window shows it.
  const QImage picture = render(shape, cornerRadius_, blur_, color_);
  // The picture has a margin of its own around the shape.
  const qreal m = std::ceil(blur_ * 2) + 1;
  painter->drawImage(QPointF(s - m + offsetX_, s - m + offsetY_), picture);
}

} // namespace tamberlyn::design
