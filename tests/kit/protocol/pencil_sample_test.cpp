/*
 * Checks which pencil samples count as valid and how a sample maps to JSON. The validity table
 * starts from two good samples, one touching and one lifted, and each altered row changes a single
 * field, so a wrong verdict points to one rule.
 */
#include "kit/protocol/pencil_sample.h"

#include <cmath>
#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

// Touching has pressure 0.3 and distance 0; lifted below is the reverse, with pressure 0 and
// distance 0.5.
PencilSample touching(PencilPhase phase = PencilPhase::moved) {
  return PencilSample(phase, 0.4, 0.6, 0.3, 0.1, -0.2, 0, 0);
}
PencilSample lifted(PencilPhase phase = PencilPhase::hover) {
  return PencilSample(phase, 0.4, 0.6, 0, 0.1, -0.2, 0, 0.5);
}

TEST(PencilSample, Validity) {
  struct Case {
    PencilSample sample;
    bool valid;
  };
  // Takes the sample by value, so each row alters its own copy.
  const auto with = [](PencilSample s, double PencilSample::*field, double value) {
    s.*field = value;
    return s;
  };
  // Contact and distance exclude each other: a touching sample needs distance 0, a lifted one
  // pressure 0. Range ends are inclusive, as with rotation 180 against 180.5. NaN must fail too,
  // though a check like "x < 0 || x > 1" is false for it.
  const Case table[] = {
      {touching(), true},
      {touching(PencilPhase::began), true},
      {lifted(), true},
      {lifted(PencilPhase::ended), true},
      {with(touching(), &PencilSample::distance, 0.01), false},
      {with(lifted(), &PencilSample::pressure, 0.2), false},
      {with(lifted(PencilPhase::exited), &PencilSample::pressure, 0.2), false},
      {with(touching(), &PencilSample::rotation, -180), true},
      {with(touching(), &PencilSample::rotation, 180), true},
      {with(touching(), &PencilSample::rotation, 180.5), false},
      {with(touching(), &PencilSample::tiltX, -1), true},
      {with(touching(), &PencilSample::tiltX, -1.01), false},
      {with(touching(), &PencilSample::tiltY, 1.01), false},
      {with(touching(), &PencilSample::x, 1), true},
      {with(touching(), &PencilSample::x, 1.0001), false},
      {with(touching(), &PencilSample::y, -0.1), false},
      {with(touching(), &PencilSample::pressure, 1.5), false},
      {with(lifted(), &PencilSample::distance, 1.5), false},
      {with(touching(), &PencilSample::x, NAN), false},
      {with(touching(), &PencilSample::rotation, INFINITY), false},
  };
  for (std::size_t i = 0; i < std::size(table); ++i) {
    EXPECT_EQ(table[i].sample.isValid(), table[i].valid) << "row " << i;
  }
}

TEST(PencilSample, JsonForm) {
  // Members arrive in another order than the constructor takes them, and the unknown "note" must
  // be ignored.
  const auto sample = JsonCoding<PencilSample>::decode(parseJson(asBytes(
      R"({"distance":0,"rotation":0,"tiltY":-0.2,"tiltX":0.1,"pressure":0.3,"y":0.6,"x":0.4,)"
      R"("tool":"eraser","phase":"moved","note":"ignored"})")));
  EXPECT_EQ(sample,
            PencilSample(PencilPhase::moved, 0.4, 0.6, 0.3, 0.1, -0.2, 0, 0, PencilTool::eraser));
  EXPECT_EQ(JsonCoding<PencilSample>::decode(JsonCoding<PencilSample>::encode(sample)), sample);
  EXPECT_EQ(JsonCoding<PencilSample>::encode(sample)["phase"], "moved");
  EXPECT_EQ(pencilPhaseFromRawValue("cancelled"), PencilPhase::cancelled);
  // Raw texts match exactly, including letter case.
  EXPECT_EQ(pencilPhaseFromRawValue("Began"), std::nullopt);
  EXPECT_EQ(pencilToolFromRawValue("brush"), std::nullopt);
}

} // namespace
} // namespace tamberlyn
