#pragma once
// Prints, after the usual table, each figure that matters as a ratio to its baseline measured in
// the same run, beside the target it should meet. A loaded machine moves both sides of a ratio
// together, so the ratios stay comparable where the absolute figures do not.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamberlyn::bench {

struct Measured {
  // CPU time for single-threaded benchmarks, which a loaded machine disturbs least; real (or
  // manual) time where the benchmark measures it that way.
  double secondsPerIteration = 0;
  double bytesPerSecond = 0;
  // Every counter the benchmark set, by name.
  std::map<std::string, double> counters;
};
using Results = std::map<std::string, Measured>;

struct Ratio {
  std::string label;
  // The ratio, or nothing when a benchmark it needs did not run (a filter left it out).
  std::function<std::optional<double>(const Results&)> value;
  double target;
  // Whether the ratio should stay at or above the target (throughput) or at or below it (time).
  bool atLeast;
  // Printed for information, with no target to meet.
  bool informational = false;
};

// Seconds per call of `measured` over those of `baseline`.
inline Ratio timeRatio(std::string label, std::string measured, std::string baseline,
                       double target) {
  return Ratio{std::move(label),
               [measured, baseline](const Results& results) -> std::optional<double> {
                 const auto m = results.find(measured);
                 const auto b = results.find(baseline);
                 if (m == results.end() || b == results.end() || b->second.secondsPerIteration <= 0)
                   return std::nullopt;
                 return m->second.secondsPerIteration / b->second.secondsPerIteration;
               },
               target, false};
}

// A counter of `benchmark` that should stay at or below `limit` (a figure the benchmark already
// measured beside its own baseline, such as memory above the idle figure of the same run).
inline Ratio counterLimit(std::string label, std::string benchmark, std::string counter,
                          double limit) {
  return Ratio{std::move(label),
               [benchmark, counter](const Results& results) -> std::optional<double> {
                 const auto b = results.find(benchmark);
                 if (b == results.end())
                   return std::nullopt;
                 const auto c = b->second.counters.find(counter);
                 if (c == b->second.counters.end())
                   return std::nullopt;
                 return c->second;
               },
               limit, false};
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // With repetitions, the median of them stands for the benchmark (it comes after them).
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if ((run.run_type != Run::RT_Iteration && !median) || run.iterations <= 0 ||
          run.error_occurred)
        continue;
      Measured measured;
      const bool wallClock = run.benchmark_name().find("_time") != std::string::npos;
      measured.secondsPerIteration =
          (wallClock ? run.real_accumulated_time : run.cpu_accumulated_time) /
          static_cast<double>(run.iterations);
      const auto bytes = run.counters.find("bytes_per_second");
      if (bytes != run.counters.end())
        measured.bytesPerSecond = bytes->second.value;
      for (const auto& [name, counter] : run.counters)
        measured.counters[name] = counter.value;
      results_[run.run_name.str()] = measured;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (ratios_.empty())
      return;
    std::printf("\n%-58s %9s %9s  %s\n", "ratio to its baseline (same run)", "measured", "target",
                "");
    for (const auto& ratio : ratios_) {
      const auto value = ratio.value(results_);
      if (!value) {
        std::printf("%-58s %9s\n", ratio.label.c_str(), "not run");
        continue;
      }
      if (ratio.informational) {
        std::printf("%-58s %9.3f %9s  %s\n", ratio.label.c_str(), *value, "-", "for information");
        continue;
      }
      const bool met = ratio.atLeast ? *value >= ratio.target : *value <= ratio.target;
      std::printf("%-58s %9.3f %s%7.2f  %s\n", ratio.label.c_str(), *value,
                  ratio.atLeast ? ">=" : "<=", ratio.target, met ? "met" : "NOT MET");
    }
    std::fflush(stdout);
  }

  const Results& results() const { return results_; }

private:
  std::vector<Ratio> ratios_;
  Results results_;
};

// The body of a benchmark program's main with its ratios.
inline int runWithRatios(int argc, char** argv, std::vector<Ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  RatioReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

} // namespace tamberlyn::bench
