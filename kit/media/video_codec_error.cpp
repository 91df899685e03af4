/*
 * Turns a failure's case and status into the message that runtime_error must receive at
 * construction.
 */
#include "kit/media/video_codec_error.h"

#include <string>

namespace tamberlyn {

namespace {
std::string describe(VideoCodecError::Case kind, std::int32_t status) {
  // Kept for formatDescription, and for any value the tests below do not match.
  const char* what = "The video format could not be read";
  if (kind == VideoCodecError::encoderCreation)
    what = "The video encoder could not be made";
  else if (kind == VideoCodecError::decoderCreation)
    what = "The video decoder could not be made";
  // encoderCreation with -3 ends as "The video encoder could not be made (status -3)".
  return std::string(what) + " (status " + std::to_string(status) + ")";
}
} // namespace

VideoCodecError::VideoCodecError(Case kind, std::int32_t status)
    : std::runtime_error(describe(kind, status)), kind_(kind), status_(status) {}

} // namespace tamberlyn
