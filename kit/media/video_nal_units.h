#pragma once
// The two ways a compressed picture's units are laid out: Annex-B (each unit after a 00 00 01 or
// 00 00 00 01 start code), which the encoders write and the decoders read, and length-prefixed
// (each unit after its 4-byte big-endian length), which travels in a VideoPacket.
#include "kit/media/video_picture.h"
#include "kit/protocol/media_packet.h"
#include "kit/runtime/bytes.h"

#include <optional>
#include <vector>

namespace tamberlyn {

// The units of an Annex-B stream without their start codes; trailing zero bytes (the leading
// zero of a following 4-byte start code, or padding) are not part of a unit; empty units are
// left out.
std::vector<ByteView> splitAnnexB(ByteView stream);

// The units of length-prefixed data, or none when any length is 0 or runs past the end (the data
// then must not reach a decoder). Empty data gives no units.
std::optional<std::vector<ByteView>> splitLengthPrefixed(ByteView data);

// The unit type from a unit's header: 5 bits for H.264, 6 for HEVC; -1 for an empty unit.
int nalUnitType(VideoCodec codec, ByteView unit);
// VPS, SPS and PPS for HEVC (32, 33, 34); SPS and PPS for H.264 (7, 8).
bool isParameterSetUnit(VideoCodec codec, ByteView unit);
// An IRAP picture for HEVC (types 16 to 21), an IDR slice for H.264 (type 5).
bool isKeyframeUnit(VideoCodec codec, ByteView unit);

// One encoded picture in Annex-B form as a packet: parameter sets go to `parameterSets` (kept
// only when the picture is a keyframe), every other unit to `data` with its length. None when the
// stream holds no unit of a picture.
std::optional<VideoPacket> videoPacketFromAnnexB(VideoCodec codec, ByteView stream, MediaTime time);

// Appends `unit` after a 4-byte start code.
void appendAnnexBUnit(Bytes& out, ByteView unit);

} // namespace tamberlyn
