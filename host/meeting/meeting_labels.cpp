#include "host/meeting/meeting_labels.h"

#include <algorithm>
#include <array>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tamberlyn {
namespace {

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
constexpr std::array<std::string_view, 4> shortLeaveWords = {"end", "leave", "вийти", "завершити"};
constexpr std::array<std::string_view, 8> callMicrophoneLabels = {"mute",
                                                                  "unmute",
                                                                  "mute microphone",
                                                                  "unmute microphone",
                                                                  "turn microphone on",
                                                                  "turn microphone off",
                                                                  "увімкнути мікрофон",
                                                                  "вимкнути мікрофон"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

std::string_view beforeParenthesis(std::string_view label) {
  return label.substr(0, std::min(label.find(" ("), label.size()));
}

icu::UnicodeString trimmed(const icu::UnicodeString& text) {
  std::int32_t start = 0;
  std::int32_t end = text.length();
  while (start < end && u_isUWhiteSpace(text.char32At(start)))
    start = text.moveIndex32(start, 1);
  while (end > start) {
    const std::int32_t previous = text.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(text.char32At(previous)))
      break;
    end = previous;
  }
  return icu::UnicodeString(text, start, end - start);
}

bool isAscii(std::string_view text) {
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

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

} // namespace

std::string lowercased(std::string_view text) {
  if (isAscii(text))
    return asciiLowercased(text);
  auto unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  return utf8(unicode.toLower(icu::Locale::getRoot()));
}

std::string normaliseMeetingLabel(std::string_view label) {
  auto head = beforeParenthesis(label);
  // Most labels are ASCII, where the Unicode rules reduce to these; a poll reads hundreds.
  if (isAscii(head)) {
    while (!head.empty() && isAsciiSpace(head.front()))
      head.remove_prefix(1);
    while (!head.empty() && isAsciiSpace(head.back()))
      head.remove_suffix(1);
    return asciiLowercased(head);
  }
  auto unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(head.data(), static_cast<std::int32_t>(head.size())));
  return utf8(trimmed(unicode).toLower(icu::Locale::getRoot()));
}

std::optional<MeetingSignal> classifyMeetingLabel(std::string_view label, MeetingSurface surface,
                                                  MeetingWindowControls& controls) {
  const auto normalised = normaliseMeetingLabel(label);
  if (contains(sharingLabels, normalised))
    return MeetingSignal::sharing;
  const bool chrome = surface == MeetingSurface::browserChrome;
  if (contains(leaveCallLabels, normalised))
    return chrome ? std::nullopt : std::optional(MeetingSignal::call);
  if (chrome)
    return std::nullopt;
  if (contains(shortLeaveWords, normalised))
    controls.leave = true;
  else if (contains(callMicrophoneLabels, normalised))
    controls.callMicrophone = true;
  if (controls.leave && controls.callMicrophone)
    return MeetingSignal::call;
  return std::nullopt;
}

} // namespace tamberlyn
