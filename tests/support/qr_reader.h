#pragma once
// An independent QR reader (libzbar) for tests: what a device's camera would read from a picture.
#include <string>
#include <vector>

namespace tamberlyn::testing {

// An 8-bit grey picture, row by row.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
};

// Every QR code the reader finds in `image`.
std::vector<std::string> readQRCodes(const GreyImage& image);

} // namespace tamberlyn::testing
