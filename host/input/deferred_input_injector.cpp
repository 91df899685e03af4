#include "host/input/deferred_input_injector.h"

#include <utility>

namespace tamberlyn {

DeferredInputInjector::DeferredInputInjector(InputInjectorFactory make) : make_(std::move(make)) {}

void DeferredInputInjector::make() {
  if (!make_)
    return;
  // Tried once: a desktop that gave none gives none to this session.
  made_ = std::exchange(make_, nullptr)();
}

void DeferredInputInjector::setDisplayID(DisplayID display) {
  make();
  if (made_)
    made_->setDisplayID(display);
}

void DeferredInputInjector::handle(const InputEvent& event) {
  make();
  if (made_)
    made_->handle(event);
}

void DeferredInputInjector::handleInBatch(const InputEvent& event) {
  make();
  if (made_)
    made_->handleInBatch(event);
}

void DeferredInputInjector::flush() {
  if (made_)
    made_->flush();
}

// One never made has pressed nothing.
void DeferredInputInjector::releaseAll() {
  if (made_)
    made_->releaseAll();
}

} // namespace tamberlyn
