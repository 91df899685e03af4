#pragma once
// What a recording component needs of the activity journal: record an event at once, from any
// thread, and ask for what is waiting to be written.
#include "kit/journal/diagnostic_event.h"

#include <functional>

namespace tamberlyn {

class DiagnosticRecorder {
public:
  virtual ~DiagnosticRecorder() = default;
  // Appends the event with the current time; never blocks and never fails towards the caller.
  // False when the entry was dropped (the journal is not accepting, or too much is waiting).
  virtual bool record(const DiagnosticEvent& event) = 0;
  // Writes what is waiting; `completion` runs when done, whatever the outcome, on the journal's
  // own queue.
  virtual void flush(std::function<void()> completion) = 0;
};

} // namespace tamberlyn
