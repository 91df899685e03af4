// The crescent's outline numbers, the application icon's tile, and the QR picture a device reads.
#include "design/geometry.h"
#include "design/qr_code.h"
#include "design/qt/brand.h"
#include "design/qt/brand_items.h"
#include "tests/host/app/support/qt_application.h"
#include "tests/support/qr_reader.h"

#include <QGuiApplication>
#include <QIcon>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>
#include <gtest/gtest.h>
#include <string>

namespace tamberlyn::design {
namespace {

// The curve segments' ends, in order; a line segment (an arc not starting where the last ended)
// counts as a gap.
struct Walk {
  std::vector<QPointF> gaps;  // each line's length as a point (dx, dy)
  QPointF lastCurveEnd;
};

Walk walk(const QPainterPath& path) {
  Walk w;
  QPointF current;
  for (int i = 0; i < path.elementCount(); ++i) {
    const auto e = path.elementAt(i);
    switch (e.type) {
    case QPainterPath::MoveToElement:
      current = e;
      break;
    case QPainterPath::LineToElement:
      w.gaps.push_back(QPointF(e) - current);
      current = e;
      break;
    case QPainterPath::CurveToElement:
      break;
    case QPainterPath::CurveToDataElement:
      current = e;
      if (i + 1 >= path.elementCount() ||
          path.elementAt(i + 1).type != QPainterPath::CurveToDataElement)
        w.lastCurveEnd = current;
      break;
    }
  }
  return w;
}

double distance(QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }

TEST(TamberlynMark, ArcsJoinAndTheLastEndsAtTheStart) {
  // With y pointing down, each arc ends where the next begins; a flipped angle convention
  // would leave the last arc far from the start.
  const auto arcs = tamberlynMarkArcs();
  ASSERT_EQ(arcs.size(), 4u);
  EXPECT_LT(distance(arcs[0].begin(), tamberlynMarkStart), 0.001);
  for (std::size_t i = 0; i + 1 < arcs.size(); ++i)
    EXPECT_LT(distance(arcs[i].end(), arcs[i + 1].begin()), 0.001) << "arc " << i;
  EXPECT_LT(distance(arcs.back().end(), tamberlynMarkStart), 0.001);

  // Qt's curves for the arcs follow them to well within a hundredth of a unit (a hair at any
  // size the mark is drawn). On a 64-unit square one grid unit is one point.
  const auto path = tamberlynMarkPath(QRectF(0, 0, 64, 64));
  const auto w = walk(path);
  for (const auto& gap : w.gaps)
    EXPECT_LT(std::hypot(gap.x(), gap.y()), 0.01) << gap.x() << "," << gap.y();
  EXPECT_LT(distance(w.lastCurveEnd, tamberlynMarkStart), 0.01);
  // The outer rim reaches 21 units from the centre: left of it at x = 11, below it at y = 53.
  const QRectF bounds = path.boundingRect();
  EXPECT_NEAR(bounds.left(), 11, 0.01);
  EXPECT_NEAR(bounds.bottom(), 53, 0.01);
  // The crescent opens to the upper right: the rim's centre is filled, the hollow is not.
  EXPECT_TRUE(path.contains(QPointF(14, 32)));
  EXPECT_FALSE(path.contains(QPointF(36, 28)));
  EXPECT_EQ(path.fillRule(), Qt::WindingFill);
}

TEST(TamberlynMark, FitsSquareAndCentredInAnyRectangle) {
  const auto wide = tamberlynMarkPath(QRectF(0, 0, 200, 100)).boundingRect();
  const auto unit = tamberlynMarkPath(QRectF(50, 0, 100, 100)).boundingRect();
  EXPECT_NEAR(wide.left(), unit.left(), 1e-9);
  EXPECT_NEAR(wide.top(), unit.top(), 1e-9);
  EXPECT_NEAR(wide.width(), unit.width(), 1e-9);
  // The rim's circle is 42 of 64 units across, centred on the rectangle's centre.
  EXPECT_NEAR(wide.left(), 100 - 21 * 100.0 / 64, 0.02);
  EXPECT_NEAR(wide.bottom(), 50 + 21 * 100.0 / 64, 0.02);

  const auto empty = tamberlynMarkPath(QRectF(10, 20, 0, 0));
  EXPECT_NEAR(empty.boundingRect().width(), 0, 1e-9);
  EXPECT_NEAR(empty.boundingRect().center().x(), 10, 1e-9);
  EXPECT_NEAR(empty.boundingRect().center().y(), 20, 1e-9);
}

TEST(TamberlynMark, AppIconTile) {
  const auto rounded = appIconGeometry(100, true);
  EXPECT_DOUBLE_EQ(rounded.tile, 80);
  EXPECT_DOUBLE_EQ(rounded.cornerRadius, 18);
  EXPECT_DOUBLE_EQ(rounded.margin, 10);
  const auto square = appIconGeometry(100, false);
  EXPECT_DOUBLE_EQ(square.tile, 100);
  EXPECT_DOUBLE_EQ(square.cornerRadius, 0);
}

TEST(TamberlynMark, WindowIconFollowsTheAppearance) {
  testing::qtApplication();
  auto iconImage = [] {
    return QGuiApplication::windowIcon().pixmap(QSize(64, 64)).toImage().convertToFormat(
        QImage::Format_ARGB32);
  };
  setDockIcon(TambAppearance::midnight);
  const QImage midnight = iconImage();
  setDockIcon(TambAppearance::ice);
  const QImage ice = iconImage();
  // No icon installed beside the test program: `system` draws the light icon as the bundle's.
  setDockIcon(TambAppearance::system);
  const QImage system = iconImage();
  ASSERT_FALSE(midnight.isNull());
  EXPECT_NE(midnight, ice);
  EXPECT_EQ(system, ice);
  EXPECT_EQ(ice, renderAppIcon(64, false).convertToFormat(QImage::Format_ARGB32));
  QGuiApplication::setWindowIcon(QIcon());
}

TEST(TamberlynMark, AppIconDrawsItsSchemeTile) {
  testing::qtApplication();
  struct Case {
    bool dark;
    QRgb topCentre; // the tile's gradient starts at its top edge, beyond the glow
  };
  for (const Case& c : {Case{false, 0xF4F8FF}, Case{true, 0x16204A}}) {
    const QImage icon = renderAppIcon(100, c.dark);
    ASSERT_EQ(icon.size(), QSize(100, 100));
    EXPECT_EQ(qAlpha(icon.pixel(2, 2)), 0) << "the margin outside the rounded tile is clear";
    const QRgb top = icon.pixel(50, 11);
    EXPECT_NEAR(qRed(top), qRed(c.topCentre), 6);
    EXPECT_NEAR(qGreen(top), qGreen(c.topCentre), 6);
    EXPECT_NEAR(qBlue(top), qBlue(c.topCentre), 6);
  }
  const QImage square = renderAppIcon(100, false, false);
  EXPECT_EQ(qAlpha(square.pixel(0, 0)), 255) << "an unrounded icon fills its corners";
}

testing::GreyImage onPanel(const QImage& code, int padding) {
  testing::GreyImage image;
  image.width = code.width() + 2 * padding;
  image.height = code.height() + 2 * padding;
  image.pixels.assign(static_cast<std::size_t>(image.width) * image.height, 255);
  const QImage grey = code.convertToFormat(QImage::Format_Grayscale8);
  for (int y = 0; y < grey.height(); ++y)
    for (int x = 0; x < grey.width(); ++x)
      image.pixels[static_cast<std::size_t>(y + padding) * image.width + x + padding] =
          grey.constScanLine(y)[x];
  return image;
}

TEST(QRCodeImage, ReadsBackOnThePanelsPadding) {
  testing::qtApplication();
  const std::string links[] = {
      "tamberlyn://pair?h=6E0B3A12-1C2D-4E5F-8A9B-0C1D2E3F4A5B&n=Studio&t=WlpaWlpaWlpaWlpaWlpaWg",
      // Case is kept: a code folded to capitals would send a different token.
      "tamberlyn://pair?h=A&n=Ana%27s%20Desk%20%26%20Studio&t=aBcDeF-_gHiJ",
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link);
    const QImage code = qrCodeImage(QString::fromStdString(link));
    ASSERT_FALSE(code.isNull());
    const auto modules = encodeQr(link);
    ASSERT_TRUE(modules);
    // 8 pixels per module, no quiet zone of its own: the first module row is the finder's dark.
    EXPECT_EQ(code.width(), modules->width * qrPixelsPerModule);
    EXPECT_EQ(code.height(), code.width());
    EXPECT_EQ(qGray(code.pixel(0, 0)), 0);
    EXPECT_EQ(qGray(code.pixel(7, 7)), 0);
    // Nearest neighbour only: every pixel is black or white.
    for (int y = 0; y < code.height(); y += 3)
      for (int x = 0; x < code.width(); x += 3) {
        const int g = qGray(code.pixel(x, y));
        ASSERT_TRUE(g == 0 || g == 255) << x << "," << y << " is " << g;
      }
    EXPECT_EQ(testing::readQRCodes(onPanel(code, 32)), std::vector<std::string>{link});
  }
}

TEST(QRCodeImage, TooLongOrEmptyGivesNoImage) {
  testing::qtApplication();
  EXPECT_TRUE(qrCodeImage(QString(3000, QLatin1Char('a'))).isNull());
  EXPECT_FALSE(encodeQr(std::string(3000, 'a')).has_value());
  EXPECT_TRUE(qrCodeImage(QString()).isNull());
  // The longest text level M holds in bytes still encodes (version 40: 2,331 bytes).
  EXPECT_FALSE(qrCodeImage(QString(2331, QLatin1Char('a'))).isNull());
  EXPECT_TRUE(qrCodeImage(QString(2332, QLatin1Char('a'))).isNull());
}

TEST(QRCodeImage, ProviderTakesThePercentEncodedText) {
  testing::qtApplication();
  TambQRCodeProvider provider;
  const QString link = QStringLiteral("tamberlyn://pair?h=A&n=Ana%27s%20Desk&t=x");
  QSize size;
  const QImage image = provider.requestImage(
      QString::fromUtf8(QUrl::toPercentEncoding(link)), &size, QSize());
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(size, image.size());
  EXPECT_EQ(testing::readQRCodes(onPanel(image, 32)), std::vector<std::string>{link.toStdString()});
}

} // namespace
} // namespace tamberlyn::design
