/*
 * Places a picture in an NV12 frame as a centred rectangle with even corners and sides, on black.
 * `scale` asks `fit` for the rectangle, then either takes the picture's own samples, when it
 * already has that size, or runs libswscale into `scratch_`. Both ways end in `place`, which is
 * the only step that writes the frame, so a false result leaves the frame as it was. The scaler
 * and `scratch_` are kept from one call to the next, so one object must not scale on two threads
 * at once.
 */
#include "kit/media/video_letterbox.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

namespace tamberlyn {

namespace {
// Clears the lowest bit, so a positive odd length goes down by one: 405 becomes 404.
int even(int value) {
  return value & ~1;
}
} // namespace

// libswscale accepts null here, so an object that never had to scale is destroyed the same way.
VideoLetterbox::~VideoLetterbox() {
  sws_freeContext(scaler_);
}

VideoLetterbox::Rect VideoLetterbox::fit(int width, int height, int frameWidth, int frameHeight) {
  // A frame side below 2 cannot hold one chroma sample's block. The empty rectangle returned here
  // is what makes `scale` give false.
  if (width < 1 || height < 1 || frameWidth < 2 || frameHeight < 2)
    return {};
  Rect rect;
  // Whichever side fills the frame first decides; the other is rounded to an even length.
  if (static_cast<std::int64_t>(width) * frameHeight >=
      static_cast<std::int64_t>(height) * frameWidth) {
    rect.width = even(frameWidth);
    // Adding half the divisor rounds to the nearest row before the result is made even. For 1920 ×
    // 1080 in 1280 × 1024 the width is 1280, the height (1,382,400 + 960) / 1920 = 720, and y
    // becomes (1024 - 720) / 2 = 152.
    rect.height = even(
        static_cast<int>((static_cast<std::int64_t>(height) * frameWidth + width / 2) / width));
  } else {
    rect.height = even(frameHeight);
    // For 1080 × 1920 in 1280 × 720 the height is 720 and the width (777,600 + 960) / 1920 = 405,
    // made even as 404, which puts x at 438.
    rect.width = even(
        static_cast<int>((static_cast<std::int64_t>(width) * frameHeight + height / 2) / height));
  }
  // A very long, thin picture can round to nothing: 4000 × 1 in 1280 × 720 gives a height of 0,
  // raised here to 2 so that one chroma row remains.
  rect.width = std::clamp(rect.width, 2, even(frameWidth));
  rect.height = std::clamp(rect.height, 2, even(frameHeight));
  // Half the margin may be odd; an odd corner would fall inside a chroma sample's block and shift
  // colour against luma.
  rect.x = even((frameWidth - rect.width) / 2);
  rect.y = even((frameHeight - rect.height) / 2);
  return rect;
}

bool VideoLetterbox::scale(const PictureView& picture, Picture& frame) {
  if (frame.format() != PixelFormat::nv12 || picture.width < 1 || picture.height < 1)
    return false;
  const Rect rect = fit(picture.width, picture.height, frame.width(), frame.height());
  if (rect.width < 2 || rect.height < 2)
    return false;
  // A picture of the rectangle's own size needs no scaling, and the scaler's unscaled path
  // leaves the chroma of our rows unwritten: its planes are placed as they are, I420 chroma
  // interleaved first.
  if (picture.width == rect.width && picture.height == rect.height) {
    if (picture.format == PixelFormat::nv12) {
      place(picture.planes[0], picture.strides[0], picture.planes[1], picture.strides[1], frame,
            rect);
      return true;
    }
    // An interleaved chroma row is as many bytes as the luma row: width / 2 pairs of Cb and Cr.
    // The rectangle's sides are even, so no odd column or row is left over.
    const auto width = static_cast<std::size_t>(rect.width);
    scratch_.resize(width * static_cast<std::size_t>(rect.height / 2));
    for (int row = 0; row < rect.height / 2; ++row) {
      const std::uint8_t* cb =
          picture.planes[1] + static_cast<std::ptrdiff_t>(row) * picture.strides[1];
      const std::uint8_t* cr =
          picture.planes[2] + static_cast<std::ptrdiff_t>(row) * picture.strides[2];
      std::uint8_t* out = scratch_.data() + static_cast<std::size_t>(row) * width;
      for (std::size_t i = 0; i < width / 2; ++i) {
        out[2 * i] = cb[i];
        out[2 * i + 1] = cr[i];
      }
    }
    place(picture.planes[0], picture.strides[0], scratch_.data(), rect.width, frame, rect);
    return true;
  }
  const AVPixelFormat source =
      picture.format == PixelFormat::nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
  // The call returns the same context while sizes and formats stay the same; otherwise it frees
  // the old one and makes another. The result must replace `scaler_` even when it is null, or the
  // destructor would free the old context again.
  scaler_ =
      sws_getCachedContext(scaler_, picture.width, picture.height, source, rect.width, rect.height,
                           AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (scaler_ == nullptr)
    return false;
  // The scaler may write a little past the end of each row, so it writes into rows of its own,
  // with room to spare, and only the rectangle is copied into the frame.
  const int stride = (rect.width + 63) / 64 * 64 + 64;
  const auto lumaSize = static_cast<std::size_t>(stride) * static_cast<std::size_t>(rect.height);
  // The chroma plane has half the luma rows at the same stride, hence `lumaSize / 2`; two spare
  // rows follow it. A width of 1280 gives a stride of 1344.
  scratch_.resize(lumaSize + lumaSize / 2 + static_cast<std::size_t>(stride) * 2);
  std::uint8_t* planes[4] = {scratch_.data(), scratch_.data() + lumaSize, nullptr, nullptr};
  const int strides[4] = {stride, stride, 0, 0};
  const std::uint8_t* const sources[4] = {picture.planes[0], picture.planes[1], picture.planes[2],
                                          nullptr};
  const int sourceStrides[4] = {picture.strides[0], picture.strides[1], picture.strides[2], 0};
  if (sws_scale(scaler_, sources, sourceStrides, 0, picture.height, planes, strides) <= 0)
    return false;
  place(planes[0], stride, planes[1], stride, frame, rect);
  return true;
}

void VideoLetterbox::place(const std::uint8_t* luma, int lumaStride, const std::uint8_t* chroma,
                           int chromaStride, Picture& frame, const Rect& rect) {
  const auto width = static_cast<std::size_t>(rect.width);
  // Both planes are blackened whole, stride included, before the copy, so nothing of an earlier
  // picture survives when the rectangle moves or shrinks.
  std::memset(frame.plane(0), blackLuma,
              static_cast<std::size_t>(frame.stride(0)) * static_cast<std::size_t>(frame.height()));
  std::memset(frame.plane(1), blackChroma,
              static_cast<std::size_t>(frame.stride(1)) *
                  static_cast<std::size_t>(frame.planeHeight(1)));
  for (int row = 0; row < rect.height; ++row)
    std::memcpy(frame.plane(0) + static_cast<std::ptrdiff_t>(rect.y + row) * frame.stride(0) +
                    rect.x,
                luma + static_cast<std::ptrdiff_t>(row) * lumaStride, width);
  // Only the vertical offset is halved. Horizontally, `rect.x` pixels are `rect.x / 2` chroma
  // pairs of two bytes each, so the byte offset and row length match those of luma.
  for (int row = 0; row < rect.height / 2; ++row)
    std::memcpy(frame.plane(1) + static_cast<std::ptrdiff_t>(rect.y / 2 + row) * frame.stride(1) +
                    rect.x,
                chroma + static_cast<std::ptrdiff_t>(row) * chromaStride, width);
}

} // namespace tamberlyn
