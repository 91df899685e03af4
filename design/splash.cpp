/*
 * Plays the opening animation in two forms. `SplashTimeline` walks a list of timed steps, changing
 * a state and reporting it after each, while `splashFrameAt` computes the values for any moment
 * without a queue. The marks at 0.3 and 0.9 s stand in both, so change them together. The finish
 * callback runs at most once, also when a started timeline is destroyed midway.
 */
#include "design/splash.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <span>

namespace tamberlyn::design {

namespace {

// Times must not decrease, and a null `apply` must close each list: `runFrom` looks one step ahead
// after each step it applies.
struct Step {
  double at; // seconds from the start
  void (*apply)(SplashState&);
};

// The last step of each list is the finish.
constexpr std::array<Step, 4> fullSteps = {{
    {0.0,
     [](SplashState& s) {
       s.glow = true;
       s.sweeping = true;
       s.sweep = splashSweepEnd;
     }},
    {0.3, [](SplashState& s) { s.named = true; }},
    {0.9, [](SplashState& s) { s.sweeping = false; }},
    {1.55, nullptr},
}};
constexpr std::array<Step, 2> reducedSteps = {{
    {0.0,
     [](SplashState& s) {
       s.glow = true;
       s.named = true;
     }},
    {0.9, nullptr},
}};

std::span<const Step> stepsFor(bool reduceMotion) {
  if (reduceMotion)
    return reducedSteps;
  return fullSteps;
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
double easeOut(double p) { return 1 - (1 - p) * (1 - p); }
double easeInOut(double p) { return p < 0.5 ? 2 * p * p : 1 - std::pow(-2 * p + 2, 2) / 2; }

// A spring of response 0.6 s and damping fraction 0.88 settling on 1.
double spring(double t) {
  if (t <= 0)
    return 0;
  constexpr double response = 0.6;
  constexpr double damping = 0.88;
  const double omega = 2 * std::numbers::pi / response;
  const double decay = damping * omega;
  const double omegaD = omega * std::sqrt(1 - damping * damping);
  // The sine term makes the motion start at rest. Damping must stay below 1, or `omegaD` is zero
  // and divides. The curve passes 1 slightly, so `splashFrameAt` clamps it.
  return 1 - std::exp(-decay * t) * (std::cos(omegaD * t) + decay / omegaD * std::sin(omegaD * t));
}

} // namespace

SplashTimeline::SplashTimeline(std::shared_ptr<Executor> queue, bool reduceMotion,
                               Changed changed, Finished finished)
    : queue_(std::move(queue)), reduceMotion_(reduceMotion), changed_(std::move(changed)),
      finished_callback_(std::move(finished)) {}

SplashTimeline::~SplashTimeline() {
  // Comes first because the waiting task holds a bare `this`.
  wait_.cancel();
  if (started_ && !finished_) {
    // The view is going: no more changes to draw, only the finish the owner waits for.
    changed_ = nullptr;
    finishNow();
  }
}

void SplashTimeline::start() {
  if (started_)
    return;
  started_ = true;
  runFrom(0);
}

void SplashTimeline::runFrom(std::size_t step) {
  const auto steps = stepsFor(reduceMotion_);
  next_ = step;
  while (next_ < steps.size()) {
    const Step& current = steps[next_];
    if (!current.apply) {
      finishNow();
      return;
    }
    current.apply(state_);
    if (changed_)
      changed_(state_);
    ++next_;
    // The full list waits 0.3, 0.6 and 0.65 s in turn; steps at equal times run in one pass.
    const double wait = steps[next_].at - current.at;
    if (wait > 0) {
      const std::size_t resume = next_;
      wait_ = queue_->after(fromSeconds(wait), [this, resume] { runFrom(resume); });
      return;
    }
  }
}

// Applies the steps left without reporting them, so the state ends complete. The flag is set and
// the callback moved out before the call, so the callback may destroy the timeline.
void SplashTimeline::finishNow() {
  if (finished_)
    return;
  const auto steps = stepsFor(reduceMotion_);
  for (; next_ < steps.size(); ++next_)
    if (steps[next_].apply)
      steps[next_].apply(state_);
  finished_ = true;
  if (auto finished = std::move(finished_callback_))
    finished();
}

// Past 1 the head stays put while the tail moves on, so the streak shrinks away.
SplashTrim splashTrim(double sweep) {
  return {std::max(0.0, sweep - splashSweepLength), std::min(1.0, sweep)};
}

SplashFrame splashFrameAt(double t, bool reduceMotion) {
  SplashFrame frame;
  if (t < 0)
    return frame;
  if (reduceMotion) {
    frame.glow = easeOut(clamp01(t / 0.3));
    frame.named = frame.glow;
    return frame;
  }
  frame.glow = easeOut(clamp01(t / 0.7));
  frame.sweep = splashSweepEnd * easeInOut(clamp01(t / 0.85));
  // Full until 0.9 s, then fading: at 1.025 s the ease gives 0.75, leaving 0.25.
  frame.sweepOpacity = t < 0.9 ? 1.0 : 1 - easeOut(clamp01((t - 0.9) / 0.25));
  frame.named = t < 0.3 ? 0.0 : clamp01(spring(t - 0.3));
  return frame;
}

} // namespace tamberlyn::design
