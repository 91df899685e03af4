/*
 * Turns the text of a button into a signal that a call or screen sharing is running. A label is
 * cut before its parenthesis, trimmed and lowercased, then compared whole with fixed English and
 * Ukrainian phrases. ASCII labels are compared in place, while others go through ICU, and both
 * routes end in `classify`. Some words prove a call only in combination, so the caller passes the
 * same `MeetingWindowControls` for all labels of a window, and it collects what was seen so far.
 */
#include "host/meeting/meeting_labels.h"

#include <algorithm>
#include <array>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tamberlyn {
namespace {

// Entries in these tables must be in lower case, trimmed and without " (", because they are
// compared with labels already brought into that form. Anything else would not match.
constexpr std::array<std::string_view, 7> sharingLabels = {"stop sharing",
                                                           "stop screen sharing",
                                                           "stop share",
                                                           "stop presenting",
                                                           "припинити демонстрацію",
                                                           "припинити показ екрана",
                                                           "зупинити демонстрацію екрана"};
constexpr std::array<std::string_view, 8> leaveCallLabels = {
    "leave call",  "end call",         "hang up",           "leave meeting",
    "end meeting", "завершити виклик", "завершити дзвінок", "залишити зустріч"};
// Words too general to prove a call alone. They count together with one of the microphone labels
// below.
constexpr std::array<std::string_view, 4> shortLeaveWords = {"end", "leave", "вийти", "завершити"};
constexpr std::array<std::string_view, 8> callMicrophoneLabels = {"mute",
                                                                  "unmute",
                                                                  "mute microphone",
                                                                  "unmute microphone",
                                                                  "turn microphone on",
                                                                  "turn microphone off",
                                                                  "увімкнути мікрофон",
                                                                  "вимкнути мікрофон"};

template <std::size_t N, typename Matches>
bool contains(const std::array<std::string_view, N>& labels, const Matches& matches) {
  return std::any_of(labels.begin(), labels.end(), matches);
}

std::string_view beforeParenthesis(std::string_view label) {
  // "Mute (Ctrl+D)" becomes "Mute". A parenthesis without a space before it is kept, and without a
  // match the minimum takes the whole label.
  return label.substr(0, std::min(label.find(" ("), label.size()));
}

icu::UnicodeString trimmed(const icu::UnicodeString& text) {
  std::int32_t start = 0;
  std::int32_t end = text.length();
  // Steps by code point rather than by UTF-16 unit, so a surrogate pair is not split.
  while (start < end && u_isUWhiteSpace(text.char32At(start)))
    start = text.moveIndex32(start, 1);
  while (end > start) {
    // `end` is exclusive, so the last character starts one code point before it.
    const std::int32_t previous = text.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(text.char32At(previous)))
      break;
    end = previous;
  }
  return icu::UnicodeString(text, start, end - start);
}

bool isAscii(std::string_view text) {
  // The cast matters where `char` is signed: bytes from 0x80 up would be negative there and pass
  // as ASCII.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// White space by the Unicode property, as far as ASCII goes.
bool isAsciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    c = asciiLower(c);
  return out;
}

std::string_view asciiTrimmed(std::string_view text) {
  while (!text.empty() && isAsciiSpace(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back()))
    text.remove_suffix(1);
  return text;
}

// Whether an ASCII text, lowercased, is `lower`; a known label with other letters never is.
bool equalsLowercased(std::string_view text, std::string_view lower) {
  // The sizes are compared first because `std::equal` reads as many characters of `lower` as
  // `text` has.
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(),
                    [](char c, char known) { return asciiLower(c) == known; });
}

template <typename Matches>
std::optional<MeetingSignal> classify(const Matches& matches, MeetingSurface surface,
                                      MeetingWindowControls& controls) {
  // Sharing is tested first and on every surface, so a stop button in the browser's own controls
  // counts as well.
  if (contains(sharingLabels, matches))
    return MeetingSignal::sharing;
  const bool chrome = surface == MeetingSurface::browserChrome;
  if (contains(leaveCallLabels, matches))
    return chrome ? std::nullopt : std::optional(MeetingSignal::call);
  // Leaving before the flags are touched keeps browser chrome from contributing: a "Mute" button
  // there does not complete a "Leave" found in the page.
  if (chrome)
    return std::nullopt;
  // The flags outlast this call. "Leave" sets the first and returns nothing; a later "Mute" from
  // the same window sets the second and returns a call. The order does not matter, and once both
  // are set, any further label outside browser chrome returns at least a call.
  if (contains(shortLeaveWords, matches))
    controls.leave = true;
  else if (contains(callMicrophoneLabels, matches))
    controls.callMicrophone = true;
  if (controls.leave && controls.callMicrophone)
    return MeetingSignal::call;
  return std::nullopt;
}

} // namespace

std::string lowercased(std::string_view text) {
  if (isAscii(text))
    return asciiLowercased(text);
  auto unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language. Turkish rules, for
  // example, would turn "I" into a dotless letter and break the comparison with known names.
  return utf8(unicode.toLower(icu::Locale::getRoot()));
}

std::string normaliseMeetingLabel(std::string_view label) {
  // The cut falls on an ASCII space, which cannot occur inside a multi-byte UTF-8 character, so
  // the head remains intact. Since only the head is tested for ASCII, "Mute (⌘D)" still takes the
  // short route.
  auto head = beforeParenthesis(label);
  // Most labels are ASCII, where the Unicode rules reduce to these; a poll reads hundreds.
  if (isAscii(head))
    return asciiLowercased(asciiTrimmed(head));
  auto unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(head.data(), static_cast<std::int32_t>(head.size())));
  return utf8(trimmed(unicode).toLower(icu::Locale::getRoot()));
}

std::optional<MeetingSignal> classifyMeetingLabel(std::string_view label, MeetingSurface surface,
                                                  MeetingWindowControls& controls) {
  // A poll reads hundreds of labels, nearly all ASCII: those are compared in place, uncopied.
  if (const auto head = beforeParenthesis(label); isAscii(head)) {
    // This must give the same answer as comparing with `normaliseMeetingLabel`, so a change to the
    // trimming or cutting there belongs here too. The view points into `label`, which outlives the
    // call to `classify`.
    const auto trimmedHead = asciiTrimmed(head);
    return classify(
        [trimmedHead](std::string_view known) { return equalsLowercased(trimmedHead, known); },
        surface, controls);
  }
  // Takes the full label again, since the function does its own cutting at the parenthesis.
  const auto normalised = normaliseMeetingLabel(label);
  return classify([&normalised](std::string_view known) { return normalised == known; }, surface,
                  controls);
}

} // namespace tamberlyn
