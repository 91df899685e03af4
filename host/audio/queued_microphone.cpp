/*
 * Posts the microphone calls to the queue that owns the real object and returns without waiting
 * for their effect.
 */
#include "host/audio/queued_microphone.h"

namespace tamberlyn {

void QueuedMacMicrophone::restoreAfterLaunch() {
  queued_.run([](MacMicrophone& microphone) { microphone.restoreAfterLaunch(); });
}

void QueuedMacMicrophone::setWantsRemote(bool wantsRemote) {
  // Captured by value, since this call has returned by then.
  queued_.run([wantsRemote](MacMicrophone& microphone) { microphone.setWantsRemote(wantsRemote); });
}

void QueuedMacMicrophone::reconcile() {
  queued_.run([](MacMicrophone& microphone) { microphone.reconcile(); });
}

} // namespace tamberlyn
