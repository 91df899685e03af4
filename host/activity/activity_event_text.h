#pragma once
// The fixed vocabulary the Activity panel shows: a row's category, title, optional detail, symbol
// and problem mark for each journal event, and one sentence for each reason the journal cannot be
// used. Nothing of an event appears but its enumerated members; a failure's codes appear only as
// their raw values.
#include "kit/journal/diagnostic_event.h"
#include "kit/journal/diagnostic_ingress.h"

#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

struct ActivityEventText {
  std::string category;
  std::string title;
  // Absent for connection and pairing events.
  std::optional<std::string> detail;
  // A symbol name of the design system ("lock.shield").
  std::string symbol;
  // Worth the user's attention: the row draws its detail in the "bad" text colour.
  bool problem = false;

  explicit ActivityEventText(const DiagnosticEvent& event);
  friend bool operator==(const ActivityEventText&, const ActivityEventText&) = default;
};

std::string_view activityFailureMessage(DiagnosticJournalFailure failure);

} // namespace tamberlyn
