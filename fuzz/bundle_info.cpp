// The bundle's description as another copy of the app may have left it: any bytes read as a
// description or as nothing, never a crash; a build number the reader gives back parses again to
// the same value.
#include "host/core/bundle_info.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamberlyn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto info = parseBundleInfo(text);
  if (!info || !info->version)
    return 0;
  if (const auto build = parseBuildNumber(*info->version);
      build && parseBuildNumber(std::to_string(*build)) != build)
    std::abort();
  return 0;
}
