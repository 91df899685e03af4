#pragma once
// The product's marks drawn with QPainter: the crescent's outline, its gradients, the application
// icon in each scheme, the window icon that follows the appearance, and a text's QR code as a
// picture. Everything here is plain drawing, so it looks the same offscreen and on screen.
#include "design/appearance.h"

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <span>

namespace tamberlyn::design {

// One arc of the crescent on its 64-unit grid: centre, radius, and the start and sweep in radians
// measured with y pointing down.
struct MarkArc {
  double cx, cy, r, start, sweep;
  QPointF pointAt(double angle) const;
  QPointF begin() const { return pointAt(start); }
  QPointF end() const { return pointAt(start + sweep); }
};
// The outer rim, the first rounded tip, the inner edge and the second tip, in drawing order.
std::span<const MarkArc> tamberlynMarkArcs();
inline constexpr QPointF tamberlynMarkStart{39.867, 12.529};

// The crescent of the 64-unit grid fitted square and centred in `rect`, filled non-zero. An empty
// rectangle gives a path collapsed on its centre.
QPainterPath tamberlynMarkPath(const QRectF& rect);

// The brand gradient of the mark over its frame `rect`: the dark scheme's or the light one's.
QLinearGradient tamberlynMarkGradient(bool dark, const QRectF& rect);

// The mark on its tile as the application icon, `size` pixels square.
void paintAppIcon(QPainter& painter, const QRectF& frame, bool dark, bool rounded);
QImage renderAppIcon(int size, bool dark, bool rounded = true);

// The window and application icon for the appearance: our Ice or Midnight artwork, or for
// `system` the bundle's own icon (the light icon, as the installed PNG beside the program).
void setDockIcon(TambAppearance appearance);

// `text` as a QR code, 8 pixels per module in black on white with no quiet zone (the panel's
// white padding is the quiet zone); a null image when the text cannot be encoded.
QImage qrCodeImage(const QString& text);
inline constexpr int qrPixelsPerModule = 8;

} // namespace tamberlyn::design
