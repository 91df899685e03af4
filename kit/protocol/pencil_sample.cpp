/*
 * Gives one stylus reading its raw texts, its validity rules and its JSON form. One table per
 * enumeration serves both directions, so the text written is the text read back. Decoding checks
 * presence, type and known names but not ranges; isValid() is the separate step for those, and
 * both PencilInputStream and PencilControlInput call it before using a sample.
 */
#include "kit/protocol/pencil_sample.h"

#include <array>
#include <cmath>
#include <utility>

namespace tamberlyn {

namespace {

// A new phase needs a row here and a larger array size; without a row it would be written as empty
// text and could not be read back.
constexpr std::array<std::pair<PencilPhase, std::string_view>, 6> phases{{
    {PencilPhase::began, "began"},
    {PencilPhase::moved, "moved"},
    {PencilPhase::ended, "ended"},
    {PencilPhase::cancelled, "cancelled"},
    {PencilPhase::hover, "hover"},
    {PencilPhase::exited, "exited"},
}};

constexpr std::array<std::pair<PencilTool, std::string_view>, 2> tools{{
    {PencilTool::pen, "pen"},
    {PencilTool::eraser, "eraser"},
}};

// Both ends are included, so a tip exactly on the edge, at 0 or 1, is still in range.
bool within(double value, double low, double high) {
  return value >= low && value <= high;
}

} // namespace

std::string_view rawValue(PencilPhase value) {
  for (const auto& [phase, text] : phases) {
    if (phase == value)
      return text;
  }
  return {};
}

std::optional<PencilPhase> pencilPhaseFromRawValue(std::string_view text) {
  for (const auto& [phase, raw] : phases) {
    if (raw == text)
      return phase;
  }
  return std::nullopt;
}

std::string_view rawValue(PencilTool value) {
  for (const auto& [tool, text] : tools) {
    if (tool == value)
      return text;
  }
  return {};
}

std::optional<PencilTool> pencilToolFromRawValue(std::string_view text) {
  for (const auto& [tool, raw] : tools) {
    if (raw == text)
      return tool;
  }
  return std::nullopt;
}

// Checks each number by itself first, then whether distance and pressure fit the phase. A `moved`
// with pressure 0.3 and distance 0 passes; a `hover` with pressure 0.3 does not.
bool PencilSample::isValid() const {
  for (const double value : {x, y, pressure, tiltX, tiltY, rotation, distance}) {
    if (!std::isfinite(value)) {
      return false;
    }
  }
  if (!within(x, 0, 1) || !within(y, 0, 1) || !within(pressure, 0, 1) || !within(tiltX, -1, 1) ||
      !within(tiltY, -1, 1) || !within(rotation, -180, 180) || !within(distance, 0, 1)) {
    return false;
  }
  switch (phase) {
  case PencilPhase::began:
  case PencilPhase::moved:
    // While the tip touches, the distance must be exactly 0; the pressure may be anything from 0
    // to 1, including 0.
    return distance == 0;
  case PencilPhase::ended:
  case PencilPhase::cancelled:
  case PencilPhase::hover:
  case PencilPhase::exited:
    // Without contact the pressure must be exactly 0, also on the sample that lifts the tip:
    // `ended` with 0.1 is refused. The distance is free within its range.
    return pressure == 0;
  }
  return false;
}

PencilPhase JsonCoding<PencilPhase>::decode(const Json& value) {
  // The match is exact, so "Began" throws just as an unknown word does.
  return decodeRawText<PencilPhase>(value, pencilPhaseFromRawValue);
}
Json JsonCoding<PencilPhase>::encode(const PencilPhase& value) {
  return std::string(rawValue(value));
}

PencilTool JsonCoding<PencilTool>::decode(const Json& value) {
  return decodeRawText<PencilTool>(value, pencilToolFromRawValue);
}
Json JsonCoding<PencilTool>::encode(const PencilTool& value) {
  return std::string(rawValue(value));
}

// All nine members are required, and the first missing, null or mistyped one throws an error
// naming its key. An x of 1.5 decodes without complaint and fails only in isValid().
PencilSample JsonCoding<PencilSample>::decode(const Json& v) {
  PencilSample s;
  s.phase = readMember<PencilPhase>(v, "phase");
  s.tool = readMember<PencilTool>(v, "tool");
  s.x = readMember<double>(v, "x");
  s.y = readMember<double>(v, "y");
  s.pressure = readMember<double>(v, "pressure");
  s.tiltX = readMember<double>(v, "tiltX");
  s.tiltY = readMember<double>(v, "tiltY");
  s.rotation = readMember<double>(v, "rotation");
  s.distance = readMember<double>(v, "distance");
  return s;
}

// The keys must stay the same as in decode, which accepts none of them missing. A non-finite
// number throws JsonEncodeError, while a finite one outside its range is written as it is.
Json JsonCoding<PencilSample>::encode(const PencilSample& s) {
  Json o = Json::object();
  writeMember(o, "phase", s.phase);
  writeMember(o, "tool", s.tool);
  writeMember(o, "x", s.x);
  writeMember(o, "y", s.y);
  writeMember(o, "pressure", s.pressure);
  writeMember(o, "tiltX", s.tiltX);
  writeMember(o, "tiltY", s.tiltY);
  writeMember(o, "rotation", s.rotation);
  writeMember(o, "distance", s.distance);
  return o;
}

} // namespace tamberlyn
