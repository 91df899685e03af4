#pragma once
// The receiving end of file transfers: each incoming file is written to a hidden partial file in
// the destination folder and, once complete, moved to a cleaned, free name.
#include "kit/protocol/file_chunk.h"
#include "kit/protocol/file_offer.h"
#include "kit/protocol/unique_fd.h"
#include "kit/runtime/bytes.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

struct ControlMessage;

// Bytes available to the user on the volume holding `folder`, or nothing when unknown.
using FreeSpaceFunction =
    std::function<std::optional<std::int64_t>(const std::filesystem::path& folder)>;
std::optional<std::int64_t> volumeFreeSpace(const std::filesystem::path& folder);

// One file being received. Every file operation goes through a descriptor of the destination
// folder and a plain entry name, so nothing the other side sends can reach another folder.
class IncomingFile {
public:
  // Space left free on the volume after any received file.
  static constexpr std::int64_t reservedSpace = 536'870'912;

  // The file's steps on the disk.
  enum class DiskStep { create, write, flush, move };
  // Returns an errno value to make `step` fail as the disk would, or 0 to let it run. Lets tests
  // reach a full disk or an I/O error, which permissions cannot (tests run as root).
  using FaultHook = std::function<int(DiskStep step)>;

  // Creates the folder and the empty hidden partial file (mode 0600). `promised` is what other
  // transfers under way still have to write to the same folder: the free space they will take
  // is not free for this file. Throws FileTransferError, std::filesystem::filesystem_error or
  // std::system_error; std::invalid_argument when the offer's id is not the text of a UUID.
  IncomingFile(FileOffer offer, std::filesystem::path folder,
               const FreeSpaceFunction& freeSpace = volumeFreeSpace, std::int64_t promised = 0,
               FaultHook fault = {});
  // Deletes the partial file of a transfer that was neither finished nor cancelled.
  ~IncomingFile();
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  const FileOffer& offer() const { return offer_; }
  std::int64_t received() const { return received_; }
  // What is still to arrive: size minus received.
  std::int64_t remaining() const { return offer_.size - received_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path partial() const { return folder_ / partialName_; }
  // received / size, or 1 for an empty file.
  double fraction() const;

  // Appends the data, which must start at `received`. Throws FileTransferError (outOfOrder,
  // tooLarge) or std::system_error; a failed write does not advance `received`.
  void write(std::int64_t offset, ByteView data);
  // Moves the complete file to a free name (mode 0644, marked as downloaded) and returns its
  // path. Throws FileTransferError::incomplete or std::system_error. Never replaces a file.
  std::filesystem::path finish();
  // Closes and deletes the partial file; cannot fail.
  void cancel() noexcept;

  static std::string safeName(std::string_view name);
  // The first name that is free in `folder`: the name itself, then "name 2.ext", "name 3.ext"...
  static std::filesystem::path freeName(std::string_view name, const std::filesystem::path& folder);

  // Runs before each attempt to move the finished file to the entry `name`; lets tests create
  // a competing file at that moment.
  std::function<void(const std::string& name)> beforeMove;

private:
  // Throws what the disk would when the fault hook fails `step`.
  void checkFault(DiskStep step) const;

  FileOffer offer_;
  FaultHook fault_;
  std::int64_t received_ = 0;
  std::filesystem::path folder_;
  std::string partialName_;
  UniqueFd folderFd_;
  UniqueFd file_;
  bool settled_ = false; // finished or cancelled
};

// All incoming transfers of one session.
class FileReceiver {
public:
  static constexpr std::size_t maxAtOnce = 8;

  explicit FileReceiver(std::filesystem::path folder,
                        FreeSpaceFunction freeSpace = volumeFreeSpace);
  ~FileReceiver();
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  bool isReceiving() const { return !files_.empty(); }

  // Takes `fileStart`, `fileEnd` and `fileCancel` (true, whatever came of them); false for any
  // other message, which the caller handles itself.
  bool handle(const ControlMessage& message);
  // The three file messages one by one.
  void handleStart(const FileOffer& offer);
  void handleEnd(std::string_view id);
  void handleCancel(std::string_view id, const std::optional<std::string>& reason);
  // The payload of one `fileData` frame.
  void handleData(ByteView payload);
  // Deletes every partial file and forgets every transfer; calls no callback.
  void cancelAll();

  // Test seam: makes a disk step of every later transfer fail (see IncomingFile::FaultHook).
  void setFaultHook(IncomingFile::FaultHook hook) { fault_ = std::move(hook); }

  // A file was accepted (0) or more of it arrived (bytes received so far).
  std::function<void(const FileOffer&, std::int64_t)> onProgress;
  std::function<void(const FileOffer&, const std::filesystem::path&)> onReceived;
  std::function<void(const FileOffer&, const std::string&)> onFailed;

private:
  using Key = decltype(Uuid::bytes);

  std::unique_ptr<IncomingFile> take(const Key& key);
  void fail(const FileOffer& offer, const std::string& message);

  std::filesystem::path folder_;
  FreeSpaceFunction freeSpace_;
  IncomingFile::FaultHook fault_;
  std::map<Key, std::unique_ptr<IncomingFile>> files_;
};

} // namespace tamberlyn
