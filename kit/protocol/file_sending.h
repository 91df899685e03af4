#pragma once
// The sending end of file transfers: queued files go out one after another as `fileStart`, chunks
// and `fileEnd`, reading ahead only while the transport holds less than a window of bytes.
#include "kit/protocol/file_chunk.h"
#include "kit/protocol/file_offer.h"
#include "kit/protocol/json.h"
#include "kit/protocol/unique_fd.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

struct ControlMessage;

// One file being sent. Only regular files are opened (a pipe or device could block the queue),
// and at most the announced size is ever read, so a file that grows meanwhile still arrives as
// the size the other side was promised.
class OutgoingFile {
public:
  // Throws std::system_error when the file cannot be opened or read, std::runtime_error when it
  // is not a regular file.
  explicit OutgoingFile(const std::filesystem::path& url,
                        std::optional<std::string> name = std::nullopt);

  const FileOffer& offer() const { return offer_; }
  const Uuid& uuid() const { return uuid_; }
  std::int64_t sent() const { return sent_; }
  bool isFinished() const { return sent_ >= offer_.size; }

  // The next chunk, or nothing once finished. Throws FileTransferError::incomplete when the file
  // ends before its announced size, std::system_error on a read error.
  std::optional<Bytes> nextChunk();
  // Closes the file; errors are ignored. Destruction closes it too.
  void close() { file_.reset(); }

private:
  FileOffer offer_;
  Uuid uuid_;
  std::int64_t sent_ = 0;
  UniqueFd file_;
};

// The display name of a path: its last component.
std::string lastPathComponent(const std::filesystem::path& url);

// One side's outgoing transfers. Used on one serial queue; callbacks may call back into it.
class FileSendQueue {
public:
  struct Progress {
    FileOffer offer;
    std::int64_t sent = 0;
    std::int64_t remainingFiles = 0; // files waiting after this one
    friend bool operator==(const Progress&, const Progress&) = default;
  };

  static constexpr std::int64_t defaultWindow = 262'144;

  // Sends `fileStart`, `fileEnd` and `fileCancel`.
  std::function<void(const ControlMessage&)> sendControl;
  // Sends one `fileData` payload; false when it could not be sent.
  std::function<bool(Bytes)> sendData;
  // Bytes the transport still holds unsent.
  std::function<std::int64_t()> queuedBytes;
  // Progress of the current file, or nothing once the queue is idle.
  std::function<void(const std::optional<Progress>&)> onProgress;
  // A file finished (no error) or failed (the error's sentence).
  std::function<void(const FileOffer&, const std::optional<std::string>&)> onFinished;
  std::int64_t window = defaultWindow;

  bool isBusy() const { return current_ != nullptr || !waiting_.empty(); }
  // Queues a file; starts nothing until `pump`.
  void enqueue(std::filesystem::path url, std::optional<std::string> name = std::nullopt);
  // Does all the sending; the owner calls it again and again while `isBusy`.
  void pump();
  // Abandons the current file (telling the other side, with `reason`) and everything waiting.
  void cancelAll(std::optional<std::string> reason = std::nullopt);
  // The other side cancelled transfer `id`: ends it if it is the current one.
  void cancel(std::string_view id);

private:
  struct Waiting {
    std::filesystem::path url;
    std::optional<std::string> name;
  };

  void fail(const std::shared_ptr<OutgoingFile>& file, const std::exception& error);

  std::deque<Waiting> waiting_;
  // Shared so that a callback which clears `current_` cannot destroy the file under `pump`.
  std::shared_ptr<OutgoingFile> current_;
};

} // namespace tamberlyn
