/*
 * Turns the crescent's geometry into paths, gradients and finished images. The mark's path and
 * gradient share one 64-unit grid, so `paintAppIcon` gives both the same square tile and the
 * colours land on the intended part of the shape. `renderAppIcon` wraps that painting in an image
 * of its own, which `setDockIcon` uses when it has no installed icon to load. The QR picture
 * stands apart and only expands a module matrix into pixels. Nothing is cached between calls.
 */
#include "design/qt/brand.h"

#include "design/geometry.h"
#include "design/qr_code.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace tamberlyn::design {

namespace {

double degrees(double radians) { return radians * 180.0 / std::numbers::pi; }

// Each starts where the one before ends; the last ends at the first one's start.
constexpr MarkArc markArcs[] = {
    {32, 32, 21, -1.1868148246, -5.4803519847},
    {49.6675, 24.8615, 1.945, -0.3838955474, -std::numbers::pi},
    {34.6, 29.4, 13.8, -0.2797130434, 5.2718150672},
    {39.1385, 14.3325, 1.945, 1.9546918742, -std::numbers::pi},
};

QColor rgb(unsigned value, double opacity = 1) {
  QColor c(QRgb(0xFF000000u | value));
  c.setAlphaF(static_cast<float>(opacity));
  return c;
}

} // namespace

QPointF MarkArc::pointAt(double angle) const {
  return {cx + r * std::cos(angle), cy + r * std::sin(angle)};
}

std::span<const MarkArc> tamberlynMarkArcs() { return markArcs; }

QPainterPath tamberlynMarkPath(const QRectF& rect) {
  const double u = std::min(rect.width(), rect.height()) / 64.0;
  const double ox = rect.center().x() - 32 * u;
  const double oy = rect.center().y() - 32 * u;
  QPainterPath path;
  path.setFillRule(Qt::WindingFill);
  // `arcTo` joins the current point to the arc's start with a straight line, so without this move
  // a stray edge would run in from the origin. The point is the first arc's start: 32 +
  // 21·cos(-1.1868) = 39.867 and 32 + 21·sin(-1.1868) = 12.529.
  path.moveTo(ox + tamberlynMarkStart.x() * u, oy + tamberlynMarkStart.y() * u);
  for (const MarkArc& arc : markArcs) {
    // `arcTo` takes the whole circle's bounding box. The first arc's angles reach it as 68 and 314
    // degrees.
    const QRectF box(ox + (arc.cx - arc.r) * u, oy + (arc.cy - arc.r) * u, 2 * arc.r * u,
                     2 * arc.r * u);
    // Qt measures degrees counter-clockwise on screen; the design's radians turn with y down.
    path.arcTo(box, -degrees(arc.start), -degrees(arc.sweep));
  }
  path.closeSubpath();
  return path;
}

// The end points are (12, 14) and (52, 50) on the 64-unit grid, written as fractions of `rect`.
// Pass a square: the mark fits the shorter side while these fractions stretch with both, so an
// oblong would pull them apart.
QLinearGradient tamberlynMarkGradient(bool dark, const QRectF& rect) {
  const auto at = [&](double x, double y) {
    return QPointF(rect.x() + x * rect.width(), rect.y() + y * rect.height());
  };
  QLinearGradient gradient(at(0.1875, 0.21875), at(0.8125, 0.78125));
  const unsigned darkStops[] = {0x8ED2FF, 0x6695FF, 0xA482FF};
  const unsigned lightStops[] = {0x2E9BEA, 0x3F6CF5, 0x8A5CF6};
  const unsigned* stops = dark ? darkStops : lightStops;
  gradient.setColorAt(0, rgb(stops[0]));
  gradient.setColorAt(0.52, rgb(stops[1]));
  gradient.setColorAt(1, rgb(stops[2]));
  return gradient;
}

void paintAppIcon(QPainter& painter, const QRectF& frame, bool dark, bool rounded) {
  const double size = std::min(frame.width(), frame.height());
  if (size <= 0)
    return;
  const auto geometry = appIconGeometry(size, rounded);
  const double t = geometry.tile;
  const QRectF tile(frame.center().x() - t / 2, frame.center().y() - t / 2, t, t);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QPainterPath shape;
  shape.addRoundedRect(tile, geometry.cornerRadius, geometry.cornerRadius);
  painter.setClipPath(shape);
  QLinearGradient fill(tile.topLeft(), tile.bottomLeft());
  fill.setColorAt(0, rgb(dark ? 0x16204A : 0xF4F8FF));
  fill.setColorAt(1, rgb(dark ? 0x0E1A3A : 0xDCE7FB));
  painter.fillRect(tile, fill);
  QRadialGradient glow(tile.center(), 0.4 * t);
  glow.setColorAt(0, rgb(0x8ED2FF, dark ? 0.3 : 0.12));
  glow.setColorAt(1, rgb(0x8ED2FF, 0));
  painter.fillRect(tile, glow);
  painter.setClipping(false);
  // The mark's shadow: a soft copy below it, built from a few faint offset layers.
  const double blur = 0.02 * t;
  const QPainterPath mark = tamberlynMarkPath(tile);
  const double opacity = dark ? 0.35 : 0.15;
  constexpr int layers = 4;
  for (int i = 0; i < layers; ++i) {
    // With a tile of 200 the blur is 4 and the layers spread by 1, 2, 3 and 4. The stroke is twice
    // that wide because half of it falls inside the outline. Uniting it with the mark gives one
    // fill, so the overlap is not darkened twice within a layer.
    const double spread = blur * (i + 1) / layers;
    QPainterPathStroker stroker;
    stroker.setWidth(2 * spread);
    stroker.setJoinStyle(Qt::RoundJoin);
    QPainterPath layer = mark.united(stroker.createStroke(mark));
    layer.translate(0, 0.01 * t);
    painter.setBrush(rgb(0x000000, opacity / layers));
    painter.drawPath(layer);
  }
  painter.setBrush(tamberlynMarkGradient(dark, tile));
  painter.drawPath(mark);
  painter.restore();
}

QImage renderAppIcon(int size, bool dark, bool rounded) {
  if (size <= 0)
    return {};
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds arbitrary pixels, and the artwork need not cover the corners.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  paintAppIcon(painter, QRectF(0, 0, size, size), dark, rounded);
  painter.end();
  return image;
}

void setDockIcon(TambAppearance appearance) {
  QIcon icon;
  if (appearance == TambAppearance::system) {
    // The bundle's own icon, installed beside the program; drawn when it is missing.
    const QString installed =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tamberlyn.png"));
    if (QFileInfo::exists(installed))
      icon = QIcon(installed);
  }
  if (icon.isNull()) {
    // `system` also gets here when its file is absent, and then takes the light artwork.
    const bool dark = appearance == TambAppearance::midnight;
    for (int size : {16, 32, 64, 128, 256})
      icon.addPixmap(QPixmap::fromImage(renderAppIcon(size, dark)));
  }
  QGuiApplication::setWindowIcon(icon);
}

QImage qrCodeImage(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  const auto modules = encodeQr(std::string_view(bytes.constData(), bytes.size()));
  if (!modules)
    return {};
  // A code 21 modules wide becomes 168 pixels, and pixel 15 falls in module 1 (15 / 8).
  const int side = modules->width * qrPixelsPerModule;
  QImage image(side, side, QImage::Format_Grayscale8);
  for (int y = 0; y < side; ++y) {
    uchar* line = image.scanLine(y);
    for (int x = 0; x < side; ++x)
      line[x] = modules->isDark(x / qrPixelsPerModule, y / qrPixelsPerModule) ? 0 : 255;
  }
  return image;
}

} // namespace tamberlyn::design
