// Whether the installed login-window copy differs from this app, as the Restart & Login page
// offers "Update…" by it. Comparing hashes both bundles, so it never runs on the main queue.
#include "host/core/host_controller.h"

#include <thread>

namespace tamberlyn {

void HostController::recheckLoginAccessCopy() {
  const auto question = ++loginAccessCopyQuestion_;
  auto helper = services_.helper;
  if (loginWindowAgent_ || !helper || !loginAccessBuild.get()) {
    loginAccessCopyDiffers.set(false);
    return;
  }
  std::weak_ptr<HostController> weak = weak_from_this();
  auto ask = [weak, main = main_, helper, question] {
    const bool differs = helper->installedCopyDiffers();
    main->post([weak, differs, question] {
      auto self = weak.lock();
      if (self && question == self->loginAccessCopyQuestion_)
        self->loginAccessCopyDiffers.set(differs);
    });
  };
  if (background_)
    background_->post(std::move(ask));
  else
    std::thread(std::move(ask)).detach();
}

} // namespace tamberlyn
