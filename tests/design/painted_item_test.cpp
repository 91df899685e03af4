// The design's painted surfaces (wallpaper, shadows, the tour's dimming) paint only once shown: a
// page never shown holds no picture, a change made while hidden is painted as the item shows, and
// an unchanged item shown again is not painted again.
#include "design/qt/painted_items.h"
#include "tests/host/app/support/qt_application.h"

#include <QColor>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <QSizeF>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace tamberlyn::design {
namespace {

const QColor ground(0, 0, 255);
const QColor painted(255, 0, 0);

// Fills itself red and counts its paints.
class CountingItem : public TambPaintedItem {
public:
  using TambPaintedItem::TambPaintedItem;
  void paint(QPainter* painter) override {
    ++paints;
    painter->fillRect(QRectF(0, 0, width(), height()), painted);
  }
  int paints = 0;
};

class PaintedItemTest : public ::testing::Test {
protected:
  void SetUp() override {
    window_.resize(80, 60);
    window_.setColor(ground);
    page_ = new QQuickItem(window_.contentItem());
    page_->setSize(QSizeF(80, 60));
    page_->setVisible(false);
    item_ = new CountingItem(page_);
    item_->setSize(QSizeF(40, 30));
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_, testing::viewDeadlineMs));
  }

  // The window as it draws now, after the scene's pending changes.
  QColor at(int x, int y) {
    for (int i = 0; i < 3; ++i)
      QCoreApplication::processEvents();
    return window_.grabWindow().pixelColor(x, y);
  }

  QGuiApplication& app_ = testing::qtApplication();
  QQuickWindow window_;
  QQuickItem* page_ = nullptr;
  CountingItem* item_ = nullptr;
};

TEST_F(PaintedItemTest, AHiddenItemPaintsNothingAndPaintsAsItShows) {
  EXPECT_EQ(at(10, 10), ground);
  EXPECT_EQ(item_->paints, 0) << "a page never shown painted its items";

  page_->setVisible(true);
  EXPECT_EQ(at(10, 10), painted);
  EXPECT_EQ(at(50, 40), ground);
  EXPECT_EQ(item_->paints, 1);

  // Shown again unchanged, it shows what it painted.
  page_->setVisible(false);
  EXPECT_EQ(at(10, 10), ground);
  page_->setVisible(true);
  EXPECT_EQ(at(10, 10), painted);
  EXPECT_EQ(item_->paints, 1);

  // Hidden, a change waits for the next showing.
  page_->setVisible(false);
  item_->update();
  item_->setSize(QSizeF(60, 50));
  EXPECT_EQ(at(10, 10), ground);
  EXPECT_EQ(item_->paints, 1);

  page_->setVisible(true);
  EXPECT_EQ(at(50, 40), painted) << "shown again at its old size";
  EXPECT_EQ(item_->paints, 2);
}

TEST_F(PaintedItemTest, AShownItemPaintsAgainOnUpdateAndResize) {
  page_->setVisible(true);
  EXPECT_EQ(at(10, 10), painted);
  const int first = item_->paints;
  item_->setSize(QSizeF(70, 55));
  EXPECT_EQ(at(65, 50), painted);
  EXPECT_EQ(item_->paints, first + 1);
  item_->update();
  EXPECT_EQ(at(65, 50), painted);
  EXPECT_EQ(item_->paints, first + 2);
}

} // namespace
} // namespace tamberlyn::design
