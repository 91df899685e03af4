#pragma once
// The updater's transport over libcurl, on a queue of its own: https only, for the first request
// and every redirect (libcurl would otherwise follow http, file and others), certificates and host
// names always verified, sizes counted as the bytes arrive (a server need not announce a length).
#include "host/updater/update_transport.h"
#include "kit/runtime/asio_executor.h"

#include <atomic>

namespace tamberlyn {

class CurlUpdateTransport final : public UpdateTransport {
public:
  struct Options {
    // The certificate authorities to trust; the system's when empty. Tests name their own.
    std::filesystem::path caFile;
    // A transfer slower than `lowSpeedBytes` per second for `lowSpeedTime` is given up.
    long lowSpeedBytes = 1024;
    Duration lowSpeedTime = std::chrono::seconds(60);
    Duration connectTimeout = std::chrono::seconds(60);
  };

  explicit CurlUpdateTransport(Options options);
  ~CurlUpdateTransport() override;
  CurlUpdateTransport(const CurlUpdateTransport&) = delete;
  CurlUpdateTransport& operator=(const CurlUpdateTransport&) = delete;

  void fetch(UpdateFetch request, std::shared_ptr<Executor> replyQueue,
             Completion completion) override;

private:
  UpdateFetchResult perform(const UpdateFetch& request);

  Options options_;
  // Set when the transport goes: a transfer under way stops at its next progress call.
  std::shared_ptr<std::atomic<bool>> stopping_;
  ThreadExecutor queue_;
};

} // namespace tamberlyn
