#pragma once
// What the host core uses of the activity journal: recording events and flushing them. The real
// journal comes later; tests use the recording fake in tests/host/core/support.
#include <functional>
#include <mutex>
#include <optional>
#include <variant>

namespace tamberlyn {

// One event of the journal: the cases the host core records.
struct DiagnosticEvent {
  enum class ConnectionState { ready, ended };
  enum class PairingState { opened, saved, refused, expired, revoked };
  enum class PermissionKind { screen, control };
  enum class Component { trustStore };
  enum class Stage { saving };
  enum class Failure { unexpected };

  struct Connection {
    ConnectionState state;
    friend bool operator==(const Connection&, const Connection&) = default;
  };
  struct Pairing {
    PairingState state;
    friend bool operator==(const Pairing&, const Pairing&) = default;
  };
  struct Permission {
    PermissionKind kind;
    bool allowed;
    friend bool operator==(const Permission&, const Permission&) = default;
  };
  struct FailureEvent {
    Component component;
    Stage stage;
    Failure failure;
    friend bool operator==(const FailureEvent&, const FailureEvent&) = default;
  };

  std::variant<Connection, Pairing, Permission, FailureEvent> value;

  friend bool operator==(const DiagnosticEvent&, const DiagnosticEvent&) = default;
};

class DiagnosticJournal {
public:
  virtual ~DiagnosticJournal() = default;
  // Appends the event with the current time; callable from any thread, never blocks and never
  // fails towards the caller (beyond 256 pending events, more are dropped).
  virtual void record(const DiagnosticEvent& event) = 0;
  // Writes the pending events; `completion` runs when done, whatever the outcome.
  virtual void flush(std::function<void()> completion) = 0;
};

// Journals permission changes: each kind only when it differs from the last value this recorder
// saw (the first call records both). Nothing without a journal. Thread-safe.
class PermissionChangeRecorder {
public:
  explicit PermissionChangeRecorder(DiagnosticJournal* journal) : journal_(journal) {}
  void recordPermissionChanges(bool screen, bool control);

private:
  DiagnosticJournal* journal_;
  std::mutex mutex_;
  std::optional<bool> lastScreen_;
  std::optional<bool> lastControl_;
};

} // namespace tamberlyn
