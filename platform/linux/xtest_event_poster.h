#pragma once
// Posts system events on an X server through XTest, over a connection of its own that is used
// from one queue only (the session's input queue). Typed text that the keymap cannot type goes
// through spare key codes, remapped for the characters of a chunk and restored afterwards.
#include "platform/display_bounds.h"
#include "platform/event_poster.h"
#include "platform/linux/uinput_tablet.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/xtest_translation.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

class XTestEventPoster final : public EventPoster {
public:
  // Nothing when no server answers or it lacks XTest or RandR 1.5. `displayName` absent means
  // $DISPLAY. `tablet` (optional) takes pen samples; without one the pen moves the pointer.
  static std::unique_ptr<XTestEventPoster>
  create(const std::optional<std::string>& displayName = {},
         std::unique_ptr<TabletDevice> tablet = nullptr);
  ~XTestEventPoster() override;

  // Events wait in the connection's buffer until `flush`.
  void post(const PostedEvent& event) override;
  void flush() override;

  // Bounds of a RandR monitor in framebuffer pixels; display 0 is the primary monitor. Kept
  // until RandR reports a change of outputs or screen size, or `forgetBounds` (monitors set by
  // clients change without an event).
  std::optional<ScreenRect> bounds(std::uint32_t displayID);
  void forgetBounds();

  // Puts every remapped key code back as it was.
  void restoreKeymap();
  std::size_t spareKeyCodeCount() const { return spare_.size(); }

private:
  XTestEventPoster(std::shared_ptr<X11Connection> connection, std::unique_ptr<TabletDevice> tablet);
  void perform(const XInputAction& action);
  void type(const std::vector<unsigned long>& keysyms);
  void tap(unsigned keycode, bool withShift);
  void findSpareKeyCodes();
  // Takes the RandR events that came, reading the socket without flushing what waits to go.
  void readRandREvents();
  struct Screen {
    double width = 0;
    double height = 0;
  };

  std::shared_ptr<X11Connection> connection_;
  std::unique_ptr<TabletDevice> tablet_;
  XTestTranslation translation_;
  // The actions of the event being posted; kept so that its memory serves every event.
  std::vector<XInputAction> actions_;
  int randrEventBase_ = 0;
  std::map<std::uint32_t, ScreenRect> boundsCache_;
  std::vector<unsigned> spare_;                // key codes with no keysym at all
  std::map<unsigned long, unsigned> remapped_; // keysym → spare key code now carrying it
  std::vector<unsigned> remapOrder_;           // spare codes, least recently used first
};

} // namespace tamberlyn
