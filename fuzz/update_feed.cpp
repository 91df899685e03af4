// The update feed's decoder: any body decodes to a release or fails with the decoder's error,
// never a crash; a decoded release has the fields the updater relies on.
#include "host/updater/update_release.h"
#include "kit/protocol/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamberlyn;
  try {
    const auto release = decodeUpdateRelease(ByteView(data, size));
    if (!isAbsoluteURL(release.url))
      std::abort();
    if (release.minimumSystemVersion)
      (void)isSupported(*release.minimumSystemVersion, {12, 0, 0});
  } catch (const JsonDecodeError&) {
  }
  return 0;
}
