#pragma once
// The one Qt application of a test program, made on first use on the main thread: offscreen and
// with Qt Quick's software renderer, so tests draw without a display or a GPU. From then on a QML
// warning or error fails the test that is running.
#include <functional>
#include <gtest/gtest.h>
#include <string_view>

class QGuiApplication;

namespace tamberlyn::testing {

QGuiApplication& qtApplication();

// How long a view test waits for a change it expects, in milliseconds: only a fault should reach
// it. A view's set-up and first frames took up to 20 s on a loaded 8-core machine (software
// drawing under the sanitizers while other builds ran); this is a margin above that.
inline constexpr int viewDeadlineMs = 60'000;

// Runs Qt's events until `condition` holds or `deadlineMs` has passed. Fails naming `awaited`
// (what the test waited for, in a few words) and the deadline. The result must be checked:
// `ASSERT_TRUE(waitUntil("the ring shows", [&] { return ring->isVisible(); }));`, since Qt's
// own waiting macros only return from the test function when they give up, which GoogleTest
// counts as a pass.
[[nodiscard]] ::testing::AssertionResult waitUntil(std::string_view awaited,
                                                   const std::function<bool()>& condition,
                                                   int deadlineMs = viewDeadlineMs);

} // namespace tamberlyn::testing
