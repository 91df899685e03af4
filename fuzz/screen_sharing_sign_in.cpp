// The screen sharing sign-in fed arbitrary server bytes, split where the input says, as a stream
// in memory: it never crashes, always ends once the stream does, and sends only what the
// conversation allows at each point (the answer only when the listener may have it).
#include "kit/screensharing/screen_sharing_sign_in.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamberlyn;
  if (size < 2)
    return 0;
  const bool mayAnswer = (data[0] & 1) != 0;
  const std::size_t chunk = 1 + data[1] % 64;
  data += 2;
  size -= 2;

  std::vector<Bytes> sent;
  bool waitingForResult = false;
  ScreenSharingSignIn::Hooks hooks;
  hooks.send = [&](Bytes bytes) { sent.push_back(std::move(bytes)); };
  hooks.trace = [](std::string_view) {};
  hooks.mayAnswer = [&] { return mayAnswer; };
  hooks.awaitingResult = [&] { waitingForResult = true; };
  // A short private key keeps each run fast; the server's numbers are still taken in full.
  hooks.privateKey = SecretBytes(Bytes{0x01, 0x00, 0x01});
  ScreenSharingSignIn signIn("anna", SecretBytes(asBytes("pw")), std::move(hooks));
  for (std::size_t at = 0; at < size && !signIn.finished(); at += chunk)
    signIn.receive(ByteView(data + at, std::min(chunk, size - at)));
  signIn.fail(ScreenSharingClient::Failure::closed());
  if (!signIn.finished() || signIn.signedIn() == signIn.failure().has_value())
    std::abort();

  // What may go out, in order: the version, the type, the answer (128 + L bytes), ClientInit.
  if (sent.size() > 4 || (!sent.empty() && sent[0].size() != 12) ||
      (sent.size() > 1 && sent[1] != Bytes{30}))
    std::abort();
  if (sent.size() > 2 &&
      (!mayAnswer || sent[2].size() < 128 + 16 || sent[2].size() > 128 + 1024 || !waitingForResult))
    std::abort();
  if (signIn.signedIn() && (sent.size() != 4 || sent[3] != Bytes{1}))
    std::abort();
  return 0;
}
