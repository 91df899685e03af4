#pragma once
// The one error of the video codecs, carrying the status code of the library call that failed.
#include <cstdint>
#include <stdexcept>

namespace tamberlyn {

class VideoCodecError : public std::runtime_error {
public:
  enum class Case { encoderCreation, decoderCreation, formatDescription };
  using enum Case;

  VideoCodecError(Case kind, std::int32_t status);
  Case kind() const { return kind_; }
  std::int32_t status() const { return status_; }

private:
  Case kind_;
  std::int32_t status_;
};

} // namespace tamberlyn
