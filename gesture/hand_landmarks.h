// One hand's landmarks as the tracker reports them, and the names of its 21 points.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace gesture {

// The points in the order the hand landmark model delivers them (MediaPipe's HandLandmark): the
// wrist, the thumb from its base to its tip, then each finger's base knuckle (MCP), middle joint
// (PIP), outer joint (DIP) and tip.
enum class Landmark : uint8_t {
  kWrist,
  kThumbCmc,
  kThumbMcp,
  kThumbIp,
  kThumbTip,
  kIndexMcp,
  kIndexPip,
  kIndexDip,
  kIndexTip,
  kMiddleMcp,
  kMiddlePip,
  kMiddleDip,
  kMiddleTip,
  kRingMcp,
  kRingPip,
  kRingDip,
  kRingTip,
  kLittleMcp,
  kLittlePip,
  kLittleDip,
  kLittleTip,
};
inline constexpr size_t kNumLandmarks = 21;

constexpr size_t index_of(Landmark l) { return static_cast<size_t>(l); }

// The four fingers beside the thumb, and their joints.
enum class Finger : uint8_t { kIndex, kMiddle, kRing, kLittle };
inline constexpr std::array<Finger, 4> kFingers = {Finger::kIndex, Finger::kMiddle, Finger::kRing,
                                                   Finger::kLittle};
constexpr Landmark mcp(Finger f) {
  return static_cast<Landmark>(index_of(Landmark::kIndexMcp) + 4 * static_cast<size_t>(f));
}
constexpr Landmark pip(Finger f) { return static_cast<Landmark>(index_of(mcp(f)) + 1); }
constexpr Landmark tip(Finger f) { return static_cast<Landmark>(index_of(mcp(f)) + 3); }

// x and y are normalised by the frame's width and height (0 and 1 are its edges; values may lie
// outside); z is depth relative to the wrist, on roughly the scale of x.
struct NormalizedLandmark {
  float x = 0.0F;
  float y = 0.0F;
  float z = 0.0F;
};

// kNumLandmarks points in the order of Landmark, as the tracker delivers them.
struct HandLandmarks {
  std::vector<NormalizedLandmark> landmark;

  // The named point; the hand must hold all kNumLandmarks points.
  const NormalizedLandmark& operator[](Landmark l) const { return landmark[index_of(l)]; }
  NormalizedLandmark& operator[](Landmark l) { return landmark[index_of(l)]; }
};

// Whether every coordinate of every point is a finite number: a broken model gives NaNs or
// infinities, which no comparison of distances can classify.
inline bool is_finite(const HandLandmarks& hand) {
  for (const NormalizedLandmark& p : hand.landmark) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return false;
  }
  return true;
}

}  // namespace gesture
