#pragma once
// The launch splash's timeline: the mark's glow, the bright stroke running once round the mark,
// the name rising in, then the finish. It runs on the window's queue, so a test drives it with a
// simulated clock and the window with Qt's.
#include "kit/runtime/executor.h"

#include <cstddef>
#include <functional>
#include <memory>

namespace tamberlyn::design {

// What the splash shows; the view animates between successive states.
struct SplashState {
  bool glow = false;     // glow shown, mark enlarged
  double sweep = 0;      // leading end of the stroke along the outline (0..1.22)
  bool sweeping = false; // stroke visible
  bool named = false;    // title and credit shown
  friend bool operator==(const SplashState&, const SplashState&) = default;
};

inline constexpr double splashMarkSize = 150;
inline constexpr double splashSweepLength = 0.22;
inline constexpr double splashSweepEnd = 1.22;

class SplashTimeline {
public:
  using Changed = std::function<void(const SplashState&)>;
  using Finished = std::function<void()>;

  SplashTimeline(std::shared_ptr<Executor> queue, bool reduceMotion, Changed changed,
                 Finished finished);
  // A splash that goes before its end still finishes, once: the remaining steps apply at once.
  ~SplashTimeline();
  SplashTimeline(const SplashTimeline&) = delete;
  SplashTimeline& operator=(const SplashTimeline&) = delete;

  // Plays from now; a second call does nothing.
  void start();
  const SplashState& state() const { return state_; }
  bool isFinished() const { return finished_; }
  // Seconds from the start at which the timeline finishes.
  static double duration(bool reduceMotion) { return reduceMotion ? 0.9 : 1.55; }

private:
  void runFrom(std::size_t step);
  void finishNow();

  std::shared_ptr<Executor> queue_;
  bool reduceMotion_;
  Changed changed_;
  Finished finished_callback_;
  SplashState state_;
  bool started_ = false;
  bool finished_ = false;
  std::size_t next_ = 0;
  TimerHandle wait_;
};

// The trimmed part of the outline for a sweep value: 0.22 of the length behind its leading end.
struct SplashTrim {
  double from = 0;
  double to = 0;
};
SplashTrim splashTrim(double sweep);

// Every animated value at `seconds` from the start, for pictures at a fixed time: the glow and
// name as 0..1 progress, the stroke's leading end and its opacity.
struct SplashFrame {
  double glow = 0;
  double sweep = 0;
  double sweepOpacity = 0;
  double named = 0;
};
SplashFrame splashFrameAt(double seconds, bool reduceMotion);

} // namespace tamberlyn::design
