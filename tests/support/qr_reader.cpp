/*
 * Hands a grey picture to zbar and returns the text of each QR code found, or an empty list when
 * there is none or the picture's size does not add up.
 */
#include "tests/support/qr_reader.h"

#include <zbar.h>

namespace tamberlyn::testing {

std::vector<std::string> readQRCodes(const GreyImage& image) {
  // Zbar reads width times height bytes, so the buffer must hold exactly that: 10 by 20 needs 200.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height)
    return {};
  zbar::zbar_image_scanner_t* scanner = zbar::zbar_image_scanner_create();
  // Turns every symbology off first, then QR alone back on; the other order would leave nothing
  // enabled.
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  zbar::zbar_image_t* picture = zbar::zbar_image_create();
  zbar::zbar_image_set_format(picture, zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(picture, static_cast<unsigned>(image.width),
                            static_cast<unsigned>(image.height));
  // No cleanup handler is given: the pixels still belong to `image`, which outlives `picture`.
  zbar::zbar_image_set_data(picture, image.pixels.data(), image.pixels.size(), nullptr);
  std::vector<std::string> found;
  if (zbar::zbar_scan_image(scanner, picture) > 0) {
    for (const zbar::zbar_symbol_t* symbol = zbar::zbar_image_first_symbol(picture); symbol;
         symbol = zbar::zbar_symbol_next(symbol))
      found.emplace_back(zbar::zbar_symbol_get_data(symbol),
                         zbar::zbar_symbol_get_data_length(symbol));
  }
  zbar::zbar_image_destroy(picture);
  zbar::zbar_image_scanner_destroy(scanner);
  return found;
}

} // namespace tamberlyn::testing
