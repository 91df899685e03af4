#pragma once
// Scales a picture into a fixed NV12 frame with its aspect ratio kept; the rest of the frame is
// video-range black (luma 16, chroma 128). The picture's rectangle has even corners and sides, as
// 4:2:0 chroma needs, and is centred.
#include "kit/media/video_picture.h"

#include <vector>

struct SwsContext;

namespace tamberlyn {

class VideoLetterbox final {
public:
  struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
  };
  static constexpr std::uint8_t blackLuma = 16;
  static constexpr std::uint8_t blackChroma = 128;

  VideoLetterbox() = default;
  ~VideoLetterbox();
  VideoLetterbox(const VideoLetterbox&) = delete;
  VideoLetterbox& operator=(const VideoLetterbox&) = delete;

  // Where a `width` × `height` picture lands in a `frameWidth` × `frameHeight` frame.
  static Rect fit(int width, int height, int frameWidth, int frameHeight);
  // Scales `picture` into `frame` (NV12); false when the scaler cannot be made.
  bool scale(const PictureView& picture, Picture& frame);

private:
  // Fills `frame` with black and copies the rectangle's NV12 rows into it.
  static void place(const std::uint8_t* luma, int lumaStride, const std::uint8_t* chroma,
                    int chromaStride, Picture& frame, const Rect& rect);

  SwsContext* scaler_ = nullptr;
  std::vector<std::uint8_t> scratch_;
};

} // namespace tamberlyn
