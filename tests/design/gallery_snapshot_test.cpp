// The gallery drawn offscreen in Ice and Midnight, as ui-snap draws it: pixels sampled where a
// single token shows through equal that token, so a swapped scheme, a wrong stop or a pill
// filled with the wrong colour shows in the picture itself.
#include "design/symbols.h"
#include "design/tokens.h"
#include "tests/host/app/support/qt_application.h"
#include "tests/support/qr_reader.h"
#include "tools/ui-snap/snapshot.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QQuickItem>
#include <QQuickView>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace tamberlyn::design {
namespace {

std::string galleryFile() {
  const char* source = std::getenv("TAMBERLYN_SOURCE_DIR");
  return std::string(source ? source : ".") + "/design/gallery.qml";
}

::testing::AssertionResult sameColour(QRgb pixel, Rgba token, int tolerance = 1) {
  const int dr = std::abs(qRed(pixel) - token.red());
  const int dg = std::abs(qGreen(pixel) - token.green());
  const int db = std::abs(qBlue(pixel) - token.blue());
  if (dr <= tolerance && dg <= tolerance && db <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "pixel " << qRed(pixel) << "," << qGreen(pixel) << "," << qBlue(pixel) << " vs token "
         << token.red() << "," << token.green() << "," << token.blue();
}

struct SchemeCase {
  const char* scheme;
  ColorScheme colors;
  std::uint32_t wallpaperMiddleStop; // where the gradient's middle stop meets the corners
};

class GallerySnapshot : public ::testing::TestWithParam<SchemeCase> {};

TEST_P(GallerySnapshot, SampledPixelsEqualTheTokens) {
  testing::qtApplication();
  const auto& c = GetParam();
  uisnap::SnapshotOptions options;
  options.file = QString::fromStdString(galleryFile());
  options.scheme = QString::fromLatin1(c.scheme);
  options.size = QSize(1200, 800);
  options.time = QDateTime(QDate(2026, 6, 15), QTime(9, 41));
  const auto shot = uisnap::render(options);
  ASSERT_TRUE(shot.error.isEmpty()) << shot.error.toStdString();
  const QImage& image = shot.image;
  ASSERT_EQ(image.size(), QSize(1200, 800));

  // The bottom-leading corner lies on the middle stop's line, out of every glow's reach.
  EXPECT_TRUE(sameColour(image.pixel(0, 799), {c.wallpaperMiddleStop, 1})) << "bottom-leading";
  // The top-leading corner is the first stop under the blue glow: never the middle stop.
  EXPECT_FALSE(sameColour(image.pixel(0, 0), {c.wallpaperMiddleStop, 1}, 8)) << "top-leading";

  // Opaque pill fills, sampled inside the capsule between its round end and its label.
  auto pillPoint = [&](const char* name) {
    auto* pill = shot.view->rootObject()->findChild<QQuickItem*>(QString::fromLatin1(name));
    EXPECT_NE(pill, nullptr) << name;
    if (!pill)
      return QPoint();
    return pill->mapToScene(QPointF(8, pill->height() / 2)).toPoint();
  };
  EXPECT_TRUE(
      sameColour(image.pixel(pillPoint("primaryPill")), resolve(TambPalette::ink, c.colors)))
      << "primary pill";
  EXPECT_TRUE(sameColour(image.pixel(pillPoint("dangerPill")), {0xD70015, 1})) << "danger pill";
  // The secondary pill is glass over the wallpaper: lighter than the wallpaper in Ice, its own
  // dark fill in Midnight; never the primary's ink.
  EXPECT_FALSE(
      sameColour(image.pixel(pillPoint("secondaryPill")), resolve(TambPalette::ink, c.colors), 20))
      << "secondary pill";
}

INSTANTIATE_TEST_SUITE_P(DesignGallery, GallerySnapshot,
                         ::testing::Values(SchemeCase{"ice", ColorScheme::light, 0xD9DEFA},
                                           SchemeCase{"midnight", ColorScheme::dark, 0x0D1530}),
                         [](const auto& test) { return std::string(test.param.scheme); });

TEST(DesignSymbols, EveryNameHasAGlyphInTheBundledFont) {
  testing::qtApplication();
  const int id = QFontDatabase::addApplicationFont(
      QStringLiteral(":/tamberlyn/design/fonts/MaterialIcons-Regular.ttf"));
  ASSERT_GE(id, 0) << "the icon font is not in the resources";
  const auto families = QFontDatabase::applicationFontFamilies(id);
  ASSERT_FALSE(families.isEmpty());
  const QFontMetrics metrics{QFont(families.front())};
  for (const auto& entry : symbolTable())
    EXPECT_TRUE(metrics.inFontUcs4(entry.codepoint)) << entry.name;
  EXPECT_FALSE(symbolCodepoint("no.such.symbol").has_value());
}

uisnap::Snapshot renderFile(const std::string& file, const char* scheme) {
  uisnap::SnapshotOptions options;
  options.file = QString::fromStdString(file);
  options.scheme = QString::fromLatin1(scheme);
  options.size = QSize(1200, 800);
  options.time = QDateTime(QDate(2026, 6, 15), QTime(9, 41));
  return uisnap::render(options);
}

std::string sourceFile(const char* relative) {
  const char* source = std::getenv("TAMBERLYN_SOURCE_DIR");
  return std::string(source ? source : ".") + "/" + relative;
}

QRect sceneRect(QQuickItem* item) {
  return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
}

class BrandSnapshot : public ::testing::TestWithParam<SchemeCase> {};

TEST_P(BrandSnapshot, TheGallerysQRCodeReadsBackAsTheSampleLink) {
  testing::qtApplication();
  const auto shot = renderFile(galleryFile(), GetParam().scheme);
  ASSERT_TRUE(shot.error.isEmpty()) << shot.error.toStdString();
  auto* root = shot.view->rootObject();
  auto* panel = root->findChild<QQuickItem*>(QStringLiteral("qrPanel"));
  ASSERT_NE(panel, nullptr);
  // The white panel's own padding is the only quiet zone.
  const QImage crop =
      shot.image.copy(sceneRect(panel)).convertToFormat(QImage::Format_Grayscale8);
  testing::GreyImage grey;
  grey.width = crop.width();
  grey.height = crop.height();
  for (int y = 0; y < crop.height(); ++y)
    grey.pixels.insert(grey.pixels.end(), crop.constScanLine(y), crop.constScanLine(y) + crop.width());
  const std::string link = root->property("sampleLink").toString().toStdString();
  ASSERT_FALSE(link.empty());
  EXPECT_EQ(testing::readQRCodes(grey), std::vector<std::string>{link});
}

TEST_P(BrandSnapshot, TheTourRingsItsControlInTheGlowColour) {
  testing::qtApplication();
  const auto& c = GetParam();
  const auto shot = renderFile(sourceFile("design/snaps/tour.qml"), c.scheme);
  ASSERT_TRUE(shot.error.isEmpty()) << shot.error.toStdString();
  auto* root = shot.view->rootObject();
  auto* ring = root->findChild<QQuickItem*>(QStringLiteral("tourRing"));
  auto* pill = root->findChild<QQuickItem*>(QStringLiteral("primaryPill"));
  ASSERT_NE(ring, nullptr);
  ASSERT_NE(pill, nullptr);
  ASSERT_TRUE(ring->isVisible());
  // The ring sits 6 pt outside the control on every side.
  const QRect target = sceneRect(pill);
  const QRect ringRect = sceneRect(ring);
  EXPECT_EQ(ringRect.adjusted(6, 6, -6, -6), target);
  // Halfway along its top edge, inside the 2 pt line.
  const QRgb onRing = shot.image.pixel(ringRect.center().x(), ringRect.top() + 1);
  EXPECT_TRUE(sameColour(onRing, resolve(TambPalette::glow, c.colors), 2));
  // Outside the cut-out the screen is dimmed: darker than the same place without the tour.
  const auto plain = renderFile(galleryFile(), c.scheme);
  ASSERT_TRUE(plain.error.isEmpty());
  const QPoint far(1180, 780);
  EXPECT_LT(qGray(shot.image.pixel(far)), qGray(plain.image.pixel(far)));
  // Inside the cut-out, between the ring and the control, nothing is dimmed.
  const QPoint gap(ringRect.center().x(), ringRect.top() + 4);
  EXPECT_EQ(shot.image.pixel(gap), plain.image.pixel(gap));
}

INSTANTIATE_TEST_SUITE_P(DesignGallery, BrandSnapshot,
                         ::testing::Values(SchemeCase{"ice", ColorScheme::light, 0xD9DEFA},
                                           SchemeCase{"midnight", ColorScheme::dark, 0x0D1530}),
                         [](const auto& test) { return std::string(test.param.scheme); });

} // namespace
} // namespace tamberlyn::design
