/*
 * Wraps libopus in both directions. The encoder resamples input where needed, gathers it per
 * channel in `pending_` and cuts it into fixed 960-frame packets whatever the size of the incoming
 * buffers. The decoder lets libopus write into a reused interleaved buffer and splits that into
 * planar channels. libopus keeps state between packets, so each object serves one stream, in
 * order.
 */
#include "kit/media/opus_codec.h"

#include <algorithm>
#include <opus/opus.h>

namespace tamberlyn {

std::unique_ptr<OpusEncoder> OpusEncoder::make(std::uint32_t channels, std::int32_t bitRate) {
  if (channels != 1 && channels != 2)
    return nullptr;
  int error = OPUS_OK;
  auto* encoder = opus_encoder_create(static_cast<opus_int32>(opus::sampleRate),
                                      static_cast<int>(channels), OPUS_APPLICATION_AUDIO, &error);
  if (!encoder || error != OPUS_OK)
    return nullptr;
  // The object takes the encoder before the bit rate is set, so that a refused rate frees it
  // through the destructor.
  std::unique_ptr<OpusEncoder> made(new OpusEncoder());
  made->encoder_ = encoder;
  if (opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitRate)) != OPUS_OK)
    return nullptr;
  made->channels_ = channels;
  made->pending_.assign(channels, {});
  made->frame_.assign(opus::framesPerPacket * channels, 0.0f);
  return made;
}

OpusEncoder::~OpusEncoder() {
  if (encoder_)
    opus_encoder_destroy(encoder_);
}

std::vector<AudioPacket> OpusEncoder::encode(const AudioBuffer& buffer) {
  std::vector<AudioPacket> packets;
  const AudioBuffer* input = &buffer;
  AudioBuffer converted;
  if (!buffer.hasFormat(opus::sampleRate, channels_)) {
    if (!resampler_ || resampler_->inputRate() != buffer.sampleRate() ||
        resampler_->inputChannels() != buffer.channelCount()) {
      // Replacing the resampler drops the few samples the old one still held. When the new format
      // is refused the pointer stays null, and the next buffer that needs converting tries again.
      resampler_ =
          AudioResampler::make(buffer.sampleRate(), buffer.channelCount(), opus::sampleRate,
                               channels_, AudioResampler::Output::planarFloat);
      if (!resampler_)
        return packets;
      ++resamplersMade_;
    }
    const auto capacity =
        resampledCapacity(buffer.frameLength(), buffer.sampleRate(), opus::sampleRate);
    if (!resampler_->convert(buffer, capacity, &converted, nullptr))
      return packets;
    input = &converted;
  }
  const auto frames = input->frameLength();
  for (std::uint32_t c = 0; c < channels_; ++c)
    pending_[c].insert(pending_[c].end(), input->channel(c), input->channel(c) + frames);

  // Each channel receives the same number of frames, so channel 0 speaks for all. Two 1500-frame
  // buffers at 48 kHz give one packet with 540 frames left, then 2040 waiting, which make two
  // packets and leave 120.
  while (pending_[0].size() - pendingStart_ >= opus::framesPerPacket) {
    for (std::uint32_t c = 0; c < channels_; ++c) {
      const float* from = pending_[c].data() + pendingStart_;
      for (std::size_t i = 0; i < opus::framesPerPacket; ++i)
        frame_[i * channels_ + c] = from[i];
    }
    pendingStart_ += opus::framesPerPacket;
    // A frame that fails to encode is gone; the index counts packets made, not frames taken.
    if (auto bytes = encodeFrame()) {
      AudioPacket packet;
      packet.encoding = AudioEncoding::opus;
      packet.sampleRate = static_cast<std::uint32_t>(opus::sampleRate);
      packet.channels = static_cast<std::uint8_t>(channels_);
      // Packets 0, 1 and 2 are stamped 0, 20000 and 40000. The stamps follow the sound encoded, so
      // a pause between calls does not show in them.
      packet.presentationMicros = packetIndex_ * opus::microsPerPacket;
      packet.samples = std::move(*bytes);
      packets.push_back(std::move(packet));
      ++packetIndex_;
    }
  }
  // Consumed samples leave in one move, not one erase per packet.
  if (pendingStart_ > 0) {
    for (auto& samples : pending_)
      samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(pendingStart_));
    // The leftover samples now begin at index 0, so the offset has to go back with them.
    pendingStart_ = 0;
  }
  return packets;
}

std::optional<Bytes> OpusEncoder::encodeFrame() {
  Bytes bytes(opus::maxPacketBytes);
  const auto length =
      opus_encode_float(encoder_, frame_.data(), static_cast<int>(opus::framesPerPacket),
                        bytes.data(), static_cast<opus_int32>(bytes.size()));
  // Negative values are libopus error codes. On success the buffer shrinks from 1500 bytes to the
  // encoded length.
  if (length <= 0)
    return std::nullopt;
  bytes.resize(static_cast<std::size_t>(length));
  return bytes;
}

std::unique_ptr<OpusDecoder> OpusDecoder::make(std::uint32_t channels) {
  if (channels != 1 && channels != 2)
    return nullptr;
  int error = OPUS_OK;
  auto* decoder = opus_decoder_create(static_cast<opus_int32>(opus::sampleRate),
                                      static_cast<int>(channels), &error);
  if (!decoder || error != OPUS_OK)
    return nullptr;
  std::unique_ptr<OpusDecoder> made(new OpusDecoder());
  made->decoder_ = decoder;
  made->channels_ = channels;
  // Sized once for the longest accepted packet, 1920 frames times the channels, and overwritten by
  // each `decode`.
  made->interleaved_.assign(opus::decodeCapacity * channels, 0.0f);
  return made;
}

OpusDecoder::~OpusDecoder() {
  if (decoder_)
    opus_decoder_destroy(decoder_);
}

std::optional<AudioBuffer> OpusDecoder::decode(ByteView bytes) {
  // libopus takes an empty packet for a lost one and would make up sound to cover it, so it is
  // turned away here. The upper bound keeps the length cast in range.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX))
    return std::nullopt;
  // The frame size bounds what libopus writes: a packet longer than the capacity is refused.
  const int frames =
      opus_decode_float(decoder_, bytes.data(), static_cast<opus_int32>(bytes.size()),
                        interleaved_.data(), static_cast<int>(opus::decodeCapacity), 0);
  if (frames <= 0)
    return std::nullopt;
  auto buffer = AudioBuffer::make(opus::sampleRate, channels_, static_cast<std::size_t>(frames));
  if (!buffer)
    return std::nullopt;
  for (std::uint32_t c = 0; c < channels_; ++c) {
    float* out = buffer->channel(c);
    for (int i = 0; i < frames; ++i)
      out[i] = interleaved_[static_cast<std::size_t>(i) * channels_ + c];
  }
  return buffer;
}

} // namespace tamberlyn
