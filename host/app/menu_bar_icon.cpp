/*
 * Paints the tray icon separately for each size instead of scaling one picture. menuBarIcon asks
 * menuBarIconImage for every size and puts moonImage in place of a null result, so the fallback is
 * decided size by size. The finished icon is kept in a static, so the first call needs a running
 * QGuiApplication, which pixmaps require.
 */
#include "host/app/menu_bar_icon.h"

#include "design/qt/brand.h"
#include "design/qt/tamb_theme.h"
#include "design/symbols.h"
#include "design/tokens.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>

namespace tamberlyn {

namespace {
constexpr int iconSizes[] = {16, 22, 24, 32, 48, 64};

QColor nightColor() {
  const auto rgb = design::TambPalette::night.light;
  return QColor(rgb.red(), rgb.green(), rgb.blue());
}

// The "moon" symbol from the bundled symbol font, white on the same ground.
QImage moonImage(int pixels) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(nightColor());
  painter.drawRoundedRect(QRectF(0, 0, pixels, pixels), pixels * 0.22, pixels * 0.22);
  QFont font(QStringLiteral("Material Icons"));
  // Whole-number arithmetic: 16 pixels give a 12 pixel glyph, 22 give 66 / 4 = 16.
  font.setPixelSize(pixels * 3 / 4);
  painter.setFont(font);
  painter.setPen(Qt::white);
  const auto glyph = design::symbolCodepoint("moon").value_or(0x263E);
  painter.drawText(QRectF(0, 0, pixels, pixels), Qt::AlignCenter,
                   QString::fromUcs4(reinterpret_cast<const char32_t*>(&glyph), 1));
  return image;
}
} // namespace

QImage menuBarIconImage(int pixels) {
  if (pixels <= 0)
    return {};
  const QRectF frame(0, 0, pixels, pixels);
  // The 12% margin on each side leaves 76% for the mark: at 32 pixels, 3.84 off each edge and
  // 24.32 across.
  const auto mark = design::tamberlynMarkPath(
      frame.adjusted(pixels * 0.12, pixels * 0.12, -pixels * 0.12, -pixels * 0.12));
  if (mark.isEmpty())
    return {};
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull())
    return {};
  // A new QImage holds uninitialised memory, which would show in the corners outside the rounded
  // ground.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(nightColor());
  painter.drawRoundedRect(frame, pixels * 0.22, pixels * 0.22);
  painter.setBrush(Qt::white);
  painter.drawPath(mark);
  return image;
}

QIcon menuBarIcon() {
  static const QIcon icon = [] {
    // Comes before any drawing because moonImage picks its font by family name, and Qt would
    // substitute another for one not loaded.
    design::TambType::loadFonts();
    QIcon made;
    for (const int size : iconSizes) {
      auto image = menuBarIconImage(size);
      if (image.isNull())
        image = moonImage(size);
      made.addPixmap(QPixmap::fromImage(image));
    }
    return made;
  }();
  return icon;
}

} // namespace tamberlyn
