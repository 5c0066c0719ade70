// How one frame's model inputs are prepared before the models see them. The tracker runs one loop
// for every frame (hand_tracker.h); what differs between a frame it takes as the reference pipeline
// does and a dark one (low_light.h) is only this data.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "gesture/image_sampler.h"

namespace gesture {

// One rendering of the palm model's input.
struct PalmRendering {
  InputFilter filter;  // makes the whole 192x192 input itself
  // Where this rendering alone, of several, finds a palm, the hand made from it needs its second
  // look to score a presence above this; 0: as any palm.
  float sole_presence = 0.0F;
};

struct Conditioning {
  // Palm detection: one search per rendering, the palms of all of them merged; none: one search on
  // the input sampled from the frame, with the detector's own score threshold.
  std::vector<PalmRendering> palm_renderings;
  float palm_score = 0.0F;  // the renderings' score threshold
  // Palms kept beyond the number of hands wanted: when the landmarks turn one down, the next may be
  // the hand.
  size_t spare_palms = 0;
  // The hand region made from a palm is widened by this factor about its centre.
  float palm_region_scale = 1.0F;
  // Applied to each 224x224 landmark crop; empty: the crop as sampled.
  InputFilter crop;
  // A hand found from a palm needs a presence above this, and is looked at once more through the
  // region its own landmarks give: it needs a presence above this there too, and the better look
  // counts.
  std::optional<float> second_look;
  // A followed hand (one whose region comes from the last frame's landmarks) counts from this
  // presence on; the tracker's own threshold when empty.
  std::optional<float> followed_presence;
  // A frame that loses a hand followed from a frame without a search searches for it at once, not
  // on the next frame.
  bool search_when_lost = false;
  // A hand found on this frame is followed into the next through the region its landmarks give,
  // widened by this factor about its centre.
  float follow_margin = 1.0F;
  // A followed hand's region for the next frame is moved on by this share of the way the hand moved
  // since the last frame (from the centre of the region the last frame's landmarks give to that of
  // this frame's): a hand in motion is met where it is going.
  float follow_lead = 0.0F;
  // A followed hand's landmarks are reported blended with the landmarks it was followed from, the
  // last frame's weighing this much; the region it is followed through next comes from its own.
  // So are those of a hand that a frame loses and its search finds again within the region it was
  // followed through.
  float landmark_smoothing = 0.0F;
  // A followed hand whose landmarks read as another power than the last frame's is looked at once
  // more through the region its new landmarks give; when that look counts too, the hand's
  // landmarks are the mean of the two, and when it finds no hand there, the hand is lost.
  bool recheck_new_power = false;
  // A frame that finds no hand, where the last frame found some, reports those once more as the
  // model gave them there; they are not followed further, so the next frame searches.
  bool hold_lost_hands = false;

  // No conditioning at all: the reference pipeline, step for step.
  bool empty() const {
    return palm_renderings.empty() && spare_palms == 0 && palm_region_scale == 1.0F && !crop &&
           !second_look && !followed_presence && !search_when_lost && follow_margin == 1.0F &&
           follow_lead == 0.0F && landmark_smoothing == 0.0F && !recheck_new_power &&
           !hold_lost_hands;
  }
};

}  // namespace gesture
