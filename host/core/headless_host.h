#pragma once
// The app role without its windows: the host controller on the process's main loop, and in
// place of the pairing panel the invitation printed to the terminal (the grouped typed code, the
// pairing link as a QR code and the time left), opening pairing by itself while nothing is
// paired. SIGINT and SIGTERM quit as the app's quit does.
#include "kit/runtime/asio_executor.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

struct HeadlessHostOptions {
  std::string appVersion;
  // The listening port; the app's 47100 unless set (TAMBERLYN_PORT overrides it for trying
  // two hosts on one machine).
  std::optional<std::uint16_t> port;
};

// Runs until quit; returns the process's exit status.
int runHeadlessHost(MainLoop& loop, const HeadlessHostOptions& options);

// The QR code of `text` drawn with half-block characters, two module rows per text line, with a
// quiet zone; empty when the text cannot be encoded.
std::string terminalQRCode(std::string_view text);

} // namespace tamberlyn
