#pragma once
// The streamer's encoder seam over the kit's video encoder.
#include "host/capture/screen_streamer.h"

namespace tamberlyn {

// Makes kit encoders; throws the kit's VideoCodecError when the library refuses the settings.
FrameEncoderFactory kitFrameEncoderFactory();

} // namespace tamberlyn
