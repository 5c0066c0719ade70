// One hand's landmarks as the tracker reports them.
#pragma once

#include <vector>

namespace gesture {

// x and y are normalised by the frame's width and height (0 and 1 are its edges; values may lie
// outside); z is depth relative to the wrist, on roughly the scale of x.
struct NormalizedLandmark {
  float x = 0.0F;
  float y = 0.0F;
  float z = 0.0F;
};

// 21 points: 0 the wrist, 1-4 the thumb from base to tip, then four points per finger from base to
// tip: index 5-8, middle 9-12, ring 13-16, little 17-20.
struct HandLandmarks {
  std::vector<NormalizedLandmark> landmark;
};

}  // namespace gesture
