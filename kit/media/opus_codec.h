#pragma once
// Opus between the computer and the device: 20 ms packets of 960 frames at 48 kHz, mono or
// stereo, made and read by libopus.
#include "kit/media/audio_buffer.h"
#include "kit/media/audio_resampler.h"
#include "kit/protocol/media_packet.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct OpusEncoder;
struct OpusDecoder;

namespace tamberlyn {

namespace opus {
inline constexpr double sampleRate = 48'000;
inline constexpr std::size_t framesPerPacket = 960;
inline constexpr std::int64_t microsPerPacket = 20'000;
// The smallest buffer one encoded packet is written into.
inline constexpr std::size_t maxPacketBytes = 1'500;
// Room a decoded packet gets: 40 ms. Longer packets (60 to 120 ms) fail to decode; nothing a
// sender says can make the output larger than this.
inline constexpr std::size_t decodeCapacity = 1'920;
} // namespace opus

// Float PCM of any rate and layout in, Opus packets out. Used by one owner at a time.
class OpusEncoder {
public:
  // Nothing when libopus refuses the channel count (only 1 or 2) or the bit rate.
  static std::unique_ptr<OpusEncoder> make(std::uint32_t channels, std::int32_t bitRate);
  ~OpusEncoder();
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;

  // Brings `buffer` to 48 kHz float with this encoder's channels (through a resampler made on
  // the first buffer of each new format, mixing channels down or up), then encodes every full
  // 960-frame packet; samples short of a packet wait for the next call.
  std::vector<AudioPacket> encode(const AudioBuffer& buffer);

  std::uint32_t channels() const { return channels_; }
  std::int64_t packetIndex() const { return packetIndex_; }
  // How many resamplers were made so far: one per change of input format.
  std::size_t resamplersMade() const { return resamplersMade_; }

private:
  OpusEncoder() = default;
  std::optional<Bytes> encodeFrame();

  ::OpusEncoder* encoder_ = nullptr;
  std::uint32_t channels_ = 0;
  std::unique_ptr<AudioResampler> resampler_;
  std::size_t resamplersMade_ = 0;
  // Samples per channel waiting to fill a packet; consumed from `pendingStart_` on.
  std::vector<std::vector<float>> pending_;
  std::size_t pendingStart_ = 0;
  // One packet's samples interleaved, as libopus takes them.
  std::vector<float> frame_;
  std::int64_t packetIndex_ = 0;
};

// Opus bytes in, 48 kHz float out.
class OpusDecoder {
public:
  // Nothing for a channel count other than 1 or 2.
  static std::unique_ptr<OpusDecoder> make(std::uint32_t channels);
  ~OpusDecoder();
  OpusDecoder(const OpusDecoder&) = delete;
  OpusDecoder& operator=(const OpusDecoder&) = delete;

  // One packet's sound; nothing for empty, damaged or over-long packets.
  std::optional<AudioBuffer> decode(ByteView bytes);
  std::uint32_t channels() const { return channels_; }

private:
  OpusDecoder() = default;
  ::OpusDecoder* decoder_ = nullptr;
  std::uint32_t channels_ = 0;
  std::vector<float> interleaved_;
};

} // namespace tamberlyn
