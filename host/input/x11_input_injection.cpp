#include "host/input/x11_input_injection.h"

#include "platform/linux/xtest_event_poster.h"

namespace tamberlyn {
namespace {

constexpr std::string_view tabletName = "Tamberlyn Pencil";

// Every streaming run maps the injector anew: monitors it captures may have changed without
// RandR saying so, so the poster's cached bounds go with each new mapping.
class X11InputInjector final : public InputInjector {
public:
  X11InputInjector(std::shared_ptr<XTestEventPoster> poster,
                   std::function<void(std::string_view)> setStage)
      : poster_(std::move(poster)), injector_([&] {
          EventInputInjector::Setup setup;
          setup.poster = poster_;
          setup.displayBounds = [poster = poster_.get()](DisplayID id) {
            return poster->bounds(id);
          };
          setup.setStage = std::move(setStage);
          return setup;
        }()) {}

  void setDisplayID(DisplayID display) override {
    poster_->forgetBounds();
    injector_.setDisplayID(display);
  }
  void handle(const InputEvent& event) override { injector_.handle(event); }
  void releaseAll() override { injector_.releaseAll(); }

private:
  std::shared_ptr<XTestEventPoster> poster_;
  EventInputInjector injector_;
};

} // namespace

std::shared_ptr<InputInjector>
makeX11InputInjector(const std::optional<std::string>& displayName,
                     std::function<void(std::string_view)> setStage) {
  std::shared_ptr<XTestEventPoster> poster =
      XTestEventPoster::create(displayName, UinputTablet::create(std::string(tabletName)));
  if (!poster)
    return nullptr;
  return std::make_shared<X11InputInjector>(std::move(poster), std::move(setStage));
}

} // namespace tamberlyn
