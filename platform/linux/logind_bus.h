#pragma once
// Connections to the message buses that the session manager (logind) and the desktop's screen
// saver live on, through sd-bus. A connection is used from one thread at a time.
#include "kit/runtime/clock.h"

#include <memory>
#include <optional>
#include <string>

struct sd_bus;

namespace tamberlyn {

using SdBus = std::shared_ptr<sd_bus>;

enum class BusKind { system, session };

// How long any call to a bus service may take before it counts as failed.
inline constexpr Duration busCallTimeout = std::chrono::seconds(2);

// Connects to `address` ("unix:path=…") as a bus client, or to the standard bus of `kind` when
// absent. Nothing when no bus answers, with `problem` saying why.
SdBus connectBus(BusKind kind, const std::optional<std::string>& address, std::string& problem);

// Drops messages nobody asked for (the bus's greeting and the like) so they never pile up.
void discardPendingMessages(sd_bus* bus);

namespace login1 {
inline constexpr char service[] = "org.freedesktop.login1";
inline constexpr char managerPath[] = "/org/freedesktop/login1";
inline constexpr char managerInterface[] = "org.freedesktop.login1.Manager";
inline constexpr char sessionInterface[] = "org.freedesktop.login1.Session";
inline constexpr char userInterface[] = "org.freedesktop.login1.User";
} // namespace login1

inline constexpr char propertiesInterface[] = "org.freedesktop.DBus.Properties";

} // namespace tamberlyn
