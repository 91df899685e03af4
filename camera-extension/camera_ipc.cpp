/*
 * Builds and parses the messages of the camera socket, and cuts a received byte stream into them.
 * Outgoing fields are laid out with Writer and get their header from encode, except in frame,
 * which writes header and pixels into one buffer. Incoming bytes go to
 * CameraMessageReader::append, which checks each header against maxPayload and minPayload and
 * queues complete messages for next. The caller then passes a payload to the parse method for its
 * type, which reads it with Reader; the stream reader itself looks only at headers, so field
 * values are checked there and nowhere earlier.
 */
#include "camera-extension/camera_ipc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tamberlyn {

namespace {

class Writer {
public:
  void u8(std::uint8_t value) { bytes.push_back(value); }
  // High byte first. The wider writers split down to this one, so u32(0x00010203) appends 00 01 02
  // 03.
  void u16(std::uint16_t value) {
    u8(static_cast<std::uint8_t>(value >> 8));
    u8(static_cast<std::uint8_t>(value));
  }
  void u32(std::uint32_t value) {
    u16(static_cast<std::uint16_t>(value >> 16));
    u16(static_cast<std::uint16_t>(value));
  }
  void u64(std::uint64_t value) {
    u32(static_cast<std::uint32_t>(value >> 32));
    u32(static_cast<std::uint32_t>(value));
  }
  // Our own names only; longer ones are cut rather than written with a wrong length.
  void str(std::string_view text) {
    const auto size = std::min<std::size_t>(text.size(), 0xffff);
    u16(static_cast<std::uint16_t>(size));
    bytes.insert(bytes.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
  }
  std::vector<std::uint8_t> bytes;
};

class Reader {
public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::optional<std::uint64_t> number(std::size_t size) {
    // at_ never passes the end, so this subtraction cannot wrap, whereas at_ + size could for a
    // large size. A failed read leaves at_ where it was, and a later, smaller read may still
    // succeed, so callers have to test every field.
    if (bytes_.size() - at_ < size)
      return std::nullopt;
    std::uint64_t value = 0;
    // The first byte ends up highest: 01 02 gives 1 × 256 + 2 = 258. Eight bytes is the most the
    // result can hold.
    for (std::size_t i = 0; i < size; ++i)
      value = value << 8 | bytes_[at_ + i];
    at_ += size;
    return value;
  }
  std::optional<std::string> str() {
    const auto size = number(2);
    if (!size || bytes_.size() - at_ < *size)
      return std::nullopt;
    std::string text(reinterpret_cast<const char*>(bytes_.data() + at_), *size);
    at_ += *size;
    return text;
  }
  std::span<const std::uint8_t> rest() const { return bytes_.subspan(at_); }
  bool done() const { return at_ == bytes_.size(); }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Works only while the enum values run without gaps from hello to statusAnswer. A type added after
// statusAnswer needs the upper bound moved, or maxPayload refuses it.
bool knownType(std::uint8_t type) {
  return type >= static_cast<std::uint8_t>(CameraMessageType::hello) &&
         type <= static_cast<std::uint8_t>(CameraMessageType::statusAnswer);
}

} // namespace

bool CameraIPC::serviceListens(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // Connecting tells more than looking for the file: a socket file left behind by a service that
  // has ended still exists, but refuses the connection.
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::optional<std::filesystem::path> CameraIPC::defaultSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty value fails here too, since its first character is the terminator.
  if (!runtime || *runtime != '/')
    return std::nullopt;
  return std::filesystem::path(runtime) / runtimeFolderName / socketName;
}

std::optional<std::size_t> CameraIPC::maxPayload(std::uint8_t type) {
  // The byte comes straight from a header, so it is checked before being cast to the enum.
  if (!knownType(type))
    return std::nullopt;
  switch (static_cast<CameraMessageType>(type)) {
  case CameraMessageType::hello:
    return 2;
  case CameraMessageType::listDevices:
  case CameraMessageType::devicesChanged:
  case CameraMessageType::status:
    return 0;
  case CameraMessageType::statusAnswer:
    return maxStatusPayload;
  case CameraMessageType::deviceList:
    return maxDeviceListPayload;
  case CameraMessageType::startStream:
  case CameraMessageType::stopStream:
  case CameraMessageType::sinkCredit:
    return 4;
  // Object 4, running 1, credits 4.
  case CameraMessageType::streamStatus:
    return 9;
  case CameraMessageType::sinkFrame:
  case CameraMessageType::sourceFrame:
    return maxFramePayload;
  }
  return std::nullopt;
}

std::size_t CameraIPC::minPayload(CameraMessageType type) {
  switch (type) {
  // The two bytes are the device count or the string length alone, so an empty list and an empty
  // path are both valid.
  case CameraMessageType::deviceList:
  case CameraMessageType::statusAnswer:
    return 2;
  case CameraMessageType::sinkFrame:
  case CameraMessageType::sourceFrame:
    // The header and the smallest picture, 2 × 2.
    return frameHeaderSize + 6;
  // The remaining types have a fixed size, so smallest equals largest and the length must match
  // exactly: a startStream of 3 or 5 bytes is refused. The dereference needs a known type, which
  // CameraMessageReader::parse makes sure of before calling.
  default:
    return *maxPayload(static_cast<std::uint8_t>(type));
  }
}

std::vector<std::uint8_t> CameraIPC::encode(CameraMessageType type,
                                            std::span<const std::uint8_t> payload) {
  Writer out;
  out.u8(static_cast<std::uint8_t>(type));
  out.u8(0);
  out.u16(0);
  // The length leaves out the 8 header bytes. It is not compared with maxPayload here, and a
  // receiver ends the stream on a longer payload, so the caller has to stay within that limit.
  out.u32(static_cast<std::uint32_t>(payload.size()));
  out.bytes.insert(out.bytes.end(), payload.begin(), payload.end());
  return std::move(out.bytes);
}

std::vector<std::uint8_t> CameraIPC::hello() {
  Writer payload;
  payload.u16(version);
  return encode(CameraMessageType::hello, payload.bytes);
}

std::vector<std::uint8_t> CameraIPC::listDevices() {
  return encode(CameraMessageType::listDevices);
}

// Field order and widths mirror parseDeviceList, so the two must change together. Counts come
// before their items because nothing marks where a list ends. A device with three empty strings
// and no streams takes 8 bytes.
std::vector<std::uint8_t> CameraIPC::deviceList(const std::vector<CameraDeviceInfo>& devices) {
  Writer payload;
  payload.u16(static_cast<std::uint16_t>(devices.size()));
  for (const auto& device : devices) {
    payload.str(device.uid);
    payload.str(device.name);
    payload.str(device.id);
    payload.u16(static_cast<std::uint16_t>(device.streams.size()));
    for (const auto& stream : device.streams) {
      payload.u32(stream.object);
      payload.str(stream.name);
      payload.u8(stream.isSink ? 1 : 0);
    }
  }
  return encode(CameraMessageType::deviceList, payload.bytes);
}

std::vector<std::uint8_t> CameraIPC::streamRequest(CameraMessageType type, std::uint32_t object) {
  Writer payload;
  payload.u32(object);
  return encode(type, payload.bytes);
}

std::vector<std::uint8_t> CameraIPC::streamStatus(const CameraStreamStatus& status) {
  Writer payload;
  payload.u32(status.object);
  payload.u8(status.running ? 1 : 0);
  payload.u32(status.credits);
  return encode(CameraMessageType::streamStatus, payload.bytes);
}

std::vector<std::uint8_t> CameraIPC::sinkCredit(std::uint32_t count) {
  Writer payload;
  payload.u32(count);
  return encode(CameraMessageType::sinkCredit, payload.bytes);
}

std::vector<std::uint8_t> CameraIPC::status() {
  return encode(CameraMessageType::status);
}

std::vector<std::uint8_t> CameraIPC::statusAnswer(std::string_view loopbackDevice) {
  Writer payload;
  // Cut to 4096 bytes, so that with its 2-byte length the string just fits the limit the receiver
  // applies.
  payload.str(loopbackDevice.substr(0, maxStatusPayload - 2));
  return encode(CameraMessageType::statusAnswer, payload.bytes);
}

std::vector<std::uint8_t> CameraIPC::frame(CameraMessageType type, std::uint64_t sequence,
                                           std::uint64_t hostTimeNanos, int width, int height,
                                           std::span<const std::uint8_t> bytes) {
  Writer out;
  // Going through encode would copy the pixels a second time. A 1280 × 720 frame reserves 8 + 28 +
  // 1382400 = 1382436 bytes once; the header fields below must stay the same as in encode.
  out.bytes.reserve(headerSize + frameHeaderSize + bytes.size());
  out.u8(static_cast<std::uint8_t>(type));
  out.u8(0);
  out.u16(0);
  out.u32(static_cast<std::uint32_t>(frameHeaderSize + bytes.size()));
  out.u64(sequence);
  out.u64(hostTimeNanos);
  out.u32(static_cast<std::uint32_t>(width));
  out.u32(static_cast<std::uint32_t>(height));
  out.u32(nv12Format);
  out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end());
  return std::move(out.bytes);
}

std::optional<std::uint16_t> CameraIPC::parseHello(std::span<const std::uint8_t> payload) {
  Reader in(payload);
  const auto value = in.number(2);
  // The done() test refuses trailing bytes, so a payload that merely starts with a valid value
  // does not pass.
  if (!value || !in.done())
    return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::uint32_t> CameraIPC::parseStreamRequest(std::span<const std::uint8_t> payload) {
  Reader in(payload);
  const auto value = in.number(4);
  if (!value || !in.done())
    return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<CameraStreamStatus>
CameraIPC::parseStreamStatus(std::span<const std::uint8_t> payload) {
  Reader in(payload);
  const auto object = in.number(4);
  const auto running = in.number(1);
  const auto credits = in.number(4);
  // The running byte must be 0 or 1; other values are refused rather than read as true.
  if (!object || !running || *running > 1 || !credits || !in.done())
    return std::nullopt;
  return CameraStreamStatus{static_cast<std::uint32_t>(*object), *running == 1,
                            static_cast<std::uint32_t>(*credits)};
}

std::optional<std::uint32_t> CameraIPC::parseSinkCredit(std::span<const std::uint8_t> payload) {
  // Both payloads are a single u32, so the same reader serves.
  return parseStreamRequest(payload);
}

std::optional<std::string> CameraIPC::parseStatusAnswer(std::span<const std::uint8_t> payload) {
  Reader in(payload);
  auto device = in.str();
  if (!device || !in.done())
    return std::nullopt;
  return device;
}

std::optional<std::vector<CameraDeviceInfo>>
CameraIPC::parseDeviceList(std::span<const std::uint8_t> payload) {
  Reader in(payload);
  const auto count = in.number(2);
  if (!count)
    return std::nullopt;
  std::vector<CameraDeviceInfo> devices;
  // The count comes from the peer, so no memory is reserved from it. A count of 65535 with nothing
  // behind it fails on the first device.
  for (std::uint64_t i = 0; i < *count; ++i) {
    CameraDeviceInfo device;
    auto uid = in.str();
    auto name = in.str();
    auto id = in.str();
    const auto streams = in.number(2);
    if (!uid || !name || !id || !streams)
      return std::nullopt;
    device.uid = std::move(*uid);
    device.name = std::move(*name);
    device.id = std::move(*id);
    for (std::uint64_t s = 0; s < *streams; ++s) {
      const auto object = in.number(4);
      auto streamName = in.str();
      const auto direction = in.number(1);
      if (!object || !streamName || !direction || *direction > 1)
        return std::nullopt;
      device.streams.push_back(
          {static_cast<std::uint32_t>(*object), std::move(*streamName), *direction == 1});
    }
    devices.push_back(std::move(device));
  }
  if (!in.done())
    return std::nullopt;
  return devices;
}

std::optional<CameraFrameMessage> CameraIPC::parseFrame(std::vector<std::uint8_t> payload) {
  Reader in(payload);
  const auto sequence = in.number(8);
  const auto time = in.number(8);
  const auto width = in.number(4);
  const auto height = in.number(4);
  const auto format = in.number(4);
  // The sizes are still 64-bit here. They are bounded before the casts to int below, where a value
  // above the int range would no longer be the number that was sent.
  if (!sequence || !time || !width || !height || !format || *format != nv12Format ||
      *width > maxFrameWidth || *height > maxFrameHeight)
    return std::nullopt;
  // Moves the pixels down within the same allocation. `in` still views this buffer, so nothing may
  // be read through it afterwards; the header values were taken out above.
  payload.erase(payload.begin(), payload.begin() + frameHeaderSize);
  // CameraImage::make checks the sizes are even and the planes exactly fill the bytes.
  auto image =
      CameraImage::make(static_cast<int>(*width), static_cast<int>(*height), std::move(payload));
  if (!image)
    return std::nullopt;
  return CameraFrameMessage{*sequence, *time, std::move(*image)};
}

// False does not mean that nothing arrived: messages completed before the broken header stay
// queued, and next() still returns them.
bool CameraMessageReader::append(std::span<const std::uint8_t> bytes) {
  if (failed_)
    return false;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  parse();
  return !failed_;
}

std::optional<CameraMessage> CameraMessageReader::next() {
  // Messages are taken by index and the queue is emptied only once it has been read to the end, so
  // callers should call next() until it returns nothing.
  if (readyAt_ >= ready_.size()) {
    ready_.clear();
    readyAt_ = 0;
    return std::nullopt;
  }
  return std::move(ready_[readyAt_++]);
}

std::size_t CameraMessageReader::wanted() const {
  if (failed_)
    return 0;
  if (buffer_.size() < CameraIPC::headerSize)
    return CameraIPC::headerSize - buffer_.size();
  // parse has already checked this header and taken out complete messages, so the length is within
  // its limit and the subtraction below stays above zero. With just the header of a sinkCredit
  // buffered, the result is 8 + 4 - 8 = 4.
  const std::size_t length = std::size_t{buffer_[4]} << 24 | std::size_t{buffer_[5]} << 16 |
                             std::size_t{buffer_[6]} << 8 | buffer_[7];
  return CameraIPC::headerSize + length - buffer_.size();
}

void CameraMessageReader::parse() {
  std::size_t at = 0;
  while (!failed_ && buffer_.size() - at >= CameraIPC::headerSize) {
    const std::uint8_t* header = buffer_.data() + at;
    const auto limit = CameraIPC::maxPayload(header[0]);
    const std::size_t length = std::size_t{header[4]} << 24 | std::size_t{header[5]} << 16 |
                               std::size_t{header[6]} << 8 | header[7];
    // The order matters: `!limit` comes first because both `*limit` and minPayload need a known
    // type. The test needs only the 8 header bytes, so a bad length fails before its payload is
    // waited for.
    if (!limit || header[1] != 0 || header[2] != 0 || header[3] != 0 || length > *limit ||
        length < CameraIPC::minPayload(static_cast<CameraMessageType>(header[0]))) {
      failed_ = true;
      buffer_.clear();
      return;
    }
    // The message is incomplete: it stays in the buffer from `at` on, and its header is checked
    // again on the next append.
    if (buffer_.size() - at - CameraIPC::headerSize < length)
      break;
    if (at == 0 && buffer_.size() == CameraIPC::headerSize + length) {
      // The buffer holds exactly this message (a reader that asks for `wanted()` bytes gets
      // that): it becomes the payload without a copy.
      const auto type = static_cast<CameraMessageType>(header[0]);
      // `type` had to be read before this, since `header` points into these bytes and the erase
      // below overwrites them.
      std::vector<std::uint8_t> payload = std::move(buffer_);
      buffer_ = {};
      payload.erase(payload.begin(), payload.begin() + CameraIPC::headerSize);
      ready_.push_back({type, std::move(payload)});
      return;
    }
    // Other bytes share the buffer, before or after this message, so its payload has to be copied
    // out.
    const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(at + CameraIPC::headerSize);
    ready_.push_back(
        {static_cast<CameraMessageType>(header[0]),
         std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(length))});
    at += CameraIPC::headerSize + length;
  }
  // One erase after the loop shifts the tail once instead of once per message. It also puts an
  // unfinished header at index 0, where wanted() reads it: after a devicesChanged and 5 more
  // bytes, `at` is 8, 5 bytes remain and wanted() gives 3.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
}

} // namespace tamberlyn
