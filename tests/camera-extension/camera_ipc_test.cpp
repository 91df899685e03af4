// The camera service's wire format: messages split at any byte boundary, headers refused before
// their payload is read, strict payloads, and frames whose bytes must be exactly NV12.
#include "camera-extension/camera_ipc.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

// Builds a bare eight-byte header, so a test can announce any length without supplying the
// payload. The length goes out most significant byte first: 4097 (0x1001) becomes 0, 0, 0x10,
// 0x01.
std::vector<std::uint8_t> header(std::uint8_t type, std::uint32_t length,
                                 std::uint8_t reserved = 0) {
  return {type,
          reserved,
          0,
          0,
          static_cast<std::uint8_t>(length >> 24),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}

// The payload size of an NV12 picture: 4x2 gives 8 luma and 4 chroma bytes, 12 in all.
std::vector<std::uint8_t> nv12(int width, int height, std::uint8_t value) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3 / 2, value);
}

TEST(CameraMessageReader, SplitsMessagesFedAByteAtATime) {
  // The three messages differ in shape: a short payload, a long one and none at all. The last must
  // be complete as soon as its header is.
  std::vector<std::uint8_t> stream = CameraIPC::hello();
  const auto frame = CameraIPC::frame(CameraMessageType::sinkFrame, 7, 99, 4, 2, nv12(4, 2, 0x55));
  stream.insert(stream.end(), frame.begin(), frame.end());
  const auto list = CameraIPC::listDevices();
  stream.insert(stream.end(), list.begin(), list.end());

  CameraMessageReader reader;
  std::vector<CameraMessage> messages;
  for (const auto byte : stream) {
    ASSERT_TRUE(reader.append(std::span(&byte, 1)));
    // Drained after each byte, so a message must come out whole once its last byte is in, and next
    // must return nothing before that.
    while (auto message = reader.next())
      messages.push_back(std::move(*message));
  }
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(CameraIPC::parseHello(messages[0].payload), CameraIPC::version);
  const auto parsed = CameraIPC::parseFrame(messages[1].payload);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sequence, 7u);
  EXPECT_EQ(parsed->hostTimeNanos, 99u);
  EXPECT_EQ(parsed->image.bytes, nv12(4, 2, 0x55));
  EXPECT_EQ(messages[2].type, CameraMessageType::listDevices);
  // With nothing left over, the reader is back at a message boundary and asks for a whole header.
  EXPECT_EQ(reader.wanted(), CameraIPC::headerSize);
}

TEST(CameraMessageReader, RefusesABadHeaderBeforeItsPayload) {
  const auto frameLimit = static_cast<std::uint32_t>(CameraIPC::maxFramePayload);
  // Lengths sit right beside the limits: a hello of 1 or 3 bytes is refused, which leaves 2, and a
  // frame must be longer than its own header but no longer than frameLimit. The reserved-byte case
  // uses hello's proper length of 2, so only that byte can be at fault.
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"unknown type", header(0, 0)},
      {"type past the last", header(13, 0)},
      {"reserved byte set", header(1, 2, 1)},
      {"hello too long", header(1, 3)},
      {"hello too short", header(1, 1)},
      {"list with a payload", header(2, 1)},
      {"frame beyond full HD", header(7, frameLimit + 1)},
      {"frame without a picture", header(7, CameraIPC::frameHeaderSize)},
      {"four gigabytes", header(9, 0xffffffff)},
      {"device list too long", header(3, 4097)},
  };
  for (const auto& test : cases) {
    CameraMessageReader reader;
    // Only the header: the reader must refuse without waiting for what it announces.
    EXPECT_FALSE(reader.append(test.bytes)) << test.what;
    EXPECT_TRUE(reader.failed()) << test.what;
    // Failure is final: no message comes out, and even a well-formed hello is refused afterwards,
    // because the reader can no longer tell where a message starts.
    EXPECT_FALSE(reader.next()) << test.what;
    EXPECT_FALSE(reader.append(CameraIPC::hello())) << test.what << ": stays failed";
  }
}

TEST(CameraIPC, FramesMustBeExactlyNV12) {
  // Builds a frame through the real encoder, overwrites its pixel format and cuts off the message
  // header, since parseFrame takes the payload alone. The byte count is passed apart from the size
  // so that the two can disagree.
  const auto body = [](std::uint32_t width, std::uint32_t height, std::uint32_t format,
                       std::size_t bytes) {
    auto message = CameraIPC::frame(CameraMessageType::sinkFrame, 1, 2, static_cast<int>(width),
                                    static_cast<int>(height), std::vector<std::uint8_t>(bytes, 9));
    // The pixel format sits at the end of the frame header.
    const std::size_t at = CameraIPC::headerSize + 24;
    // Writes the format most significant byte first, with shifts of 24, 16, 8 and 0, into bytes 24
    // to 27 of the frame header.
    for (int i = 0; i < 4; ++i)
      message[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(format >> (24 - 8 * i));
    return std::vector<std::uint8_t>(message.begin() + CameraIPC::headerSize, message.end());
  };
  const std::uint32_t nv12Format = CameraIPC::nv12Format;
  // Each refused case breaks one rule. Apart from the byte short and the byte over, the count fits
  // the size (3x2 gives 9, 1922x2 gives 5,766), so a parser that checked only the length would let
  // them through.
  const struct {
    const char* what;
    std::vector<std::uint8_t> payload;
    bool valid;
  } cases[] = {
      {"the camera's size", body(1280, 720, nv12Format, 1280 * 720 * 3 / 2), true},
      {"another size", body(640, 360, nv12Format, 640 * 360 * 3 / 2), true},
      {"full HD", body(1920, 1080, nv12Format, 1920 * 1080 * 3 / 2), true},
      {"a byte short", body(1280, 720, nv12Format, 1280 * 720 * 3 / 2 - 1), false},
      {"a byte over", body(1280, 720, nv12Format, 1280 * 720 * 3 / 2 + 1), false},
      {"odd width", body(3, 2, nv12Format, 9), false},
      {"zero height", body(2, 0, nv12Format, 0), false},
      {"wider than full HD", body(1922, 2, nv12Format, 1922 * 3), false},
      {"taller than full HD", body(2, 1082, nv12Format, 1082 * 3), false},
      {"another pixel format", body(2, 2, 0x4e563231, 6), false},
  };
  for (const auto& test : cases)
    EXPECT_EQ(CameraIPC::parseFrame(test.payload).has_value(), test.valid) << test.what;
}

TEST(CameraIPC, DeviceListRoundTripsAndRefusesTruncation) {
  // The two streams differ in id, name and direction, so a mix-up between them would show after
  // the round trip.
  const std::vector<CameraDeviceInfo> devices = {
      {"com.vellacourt.tamberlyn.camera",
       "Tamberlyn Camera",
       "6D1F2A9B-4C7E-4B0A-8E3D-5A2C9F1B7E60",
       {{2, "Tamberlyn Camera", false}, {3, "Tamberlyn Camera Feed", true}}}};
  const auto message = CameraIPC::deviceList(devices);
  // A view into message, which must stay alive while payload is used. It skips the header, as the
  // parser expects only what follows it.
  const std::span payload(message.data() + CameraIPC::headerSize,
                          message.size() - CameraIPC::headerSize);
  const auto parsed = CameraIPC::parseDeviceList(payload);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].uid, devices[0].uid);
  EXPECT_EQ((*parsed)[0].id, devices[0].id);
  ASSERT_EQ((*parsed)[0].streams.size(), 2u);
  EXPECT_EQ((*parsed)[0].streams[1].name, "Tamberlyn Camera Feed");
  EXPECT_TRUE((*parsed)[0].streams[1].isSink);
  // Tries each shorter prefix, from empty to one byte missing, so a cut inside any field must be
  // noticed and not read as a shorter list.
  for (std::size_t cut = 0; cut < payload.size(); ++cut)
    EXPECT_FALSE(CameraIPC::parseDeviceList(payload.first(cut))) << cut;
  auto longer = std::vector<std::uint8_t>(payload.begin(), payload.end());
  // The opposite case: one byte left over after a complete list is refused too.
  longer.push_back(0);
  EXPECT_FALSE(CameraIPC::parseDeviceList(longer));

  // The object and credit values differ, 3 and 2, so swapping those fields in either direction
  // would fail the checks below.
  const auto status = CameraIPC::streamStatus({3, true, 2});
  const auto back = CameraIPC::parseStreamStatus(
      std::span(status.data() + CameraIPC::headerSize, status.size() - CameraIPC::headerSize));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->object, 3u);
  EXPECT_TRUE(back->running);
  EXPECT_EQ(back->credits, 2u);
}

} // namespace
} // namespace tamberlyn
