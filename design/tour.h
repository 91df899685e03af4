#pragma once
// The guided tour's rules as plain values: where the tour stands, where the highlight and the
// card go. The overlay in QML only draws what these say.
#include <optional>

namespace tamberlyn::design {

// The tour's position. No index means the tour is not showing.
struct TambTourProgress {
  std::optional<int> index;
  int stepCount = 0;

  TambTourProgress() = default;
  explicit TambTourProgress(int count) : stepCount(count > 0 ? count : 0) {}

  // Opens the tour at `requested`, held inside the steps; an empty tour stays closed.
  void start(int requested);
  // The next step, or closed past the last.
  void advance();
  void back();
  void close() { index.reset(); }
  bool isOpen() const { return index.has_value(); }

  friend bool operator==(const TambTourProgress&, const TambTourProgress&) = default;
};

struct TourRect {
  double x = 0, y = 0, width = 0, height = 0;
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  friend bool operator==(const TourRect&, const TourRect&) = default;
};

// The target grown by 6 on every side and clipped to the overlay of `width` × `height`; nothing
// when there is no target or it lies wholly outside.
std::optional<TourRect> highlightRect(std::optional<TourRect> target, double width,
                                      double height);

// The card's frame for an overlay of `width` × `height`, from the measured heights of its
// scrolling part and its button row.
struct TourCardLayout {
  double width = 0;
  double height = 0;       // the estimate the placement uses
  double scrollHeight = 0; // the scrolling part, so the card never exceeds the overlay less 32
  double centerX = 0;
  double centerY = 0;
};

inline constexpr double tourInitialCardHeight = 260;
inline constexpr double tourInitialActionsHeight = 76;

TourCardLayout tourCardLayout(double width, double height, double cardHeight,
                              double actionsHeight, std::optional<TourRect> highlight);

// Below the highlight when it fits, else above, else the middle of the overlay.
double cardCenterY(double height, double cardHeight, std::optional<TourRect> highlight);

} // namespace tamberlyn::design
