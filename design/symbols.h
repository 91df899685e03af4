#pragma once
// Symbol names as the design uses them ("sun.max", "xmark.circle.fill") and the glyph of the
// bundled icon font that draws each: one table for every view.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tamberlyn::design {

struct SymbolGlyph {
  std::string_view name;
  char32_t codepoint;
};

// The glyph for `name`, nothing for a name the table does not know.
std::optional<char32_t> symbolCodepoint(std::string_view name);

// Every name the table knows, for tests and the gallery.
std::span<const SymbolGlyph> symbolTable();

} // namespace tamberlyn::design
