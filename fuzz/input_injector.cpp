// Decoded input events, separated by NUL bytes, through the input injector and the XTest
// translation. Properties: every pointer lands on the display, no text chunk is longer than 20
// units or splits a surrogate pair, a scroll never becomes more wheel clicks than the cap, and
// after releasing everything nothing is held, modifiers pressed by their keys included.
#include "host/input/event_input_injector.h"
#include "platform/linux/xtest_translation.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tamberlyn;

namespace {

constexpr ScreenRect display{100, 50, 1280, 800};

bool isHigh(char16_t c) {
  return c >= 0xd800 && c <= 0xdbff;
}
bool isLow(char16_t c) {
  return c >= 0xdc00 && c <= 0xdfff;
}

class CheckingPoster final : public EventPoster {
public:
  void post(const PostedEvent& event) override {
    if (event.x && (*event.x < display.x || *event.x > display.x + display.width - 1 ||
                    *event.y < display.y || *event.y > display.y + display.height - 1))
      std::abort();
    if (event.unicode.size() > EventInputInjector::textChunkUnits)
      std::abort();
    // A chunk never ends inside a pair that the next chunk completes.
    if (!event.unicode.empty() && isLow(event.unicode.front()) && previousEndedHigh_)
      std::abort();
    if (event.type == PostedEventType::keyUp && !event.unicode.empty())
      previousEndedHigh_ = isHigh(event.unicode.back());
    const auto actions = translation.translate(event);
    std::size_t buttons = 0;
    for (const auto& action : actions)
      buttons += action.kind == XInputAction::Kind::button ? 1 : 0;
    if (event.type == PostedEventType::scrollWheel &&
        buttons > 4 * static_cast<std::size_t>(XTestTranslation::maxNotchesPerEvent))
      std::abort();
  }
  XTestTranslation translation;

private:
  bool previousEndedHigh_ = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto poster = std::make_shared<CheckingPoster>();
  EventInputInjector::Setup setup;
  setup.poster = poster;
  setup.displayBounds = [](DisplayID) { return std::optional(display); };
  setup.tabletDeviceID = 16384;
  EventInputInjector injector(std::move(setup));
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != 0)
      continue;
    try {
      injector.handle(InputCoding::decode(ByteView(data + start, i - start)));
    } catch (const InputCoding::Error&) {
    } catch (const JsonDecodeError&) {
    }
    start = i + 1;
  }
  injector.releaseAll();
  if (!injector.heldKeys().empty() || injector.pencilDown() || injector.pencilInRange() ||
      !poster->translation.heldModifiers().empty())
    std::abort();
  return 0;
}
