#pragma once
// A remote-desktop session of GNOME's compositor with its screen-cast session, over the user's own
// session bus (sd-bus). The connection is this object's alone: Mutter ends a session when the
// connection that made it goes, and only that connection may start it and send it input. A
// thread of its own reads the bus, so the streams' node announcements and the session's end
// arrive while the other threads wait; every call is bounded by a deadline.
//
// Streams are recorded before `start`: a monitor by its connector, or a virtual monitor that the
// compositor lays windows on and the pointer enters, sized by whoever reads its PipeWire stream.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct sd_bus;
struct sd_bus_slot;
struct sd_bus_message;

namespace tamberlyn {

class MutterRemoteSession {
public:
  // How the pointer appears in a stream's pictures.
  enum class CursorMode : std::uint32_t { hidden = 0, embedded = 1, metadata = 2 };
  // Button codes as the kernel numbers them (linux/input-event-codes.h).
  static constexpr std::int32_t buttonLeft = 0x110;
  static constexpr std::int32_t buttonRight = 0x111;
  static constexpr std::int32_t buttonMiddle = 0x112;
  enum class Axis : std::uint32_t { vertical = 0, horizontal = 1 };

  // The deadline of each call, and of waiting for a started stream's node.
  static constexpr std::chrono::milliseconds callDeadline{3000};

  // Opens a session on `busAddress` ("unix:path=…"), or on the user's session bus when absent;
  // nothing, with `problem` set, when the compositor does not answer or refuses.
  static std::unique_ptr<MutterRemoteSession>
  open(std::string& problem, const std::optional<std::string>& busAddress = std::nullopt);
  ~MutterRemoteSession();
  MutterRemoteSession(const MutterRemoteSession&) = delete;
  MutterRemoteSession& operator=(const MutterRemoteSession&) = delete;

  // Records a stream before `start`; its index for the calls below, or nothing.
  std::optional<std::size_t> recordMonitor(const std::string& connector, CursorMode cursor);
  std::optional<std::size_t> recordVirtual(CursorMode cursor);
  // Starts the session and waits for every stream's PipeWire node; false with `problem` set.
  bool start(std::string& problem);
  // The stream's PipeWire node, once started.
  std::optional<std::uint32_t> node(std::size_t stream) const;

  // Whether the compositor closed the session (or the bus went away).
  bool closed() const;
  // Runs the handlers of every message already received, on the calling thread.
  void dispatchPending();
  // Runs once, on the bus thread, when the session is closed by the other side.
  void onClosed(std::function<void()> closed);

  // Input, sent without waiting for the compositor: the calls leave in the order they were made
  // and the compositor takes them in that order; a refusal is logged when its answer arrives.
  // Motion is coalesced: while one motion is on its way, a newer one replaces any still waiting,
  // and a button, wheel or key sends the waiting motion first. Positions are in the stream's own
  // coordinates. False when the session is closed or the call could not be sent.
  bool pointerMotionAbsolute(std::size_t stream, double x, double y);
  bool pointerButton(std::int32_t button, bool pressed);
  bool pointerAxisDiscrete(Axis axis, std::int32_t steps);
  bool keyboardKeysym(std::uint32_t keysym, bool pressed);

  // The clipboard: on with `enableClipboard`; `onSelectionOwnerChanged` hears the desktop's
  // selection change (the mime types it offers, and whether this session is its owner).
  bool enableClipboard();
  void onSelectionOwnerChanged(
      std::function<void(std::vector<std::string> mimeTypes, bool ownedHere)> changed);
  // Offers `mimeTypes` as this session's selection; `transfer` then writes the data asked for
  // (by `serial`) through `selectionWrite`.
  bool setSelection(const std::vector<std::string>& mimeTypes,
                    std::function<void(std::string mimeType, std::uint32_t serial)> transfer);
  // The desktop's selection as `mimeType`, read up to `limit` bytes within `deadline` for the
  // whole transfer; nothing when refused, too large or late.
  std::optional<std::string> selectionRead(const std::string& mimeType, std::size_t limit,
                                           std::chrono::milliseconds deadline = callDeadline);
  // The reading end of a transfer of the desktop's selection as `mimeType` (the caller closes
  // it); nothing when refused.
  std::optional<int> openSelectionRead(const std::string& mimeType,
                                       std::chrono::milliseconds deadline = callDeadline);
  // Answers the transfer `serial` with `data`, written without blocking and given up when the
  // reader has not taken it all within `deadline`. Never call it from the bus thread (from a
  // signal's handler): the bus stays free while the reader takes its time.
  bool selectionWrite(std::uint32_t serial, const std::string& data,
                      std::chrono::milliseconds deadline = callDeadline);

private:
  struct Stream {
    std::string path;
    std::optional<std::uint32_t> node;
    sd_bus_slot* added = nullptr;
  };

  MutterRemoteSession() = default;
  // `errorName`, when given, receives the D-Bus name of the error the call ended with.
  bool call(const char* path, const char* interface, const char* member, std::string& problem,
            const std::function<int(sd_bus_message*)>& append = {},
            const std::function<int(sd_bus_message*)>& read = {}, std::string* errorName = nullptr);
  std::optional<std::size_t> record(const char* member, const std::string* connector,
                                    CursorMode cursor);
  // Sends an input call without waiting for its answer; `motion` marks the call whose answer
  // lets the next waiting motion go. Called with `lock_` held.
  bool send(const char* member, bool motion, const std::function<int(sd_bus_message*)>& append);
  bool sendPendingMotion();
  void runBus(int stopFd);
  // The bus's signal handlers.
  struct Signals;
  friend struct Signals;

  mutable std::recursive_mutex lock_;
  std::condition_variable_any changed_;
  sd_bus* bus_ = nullptr;
  std::string remotePath_;
  std::string castPath_;
  std::vector<Stream> streams_;
  std::vector<sd_bus_slot*> slots_;
  bool started_ = false;
  bool closed_ = false;
  std::function<void()> onClosed_;
  std::function<void(std::vector<std::string>, bool)> onOwnerChanged_;
  std::function<void(std::string, std::uint32_t)> onTransfer_;
  struct Motion {
    std::string stream;
    double x = 0;
    double y = 0;
  };
  std::optional<Motion> waitingMotion_;
  bool motionInFlight_ = false;
  bool inputRefusalLogged_ = false;
  int stopFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
};

} // namespace tamberlyn
