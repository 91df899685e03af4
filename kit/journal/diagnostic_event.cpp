/*
 * Converts journal events and entries to JSON and back, and gives the nested enumerations their
 * text names. One table per enumeration holds its values and names, and name lookup, text parsing
 * and case listing read from it. To encode an event, the index of its variant alternative picks a
 * case name and its members go under positional keys; decoding reverses this with the same lists.
 * Tables, enumerations and variant must therefore keep one common order.
 */
#include "kit/journal/diagnostic_event.h"

#include <array>
#include <string>

namespace tamberlyn {

namespace {

using Event = DiagnosticEvent;

// Each nested enumeration's cases and raw values, in declaration order.
template <typename E> struct RawTable;

// The local alias E lets the arguments be written as E::name for whichever enumeration is given.
// The size of `names` follows from the number of cases, so a definition below with a different
// count does not compile. A wrong order does compile, and would store one case under another's
// name.
#define TAMBERLYN_RAW_TABLE(Type, ...)                                                             \
  template <> struct RawTable<Type> {                                                              \
    using E = Type;                                                                                \
    static constexpr auto cases = std::to_array<E>({__VA_ARGS__});                                 \
    static const std::array<std::string_view, cases.size()> names;                                 \
  }

TAMBERLYN_RAW_TABLE(Event::ConnectionState, E::connecting, E::ready, E::retrying, E::ended);
const std::array<std::string_view, 4> RawTable<Event::ConnectionState>::names{"connecting", "ready",
                                                                              "retrying", "ended"};

TAMBERLYN_RAW_TABLE(Event::PairingState, E::opened, E::saved, E::refused, E::expired, E::revoked);
const std::array<std::string_view, 5> RawTable<Event::PairingState>::names{
    "opened", "saved", "refused", "expired", "revoked"};

TAMBERLYN_RAW_TABLE(Event::Permission, E::screen, E::control, E::camera, E::microphone,
                    E::localNetwork);
const std::array<std::string_view, 5> RawTable<Event::Permission>::names{
    "screen", "control", "camera", "microphone", "localNetwork"};

TAMBERLYN_RAW_TABLE(Event::PermissionState, E::allowed, E::denied, E::restricted, E::unknown);
const std::array<std::string_view, 4> RawTable<Event::PermissionState>::names{
    "allowed", "denied", "restricted", "unknown"};

TAMBERLYN_RAW_TABLE(Event::MediaComponent, E::screen, E::camera, E::microphone, E::audioOutput);
const std::array<std::string_view, 4> RawTable<Event::MediaComponent>::names{
    "screen", "camera", "microphone", "audioOutput"};

TAMBERLYN_RAW_TABLE(Event::MediaState, E::starting, E::running, E::stopped);
const std::array<std::string_view, 3> RawTable<Event::MediaState>::names{"starting", "running",
                                                                         "stopped"};

TAMBERLYN_RAW_TABLE(Event::Component, E::connection, E::screen, E::camera, E::microphone,
                    E::audioOutput, E::trustStore, E::journal);
const std::array<std::string_view, 7> RawTable<Event::Component>::names{
    "connection", "screen", "camera", "microphone", "audioOutput", "trustStore", "journal"};

TAMBERLYN_RAW_TABLE(Event::Stage, E::starting, E::authenticating, E::streaming, E::saving,
                    E::clearing);
const std::array<std::string_view, 5> RawTable<Event::Stage>::names{
    "starting", "authenticating", "streaming", "saving", "clearing"};

TAMBERLYN_RAW_TABLE(Event::Failure, E::invalidParameter, E::unsupportedFormat, E::permissionDenied,
                    E::deviceUnavailable, E::timeout, E::networkUnavailable, E::storageFull,
                    E::keyUnavailable, E::missingEntitlement, E::corruptData, E::unexpected);
const std::array<std::string_view, 11> RawTable<Event::Failure>::names{
    "invalidParameter",  "unsupportedFormat", "permissionDenied",
    "deviceUnavailable", "timeout",           "networkUnavailable",
    "storageFull",       "keyUnavailable",    "missingEntitlement",
    "corruptData",       "unexpected"};

#undef TAMBERLYN_RAW_TABLE

// Uses the enumerator's numeric value as the index, which works because the enumerations start at
// zero and have no gaps: Permission::camera is 2 and gives names[2], "camera". A value past the
// table, as a cast could produce, gives an empty view instead of reading beyond the array.
template <typename E> std::string_view nameOf(E value) {
  const auto index = static_cast<std::size_t>(value);
  return index < RawTable<E>::names.size() ? RawTable<E>::names[index] : std::string_view{};
}

// Compares exactly, including letter case: "ready" is found among the connection states, "Ready"
// is not. A linear search is enough for tables of at most 11 names.
template <typename E> std::optional<E> caseNamed(std::string_view text) {
  for (std::size_t i = 0; i < RawTable<E>::names.size(); ++i) {
    if (RawTable<E>::names[i] == text) {
      return RawTable<E>::cases[i];
    }
  }
  return std::nullopt;
}

// In the order of the alternatives of DiagnosticEvent::Value, because encoding indexes this list
// with the variant's index and decoding switches on the position found here.
constexpr std::array<std::string_view, 5> caseNames{"connection", "pairing", "permission", "media",
                                                    "failure"};
constexpr std::array<std::string_view, 3> memberKeys{"_0", "_1", "_2"};

template <typename E> Json encodeMember(E value) {
  return std::string(nameOf(value));
}

// `position` must be below 3. The type decides which names are accepted, so "ended" is valid as a
// ConnectionState but not as a MediaState.
template <typename E> E decodeMember(const Json& payload, std::size_t position) {
  return readMember<E>(payload, memberKeys[position]);
}

} // namespace

// The strict layer's member reader needs a coding for each nested enumeration.
#define TAMBERLYN_RAW_CODING(Type)                                                                 \
  template <> struct JsonCoding<Type> {                                                            \
    static Type decode(const Json& value) { return decodeRawText<Type>(value, &caseNamed<Type>); } \
  }
// These specialisations have to stand before the event decoder below, whose calls to decodeMember
// instantiate the reader for them.
TAMBERLYN_RAW_CODING(Event::ConnectionState);
TAMBERLYN_RAW_CODING(Event::PairingState);
TAMBERLYN_RAW_CODING(Event::Permission);
TAMBERLYN_RAW_CODING(Event::PermissionState);
TAMBERLYN_RAW_CODING(Event::MediaComponent);
TAMBERLYN_RAW_CODING(Event::MediaState);
TAMBERLYN_RAW_CODING(Event::Component);
TAMBERLYN_RAW_CODING(Event::Stage);
TAMBERLYN_RAW_CODING(Event::Failure);
#undef TAMBERLYN_RAW_CODING

// This overload and those after it make the private tables usable from other files. The views
// point at string literals, so they stay valid for the whole run.
std::string_view rawValue(Event::ConnectionState value) {
  return nameOf(value);
}
std::string_view rawValue(Event::PairingState value) {
  return nameOf(value);
}
std::string_view rawValue(Event::Permission value) {
  return nameOf(value);
}
std::string_view rawValue(Event::PermissionState value) {
  return nameOf(value);
}
std::string_view rawValue(Event::MediaComponent value) {
  return nameOf(value);
}
std::string_view rawValue(Event::MediaState value) {
  return nameOf(value);
}
std::string_view rawValue(Event::Component value) {
  return nameOf(value);
}
std::string_view rawValue(Event::Stage value) {
  return nameOf(value);
}
std::string_view rawValue(Event::Failure value) {
  return nameOf(value);
}

// Defined here and not in the header because the tables are private to this file; the
// instantiations below provide it to other callers.
template <typename E> std::optional<E> fromRawValue(std::string_view text) {
  return caseNamed<E>(text);
}

template <typename E> std::span<const E> allCases() {
  return RawTable<E>::cases;
}

#define TAMBERLYN_RAW_INSTANCES(Type)                                                              \
  template std::optional<Type> fromRawValue<Type>(std::string_view);                               \
  template std::span<const Type> allCases<Type>()
// Without these explicit instantiations, a use elsewhere would compile from the header's
// declaration and then fail to link.
TAMBERLYN_RAW_INSTANCES(Event::ConnectionState);
TAMBERLYN_RAW_INSTANCES(Event::PairingState);
TAMBERLYN_RAW_INSTANCES(Event::Permission);
TAMBERLYN_RAW_INSTANCES(Event::PermissionState);
TAMBERLYN_RAW_INSTANCES(Event::MediaComponent);
TAMBERLYN_RAW_INSTANCES(Event::MediaState);
TAMBERLYN_RAW_INSTANCES(Event::Component);
TAMBERLYN_RAW_INSTANCES(Event::Stage);
TAMBERLYN_RAW_INSTANCES(Event::Failure);
#undef TAMBERLYN_RAW_INSTANCES

// Success is not singled out: 0 also gives `unexpected`, so the status should already be known to
// be a failure.
Event::Failure DiagnosticEvent::failureFromStatus(std::int32_t status) {
  constexpr std::int32_t parameterError = -50;
  return status == parameterError ? Failure::invalidParameter : Failure::unexpected;
}

Json JsonCoding<DiagnosticEvent>::encode(const DiagnosticEvent& event) {
  Json payload = Json::object();
  const auto put = [&payload](std::size_t position, Json member) {
    payload[std::string(memberKeys[position])] = std::move(member);
  };
  // For example, media(camera, running) has index 3, so the name is "media" and the payload
  // becomes {"_0":"camera","_1":"running"}.
  const std::string_view name = caseNames[event.value().index()];
  std::visit(
      [&put](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        // The branches not taken are discarded at compile time, so each may name members that
        // other cases lack. The final else serves FailureEvent.
        if constexpr (std::is_same_v<T, Event::ConnectionEvent> ||
                      std::is_same_v<T, Event::PairingEvent>) {
          put(0, encodeMember(value.state));
        } else if constexpr (std::is_same_v<T, Event::PermissionEvent>) {
          put(0, encodeMember(value.permission));
          put(1, encodeMember(value.state));
        } else if constexpr (std::is_same_v<T, Event::MediaEvent>) {
          put(0, encodeMember(value.component));
          put(1, encodeMember(value.state));
        } else {
          put(0, encodeMember(value.component));
          put(1, encodeMember(value.stage));
          put(2, encodeMember(value.failure));
        }
      },
      event.value());
  return makeCase(name, std::move(payload));
}

DiagnosticEvent JsonCoding<DiagnosticEvent>::decode(const Json& value) {
  const SelectedCase selected = selectCase(value, caseNames);
  const Json& payload = selected.payload;
  // The index is the position in caseNames. Position 4, failure, is handled by the default branch
  // so that the switch returns on every path.
  switch (selected.index) {
  case 0:
    return Event::connection(decodeMember<Event::ConnectionState>(payload, 0));
  case 1:
    return Event::pairing(decodeMember<Event::PairingState>(payload, 0));
  case 2:
    return Event::permission(decodeMember<Event::Permission>(payload, 0),
                             decodeMember<Event::PermissionState>(payload, 1));
  case 3:
    return Event::media(decodeMember<Event::MediaComponent>(payload, 0),
                        decodeMember<Event::MediaState>(payload, 1));
  default:
    return Event::failure(decodeMember<Event::Component>(payload, 0),
                          decodeMember<Event::Stage>(payload, 1),
                          decodeMember<Event::Failure>(payload, 2));
  }
}

Json JsonCoding<DiagnosticEntry>::encode(const DiagnosticEntry& entry) {
  Json object = Json::object();
  writeMember(object, "date", entry.date);
  writeMember(object, "event", entry.event);
  return object;
}

DiagnosticEntry JsonCoding<DiagnosticEntry>::decode(const Json& value) {
  requireObject(value, "entry");
  // The braces fix the order: date is read before event. The date's range is not checked here; the
  // archive does that once the whole list is decoded.
  return {readMember<double>(value, "date"), readMember<DiagnosticEvent>(value, "event")};
}

} // namespace tamberlyn
