// Where the camera window first opens beside the main window: right of it when the screen's work
// area has room, else left of it, top edges level (moved up to fit), else centred.
#include "host/app/ui/window_manager.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

TEST(WindowPlace, TheCameraWindowOpensBesideTheMainWindow) {
  const QRect screen(0, 0, 1920, 1080);
  const QSize camera(520, 400);
  struct Case {
    const char* what;
    QRect main;
    QRect available;
    QPoint expected;
  };
  const std::vector<Case> cases = {
      {"room on the right", QRect(100, 80, 980, 700), screen, QPoint(1092, 80)},
      {"exactly room on the right", QRect(100, 80, 1288, 700), screen, QPoint(1400, 80)},
      {"room only on the left", QRect(800, 80, 980, 700), screen, QPoint(268, 80)},
      {"low on the screen: moved up to fit", QRect(100, 900, 980, 700), screen, QPoint(1092, 680)},
      {"no room on either side", QRect(300, 80, 1400, 700), screen, QPoint(700, 340)},
      {"a second screen's work area", QRect(2000, 100, 980, 700), QRect(1920, 0, 2560, 1440),
       QPoint(2992, 100)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(placeBeside(c.main, camera, c.available), c.expected) << c.what;
}

} // namespace
} // namespace tamberlyn
