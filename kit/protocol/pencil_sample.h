#pragma once
// One stylus reading, carried inside the `pencil` input event.
#include "kit/protocol/json.h"

#include <optional>
#include <string_view>

namespace tamberlyn {

enum class PencilPhase { began, moved, ended, cancelled, hover, exited };
std::string_view rawValue(PencilPhase value);
std::optional<PencilPhase> pencilPhaseFromRawValue(std::string_view text);

enum class PencilTool { pen, eraser };
std::string_view rawValue(PencilTool value);
std::optional<PencilTool> pencilToolFromRawValue(std::string_view text);

struct PencilSample {
  // Fields in wire order.
  PencilPhase phase = PencilPhase::hover;
  PencilTool tool = PencilTool::pen;
  double x = 0;        // 0 (left) … 1
  double y = 0;        // 0 (top) … 1
  double pressure = 0; // 0 … 1; 0 when not touching
  double tiltX = 0;    // −1 … 1
  double tiltY = 0;    // −1 … 1
  double rotation = 0; // barrel rotation in degrees, −180 … 180
  double distance = 0; // hover distance 0 … 1; 0 when touching

  PencilSample() = default;
  // The construction order puts the tool last, unlike the wire order.
  PencilSample(PencilPhase phase, double x, double y, double pressure, double tiltX, double tiltY,
               double rotation, double distance, PencilTool tool = PencilTool::pen)
      : phase(phase), tool(tool), x(x), y(y), pressure(pressure), tiltX(tiltX), tiltY(tiltY),
        rotation(rotation), distance(distance) {}

  // Finite numbers within their ranges; touching phases have no distance, the others no pressure.
  bool isValid() const;

  friend bool operator==(const PencilSample&, const PencilSample&) = default;
};

TAMBERLYN_JSON_CODING(PencilPhase);
TAMBERLYN_JSON_CODING(PencilTool);
TAMBERLYN_JSON_CODING(PencilSample);

} // namespace tamberlyn
