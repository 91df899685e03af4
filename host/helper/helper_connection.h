#pragma once
// One connection to the helper daemon, serving one call. Not connected until `resume`; after
// that it reports each reply and, at most once, the failure that ended it. Its callbacks may run
// on a thread of the connection's own; `invalidate` (from any thread, any number of times) closes
// it, drops its callbacks and wipes any frame not yet sent.
#include "host/core/helper_call_result.h"
#include "host/helper/helper_protocol.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

class HelperConnection {
public:
  // Runs at most once, for the first way the connection ended (unavailable, identity,
  // interrupted, invalidated, invalidReply).
  using FailureHandler = std::function<void(HelperCallFailure)>;
  using ReplyHandler = std::function<void(HelperReply)>;

  virtual ~HelperConnection() = default;
  // Sets what runs when the connection fails; before `resume`.
  virtual void setFailureHandler(FailureHandler handler) = 0;
  // Connects and checks that the daemon behind the socket is root's.
  virtual void resume() = 0;
  // Sends one request frame; `onReply` runs with its reply. Frames are answered in order.
  virtual void send(SecretBytes frame, ReplyHandler onReply) = 0;
  virtual void invalidate() = 0;
};

using HelperConnectionFactory = std::function<std::shared_ptr<HelperConnection>()>;

// The daemon's methods as a caller sends them over one connection.
class HelperProxy {
public:
  using Reply = std::function<void(std::optional<std::string> error)>;

  explicit HelperProxy(std::shared_ptr<HelperConnection> connection)
      : connection_(std::move(connection)) {}

  void status(Bytes challenge, std::function<void(std::optional<Bytes>)> reply);
  void syncAccess(Bytes accessFile, Reply reply);
  void updateAppFromPath(std::string path, Reply reply);
  // Both present: restart unlocking the disk for `user`; otherwise a plain restart.
  void restartWithUser(std::optional<std::string> user, std::optional<SecretBytes> password,
                       Reply reply);

private:
  void sendText(const HelperRequest& request, Reply reply);
  std::shared_ptr<HelperConnection> connection_;
};

} // namespace tamberlyn
