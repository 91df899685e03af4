// The gallery drawn offscreen in Ice and Midnight, as ui-snap draws it: pixels sampled where a
// single token shows through equal that token, so a swapped scheme, a wrong stop or a pill
// filled with the wrong colour shows in the picture itself.
#include "design/symbols.h"
#include "design/tokens.h"
#include "tests/host/app/support/qt_application.h"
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

} // namespace
} // namespace tamberlyn::design
