// The tracker's low-light mode on dark, noisy copies of the test photos and webcam sequences, made
// here from seeds (tools/dark_frames.h): hands found and classified at stated rates, no hand where
// there is none, bright frames left exactly as they were, and the controller adopting on dark
// video what it adopts on bright.
#include "gesture/low_light.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "app/controller.h"
#include "gesture/classifier.h"
#include "gesture/hand_tracker.h"
#include "tests/controller_rig.h"
#include "tools/dark_frames.h"

namespace {

using namespace test_support;
using dark_frames::Darkening;
using dark_frames::kDarkenings;
using gesture::Power;
using nlohmann::json;

cv::Mat rgb_of(const cv::Mat& bgr) {
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

cv::Mat read_image(const fs::path& file) {
  cv::Mat bgr = cv::imread(file.string(), cv::IMREAD_COLOR);
  if (bgr.empty()) throw std::runtime_error(file.string() + ": not a readable image");
  return bgr;
}

gesture::HandsOptions settings(bool static_mode, bool low_light) {
  gesture::HandsOptions o = gesture::kHandsSettings;
  o.static_image_mode = static_mode;
  o.low_light = low_light;
  return o;
}

Power power_of(const gesture::HandsResult& r) {
  return r.multi_hand_landmarks.empty() ? Power::kNone
                                        : gesture::detect_power(r.multi_hand_landmarks.front());
}

struct Photo {
  std::string file;  // relative to the test data
  Power label;
  cv::Mat bgr;
};

// The photos of one labelled hand shape on which the reference finds the hand with that shape's
// power (a hand it misses when bright is no test of the dark), or the photos without a hand.
std::vector<Photo> photos(const std::string& folder, Power label) {
  std::vector<Photo> out;
  std::ifstream in(testdata("reference/photos.jsonl"));
  for (std::string line; std::getline(in, line);) {
    const json r = json::parse(line);
    const std::string file = r["file"];
    if (!file.starts_with("photos/" + folder + "/")) continue;
    if (r["power"] != std::string(gesture::power_name(label))) continue;
    out.push_back({file, label, read_image(testdata(file))});
  }
  return out;
}

std::vector<Photo> hand_photos() {
  std::vector<Photo> all;
  for (const auto& [folder, power] :
       {std::pair{"fist", Power::kBoil}, std::pair{"open", Power::kFreeze},
        std::pair{"point", Power::kMove}}) {
    std::vector<Photo> some = photos(folder, power);
    all.insert(all.end(), some.begin(), some.end());
  }
  return all;
}

// ---------------------------------------------------------------------------------------------
// Dark photos: found and classified at the rate each darkening states.

struct PhotoRate {
  size_t darkening;  // index into kDarkenings
  int found;         // at least this many of the 75 hands found ...
  int right;         // ... and this many with the photo's power
};

class DarkPhotos : public testing::TestWithParam<PhotoRate> {};

TEST_P(DarkPhotos, AreFoundAndClassifiedAtTheStatedRate) {
  const PhotoRate& rate = GetParam();
  const Darkening& darkening = kDarkenings[rate.darkening];
  const std::vector<Photo> hands = hand_photos();
  ASSERT_EQ(hands.size(), 75U);
  gesture::Hands plain(settings(true, false), GD_MODEL_DIR);
  gesture::Hands low_light(settings(true, true), GD_MODEL_DIR);
  int found[2] = {0, 0};
  int right[2] = {0, 0};
  std::string missed;
  for (size_t i = 0; i < hands.size(); ++i) {
    const cv::Mat rgb =
        rgb_of(dark_frames::darken(hands[i].bgr, darkening, 1000 * rate.darkening + i));
    for (int mode = 0; mode < 2; ++mode) {
      const gesture::HandsResult r = (mode == 0 ? plain : low_light).process(rgb);
      found[mode] += r.multi_hand_landmarks.empty() ? 0 : 1;
      const bool ok = power_of(r) == hands[i].label;
      right[mode] += ok ? 1 : 0;
      if (mode == 1 && !ok) missed += "\n  " + hands[i].file;
    }
  }
  std::printf(
      "%-42s --no-low-light: %2d found, %2d right; default: %2d found, %2d right (of %zu)\n",
      std::string(darkening.name).c_str(), found[0], right[0], found[1], right[1], hands.size());
  EXPECT_GE(found[1], rate.found) << darkening.name << missed;
  EXPECT_GE(right[1], rate.right) << darkening.name << missed;
  EXPECT_GT(right[1], right[0]) << darkening.name << ": no better than without the mode";
}

// The rates measured, less a margin of about 3% for the numerical differences between machines
// and builds (README, "Low light"). Under heavy noise (the last three) the goal is 83% found and
// 78% with the right power: 63 and 59 of 75 at the worst of them, measured 64 and 63.
INSTANTIATE_TEST_SUITE_P(LowLight, DarkPhotos,
                         testing::Values(PhotoRate{0, 67, 65}, PhotoRate{1, 64, 63},
                                         PhotoRate{2, 68, 67}, PhotoRate{3, 53, 53},
                                         PhotoRate{4, 65, 64}, PhotoRate{5, 67, 67},
                                         PhotoRate{6, 63, 62}, PhotoRate{7, 68, 65},
                                         PhotoRate{8, 70, 70}),
                         [](const testing::TestParamInfo<PhotoRate>& param) {
                           return "Darkening" + std::to_string(param.param.darkening);
                         });

// ---------------------------------------------------------------------------------------------
// Dark video through the controller: the webcam sequences, darkened frame by frame every way, adopt
// the powers the bright sequences adopt, in the same order, with NONE left out and a power adopted
// again after a NONE counted once, and at most two NONEs more than the bright run. On these
// sequences even the bright run loses and finds the hand every other frame, so its NONEs are the
// reference's own flicker. webcam_a follows the rule under all nine darkenings, webcam_b under
// seven, a FREEZE the bright run does not adopt standing in the way under the others (the four
// raised fingers after its cut under mean luma 35, the three raised fingers of frames 43 to 47
// under exposure/4; README, "Low light"). webcam_a's count below leaves one run of margin for
// machines whose kernels round differently; webcam_b's is what it reaches, since the averaging of a
// followed hand's two looks lost its run under exposure/4 on these seeds (over 64 more sets of
// seeds it mends more runs than it loses).

// The powers a controller run announces, in order.
std::vector<std::string> announced(const std::vector<cv::Mat>& frames, bool low_light) {
  TempDir home;
  Rig rig;
  app::ControllerParts parts = rig.parts(
      home.path(), [frames] { return std::make_unique<FakeCamera>(frames); }, real_tracker);
  parts.low_light = low_light;
  app::VYRGestureController controller(std::move(parts));
  controller.run();
  std::vector<std::string> powers;
  for (const std::string& line : rig.lines_after_instructions()) {
    if (line.starts_with("> Power Active: ")) powers.push_back(line.substr(16));
  }
  return powers;
}

// The powers in the order they were first adopted, NONE left out.
std::vector<std::string> first_adoptions(const std::vector<std::string>& powers) {
  std::vector<std::string> out;
  for (const std::string& p : powers) {
    if (p != "NONE" && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

// The powers with NONE left out and a power adopted again after a NONE counted once.
std::vector<std::string> merged(const std::vector<std::string>& powers) {
  std::vector<std::string> out;
  for (const std::string& p : powers) {
    if (p != "NONE" && (out.empty() || out.back() != p)) out.push_back(p);
  }
  return out;
}

std::string joined(const std::vector<std::string>& powers) {
  std::string out;
  for (const std::string& p : powers) out += (out.empty() ? "" : " ") + p;
  return out;
}

long nones(const std::vector<std::string>& powers) {
  return std::count(powers.begin(), powers.end(), "NONE");
}

// Whether a dark run's announcements follow the rule against the bright run's.
bool follows_rule(const std::vector<std::string>& powers, const std::vector<std::string>& bright) {
  return merged(powers) == merged(bright) && nones(powers) <= nones(bright) + 2;
}

// A webcam sequence's frames, in order.
std::vector<cv::Mat> sequence_frames(const std::string& name) {
  std::vector<cv::Mat> frames;
  for (int i = 0;; ++i) {
    const fs::path file = testdata("sequences/" + name) / cv::format("frame_%03d.jpg", i);
    if (!fs::exists(file)) break;
    frames.push_back(read_image(file));
  }
  return frames;
}

// A sequence and how many of its dark runs must follow the rule.
struct SequenceGoal {
  std::string name;
  int following;
};

// One test per sequence, each a few controller runs, so that neither runs long under the
// sanitizers.
class DarkWebcamSequence : public testing::TestWithParam<SequenceGoal> {};

TEST_P(DarkWebcamSequence, AdoptsTheBrightPowersInOrder) {
  const std::string& name = GetParam().name;
  const std::vector<cv::Mat> frames = sequence_frames(name);
  ASSERT_GT(frames.size(), 60U) << name;
  const std::vector<std::string> bright = announced(frames, true);
  EXPECT_EQ(bright, announced(frames, false)) << name << ": bright frames are not left alone";
  ASSERT_EQ(first_adoptions(bright), (std::vector<std::string>{"FREEZE", "MOVE", "BOIL"}))
      << name << ": " << joined(bright);
  int whole = 0;
  int following = 0;
  for (size_t d = 0; d < kDarkenings.size(); ++d) {
    std::vector<cv::Mat> dark;
    dark.reserve(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      dark.push_back(dark_frames::darken(frames[i], kDarkenings[d], 5000 + 200 * d + i));
    }
    const std::vector<std::string> powers = announced(dark, true);
    const bool follows = follows_rule(powers, bright);
    std::printf("%s, %-42s bright: %s; dark: %s%s\n", name.c_str(),
                std::string(kDarkenings[d].name).c_str(), joined(bright).c_str(),
                joined(powers).c_str(), follows ? "" : " (does not follow)");
    // Every dark run starts as the bright one does, and none falls back to NONE more often than
    // the rule allows: a dark frame that loses the hand shows it once more, and over sixteen sets
    // of seeds no run had more than one NONE more than the bright run (eleven of 288 had three or
    // more before that hold).
    const std::vector<std::string> first = first_adoptions(powers);
    EXPECT_TRUE(first.size() >= 2 && first[0] == "FREEZE" && first[1] == "MOVE")
        << name << ", " << kDarkenings[d].name << ": " << joined(powers);
    EXPECT_LE(nones(powers), nones(bright) + 2)
        << name << ", " << kDarkenings[d].name << ": " << joined(powers);
    whole += powers == bright ? 1 : 0;
    following += follows ? 1 : 0;
  }
  std::printf("%s: the bright run's whole list on %d of %zu darkenings; the rule followed on %d\n",
              name.c_str(), whole, kDarkenings.size(), following);
  EXPECT_GE(following, GetParam().following) << name;
}

INSTANTIATE_TEST_SUITE_P(LowLight, DarkWebcamSequence,
                         testing::Values(SequenceGoal{"webcam_a", 8}, SequenceGoal{"webcam_b", 7}),
                         [](const testing::TestParamInfo<SequenceGoal>& param) {
                           return param.param.name;
                         });

// A webcam with its exposure or brightness turned down, and little noise: every frame of webcam_b
// so darkened measures bright as a photo but dark as a video's frame (dim, its highlights greyed
// out), and the video goes the low-light way. On MediaPipe's way these six runs break the rule in
// three (a MOVE between the last two BOILs lost); over twelve sets of seeds, in 16 of 24 runs.
TEST(LowLight, ADimWebcamWithLittleNoiseGoesTheLowLightWay) {
  using dark_frames::Curve;
  const Darkening dim[] = {
      {"exposure x0.3, read noise 2, JPEG 75", Curve::kExposure, 0.3F, 0, 2, true, 75},
      {"brightness -35%, channel noise 4, JPEG 60", Curve::kScale, 0.65F, 0, 4, true, 60},
  };
  const std::vector<cv::Mat> frames = sequence_frames("webcam_b");
  ASSERT_GT(frames.size(), 60U);
  const std::vector<std::string> bright = announced(frames, true);
  for (size_t d = 0; d < std::size(dim); ++d) {
    for (uint64_t set = 0; set < 3; ++set) {
      SCOPED_TRACE(std::string(dim[d].name) + ", seeds " + std::to_string(set));
      std::vector<cv::Mat> dark;
      dark.reserve(frames.size());
      int photo_dark = 0;
      int video_dark = 0;
      for (size_t i = 0; i < frames.size(); ++i) {
        dark.push_back(dark_frames::darken(frames[i], dim[d], 5000 + 200 * d + i + 100000 * set));
        const gesture::low_light::FrameLight light =
            gesture::low_light::measure_light(rgb_of(dark.back()));
        photo_dark += light.dark(/*video=*/false) ? 1 : 0;
        video_dark += light.dark(/*video=*/true) ? 1 : 0;
      }
      EXPECT_EQ(photo_dark, 0);
      EXPECT_EQ(video_dark, static_cast<int>(frames.size()));
      const std::vector<std::string> powers = announced(dark, true);
      EXPECT_TRUE(follows_rule(powers, bright))
          << "bright: " << joined(bright) << "; dark: " << joined(powers);
    }
  }
}

// A dim, flat photo taken in good light measures as a dim webcam's frame does: given as a video it
// goes the reference way on its own, and the low-light way only as a stream's frame, from the
// second frame of its size on.
TEST(LowLight, AVideosFirstFrameIsJudgedAsAPhoto) {
  const cv::Mat photo = rgb_of(read_image(testdata("photos/open/epsrc_Set1_five_1.jpg")));
  cv::Mat smaller;
  cv::resize(photo, smaller, cv::Size(), 0.75, 0.75, cv::INTER_AREA);
  gesture::Hands reference(settings(true, false), GD_MODEL_DIR);
  const std::vector<gesture::HandLandmarks> expected =
      reference.process(photo).multi_hand_landmarks;
  ASSERT_EQ(expected.size(), 1U);
  gesture::Hands video(settings(false, true), GD_MODEL_DIR);
  const gesture::HandsResult first = video.process(photo);
  EXPECT_FALSE(first.low_light);
  ASSERT_EQ(first.multi_hand_landmarks.size(), 1U);
  for (size_t k = 0; k < gesture::kNumLandmarks; ++k) {
    EXPECT_EQ(first.multi_hand_landmarks[0].landmark[k].x, expected[0].landmark[k].x) << k;
    EXPECT_EQ(first.multi_hand_landmarks[0].landmark[k].y, expected[0].landmark[k].y) << k;
  }
  EXPECT_TRUE(video.process(photo).low_light);
  EXPECT_FALSE(video.process(smaller).low_light);
  EXPECT_TRUE(video.process(smaller).low_light);
}

// A dark frame that opens a video (or follows a change of size) is searched as a photo is, with
// every palm rendering: the hand in a single dark photo given as a video is found as in photo mode.
TEST(LowLight, AVideosFirstDarkFrameIsSearchedAsAPhoto) {
  const std::vector<Photo> hands = hand_photos();
  gesture::Hands photo_mode(settings(true, true), GD_MODEL_DIR);
  int found = 0;
  for (size_t i = 0; i < hands.size(); i += 5) {
    const cv::Mat rgb =
        rgb_of(dark_frames::darken(hands[i].bgr, kDarkenings[dark_frames::kHeavyNoise], i));
    gesture::Hands video(settings(false, true), GD_MODEL_DIR);
    const gesture::HandsResult as_video = video.process(rgb);
    const gesture::HandsResult as_photo = photo_mode.process(rgb);
    ASSERT_TRUE(as_video.low_light) << hands[i].file;
    ASSERT_EQ(as_video.multi_hand_landmarks.size(), as_photo.multi_hand_landmarks.size())
        << hands[i].file;
    if (as_video.multi_hand_landmarks.empty()) continue;
    ++found;
    for (size_t k = 0; k < gesture::kNumLandmarks; ++k) {
      EXPECT_EQ(as_video.multi_hand_landmarks[0].landmark[k].x,
                as_photo.multi_hand_landmarks[0].landmark[k].x)
          << hands[i].file;
    }
  }
  EXPECT_GE(found, 10);
}

// A sequence's frames `first` to `last`, mirrored as the controller hands them to the tracker.
std::vector<cv::Mat> webcam_frames(const std::string& sequence, int first, int last) {
  std::vector<cv::Mat> frames;
  for (int i = first; i <= last; ++i) {
    cv::Mat mirrored;
    cv::flip(read_image(testdata("sequences/" + sequence) / cv::format("frame_%03d.jpg", i)),
             mirrored, 1);
    frames.push_back(mirrored);
  }
  return frames;
}

// The powers a video reads on `frames` (a sequence's from frame `first` on) under `darkening`
// (heavy noise unless told), frame `first + i` darkened with seed `seed + first + i`; every frame
// must take the low-light path.
void read_dark_video(const std::vector<cv::Mat>& frames, int first, uint64_t seed,
                     std::vector<Power>& powers,
                     const Darkening& darkening = kDarkenings[dark_frames::kHeavyNoise]) {
  gesture::Hands video(settings(false, true), GD_MODEL_DIR);
  powers.clear();
  for (size_t i = 0; i < frames.size(); ++i) {
    const gesture::HandsResult r =
        video.process(rgb_of(dark_frames::darken(frames[i], darkening, seed + first + i)));
    ASSERT_TRUE(r.low_light) << "seed " << seed << ", frame " << first + i;
    powers.push_back(power_of(r));
  }
}

// How many of frames `counted` to `last` read as an open hand over `seeds` dark videos of a
// sequence's frames `first` to `last` (seeds 0, 1000, 2000 and so on, as read_dark_video takes
// them).
int open_hand_reads(const std::string& sequence, int first, int counted, int last, int seeds,
                    const Darkening& darkening = kDarkenings[dark_frames::kHeavyNoise]) {
  const std::vector<cv::Mat> frames = webcam_frames(sequence, first, last);
  int open = 0;
  std::vector<Power> powers;
  for (int s = 0; s < seeds; ++s) {
    read_dark_video(frames, first, 1000ULL * static_cast<uint64_t>(s), powers, darkening);
    if (::testing::Test::HasFatalFailure()) break;
    open += static_cast<int>(
        std::count(powers.begin() + (counted - first), powers.end(), Power::kFreeze));
  }
  return open;
}

// A dark video that loses its hand shows the last frame's hand once more and then none; a bright
// one, as the reference pipeline, loses it at once.
TEST(LowLight, AVideoHoldsALostDarkHandForOneFrame) {
  const std::vector<Photo> hands = hand_photos();
  for (const bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "bright");
    const auto darkened = [dark](const cv::Mat& bgr, uint64_t seed) {
      return rgb_of(dark ? dark_frames::darken(bgr, kDarkenings[dark_frames::kHeavyNoise], seed)
                         : bgr);
    };
    // The first photo whose hand the video finds on its first frame.
    bool tried = false;
    for (size_t i = 0; i < hands.size() && !tried; ++i) {
      gesture::Hands video(settings(false, true), GD_MODEL_DIR);
      const gesture::HandsResult first = video.process(darkened(hands[i].bgr, i));
      if (first.multi_hand_landmarks.empty()) continue;
      const cv::Mat room(hands[i].bgr.size(), CV_8UC3, cv::Scalar::all(128));
      const gesture::HandsResult lost = video.process(darkened(room, 100 + i));
      const gesture::HandsResult after = video.process(darkened(room, 200 + i));
      EXPECT_EQ(lost.low_light, dark) << hands[i].file;
      if (dark) {
        ASSERT_EQ(lost.multi_hand_landmarks.size(), 1U) << hands[i].file;
        for (size_t k = 0; k < gesture::kNumLandmarks; ++k) {
          EXPECT_EQ(lost.multi_hand_landmarks[0].landmark[k].x,
                    first.multi_hand_landmarks[0].landmark[k].x)
              << hands[i].file;
          EXPECT_EQ(lost.multi_hand_landmarks[0].landmark[k].y,
                    first.multi_hand_landmarks[0].landmark[k].y)
              << hands[i].file;
        }
      } else {
        EXPECT_TRUE(lost.multi_hand_landmarks.empty()) << hands[i].file;
      }
      EXPECT_TRUE(after.multi_hand_landmarks.empty()) << hands[i].file;
      EXPECT_TRUE(after.palm_detection_ran) << hands[i].file;
      tried = true;
    }
    EXPECT_TRUE(tried) << "no photo's hand found";
  }
}

// webcam_b raises three fingers, then two, the others folded under the thumb (frames 40 to 47),
// while the hand moves. Followed through heavy noise by a region that lags it, the landmarks now
// and then put the folded fingers out, and three such frames would adopt FREEZE. The region that
// leads the hand, and the second look at a followed hand that reads as another power, averaged
// with the first, read them folded: over these thirty seeds the frames read as an open hand 8
// times, 33 times with a region that stays where the hand was (measured before a hand the second
// look does not find was lost, when the test gave 10), and 37 without the second look (looking
// again at every hand whose fingertips moved: 8, 36 and 37; before the region from a dark palm was
// widened: 6, 27 and 37; before the two looks were averaged: 8, 21 and 37).
TEST(LowLight, AMovingDarkHandKeepsItsFoldedFingers) {
  EXPECT_LE(open_hand_reads("webcam_b", 36, 40, 47, 30), 16)
      << "frames 40 to 47 read as an open hand over thirty seeds";
}

// webcam_b's pointing hand closes into a fist (frames 20 to 32). Under heavy noise the region that
// follows it now and then slides off the closing hand, and the landmark model, at a presence under
// 0.45, reads an open hand there, which would be followed for frames on end and adopt FREEZE. The
// second look at a hand that now reads as another power finds no hand in that region, and the hand
// is lost and searched for at once: over these sixty seeds frames 27 to 32 read as an open hand 0
// times, and 8 times when the first look stood.
TEST(LowLight, AFollowedHandTheSecondLookDoesNotFindIsLost) {
  EXPECT_LE(open_hand_reads("webcam_b", 20, 27, 32, 60), 3)
      << "frames 27 to 32 read as an open hand over sixty seeds";
}

// Under noise the palm model draws a smaller box than in daylight, and the region made from it cuts
// a fist short, which the landmark model reads as pointing. Widened, the region holds the whole
// fist: webcam_b's last five fists (frames 61 to 65), each searched as a photo under heavy noise
// over twenty seeds, read as fists 92 times of 100, and 65 times through the palm's region as the
// model gives it.
TEST(LowLight, ADarkFistFoundByItsPalmIsReadAsAFist) {
  const std::vector<cv::Mat> frames = webcam_frames("webcam_b", 61, 65);
  gesture::Hands photo_mode(settings(true, true), GD_MODEL_DIR);
  int fists = 0;
  for (uint64_t seed = 0; seed < 20; ++seed) {
    for (size_t i = 0; i < frames.size(); ++i) {
      const gesture::HandsResult r = photo_mode.process(rgb_of(dark_frames::darken(
          frames[i], kDarkenings[dark_frames::kHeavyNoise], 1000 * seed + 61 + i)));
      ASSERT_TRUE(r.low_light) << "seed " << seed << ", frame " << 61 + i;
      fists += power_of(r) == Power::kBoil ? 1 : 0;
    }
  }
  EXPECT_GE(fists, 80) << "of webcam_b's fists 61 to 65 over twenty seeds";
}

// webcam_b ends on a fist that moves so far between frames that the region it is followed through
// loses it on every frame from 62 on, bright or dark (frames 56 to 65). The dark frame that loses
// it searches at once, and under noise the landmarks now and then read the fist found again as
// pointing. Blended with the fist it was followed as, as a followed hand is, the frames read a fist
// more often: over these sixty seeds BOIL on three of the last five frames, as the controller
// adopts it, in 39 of them, and in 35 without the blend. Since the region made from a dark palm is
// widened (the test above), the search reads the fist whole and all sixty do, with or without the
// blend; through the palm's region as the model gives it, 37.
TEST(LowLight, AHandFoundAgainAtOnceKeepsItsShape) {
  const std::vector<cv::Mat> frames = webcam_frames("webcam_b", 56, 65);
  int fists = 0;
  std::vector<Power> powers;
  for (uint64_t seed = 0; seed < 60000; seed += 1000) {
    ASSERT_NO_FATAL_FAILURE(read_dark_video(frames, 56, seed, powers));
    fists += std::count(powers.begin() + 5, powers.end(), Power::kBoil) >= 3 ? 1 : 0;
  }
  EXPECT_GE(fists, 55) << "runs of frames 56 to 65 that read BOIL on three of the last five";
}

// webcam_a turns its pointing hand into a fist and raises it (frames 70 to 90). Followed through
// the dark, a fist that now reads as another power is looked at once more, and the mean of the two
// looks reads it folded: over these thirty seeds frames 75 to 90 read as an open hand 8 times, 6
// when every hand whose fingertips moved was looked at again, 17 when only a look under a presence
// of 0.9 was looked at again and the better look counted, and 19 without the second look.
TEST(LowLight, ARaisedDarkFistIsNotReadAsAnOpenHand) {
  const Darkening& dark = kDarkenings[0];  // brightness/3 with shot and read noise
  EXPECT_LE(open_hand_reads("webcam_a", 70, 75, 90, 30, dark), 11)
      << "frames 75 to 90 read as an open hand over thirty seeds";
}

// ---------------------------------------------------------------------------------------------
// No hand: the photos without one, bright, darkened every way and darker still, and dark rooms
// that are nothing but noise, each on its own and as a video held still.

TEST(LowLight, FindsNoHandWhereThereIsNone) {
  const std::vector<Photo> empty = photos("none", Power::kNone);
  ASSERT_EQ(empty.size(), 15U);
  std::vector<Darkening> darkenings(kDarkenings.begin(), kDarkenings.end());
  darkenings.push_back({"brightness/6, read noise 6, JPEG 60", dark_frames::Curve::kScale, 1.0F / 6,
                        0, 6, true, 60});
  std::vector<std::pair<std::string, cv::Mat>> frames;
  for (size_t i = 0; i < empty.size(); ++i) {
    frames.emplace_back(empty[i].file, empty[i].bgr);
    for (size_t d = 0; d < darkenings.size(); ++d) {
      frames.emplace_back(empty[i].file + ", " + std::string(darkenings[d].name),
                          dark_frames::darken(empty[i].bgr, darkenings[d], 7000 + 100 * d + i));
    }
  }
  for (const auto& [level, noise] :
       {std::pair{8, 1.0F}, std::pair{24, 3.0F}, std::pair{48, 6.0F}, std::pair{40, 12.0F}}) {
    const cv::Mat room(480, 640, CV_8UC3, cv::Scalar::all(level));
    frames.emplace_back(
        "a room of level " + std::to_string(level) + " under noise " + std::to_string(noise),
        dark_frames::darken(room, {"", dark_frames::Curve::kScale, 1, 0, noise, true, 60},
                            static_cast<uint64_t>(level)));
  }
  gesture::Hands photo_mode(settings(true, true), GD_MODEL_DIR);
  for (const auto& [name, bgr] : frames) {
    EXPECT_TRUE(photo_mode.process(rgb_of(bgr)).multi_hand_landmarks.empty()) << name;
  }
  // As video: the same scene with fresh noise in every frame, which the mode blends frame to frame.
  for (size_t i = 0; i < empty.size(); i += 4) {
    gesture::Hands video(settings(false, true), GD_MODEL_DIR);
    for (uint64_t f = 0; f < 12; ++f) {
      const cv::Mat bgr = dark_frames::darken(empty[i].bgr, kDarkenings[f % 2 == 0 ? 0 : 2], f);
      EXPECT_TRUE(video.process(rgb_of(bgr)).multi_hand_landmarks.empty())
          << empty[i].file << ", video frame " << f;
    }
  }
}

// Darkened copies of photos without a hand (as they are, mirrored, halved or blurred) on which the
// landmark model once saw a hand (an office, a face) that its second look, through the region the
// hand's own landmarks give, did not see again; and, from the eleventh case on, copies where the
// hand came from a palm only the lifted rendering found and held up to the second look until that
// look had to score above 0.95 for such a palm (a face's white shirt, an office's shadows).
TEST(LowLight, FindsNoHandThatFailsItsSecondLook) {
  enum class Variant { kAsIs, kMirrored, kHalved, kBlurred };
  struct Case {
    size_t photo;  // index among the photos without a hand
    Variant variant;
    size_t darkening;
    uint64_t seed;
  };
  const std::vector<Photo> empty = photos("none", Power::kNone);
  ASSERT_EQ(empty.size(), 15U);
  for (const Case& c :
       {Case{1, Variant::kAsIs, 6, 77601}, Case{1, Variant::kAsIs, 4, 77401},
        Case{1, Variant::kBlurred, 3, 77341}, Case{2, Variant::kHalved, 6, 79632},
        Case{3, Variant::kBlurred, 7, 79743}, Case{11, Variant::kAsIs, 6, 77611},
        Case{13, Variant::kAsIs, 8, 77813}, Case{13, Variant::kAsIs, 0, 78013},
        Case{13, Variant::kMirrored, 0, 79023}, Case{13, Variant::kMirrored, 4, 79423},
        Case{1, Variant::kAsIs, 3, 707301}, Case{13, Variant::kAsIs, 1, 1807113},
        Case{13, Variant::kAsIs, 4, 607413}, Case{13, Variant::kAsIs, 7, 1807713},
        Case{13, Variant::kAsIs, 8, 107813}, Case{13, Variant::kAsIs, 8, 3607813}}) {
    const cv::Mat& photo = empty[c.photo].bgr;
    cv::Mat bgr;
    switch (c.variant) {
      case Variant::kAsIs:
        bgr = photo;
        break;
      case Variant::kMirrored:
        cv::flip(photo, bgr, 1);
        break;
      case Variant::kHalved:
        cv::resize(photo, bgr, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        break;
      case Variant::kBlurred:
        cv::GaussianBlur(photo, bgr, cv::Size(0, 0), 2.0);
        break;
    }
    gesture::Hands photo_mode(settings(true, true), GD_MODEL_DIR);
    EXPECT_TRUE(
        photo_mode.process(rgb_of(dark_frames::darken(bgr, kDarkenings[c.darkening], c.seed)))
            .multi_hand_landmarks.empty())
        << empty[c.photo].file << ", variant " << static_cast<int>(c.variant) << ", "
        << kDarkenings[c.darkening].name << ", seed " << c.seed;
  }
}

// ---------------------------------------------------------------------------------------------
// Bright frames: gesture_replay by default prints what it prints with --no-low-light, to the digit,
// for every frame it measures bright; the few it measures dark keep their hand and power.

std::vector<json> replay(const std::vector<std::string>& args) {
  TempDir tmp;
  std::string cmd = "cd " + shell_quote(testdata().string()) + " && " + shell_quote(GD_REPLAY_BIN);
  for (const std::string& a : args) cmd += " " + shell_quote(a);
  cmd += " 2>" + shell_quote((tmp.path() / "err").string());
  std::vector<json> lines;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + cmd);
  std::string line;
  char buf[65536];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
    line += buf;
    if (line.ends_with('\n')) {
      lines.push_back(json::parse(line));
      line.clear();
    }
  }
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(cmd + " failed: " + read_file(tmp.path() / "err"));
  }
  return lines;
}

TEST(LowLight, LeavesBrightPhotosAndSequenceFramesAsTheyWere) {
  std::vector<std::string> files;
  std::ifstream in(testdata("reference/photos.jsonl"));
  for (std::string line; std::getline(in, line);) files.push_back(json::parse(line)["file"]);
  ASSERT_EQ(files.size(), 167U);

  struct Run {
    std::string name;
    std::vector<std::string> args;  // the inputs, after the mode's options
    bool static_mode;
  };
  const std::vector<Run> runs = {{"photos", files, true},
                                 {"webcam_a", {"sequences/webcam_a"}, false},
                                 {"webcam_b", {"sequences/webcam_b"}, false}};
  std::vector<std::string> measured_dark;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    std::vector<std::string> low_args = run.args;
    if (run.static_mode) low_args.insert(low_args.begin(), "--static");
    std::vector<std::string> plain_args = low_args;
    plain_args.insert(plain_args.begin(), "--no-low-light");
    const std::vector<json> plain = replay(plain_args);
    const std::vector<json> low = replay(low_args);
    ASSERT_EQ(low.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) {
      const std::string file = plain[i]["file"];
      const bool dark = gesture::low_light::measure_light(rgb_of(read_image(testdata(file))))
                            .dark(/*video=*/!run.static_mode);
      if (dark) {
        measured_dark.push_back(file);
        EXPECT_EQ(low[i]["landmarks"].is_null(), plain[i]["landmarks"].is_null()) << file;
        EXPECT_EQ(low[i]["power"], plain[i]["power"]) << file;
      } else {
        EXPECT_EQ(low[i]["landmarks"], plain[i]["landmarks"]) << file;
        EXPECT_EQ(low[i]["power"], plain[i]["power"]) << file;
        EXPECT_EQ(low[i]["palm"], plain[i]["palm"]) << file;
        EXPECT_FALSE(low[i]["low_light"].get<bool>()) << file;
      }
    }
  }
  // Only the photo taken in the dark; no sequence frame.
  EXPECT_EQ(measured_dark,
            std::vector<std::string>{"photos/open/opencvdoc_HistCompSource2-dark.jpg"});
}

}  // namespace
