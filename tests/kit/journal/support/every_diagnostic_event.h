#pragma once
// Every event the journal can hold: each case with every combination of its members. Tables over
// events use it so that a new case cannot be left out of them.
#include "kit/journal/diagnostic_event.h"

#include <vector>

namespace tamberlyn::test {

inline std::vector<DiagnosticEvent> everyDiagnosticEvent() {
  using Event = DiagnosticEvent;
  std::vector<Event> events;
  for (auto state : allCases<Event::ConnectionState>())
    events.push_back(Event::connection(state));
  for (auto state : allCases<Event::PairingState>())
    events.push_back(Event::pairing(state));
  for (auto permission : allCases<Event::Permission>())
    for (auto state : allCases<Event::PermissionState>())
      events.push_back(Event::permission(permission, state));
  for (auto component : allCases<Event::MediaComponent>())
    for (auto state : allCases<Event::MediaState>())
      events.push_back(Event::media(component, state));
  for (auto component : allCases<Event::Component>())
    for (auto stage : allCases<Event::Stage>())
      for (auto failure : allCases<Event::Failure>())
        events.push_back(Event::failure(component, stage, failure));
  return events;
}

} // namespace tamberlyn::test
