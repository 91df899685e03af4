// The login-window agent's access file decoder: any bytes decode to a file or to nothing, never
// a crash, and a decoded file encodes again and decodes to the same file.
#include "host/core/login_access_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamberlyn::LoginAccess;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto file = decodeAccessFile(text);
  if (!file)
    return 0;
  const auto encoded = encodeAccessFile(*file);
  if (!encoded)
    std::abort(); // everything decoded has a JSON form
  const auto again = decodeAccessFile(
      std::string_view(reinterpret_cast<const char*>(encoded->data()), encoded->size()));
  if (!again || again->hostID != file->hostID || again->hostName != file->hostName ||
      again->devices != file->devices)
    std::abort();
  return 0;
}
