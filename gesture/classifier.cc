#include "gesture/classifier.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "gesture/model_settings.h"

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
  const auto& lm = landmarks.landmark;
  if (lm.size() < static_cast<size_t>(model::kNumLandmarks)) return Power::kNone;

  constexpr size_t kWrist = 0;
  // Index, middle, ring and little finger: tip and middle joint (PIP).
  constexpr std::array<size_t, 4> kTips = {8, 12, 16, 20};
  constexpr std::array<size_t, 4> kPips = {6, 10, 14, 18};
  const auto get_dist = [&](size_t a, size_t b) {
    return std::hypot(static_cast<double>(lm[a].x) - lm[b].x,
                      static_cast<double>(lm[a].y) - lm[b].y);
  };
  std::array<bool, 4> fingers{};
  for (size_t f = 0; f < fingers.size(); ++f) {
    const double tip_dist = get_dist(kWrist, kTips[f]);
    const double pip_dist = get_dist(kWrist, kPips[f]);
    fingers[f] = tip_dist > pip_dist * kExtendedFactor;
  }
  const bool index = fingers[0];
  const bool others_folded = !fingers[1] && !fingers[2] && !fingers[3];
  const bool others_extended = fingers[1] && fingers[2] && fingers[3];
  if (!index && others_folded) return Power::kBoil;
  if (index && others_extended) return Power::kFreeze;
  if (index && others_folded) return Power::kMove;
  return Power::kNone;
}

}  // namespace gesture
