/*
 * Works out the tour's position and its overlay geometry from plain numbers, with no state beyond
 * the progress object's own index. tourCardLayout fixes the card's height before it calls
 * cardCenterY, because the choice of side depends on the height already cut to the overlay.
 */
#include "design/tour.h"

#include <algorithm>

namespace tamberlyn::design {

void TambTourProgress::start(int requested) {
  if (stepCount <= 0) {
    index.reset();
    return;
  }
  index = std::min(std::max(requested, 0), stepCount - 1);
}

void TambTourProgress::advance() {
  if (!index)
    return;
  const int next = *index + 1;
  if (next < stepCount)
    index = next;
  else
    index.reset();
}

void TambTourProgress::back() {
  if (index)
    index = std::max(*index - 1, 0);
}

std::optional<TourRect> highlightRect(std::optional<TourRect> target, double width,
                                      double height) {
  if (!target)
    return std::nullopt;
  const double left = std::max(target->x - 6, 0.0);
  const double top = std::max(target->y - 6, 0.0);
  const double right = std::min(target->maxX() + 6, width);
  const double bottom = std::min(target->maxY() + 6, height);
  // A target beyond an edge makes the clamped sides cross: x = 500 in a width of 400 gives left
  // 494 and right 400, so nothing is returned.
  if (right <= left || bottom <= top)
    return std::nullopt;
  return TourRect{left, top, right - left, bottom - top};
}

double cardCenterY(double height, double cardHeight, std::optional<TourRect> highlight) {
  if (!highlight)
    return height / 2;
  // The 28 is the gap of 12 plus 16 kept free at the overlay's edge. With height 800, highlight
  // bottom 300 and card 336, 664 fits and the centre is 480.
  if (height >= highlight->maxY() + cardHeight + 28)
    return highlight->maxY() + 12 + cardHeight / 2;
  if (highlight->y - cardHeight - 28 >= 0)
    return highlight->y - 12 - cardHeight / 2;
  return height / 2;
}

TourCardLayout tourCardLayout(double width, double height, double cardHeight,
                              double actionsHeight, std::optional<TourRect> highlight) {
  TourCardLayout card;
  card.width = std::min(360.0, std::max(1.0, width - 32));
  card.height = std::min(std::max(height - 32, 1.0), cardHeight + actionsHeight);
  card.scrollHeight = std::min(cardHeight, std::max(1.0, height - 32 - actionsHeight));
  card.centerX = width / 2;
  card.centerY = cardCenterY(height, card.height, highlight);
  return card;
}

} // namespace tamberlyn::design
