#pragma once
// What the Activity journal records: `DiagnosticEvent`, a status made only of enumerated values
// (never a name, address, number or free text), and `DiagnosticEntry`, one row pairing an event
// with the time it was recorded. Both are small plain values that any thread may copy.
//
// JSON forms, which the sealed archive stores:
//   event: {"pairing":{"_0":"saved"}}, {"failure":{"_0":"trustStore","_1":"saving","_2":"x"}}
//   entry: {"date":100.5,"event":{...}} with the date in seconds since 2001-01-01 00:00:00 UTC.
#include "kit/protocol/json.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace tamberlyn {

class DiagnosticEvent {
public:
  enum class ConnectionState : std::uint8_t { connecting, ready, retrying, ended };
  enum class PairingState : std::uint8_t { opened, saved, refused, expired, revoked };
  enum class Permission : std::uint8_t { screen, control, camera, microphone, localNetwork };
  enum class PermissionState : std::uint8_t { allowed, denied, restricted, unknown };
  enum class MediaComponent : std::uint8_t { screen, camera, microphone, audioOutput };
  enum class MediaState : std::uint8_t { starting, running, stopped };
  enum class Component : std::uint8_t {
    connection,
    screen,
    camera,
    microphone,
    audioOutput,
    trustStore,
    journal
  };
  enum class Stage : std::uint8_t { starting, authenticating, streaming, saving, clearing };
  enum class Failure : std::uint8_t {
    invalidParameter,
    unsupportedFormat,
    permissionDenied,
    deviceUnavailable,
    timeout,
    networkUnavailable,
    storageFull,
    keyUnavailable,
    missingEntitlement,
    corruptData,
    unexpected
  };

  // The five cases, in declaration order, with their members.
  struct ConnectionEvent {
    ConnectionState state;
    friend bool operator==(const ConnectionEvent&, const ConnectionEvent&) = default;
  };
  struct PairingEvent {
    PairingState state;
    friend bool operator==(const PairingEvent&, const PairingEvent&) = default;
  };
  struct PermissionEvent {
    Permission permission;
    PermissionState state;
    friend bool operator==(const PermissionEvent&, const PermissionEvent&) = default;
  };
  struct MediaEvent {
    MediaComponent component;
    MediaState state;
    friend bool operator==(const MediaEvent&, const MediaEvent&) = default;
  };
  struct FailureEvent {
    Component component;
    Stage stage;
    Failure failure;
    friend bool operator==(const FailureEvent&, const FailureEvent&) = default;
  };
  using Value =
      std::variant<ConnectionEvent, PairingEvent, PermissionEvent, MediaEvent, FailureEvent>;

  static DiagnosticEvent connection(ConnectionState state) { return {ConnectionEvent{state}}; }
  static DiagnosticEvent pairing(PairingState state) { return {PairingEvent{state}}; }
  static DiagnosticEvent permission(Permission permission, PermissionState state) {
    return {PermissionEvent{permission, state}};
  }
  static DiagnosticEvent media(MediaComponent component, MediaState state) {
    return {MediaEvent{component, state}};
  }
  static DiagnosticEvent failure(Component component, Stage stage, Failure failure) {
    return {FailureEvent{component, stage, failure}};
  }

  // A platform status code as a failure reason: the parameter error (-50) is `invalidParameter`,
  // every other code `unexpected`.
  static Failure failureFromStatus(std::int32_t status);

  const Value& value() const { return value_; }

  // Equal when the case and every member are equal; events are deliberately not ordered.
  friend bool operator==(const DiagnosticEvent&, const DiagnosticEvent&) = default;

private:
  // Built in place from its case, never from a temporary variant.
  template <typename Case> DiagnosticEvent(Case value) : value_(std::in_place_type<Case>, value) {}
  Value value_;
};

// Raw values of the nested enumerations: each case's name, exactly as spelled in the enumeration.
std::string_view rawValue(DiagnosticEvent::ConnectionState value);
std::string_view rawValue(DiagnosticEvent::PairingState value);
std::string_view rawValue(DiagnosticEvent::Permission value);
std::string_view rawValue(DiagnosticEvent::PermissionState value);
std::string_view rawValue(DiagnosticEvent::MediaComponent value);
std::string_view rawValue(DiagnosticEvent::MediaState value);
std::string_view rawValue(DiagnosticEvent::Component value);
std::string_view rawValue(DiagnosticEvent::Stage value);
std::string_view rawValue(DiagnosticEvent::Failure value);

// The case whose raw value is `text`, or nothing.
template <typename E> std::optional<E> fromRawValue(std::string_view text);

// Every case of a nested enumeration, in declaration order.
template <typename E> std::span<const E> allCases();

// One journal row. `date` is seconds since 2001-01-01 00:00:00 UTC by the journal's clock,
// compared exactly.
struct DiagnosticEntry {
  double date = 0;
  DiagnosticEvent event = DiagnosticEvent::connection(DiagnosticEvent::ConnectionState::connecting);

  friend bool operator==(const DiagnosticEntry&, const DiagnosticEntry&) = default;
};

using DiagnosticEntries = std::vector<DiagnosticEntry>;

TAMBERLYN_JSON_CODING(DiagnosticEvent);
TAMBERLYN_JSON_CODING(DiagnosticEntry);

} // namespace tamberlyn
