/*
 * Pairs a Mutter event poster with the bounds-caching injector, so one object both posts the input
 * and reports display bounds.
 */
#include "host/input/mutter_input_injection.h"

#include "platform/linux/mutter_event_poster.h"

namespace tamberlyn {

std::shared_ptr<InputInjector>
makeMutterInputInjector(std::shared_ptr<MutterDisplayConfig> displays,
                        const std::optional<std::string>& busAddress,
                        std::shared_ptr<DesktopLockWatch> lock) {
  std::shared_ptr<MutterEventPoster> poster =
      MutterEventPoster::create(busAddress, std::move(displays), std::move(lock));
  // The injector's bounds callback calls the poster unchecked, so null must stop here.
  if (!poster)
    return nullptr;
  return std::make_shared<BoundsCachingInputInjector<MutterEventPoster>>(std::move(poster));
}

} // namespace tamberlyn
