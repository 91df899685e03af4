/*
 * Turns local files into a FileStart message, a run of data chunks and a FileEnd message, one file
 * at a time. Queued paths stay unopened until a pump finds no current file, so an open error
 * surfaces there and not at enqueue. Each pump sends chunks until the transport's queued bytes
 * reach the window or the file ends, and a later pump resumes from the file's own sent count.
 * Callbacks may re-enter the queue, so the pump holds its own shared pointer and compares it with
 * the current file after calling out.
 */
#include "kit/protocol/file_sending.h"

#include "kit/protocol/control_message.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tamberlyn {

namespace {

constexpr const char* notRegularFileText = "Only regular files can be sent.";

// Call directly after the failed system call, before anything else can overwrite errno.
[[noreturn]] void throwErrno() {
  throw std::system_error(errno, std::generic_category());
}

} // namespace

std::string lastPathComponent(const std::filesystem::path& url) {
  std::filesystem::path name = url.filename();
  // For "a/b/" filename() is empty, while parent_path() is "a/b" and yields "b". The root "/"
  // still gives an empty string.
  if (name.empty()) {
    name = url.parent_path().filename(); // "folder/" names the folder
  }
  return name.string();
}

OutgoingFile::OutgoingFile(const std::filesystem::path& url, std::optional<std::string> name)
    : uuid_(Uuid::random()) {
  // Non-blocking, so that opening a pipe cannot stall the queue; the descriptor is checked
  // before anything is read and its own size is announced, never a second look-up by path.
  file_.reset(::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file_) {
    throwErrno();
  }
  struct stat info {};
  if (::fstat(file_.get(), &info) != 0) {
    throwErrno();
  }
  if (!S_ISREG(info.st_mode)) {
    throw std::runtime_error(notRegularFileText);
  }
  const int flags = ::fcntl(file_.get(), F_GETFL);
  if (flags >= 0) {
    ::fcntl(file_.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  offer_ = FileOffer{uuid_.text(), name ? std::move(*name) : lastPathComponent(url),
                     static_cast<std::int64_t>(info.st_size)};
}

std::optional<Bytes> OutgoingFile::nextChunk() {
  if (isFinished()) {
    return std::nullopt;
  }
  const auto wanted = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(FileChunk::size), offer_.size - sent_));
  // The header is encoded with no data and the buffer then grown, so the file is read straight in
  // behind it without a second copy.
  Bytes chunk = FileChunk::encode(uuid_, sent_, {});
  chunk.resize(FileChunk::headerSize + wanted);
  std::size_t got = 0;
  while (got < wanted) {
    const ssize_t result =
        ::read(file_.get(), chunk.data() + FileChunk::headerSize + got, wanted - got);
    if (result < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwErrno();
    }
    // The file is shorter than announced. With 10 bytes announced and 6 present, this call returns
    // a 6-byte chunk; the next starts at offset 6, reads nothing and throws incomplete. Bytes
    // added after opening are never read, as `wanted` stops at the announced size.
    if (result == 0) {
      break;
    }
    got += static_cast<std::size_t>(result);
  }
  if (got == 0) {
    throw FileTransferError(FileTransferError::incomplete);
  }
  chunk.resize(FileChunk::headerSize + got);
  sent_ += static_cast<std::int64_t>(got);
  return chunk;
}

void FileSendQueue::enqueue(std::filesystem::path url, std::optional<std::string> name) {
  waiting_.push_back({std::move(url), std::move(name)});
}

// Finishes or fails at most one file itself, then returns; waiting files need another call.
void FileSendQueue::pump() {
  if (!current_) {
    if (waiting_.empty()) {
      return;
    }
    Waiting entry = std::move(waiting_.front());
    waiting_.pop_front();
    std::shared_ptr<OutgoingFile> opened;
    try {
      opened = std::make_shared<OutgoingFile>(entry.url, entry.name);
    } catch (const std::exception& error) {
      // Never announced to the other side.
      if (onFinished) {
        // The constructor threw, so no offer exists; a fresh id and size 0 stand in for it.
        const FileOffer offer{Uuid::random().text(),
                              entry.name ? *entry.name : lastPathComponent(entry.url), 0};
        onFinished(offer, fileErrorDescription(error));
      }
      return;
    }
    current_ = opened;
    if (sendControl) {
      sendControl(ControlMessage::FileStart{opened->offer()});
    }
    if (current_ != opened) {
      return;
    }
  }

  const std::shared_ptr<OutgoingFile> file = current_;
  while (true) {
    const std::int64_t queued = queuedBytes ? queuedBytes() : 0;
    if (current_ != file) {
      return;
    }
    // The window is checked before each chunk, so the queue can pass it by up to one chunk. An
    // empty file skips this branch and goes straight to FileEnd.
    if (queued < window && file->sent() < file->offer().size) {
      std::optional<Bytes> chunk;
      try {
        chunk = file->nextChunk();
      } catch (const std::exception& error) {
        fail(file, error);
        return;
      }
      if (!chunk || !sendData || !sendData(std::move(*chunk))) {
        cancelAll();
        return;
      }
      if (current_ != file) {
        return;
      }
      continue;
    }
    if (onProgress) {
      onProgress(Progress{file->offer(), file->sent(), static_cast<std::int64_t>(waiting_.size())});
      if (current_ != file) {
        return;
      }
    }
    if (file->sent() < file->offer().size) {
      return; // the window is full; the next pump continues
    }
    if (sendControl) {
      sendControl(ControlMessage::FileEnd{file->offer().id});
      if (current_ != file) {
        return;
      }
    }
    // Cleared before onFinished, so that a pump from that callback can open the next file.
    current_.reset();
    file->close();
    if (onFinished) {
      onFinished(file->offer(), std::nullopt);
    }
    // Skipped when onFinished queued or started another file.
    if (waiting_.empty() && !current_ && onProgress) {
      onProgress(std::nullopt);
    }
    return;
  }
}

void FileSendQueue::fail(const std::shared_ptr<OutgoingFile>& file, const std::exception& error) {
  const std::string description = fileErrorDescription(error);
  if (sendControl) {
    sendControl(ControlMessage::FileCancel{file->offer().id, description});
  }
  // The control callback may already have cancelled this file or started another, which must stay
  // current.
  if (current_ == file) {
    current_.reset();
  }
  file->close();
  if (onFinished) {
    onFinished(file->offer(), description);
  }
}

// The state is emptied before any callback runs. Neither the current file nor the waiting ones are
// reported through onFinished.
void FileSendQueue::cancelAll(std::optional<std::string> reason) {
  const std::shared_ptr<OutgoingFile> file = std::move(current_);
  current_.reset();
  waiting_.clear();
  if (file) {
    if (sendControl) {
      sendControl(ControlMessage::FileCancel{file->offer().id, std::move(reason)});
    }
    file->close();
  }
  if (onProgress) {
    onProgress(std::nullopt);
  }
}

// Matches the id text exactly, and only against the current file, since waiting entries have no id
// yet. Sends no FileCancel and keeps the waiting files.
void FileSendQueue::cancel(std::string_view id) {
  if (!current_ || current_->offer().id != id) {
    return;
  }
  const std::shared_ptr<OutgoingFile> file = std::move(current_);
  current_.reset();
  file->close();
  if (onFinished) {
    onFinished(file->offer(),
               std::string(FileTransferError::description(FileTransferError::incomplete)));
  }
}

} // namespace tamberlyn
