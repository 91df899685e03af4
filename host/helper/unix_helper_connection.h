#pragma once
// The helper connection over the daemon's Unix stream socket. The daemon is recognised by who
// owns its socket, not by its executable (under socket activation the listening process is the
// service manager): the socket and the folder holding it must belong to the expected owner (root)
// with nobody else able to write the folder, and the peer's credentials must carry that uid.
// Each connection runs its blocking work on a thread of its own, which calls the handlers.
#include "host/helper/helper_connection.h"

#include <filesystem>
#include <memory>
#include <sys/types.h>

namespace tamberlyn {

class UnixHelperConnection final : public HelperConnection {
public:
  struct Options {
    std::filesystem::path socketPath{std::string(helperSocketPath)};
    // Root; tests that run their own daemon may name another owner only for a socket they made.
    uid_t owner = 0;
  };

  explicit UnixHelperConnection(Options options);
  ~UnixHelperConnection() override;
  UnixHelperConnection(const UnixHelperConnection&) = delete;
  UnixHelperConnection& operator=(const UnixHelperConnection&) = delete;

  void setFailureHandler(FailureHandler handler) override;
  void resume() override;
  void send(SecretBytes frame, ReplyHandler onReply) override;
  void invalidate() override;

  // A factory for `performHelperCall`.
  static HelperConnectionFactory factory(Options options);

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
};

// Writing to a socket whose peer is gone must fail with EPIPE, never end the process.
void ignoreBrokenPipeSignals();

} // namespace tamberlyn
