// The gesture rule on hand-made landmarks: every finger pattern, turned, scaled and with the thumb
// moved, the 1.05 boundary, and lists that are not whole hands.
#include "gesture/classifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

namespace {

using gesture::Finger;
using gesture::HandLandmarks;
using gesture::Landmark;
using gesture::Power;

constexpr double kPi = std::numbers::pi;

// A hand with the wrist at (0.5, 0.75) and fingers fanned upwards; an extended finger's tip
// lies 1.5 times as far from the wrist as its middle joint, a folded one's 0.75 times. The whole
// hand is then turned by `angle` and scaled by `scale` about the wrist; the thumb points along
// `thumb_angle`.
HandLandmarks make_hand(const std::array<bool, 4>& extended, double angle, double scale,
                        double thumb_angle) {
  const double wx = 0.5, wy = 0.75;
  HandLandmarks h;
  h.landmark.assign(gesture::kNumLandmarks, {static_cast<float>(wx), static_cast<float>(wy), 0.0F});
  const auto place = [&](Landmark l, double direction, double dist) {
    const double a = direction + angle;
    h[l] = {static_cast<float>(wx + scale * dist * std::sin(a)),
            static_cast<float>(wy - scale * dist * std::cos(a)), 0.0F};
  };
  const Landmark thumb[] = {Landmark::kThumbCmc, Landmark::kThumbMcp, Landmark::kThumbIp,
                            Landmark::kThumbTip};
  for (size_t k = 0; k < 4; ++k) place(thumb[k], thumb_angle, 0.05 * static_cast<double>(k + 1));
  for (size_t f = 0; f < gesture::kFingers.size(); ++f) {
    const Finger finger = gesture::kFingers[f];
    const double direction = (static_cast<double>(f) - 1.5) * 0.15;
    const auto joint = [&](size_t k) {
      return static_cast<Landmark>(gesture::index_of(gesture::mcp(finger)) + k);
    };
    place(gesture::mcp(finger), direction, 0.1);
    place(gesture::pip(finger), direction, 0.2);
    place(joint(2), direction, extended[f] ? 0.25 : 0.17);  // outer joint
    place(gesture::tip(finger), direction, extended[f] ? 0.3 : 0.15);
  }
  return h;
}

TEST(DetectPower, EachFingerPatternGivesItsPowerHoweverTheHandIsTurnedScaledOrItsThumbMoved) {
  int counts[4] = {};
  for (int pattern = 0; pattern < 16; ++pattern) {
    const std::array<bool, 4> ext = {(pattern & 1) != 0, (pattern & 2) != 0, (pattern & 4) != 0,
                                     (pattern & 8) != 0};
    Power expected = Power::kNone;
    if (pattern == 0) expected = Power::kBoil;     // fist
    if (pattern == 15) expected = Power::kFreeze;  // open hand
    if (pattern == 1) expected = Power::kMove;     // index only
    counts[static_cast<int>(expected)]++;
    for (const double angle :
         {0.0, kPi / 2, -kPi / 2, kPi, 0.6}) {  // up, right, left, down, tilted
      for (const double scale : {1.0, 0.4, 2.5}) {
        for (const double thumb : {-1.2, 0.0, 1.0, kPi}) {  // tucked, along the fingers, out, down
          EXPECT_EQ(gesture::detect_power(make_hand(ext, angle, scale, thumb)), expected)
              << "pattern " << pattern << " angle " << angle << " scale " << scale << " thumb "
              << thumb;
        }
      }
    }
  }
  EXPECT_EQ(counts[static_cast<int>(Power::kNone)], 13);
}

TEST(DetectPower, ExactlyOnePointZeroFiveTimesIsFoldedAndAHairBeyondIsExtended) {
  // Dyadic coordinates: joint 0.3125 and tip 0.328125 from the wrist, so tip == joint * 1.05
  // exactly.
  HandLandmarks h = make_hand({true, true, true, true}, 0.0, 1.0, 0.0);
  h[Landmark::kWrist] = {0.5F, 0.75F, 0.0F};
  h[Landmark::kIndexPip] = {0.5F, 0.4375F, 0.0F};
  h[Landmark::kIndexTip] = {0.5F, 0.421875F, 0.0F};
  EXPECT_EQ(0.3125 * gesture::kExtendedFactor, 0.328125);
  EXPECT_EQ(gesture::detect_power(h), Power::kNone);  // index folded, the rest extended
  h[Landmark::kIndexTip].y = std::nextafter(0.421875F, 0.0F);
  EXPECT_EQ(gesture::detect_power(h), Power::kFreeze);
}

TEST(DetectPower, ListsThatAreNotWholeHandsGiveNone) {
  EXPECT_EQ(gesture::detect_power(HandLandmarks{}), Power::kNone);
  HandLandmarks open = make_hand({true, true, true, true}, 0.0, 1.0, 0.0);
  open.landmark.pop_back();
  EXPECT_EQ(gesture::detect_power(open), Power::kNone);
}

// A broken model's NaNs make every distance comparison false (every finger folded: a fist), and
// infinite tips put every tip beyond its joint (an open hand); neither is a hand.
TEST(DetectPower, NonFiniteCoordinatesGiveNone) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::function<void(HandLandmarks&)> spoil;
  };
  const std::vector<Case> cases = {
      {"every coordinate NaN",
       [&](HandLandmarks& h) {
         for (auto& p : h.landmark) p = {kNan, kNan, kNan};
       }},
      {"infinite fingertips",
       [&](HandLandmarks& h) {
         for (const Finger f : gesture::kFingers) h[gesture::tip(f)] = {kInf, -kInf, 0.0F};
       }},
      {"one NaN x", [&](HandLandmarks& h) { h[Landmark::kRingPip].x = kNan; }},
      {"an infinite wrist", [&](HandLandmarks& h) { h[Landmark::kWrist].y = kInf; }},
      {"a NaN depth", [&](HandLandmarks& h) { h[Landmark::kIndexTip].z = kNan; }},
  };
  for (const Case& c : cases) {
    for (const std::array<bool, 4>& ext :
         {std::array{false, false, false, false}, std::array{true, true, true, true},
          std::array{true, false, false, false}}) {
      HandLandmarks h = make_hand(ext, 0.0, 1.0, 0.0);
      c.spoil(h);
      EXPECT_EQ(gesture::detect_power(h), Power::kNone) << c.name;
    }
  }
}

TEST(DetectPower, IgnoresDepth) {
  HandLandmarks fist = make_hand({false, false, false, false}, 0.0, 1.0, 0.0);
  for (size_t i = 0; i < fist.landmark.size(); ++i)
    fist.landmark[i].z = static_cast<float>(i) * 0.3F;
  EXPECT_EQ(gesture::detect_power(fist), Power::kBoil);
}

TEST(PowerNames, LowerCaseStoredUpperCaseShown) {
  EXPECT_EQ(gesture::power_name(Power::kFreeze), "freeze");
  EXPECT_EQ(gesture::power_label(Power::kMove), "MOVE");
  EXPECT_FALSE(gesture::is_active(Power::kNone));
  EXPECT_TRUE(gesture::is_active(Power::kBoil));
}

}  // namespace
