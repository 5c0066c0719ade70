/*
 * Reads a hand pose as a power by comparing how far the tip and the middle joint of each of four
 * fingers lie from the wrist, then matching the pattern of stretched and folded fingers. Powers
 * can also be turned into text, in lower case or in capitals.
 */
#include "gesture/classifier.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

namespace gesture {

std::string_view power_name(Power power) {
  switch (power) {
    case Power::kNone:
      return "none";
    case Power::kBoil:
      return "boil";
    case Power::kFreeze:
      return "freeze";
    case Power::kMove:
      return "move";
  }
  return "none";
}

std::string power_label(Power power) {
  std::string s(power_name(power));
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

Power detect_power(const HandLandmarks& landmarks) {
  // Refused before anything is measured: with NaN coordinates the comparisons below would be
  // false, and the hand would pass for a folded one, kBoil.
  if (landmarks.landmark.size() < kNumLandmarks || !is_finite(landmarks)) return Power::kNone;

  const auto get_dist = [&](Landmark a, Landmark b) {
    return std::hypot(static_cast<double>(landmarks[a].x) - landmarks[b].x,
                      static_cast<double>(landmarks[a].y) - landmarks[b].y);
  };
  // fingers[i]: whether kFingers[i] is extended, its tip beyond its middle joint from the wrist.
  std::array<bool, kFingers.size()> fingers{};
  for (size_t i = 0; i < kFingers.size(); ++i) {
    const double tip_dist = get_dist(Landmark::kWrist, tip(kFingers[i]));
    const double pip_dist = get_dist(Landmark::kWrist, pip(kFingers[i]));
    // With the joint 0.20 from the wrist the tip must lie beyond 0.21; at 0.205 the finger still
    // counts as folded.
    fingers[i] = tip_dist > pip_dist * kExtendedFactor;
  }
  const auto [index, middle, ring, little] = fingers;
  const bool others_folded = !middle && !ring && !little;
  const bool others_extended = middle && ring && little;
  if (!index && others_folded) return Power::kBoil;
  if (index && others_extended) return Power::kFreeze;
  if (index && others_folded) return Power::kMove;
  return Power::kNone;
}

}  // namespace gesture
