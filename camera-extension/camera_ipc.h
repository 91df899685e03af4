#pragma once
// The camera service's socket protocol, spoken over a Unix stream socket. Every message is an
// 8-byte header (type, three zero bytes, big-endian payload length) and its payload; integers are
// big-endian. Both ends check a message's length against its type before reading its payload, so
// a peer can never make the other allocate more than one frame.
//
//   hello           u16 version                        both ways; the service answers first
//   listDevices     (empty)                            client -> service
//   deviceList      u16 devices, per device: str uid, str name, str id, u16 streams,
//                   per stream: u32 object, str name, u8 direction (0 source, 1 sink)
//   startStream     u32 object                         client -> service
//   stopStream      u32 object                         client -> service
//   streamStatus    u32 object, u8 running, u32 credits   service -> client, answers start/stop
//   sinkFrame       frame header, NV12 bytes           host -> service, one per credit
//   sinkCredit      u32 count                          service -> host, frames consumed
//   sourceFrame     frame header, NV12 bytes           service -> meeting apps
//   devicesChanged  (empty)                            service -> clients
//   status          (empty)                            client -> service
//   statusAnswer    str loopback device written to (empty: none)   service -> client
// A str is a u16 length and that many bytes. A frame header is u64 sequence, u64 host time in
// nanoseconds, u32 width, u32 height, u32 pixel format ('NV12'); exactly width × height × 3 / 2
// bytes follow.
#include "camera-extension/camera_device_source.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

enum class CameraMessageType : std::uint8_t {
  hello = 1,
  listDevices = 2,
  deviceList = 3,
  startStream = 4,
  stopStream = 5,
  streamStatus = 6,
  sinkFrame = 7,
  sinkCredit = 8,
  sourceFrame = 9,
  devicesChanged = 10,
  status = 11,
  statusAnswer = 12,
};

struct CameraMessage {
  CameraMessageType type{};
  std::vector<std::uint8_t> payload;
};

struct CameraStreamInfo {
  std::uint32_t object = 0;
  std::string name;
  bool isSink = false;
};

struct CameraDeviceInfo {
  std::string uid;
  std::string name;
  std::string id;
  std::vector<CameraStreamInfo> streams;
};

struct CameraStreamStatus {
  std::uint32_t object = 0;
  bool running = false;
  std::uint32_t credits = 0;
};

struct CameraFrameMessage {
  std::uint64_t sequence = 0;
  std::uint64_t hostTimeNanos = 0;
  CameraImage image;
};

struct CameraIPC {
  static constexpr std::uint16_t version = 1;
  static constexpr std::size_t headerSize = 8;
  static constexpr std::size_t frameHeaderSize = 28;
  static constexpr std::uint32_t nv12Format = 0x4e563132; // 'NV12'
  // Frames of another size than the camera's are still served (a meeting app gets what the host
  // sent); up to full HD, which bounds what one frame may cost the service.
  static constexpr int maxFrameWidth = 1920;
  static constexpr int maxFrameHeight = 1080;
  static constexpr std::size_t maxFramePayload =
      frameHeaderSize + std::size_t{maxFrameWidth} * maxFrameHeight * 3 / 2;
  static constexpr std::size_t maxDeviceListPayload = 4096;
  // A device path: PATH_MAX and its length.
  static constexpr std::size_t maxStatusPayload = 2 + 4096;
  static constexpr std::string_view runtimeFolderName = "tamberlyn";
  static constexpr std::string_view socketName = "camera.sock";

  // "$XDG_RUNTIME_DIR/tamberlyn/camera.sock"; nothing when that variable is unset or relative.
  static std::optional<std::filesystem::path> defaultSocketPath();
  // Whether a service listens on the Unix socket `path` now (a connection closed at once).
  static bool serviceListens(const std::filesystem::path& path);

  // The largest payload a message of `type` may carry; nothing for an unknown type.
  static std::optional<std::size_t> maxPayload(std::uint8_t type);
  // The smallest payload a message of `type` must carry.
  static std::size_t minPayload(CameraMessageType type);

  static std::vector<std::uint8_t> encode(CameraMessageType type,
                                          std::span<const std::uint8_t> payload = {});
  static std::vector<std::uint8_t> hello();
  static std::vector<std::uint8_t> listDevices();
  static std::vector<std::uint8_t> deviceList(const std::vector<CameraDeviceInfo>& devices);
  static std::vector<std::uint8_t> streamRequest(CameraMessageType type, std::uint32_t object);
  static std::vector<std::uint8_t> streamStatus(const CameraStreamStatus& status);
  static std::vector<std::uint8_t> sinkCredit(std::uint32_t count);
  static std::vector<std::uint8_t> status();
  // `loopbackDevice`: the loopback video device the service writes to; empty for none.
  static std::vector<std::uint8_t> statusAnswer(std::string_view loopbackDevice);
  // A sink or source frame; `bytes` must hold exactly the image's NV12 planes.
  static std::vector<std::uint8_t> frame(CameraMessageType type, std::uint64_t sequence,
                                         std::uint64_t hostTimeNanos, int width, int height,
                                         std::span<const std::uint8_t> bytes);

  // Payload readers: nothing unless the payload is exactly what its type says.
  static std::optional<std::uint16_t> parseHello(std::span<const std::uint8_t> payload);
  static std::optional<std::uint32_t> parseStreamRequest(std::span<const std::uint8_t> payload);
  static std::optional<CameraStreamStatus> parseStreamStatus(std::span<const std::uint8_t> payload);
  static std::optional<std::uint32_t> parseSinkCredit(std::span<const std::uint8_t> payload);
  static std::optional<std::string> parseStatusAnswer(std::span<const std::uint8_t> payload);
  static std::optional<std::vector<CameraDeviceInfo>>
  parseDeviceList(std::span<const std::uint8_t> payload);
  // Takes the payload's bytes over for the picture (a frame is large: it is not copied).
  static std::optional<CameraFrameMessage> parseFrame(std::vector<std::uint8_t> payload);
};

// Splits a byte stream into messages. A header whose type is unknown, whose reserved bytes are
// not zero or whose length is out of bounds for its type ends the stream: the reader fails and
// stays failed, and nothing of that message's payload is buffered.
class CameraMessageReader {
public:
  // Takes `bytes`; false once the stream is broken.
  bool append(std::span<const std::uint8_t> bytes);
  // The next complete message, if any.
  std::optional<CameraMessage> next();
  bool failed() const { return failed_; }
  // How many bytes the reader needs before it can say more; what a reader may ask the socket for.
  std::size_t wanted() const;

private:
  void parse();

  std::vector<std::uint8_t> buffer_;
  std::vector<CameraMessage> ready_;
  std::size_t readyAt_ = 0;
  bool failed_ = false;
};

} // namespace tamberlyn
