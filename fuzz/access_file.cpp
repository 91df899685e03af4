// The login-window agent's access file decoder: any bytes decode to a file or to nothing, never
// a crash, and a decoded file's devices are whole records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/core/login_access_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto file = tamberlyn::LoginAccess::decodeAccessFile(text)) {
    for (const auto& device : file->devices) {
      if (device.id.size() > size) __builtin_trap();
    }
  }
  return 0;
}
