#include "host/input/mutter_input_injection.h"

#include "platform/linux/mutter_event_poster.h"

namespace tamberlyn {
namespace {

// Every streaming run maps the injector anew: the monitors may have changed since, so the
// poster reads them again and makes its input session anew.
class MutterInputInjector final : public InputInjector {
public:
  explicit MutterInputInjector(std::shared_ptr<MutterEventPoster> poster)
      : poster_(std::move(poster)), injector_([&] {
          EventInputInjector::Setup setup;
          setup.poster = poster_;
          setup.displayBounds = [poster = poster_.get()](DisplayID id) {
            return poster->bounds(id);
          };
          return setup;
        }()) {}

  void setDisplayID(DisplayID display) override {
    poster_->forgetBounds();
    injector_.setDisplayID(display);
  }
  void handle(const InputEvent& event) override { injector_.handle(event); }
  void releaseAll() override { injector_.releaseAll(); }

private:
  std::shared_ptr<MutterEventPoster> poster_;
  EventInputInjector injector_;
};

} // namespace

std::shared_ptr<InputInjector>
makeMutterInputInjector(std::shared_ptr<MutterDisplayConfig> displays,
                        const std::optional<std::string>& busAddress) {
  std::shared_ptr<MutterEventPoster> poster =
      MutterEventPoster::create(busAddress, std::move(displays));
  if (!poster)
    return nullptr;
  return std::make_shared<MutterInputInjector>(std::move(poster));
}

} // namespace tamberlyn
