#include "design/qr_code.h"

#include <qrencode.h>

namespace tamberlyn::design {

std::optional<QrModules> encodeQr(std::string_view text) {
  if (text.empty())
    return std::nullopt;
  // The byte form takes the text whole, NUL bytes included, and never folds case.
  QRcode* code = QRcode_encodeData(static_cast<int>(text.size()),
                                   reinterpret_cast<const unsigned char*>(text.data()), 0,
                                   QR_ECLEVEL_M);
  if (!code)
    return std::nullopt;
  QrModules modules;
  modules.width = code->width;
  const auto count = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
  modules.dark.resize(count);
  for (std::size_t i = 0; i < count; ++i)
    modules.dark[i] = (code->data[i] & 1) != 0;
  QRcode_free(code);
  return modules;
}

} // namespace tamberlyn::design
