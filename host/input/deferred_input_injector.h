#pragma once
// A session's input injector, made on the session's input queue instead of where the session is
// set up. Making one can take milliseconds (on an X11 desktop it opens a connection to the display
// server and reads its keyboard map), and sessions are set up on the main queue while the device
// waits for its challenge; the input queue is free until the device sends its first event.
// Used on the input queue only, its making included, so it needs no lock.
#include "host/core/services/screen_media.h"

#include <memory>

namespace tamberlyn {

class DeferredInputInjector final : public InputInjector {
public:
  explicit DeferredInputInjector(InputInjectorFactory make);

  // Makes the injector unless it was made (or tried) already; the first event makes it too.
  void make();

  // Do nothing when the desktop gave no injector, as a session without one posts nothing.
  void setDisplayID(DisplayID display) override;
  void handle(const InputEvent& event) override;
  void handleInBatch(const InputEvent& event) override;
  void flush() override;
  void releaseAll() override;

private:
  InputInjectorFactory make_;
  std::shared_ptr<InputInjector> made_;
};

} // namespace tamberlyn
