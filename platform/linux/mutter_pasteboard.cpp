#include "platform/linux/mutter_pasteboard.h"

#include "kit/runtime/log.h"
#include "platform/linux/mutter_remote_session.h"

#include <algorithm>
#include <vector>

namespace tamberlyn {
namespace {

const Log& log() {
  static const Log instance("clipboard");
  return instance;
}

bool offers(const std::vector<std::string>& types, std::string_view type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

} // namespace

struct MutterPasteboard::Shared {
  std::mutex lock;
  PasteboardContents contents; // ours, while the desktop's selection is ours
  bool owned = false;
  // What the desktop's selection offers now, as the compositor last said.
  std::vector<std::string> offered;
  std::int64_t count = 0;
  // Our own SetSelection's ownership change is still to come: not counted.
  bool expectingOwnChange = false;
};

std::unique_ptr<MutterPasteboard>
MutterPasteboard::open(std::size_t readLimit, const std::optional<std::string>& busAddress) {
  std::string problem;
  auto session = MutterRemoteSession::open(problem, busAddress);
  if (!session) {
    log().error("no clipboard: {}", logPublic(problem));
    return nullptr;
  }
  auto shared = std::make_shared<Shared>();
  session->onSelectionOwnerChanged([shared](std::vector<std::string> types, bool ownedHere) {
    std::lock_guard guard(shared->lock);
    shared->offered = std::move(types);
    if (ownedHere && shared->expectingOwnChange) {
      shared->expectingOwnChange = false;
      return;
    }
    if (!ownedHere)
      shared->owned = false;
    ++shared->count;
  });
  if (!session->enableClipboard() || !session->start(problem)) {
    log().error("no clipboard: {}", logPublic(problem));
    return nullptr;
  }
  return std::unique_ptr<MutterPasteboard>(
      new MutterPasteboard(std::move(session), std::move(shared), readLimit));
}

MutterPasteboard::MutterPasteboard(std::unique_ptr<MutterRemoteSession> session,
                                   std::shared_ptr<Shared> shared, std::size_t readLimit)
    : shared_(std::move(shared)), readLimit_(readLimit), session_(std::move(session)) {}

MutterPasteboard::~MutterPasteboard() = default;

std::int64_t MutterPasteboard::changeCount() {
  std::lock_guard guard(shared_->lock);
  return shared_->count;
}

PasteboardContents MutterPasteboard::read() {
  std::vector<std::string> offered;
  {
    std::lock_guard guard(shared_->lock);
    if (shared_->owned)
      return shared_->contents;
    offered = shared_->offered;
  }
  PasteboardContents contents;
  contents.localOnly = offers(offered, localOnlyPasteboardType);
  for (const auto type : {textType, plainTextType}) {
    if (!offers(offered, type))
      continue;
    if (auto text = session_->selectionRead(std::string(type), readLimit_)) {
      contents.text = std::move(*text);
      break;
    }
  }
  if (offers(offered, pngType))
    if (auto png = session_->selectionRead(std::string(pngType), readLimit_))
      contents.png = Bytes(png->begin(), png->end());
  return contents;
}

std::int64_t MutterPasteboard::write(const PasteboardContents& contents) {
  std::vector<std::string> types;
  if (contents.text) {
    types.emplace_back(textType);
    types.emplace_back(plainTextType);
  }
  if (contents.png)
    types.emplace_back(pngType);
  if (contents.localOnly)
    types.emplace_back(localOnlyPasteboardType);
  std::int64_t count = 0;
  {
    std::lock_guard guard(shared_->lock);
    shared_->contents = contents;
    shared_->owned = true;
    shared_->expectingOwnChange = true;
    count = ++shared_->count;
  }
  // Programs that paste ask for one of the types; the session writes it from what we hold.
  const bool offered = session_->setSelection(
      types, [weak = std::weak_ptr<Shared>(shared_),
              session = session_.get()](std::string type, std::uint32_t serial) {
        auto shared = weak.lock();
        if (!shared)
          return;
        std::string data;
        {
          std::lock_guard guard(shared->lock);
          if (type == textType || type == plainTextType)
            data = shared->contents.text.value_or("");
          else if (type == pngType && shared->contents.png)
            data.assign(shared->contents.png->begin(), shared->contents.png->end());
        }
        session->selectionWrite(serial, data);
      });
  if (!offered)
    log().error("the compositor refused the clipboard's new content");
  return count;
}

} // namespace tamberlyn
