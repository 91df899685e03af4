/*
 * Pairs an XTest event poster, handed a pen tablet, with the injector that forgets cached bounds
 * at each display change.
 */
#include "host/input/x11_input_injection.h"

#include "platform/linux/xtest_event_poster.h"

namespace tamberlyn {
namespace {

constexpr std::string_view tabletName = "Tamberlyn Pencil";

} // namespace

std::shared_ptr<InputInjector>
makeX11InputInjector(const std::optional<std::string>& displayName,
                     std::function<void(std::string_view)> setStage) {
  // The tablet is passed on without a check; only a missing poster makes this function return
  // null.
  std::shared_ptr<XTestEventPoster> poster =
      XTestEventPoster::create(displayName, UinputTablet::create(std::string(tabletName)));
  if (!poster)
    return nullptr;
  return std::make_shared<BoundsCachingInputInjector<XTestEventPoster>>(std::move(poster),
                                                                        std::move(setStage));
}

} // namespace tamberlyn
