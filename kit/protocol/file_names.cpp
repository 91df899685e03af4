#include "kit/protocol/file_names.h"

#include <charconv>
#include <memory>
#include <optional>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

// ICU's UTF-8 macros expand to C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace tamberlyn::FileNames {

namespace {

constexpr std::string_view fallbackName = "File";
constexpr std::string_view separators = "/\\:";
// Extensions up to this many bytes survive when a long name is cut.
constexpr std::size_t maxKeptExtensionBytes = 32;

struct Extension {
  std::string_view base;
  std::string_view extension; // without the dot; empty when there is none
};

// Splits at the last "." unless the dot starts or ends the name.
Extension splitExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    return {name, {}};
  }
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// Grapheme-cluster boundaries over UTF-8 text, in byte offsets. Absent when the Unicode data is
// unusable; callers then fall back to code-point boundaries.
class Graphemes {
public:
  explicit Graphemes(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    text_ = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    iterator_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status) && iterator_) {
      iterator_->setText(text_, status);
    }
    ok_ = U_SUCCESS(status) && iterator_;
  }
  ~Graphemes() { utext_close(text_); }
  Graphemes(const Graphemes&) = delete;
  Graphemes& operator=(const Graphemes&) = delete;

  bool ok() const { return ok_; }
  icu::BreakIterator& iterator() { return *iterator_; }

private:
  UText* text_ = nullptr;
  std::unique_ptr<icu::BreakIterator> iterator_;
  bool ok_ = false;
};

// The last code-point boundary at or before `offset` in valid UTF-8.
std::size_t codePointBoundary(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) {
    return text.size();
  }
  auto index = static_cast<std::int32_t>(offset);
  U8_SET_CP_START(reinterpret_cast<const std::uint8_t*>(text.data()), 0, index);
  return static_cast<std::size_t>(index);
}

// The longest prefix of `text` of at most `maxBytes` that ends between characters.
std::string_view cutBetweenCharacters(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) {
    return text;
  }
  std::size_t end = 0;
  Graphemes graphemes(text);
  if (graphemes.ok()) {
    // Start from a code-point boundary: the iterator would otherwise snap a position inside a
    // character back to its start and then step one character further.
    const auto at = static_cast<std::int32_t>(codePointBoundary(text, maxBytes));
    const std::int32_t found =
        graphemes.iterator().isBoundary(at) ? at : graphemes.iterator().preceding(at);
    end = found > 0 ? static_cast<std::size_t>(found) : 0;
  }
  if (end == 0) {
    // One character longer than the whole budget (a letter with hundreds of combining marks):
    // cut between code points instead.
    end = codePointBoundary(text, maxBytes);
  }
  return text.substr(0, end);
}

bool isRemoved(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isWhiteSpace(UChar32 c) {
  return u_isUWhiteSpace(c) != 0;
}

// Decodes the piece, replaces invalid sequences with U+FFFD and drops control and format
// characters.
std::string cleanCharacters(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
  const auto length = static_cast<std::int32_t>(piece.size());
  std::int32_t at = 0;
  while (at < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c < 0) {
      c = 0xFFFD;
    }
    if (isRemoved(c)) {
      continue;
    }
    char buffer[U8_MAX_LENGTH];
    std::int32_t written = 0;
    U8_APPEND_UNSAFE(buffer, written, c); // c is a valid code point and fits the buffer
    out.append(buffer, static_cast<std::size_t>(written));
  }
  return out;
}

std::string_view trimWhiteSpace(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto start = std::int32_t{0};
  auto end = static_cast<std::int32_t>(text.size());
  while (start < end) {
    std::int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(bytes, next, end, c);
    if (!isWhiteSpace(c)) {
      break;
    }
    start = next;
  }
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, start, previous, c);
    if (!isWhiteSpace(c)) {
      break;
    }
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string_view firstCharacters(std::string_view text, std::size_t count) {
  Graphemes graphemes(text);
  if (!graphemes.ok()) {
    return text;
  }
  auto& iterator = graphemes.iterator();
  iterator.first();
  std::int32_t end = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t next = iterator.next();
    if (next == icu::BreakIterator::DONE) {
      return text;
    }
    end = next;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

} // namespace

std::string fitName(std::string_view name, std::size_t maxBytes) {
  if (name.size() <= maxBytes) {
    return std::string(name);
  }
  const auto [base, extension] = splitExtension(name);
  if (!extension.empty() && extension.size() <= maxKeptExtensionBytes &&
      extension.size() + 2 <= maxBytes) {
    std::string out(cutBetweenCharacters(base, maxBytes - extension.size() - 1));
    out += '.';
    out += extension;
    return out;
  }
  return std::string(cutBetweenCharacters(name, maxBytes));
}

std::string safeName(std::string_view offered) {
  std::string_view piece;
  std::size_t start = 0;
  while (start <= offered.size()) {
    const std::size_t end = std::min(offered.find_first_of(separators, start), offered.size());
    if (end > start) {
      piece = offered.substr(start, end - start);
    }
    start = end + 1;
  }
  const std::string cleaned = cleanCharacters(piece);
  std::string_view name = trimWhiteSpace(cleaned);
  while (!name.empty() && name.front() == '.') {
    name.remove_prefix(1);
  }
  if (name.empty()) {
    return std::string(fallbackName);
  }
  return fitName(firstCharacters(name, maxCharacters), maxNameBytes);
}

std::string numberedName(std::string_view name, std::uint64_t number) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, number);
  std::string suffix = " ";
  suffix.append(digits, result.ptr);

  auto [base, extension] = splitExtension(name);
  const std::size_t tail = extension.empty() ? 0 : extension.size() + 1;
  if (suffix.size() + tail + 1 > maxNameBytes) {
    // An extension too long to keep beside a number is treated as part of the base.
    base = name;
    extension = {};
  }
  const std::size_t keptTail = extension.empty() ? 0 : extension.size() + 1;
  std::string out(cutBetweenCharacters(base, maxNameBytes - suffix.size() - keptTail));
  out += suffix;
  if (!extension.empty()) {
    out += '.';
    out += extension;
  }
  return out;
}

bool isPlainEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= maxNameBytes &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

} // namespace tamberlyn::FileNames
