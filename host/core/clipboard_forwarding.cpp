/*
 * Two change counts steer the sharing: the last one seen and the one produced by this object's own
 * write. tick compares the pasteboard's count with both, and just a count that differs from each
 * goes on through readClipboard, which filters and trims the content, to `send`. applyClipboard
 * works the other way and sets both counts, so the next tick finds nothing new. start forgets the
 * last seen count but keeps the own one.
 */
#include "host/core/clipboard_forwarding.h"

#include "kit/journal/diagnostic_report.h"

#include <charconv>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

namespace tamberlyn {
namespace {

constexpr std::string_view textNote = ": text, ";
constexpr std::string_view charactersNote = " characters";
constexpr std::string_view imageNote = ": an image";

// User-perceived characters (grapheme clusters); code points when the Unicode data is missing.
std::int64_t characterCount(const std::string& text) {
  // ICU calls do nothing once `status` holds a failure, so both opens can run unchecked and a
  // single test decides between clusters and code points.
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_SUCCESS(status))
    ubrk_setUText(breaks, utext, &status);
  std::int64_t count = 0;
  if (U_SUCCESS(status)) {
    ubrk_first(breaks);
    // Each boundary after the first closes one cluster: "e" followed by a combining accent counts
    // 1, and empty text counts 0.
    while (ubrk_next(breaks) != UBRK_DONE)
      ++count;
  } else {
    for (const char c : text) {
      // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9
      // count as one.
      if ((static_cast<unsigned char>(c) & 0xc0) != 0x80)
        ++count;
    }
  }
  if (breaks != nullptr)
    ubrk_close(breaks);
  if (utext != nullptr)
    utext_close(utext);
  return count;
}

} // namespace

std::shared_ptr<ClipboardForwarding>
ClipboardForwarding::create(std::shared_ptr<Executor> main,
                            std::shared_ptr<Pasteboard> pasteboard) {
  return std::shared_ptr<ClipboardForwarding>(
      new ClipboardForwarding(std::move(main), std::move(pasteboard)));
}

// The count is read through the member because the parameter has been moved from by then; this
// relies on `pasteboard_` being declared before `pasteboardChangeCount_`.
ClipboardForwarding::ClipboardForwarding(std::shared_ptr<Executor> main,
                                         std::shared_ptr<Pasteboard> pasteboard)
    : main_(std::move(main)), pasteboard_(std::move(pasteboard)),
      pasteboardChangeCount_(pasteboard_ ? pasteboard_->changeCount() : 0) {}

void ClipboardForwarding::start() {
  timer_.cancel();
  // So that the first step sees a change and offers the current content to the new device.
  pasteboardChangeCount_ = -1;
  constexpr Duration leeway = std::chrono::milliseconds(50);
  timer_ = main_->every(period, period, leeway, [weak = weak_from_this()] {
    if (const auto self = weak.lock())
      self->tick();
  });
  // Without this call the first offer would wait a whole period.
  tick();
}

void ClipboardForwarding::stop() {
  timer_.cancel();
  if (pasteboard_)
    pasteboard_->setInUse(false);
}

void ClipboardForwarding::tick() {
  // A desktop without a clipboard (a headless host) has nothing to share.
  if (!pasteboard_)
    return;
  // The setting is read at every tick, so switching it off lets the desktop's clipboard go.
  pasteboard_->setInUse(sharing());
  // Left unseen while sharing is off, so switching it on sends a change made meanwhile.
  if (!sharing())
    return;
  const auto count = pasteboard_->changeCount();
  if (count == pasteboardChangeCount_)
    return;
  // Recorded before the checks below, so content skipped for want of a session, or turned down by
  // readClipboard, is not read again at every tick. A later start() offers it anew.
  pasteboardChangeCount_ = count;
  // Still needed after start() has reset the seen count: a device's item that is still in the
  // clipboard is then not sent back.
  if (count == ownPasteboardChangeCount_)
    return;
  if (!hasActiveSession || !hasActiveSession())
    return;
  auto item = readClipboard();
  if (!item)
    return;
  // The item is moved into the message, and the note still needs its content.
  const ClipboardItem sent = *item;
  if (send)
    send(ControlMessage::Clipboard{std::move(*item)});
  note(sent, sentLabel);
}

std::optional<ClipboardItem> ClipboardForwarding::readClipboard() {
  if (!pasteboard_)
    return std::nullopt;
  auto contents = pasteboard_->read();
  if (contents.localOnly)
    return std::nullopt;
  if (contents.text && DiagnosticReport::isReport(*contents.text))
    return std::nullopt;

  ClipboardItem item{std::move(contents.text), std::move(contents.png)};
  const auto limit = static_cast<std::size_t>(TamberlynProtocol::maxClipboardBytes);
  const std::size_t textBytes = item.text ? item.text->size() : 0;
  // The picture gives way before the text. With a limit of 100 bytes, 40 of text and 70 of picture
  // would send the text alone. A picture that is too large by itself leaves the item empty, which
  // the next check turns away.
  if (item.image && textBytes + item.image->size() > limit)
    item.image.reset();
  if (item.isEmpty() || item.byteCount() > TamberlynProtocol::maxClipboardBytes) {
    return std::nullopt;
  }
  return item;
}

void ClipboardForwarding::applyClipboard(const ClipboardItem& item) {
  if (!sharing() || !pasteboard_)
    return;
  const auto count = pasteboard_->write({item.text, item.image, false});
  if (!count) {
    note(item, notPlacedLabel);
    return;
  }
  // The seen count spares the next tick from reading the item; the own count keeps it recognised
  // after a restart of the watch.
  ownPasteboardChangeCount_ = *count;
  pasteboardChangeCount_ = *count;
  note(item, receivedLabel);
}

std::string ClipboardForwarding::clipboardNote(const ClipboardItem& item, std::string_view label) {
  std::string text(label);
  // An item with both text and a picture is described by its text; empty text beside a picture
  // counts as a picture.
  if (item.text && !item.text->empty()) {
    text += textNote;
    char digits[24];
    // A 64-bit count needs at most 20 characters with its sign, so the buffer suffices. to_chars
    // writes no terminator, hence the append up to `end`.
    const auto end = std::to_chars(digits, digits + sizeof digits, characterCount(*item.text)).ptr;
    text.append(digits, end);
    text += charactersNote;
  } else {
    text += imageNote;
  }
  return text;
}

void ClipboardForwarding::note(const ClipboardItem& item, std::string_view label) {
  if (onNote)
    onNote(clipboardNote(item, label));
}

} // namespace tamberlyn
