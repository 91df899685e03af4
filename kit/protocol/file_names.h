#pragma once
// Names for received files: what the other side offers is only a suggestion, cleaned here so
// that it always names one plain entry inside the destination folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamberlyn::FileNames {

// The file-name limit of Linux file systems, in bytes.
inline constexpr std::size_t maxNameBytes = 255;
// The most user-perceived characters a cleaned name keeps.
inline constexpr std::size_t maxCharacters = 200;

// The last piece of the name after "/", "\" and ":", without control and format characters,
// surrounding white space and leading dots; "File" when nothing is left; at most 200 characters
// and 255 UTF-8 bytes, cut only between characters. Never contains "/" or NUL, never starts
// with ".". Invalid UTF-8 becomes U+FFFD.
std::string safeName(std::string_view offered);

// The n-th candidate for a taken name: "report 2.pdf", "notes 2". The base is shortened, between
// characters, so that the result still fits `maxNameBytes`.
std::string numberedName(std::string_view name, std::uint64_t number);

// The name cut between characters to at most `maxBytes`, keeping a short extension.
std::string fitName(std::string_view name, std::size_t maxBytes);

// Whether `name` can be used as one entry of a folder: not empty, ".", "..", no "/" or NUL, and
// within `maxNameBytes`.
bool isPlainEntryName(std::string_view name);

} // namespace tamberlyn::FileNames
