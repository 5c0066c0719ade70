// Classifies one hand's landmarks into a power, from which of the four fingers are stretched out.
#pragma once

#include "gesture/hand_landmarks.h"
#include "gesture/power.h"

namespace gesture {

// A finger is extended when its tip lies more than this factor farther from the wrist than its
// middle joint does (strictly).
inline constexpr double kExtendedFactor = 1.05;

// All four fingers folded: boil; all four extended: freeze; only the index extended: move; anything
// else, and any list with fewer than 21 points: none. The thumb plays no part, and neither does z.
// Distances are taken on the normalised x and y as given, so the result does not depend on which
// way the hand points.
Power detect_power(const HandLandmarks& landmarks);

}  // namespace gesture
