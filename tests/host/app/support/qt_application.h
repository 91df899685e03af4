#pragma once
// The one Qt application of a test program, made on first use on the main thread: offscreen and
// with Qt Quick's software renderer, so tests draw without a display or a GPU.
class QGuiApplication;

namespace tamberlyn::testing {

QGuiApplication& qtApplication();

} // namespace tamberlyn::testing
