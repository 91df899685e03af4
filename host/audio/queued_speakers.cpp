/*
 * Posts the speaker calls to the queue that owns the real object, without waiting for their
 * effect.
 */
#include "host/audio/queued_speakers.h"

namespace tamberlyn {

void QueuedMacSpeakers::restoreAfterLaunch() {
  queued_.run([](MacSpeakers& speakers) { speakers.restoreAfterLaunch(); });
}

void QueuedMacSpeakers::setWantsMute(bool wantsMute) {
  queued_.run([wantsMute](MacSpeakers& speakers) { speakers.setWantsMute(wantsMute); });
}

void QueuedMacSpeakers::restore() {
  queued_.run([](MacSpeakers& speakers) { speakers.restore(); });
}

void QueuedMacSpeakers::prepareForQuit() {
  // Returning does not mean done; `whenSettled` tells when this has run.
  queued_.run([](MacSpeakers& speakers) { speakers.prepareForQuit(); });
}

} // namespace tamberlyn
