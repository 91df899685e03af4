#pragma once
// Pictures for the codec tests: a smooth pattern that moves with the frame number (codecs keep it
// well, so a round trip can be compared), and noise (codecs cannot shrink it, so the rate control
// decides the size).
#include "kit/media/video_picture.h"

#include <cstdint>

namespace tamberlyn::test {

Picture movingPattern(PixelFormat format, int width, int height, int frame);
Picture noisePicture(PixelFormat format, int width, int height, std::uint32_t seed);
// The mean absolute difference of two pictures' luma planes over the same size.
double lumaDifference(const Picture& a, const Picture& b);
// The mean absolute difference of two pictures' chroma samples (both read as Cb and Cr).
double chromaDifference(const Picture& a, const Picture& b);

} // namespace tamberlyn::test
