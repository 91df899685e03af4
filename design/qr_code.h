#pragma once
// A text as a QR code's module matrix: level M, 8-bit bytes, case kept. The terminal's code and
// the pairing panel's picture both draw from this one encode.
#include <optional>
#include <string_view>
#include <vector>

namespace tamberlyn::design {

struct QrModules {
  int width = 0;              // modules per side, no quiet zone
  std::vector<bool> dark;     // row by row, width × width

  bool isDark(int x, int y) const {
    return x >= 0 && y >= 0 && x < width && y < width &&
           dark[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                static_cast<std::size_t>(x)];
  }
};

// Nothing when the text does not fit a level M code (or is empty): a shortened code would send a
// device somewhere else.
std::optional<QrModules> encodeQr(std::string_view text);

} // namespace tamberlyn::design
