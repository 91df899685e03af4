// Camera packets as a hostile device may send them: the input is a run of packets, each a 2-byte
// big-endian length and a serialized VideoPacket, read in turn into one sample builder and one
// decoder. Nothing may crash, and no picture may come out larger than the decoder's limits.
#include "kit/media/video_decoder.h"
#include "kit/media/video_sample_builder.h"
#include "kit/protocol/byte_order.h"
#include "kit/protocol/media_packet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tamberlyn;

namespace {
// Small, so that the fuzzer spends its time on parsing rather than on large pictures.
constexpr VideoDecoderLimits limits{512, 512, 512 * 512};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  VideoSampleBuilder builder;
  VideoDecoder decoder(
      [](const Picture& picture, MediaTime) {
        if (picture.format() != PixelFormat::nv12 || picture.width() < 1 || picture.height() < 1 ||
            picture.width() > limits.maxWidth || picture.height() > limits.maxHeight ||
            static_cast<std::int64_t>(picture.width()) * picture.height() > limits.maxPixels)
          std::abort();
      },
      limits);
  ByteView input(data, size);
  while (input.size() >= 2) {
    const std::size_t length = (std::size_t{input[0]} << 8) | input[1];
    input = input.subspan(2);
    const ByteView record = input.first(std::min(length, input.size()));
    input = input.subspan(record.size());
    VideoPacket packet;
    try {
      packet = VideoPacket::parse(record);
    } catch (const MediaPacketError&) {
      continue;
    } catch (const ByteReader::ReadError&) {
      continue;
    }
    if (auto sample = builder.sampleBuffer(packet))
      (void)decoder.decode(*sample);
  }
  return 0;
}
