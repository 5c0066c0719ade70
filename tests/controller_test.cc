// The controller's real start-up and loop, driven with a fake camera, a scripted detector and
// window, captured output, a counting clock and a temporary home.
#include "app/controller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>
#include <iomanip>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "app/entry_point.h"
#include "tests/controller_rig.h"

namespace {

using app::Power;
using app::VYRGestureController;
using namespace test_support;

// The detector error test expects only the first of these lines and the missing camera test
// expects both, so the captured output tells how far start-up got before it failed.
const std::string kStartLines =
    "Loading AI Models... (This might take a moment)\nOpening Camera...\n";

// A hand whose four fingers are extended or folded as the power needs, drawn low in the frame,
// clear of the overlay; none gives no hand at all.
gesture::HandLandmarks hand_for(Power p) {
  // Pointing needs the index alone and the open hand needs all four fingers, so a fist leaves both
  // flags false. kNone leaves them false too and would come out as a fist, which is why
  // ScriptedDetector tests for kNone before it calls this.
  const bool index = p == Power::kFreeze || p == Power::kMove;
  const bool others = p == Power::kFreeze;
  gesture::HandLandmarks h;
  // Every landmark starts on the wrist at (0.5, 0.95). Only the middle joints and tips are moved
  // afterwards, because the finger rule compares the distances of those two from the wrist.
  h.landmark.assign(gesture::kNumLandmarks, {0.5F, 0.95F, 0.0F});
  for (size_t f = 0; f < gesture::kFingers.size(); ++f) {
    const gesture::Finger finger = gesture::kFingers[f];
    const bool ext = finger == gesture::Finger::kIndex ? index : others;
    const float x = 0.35F + 0.1F * static_cast<float>(f);
    h[gesture::pip(finger)] = {x, 0.8F, 0.0F};
    // For the finger at x = 0.35 the joint lies about 0.212 from the wrist, so the 1.05 limit is
    // about 0.223: the extended tip at 0.335 is beyond it and the folded tip at 0.180 is not. The
    // highest tip, y = 0.65, is row 78 of a 120-row frame, below the rows 25 to 52 that
    // overlay_colour reads.
    h[gesture::tip(finger)] = {x, ext ? 0.65F : 0.85F, 0.0F};
  }
  return h;
}

// Answers each frame from a script of powers; records the frames it was given.
class ScriptedDetector : public gesture::HandLandmarkDetector {
 public:
  ScriptedDetector(std::vector<Power> powers, std::shared_ptr<std::vector<cv::Mat>> seen)
      : powers_(std::move(powers)), seen_(std::move(seen)) {}
  gesture::HandsResult process(const cv::Mat& rgb) override {
    // Copying a cv::Mat shares its pixels, so without the clone a loop that reuses its RGB buffer
    // would overwrite the frames recorded earlier.
    seen_->push_back(rgb.clone());
    gesture::HandsResult r;
    // Frames beyond the end of the script count as kNone, so a test may give fewer powers than
    // frames.
    const Power p = next_ < powers_.size() ? powers_[next_] : Power::kNone;
    ++next_;
    // No hand is reported by leaving the list empty, not by adding an empty hand.
    if (p != Power::kNone) r.multi_hand_landmarks.push_back(hand_for(p));
    return r;
  }

 private:
  std::vector<Power> powers_;
  size_t next_ = 0;
  std::shared_ptr<std::vector<cv::Mat>> seen_;
};

// A factory for a detector that answers from `powers`, recording its frames in `seen`.
DetectorFactory scripted(
    std::vector<Power> powers = {},
    std::shared_ptr<std::vector<cv::Mat>> seen = std::make_shared<std::vector<cv::Mat>>()) {
  // The script is copied into each detector made, while `seen` stays shared, so the test can read
  // the recorded frames although the controller owns the detector.
  return [powers = std::move(powers), seen = std::move(seen)](const gesture::HandsOptions&) {
    return std::make_unique<ScriptedDetector>(powers, seen);
  };
}

std::vector<cv::Mat> grey_frames(size_t n) {
  // The n elements are headers over one pixel buffer. That works because FakeCamera::read copies
  // the pixels out, so whatever the loop draws never reaches the other frames.
  return std::vector<cv::Mat>(n, cv::Mat(120, 200, CV_8UC3, cv::Scalar(90, 90, 90)));
}

// The overlay's colour in a shown frame: the colour that most overlay-area pixels have.
std::string overlay_colour(const cv::Mat& shown) {
  // Only exact pure red and pure green in BGR order are counted. One of them needs more than 50
  // pixels and the other none at all; "mixed" is therefore also the answer when no overlay text is
  // there. The area covers columns 10 to 189, so the frame must be at least 190 wide and 53 high.
  int red = 0, green = 0;
  const cv::Mat area = shown(cv::Rect(10, 25, 180, 28));
  for (int y = 0; y < area.rows; ++y) {
    for (int x = 0; x < area.cols; ++x) {
      const cv::Vec3b& p = area.at<cv::Vec3b>(y, x);
      if (p == cv::Vec3b(0, 0, 255)) ++red;
      if (p == cv::Vec3b(0, 255, 0)) ++green;
    }
  }
  if (red > 50 && green == 0) return "red";
  if (green > 50 && red == 0) return "green";
  return "mixed";
}

// A controller wired to a rig, with everything it records kept within reach of the test. The
// controller is declared last so that it is destroyed first: its parts hold a raw pointer to
// `rig.out`, and its target lies in `home`. For the same pointer's sake a LoopRun must stay where
// it was built.
struct LoopRun {
  Rig rig;
  TempDir home;
  std::shared_ptr<std::vector<cv::Mat>> seen = std::make_shared<std::vector<cv::Mat>>();
  std::shared_ptr<int> camera_releases;
  std::unique_ptr<VYRGestureController> controller;

  explicit LoopRun(const std::vector<Power>& powers, std::vector<cv::Mat> frames = {},
                   std::deque<int> keys = {}, fs::path home_dir = {}, size_t stalled_reads = 0) {
    // Without frames of its own, a run gets one grey frame for each power. An empty script
    // therefore still means no frames, which the stalled camera tests rely on.
    if (frames.empty()) frames = grey_frames(powers.size());
    if (home_dir.empty()) home_dir = home.path();
    // The camera factory is a std::function, which must be copyable, so the lambda cannot own a
    // unique_ptr itself and holds a shared pointer to one. The camera can be handed out once; a
    // second call would return null.
    auto camera = std::make_shared<std::unique_ptr<FakeCamera>>(
        std::make_unique<FakeCamera>(std::move(frames), true, stalled_reads));
    // The counter has to be fetched before the controller takes the camera. It is shared, so it
    // stays readable whatever becomes of the camera.
    camera_releases = (*camera)->releases();
    controller = std::make_unique<VYRGestureController>(rig.parts(
        home_dir, [camera] { return std::move(*camera); }, scripted(powers, seen),
        std::move(keys)));
  }
  fs::path target() const { return controller->output_file(); }
};

// The exact text expected in the target file, with no newline at the end. std::fixed is needed
// because two digits of precision alone would print a time of this size in scientific notation;
// the rig's first clock value comes out as 1765800000.25.
std::string record(const std::string& power, bool active, double ts) {
  return "{\"power\": \"" + power + "\", \"active\": " + (active ? "true" : "false") +
         ", \"timestamp\": " +
         (std::ostringstream() << std::fixed << std::setprecision(2) << ts).str() + "}";
}

constexpr Power N = Power::kNone, F = Power::kFreeze, B = Power::kBoil, M = Power::kMove;

// Each frame casts one vote, kNone included, and a power is adopted when it holds three of the
// last five votes and is not already current. In F M F M F freeze has its third vote only in frame
// 5. In F F F N N N the window after frame 5 is F F F N N, still freeze, and after frame 6 it is F
// F N N N, so none takes over.
TEST(GestureVote, AdoptsOnThreeOfTheLastFiveAndAnnouncesEachChangeOnce) {
  struct Case {
    const char* name;
    std::vector<Power> frames;
    std::vector<std::string> lines;    // console lines after the instructions
    std::vector<std::string> colours;  // overlay colour per frame
    std::string final_power;           // in the target file; "" when no file was written
    int writes;
  };
  const std::vector<Case> cases = {
      {"three in a row",
       {F, F, F},
       {"> Power Active: FREEZE"},
       {"red", "red", "green"},
       "freeze",
       1},
      {"alternating",
       {F, M, F, M, F},
       {"> Power Active: FREEZE"},
       {"red", "red", "red", "red", "green"},
       "freeze",
       1},
      {"return to none on the third empty frame",
       {F, F, F, N, N, N},
       {"> Power Active: FREEZE", "> Power Active: NONE"},
       {"red", "red", "green", "green", "green", "red"},
       "none",
       2},
      {"none from the start writes nothing",
       {N, N, N, N, N, N},
       {},
       {"red", "red", "red", "red", "red", "red"},
       "",
       0},
      {"the current power held on",
       {B, B, B, B, B, B, B},
       {"> Power Active: BOIL"},
       {"red", "red", "green", "green", "green", "green", "green"},
       "boil",
       1},
      {"switch between powers",
       {F, F, F, M, M, M, B, B, B},
       {"> Power Active: FREEZE", "> Power Active: MOVE", "> Power Active: BOIL"},
       {"red", "red", "green", "green", "green", "green", "green", "green", "green"},
       "boil",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRun r(c.frames);
    r.controller->run();
    EXPECT_EQ(r.rig.lines_after_instructions(), c.lines);
    // A fatal check, because the loop below indexes `shown` by the frames of the case.
    ASSERT_EQ(r.rig.window->shown.size(), c.frames.size());
    for (size_t i = 0; i < c.frames.size(); ++i) {
      // The adopting frame is already green, so the vote has to be counted before the overlay of
      // that same frame is drawn.
      EXPECT_EQ(overlay_colour(r.rig.window->shown[i]), c.colours[i]) << "frame " << i;
    }
    // The clock is read once for each record written, so its call count gives the number of
    // writes; repeated votes for the current power must not add to it.
    EXPECT_EQ(*r.rig.clock_calls, c.writes);
    if (c.final_power.empty()) {
      EXPECT_FALSE(fs::exists(r.target()));
    } else {
      // The clock returns its base on the first call and one second more on each later one, so the
      // last of three writes carries base + 2.
      EXPECT_EQ(read_file(r.target()),
                record(c.final_power, c.final_power != "none", r.rig.clock_base + c.writes - 1));
    }
    EXPECT_FALSE(fs::exists(r.target().string() + ".tmp"));
  }
}

TEST(GestureVote, NeverTouchesAnExistingTargetWhileNothingIsAdopted) {
  LoopRun r({N, N, N, N});
  const std::string earlier = "{\"power\": \"boil\", \"active\": true, \"timestamp\": 1.0}";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // loop starts.
  std::ofstream(r.target()) << earlier;
  r.controller->run();
  EXPECT_EQ(read_file(r.target()), earlier);
}

TEST(StartUp, PrintsTwoLinesThenTheInstructionsWithTheTargetPath) {
  LoopRun r({N});
  EXPECT_EQ(r.target(), r.home.path() / "minecraft_gestures.json");
  r.controller->run();
  const std::string expected = kStartLines +
                               "=== VYR MAGIC CONTROLLER STARTED ===\n"
                               "Target File: " +
                               (r.home.path() / "minecraft_gestures.json").string() + "\n" +
                               std::string(40, '-') +
                               "\n"
                               "Instructions:\n"
                               "1. Keep this window open.\n"
                               "2. Use gestures to control water in Minecraft.\n" +
                               std::string(40, '-') +
                               "\n"
                               "\xE2\x9C\x8B OPEN HAND = FREEZE (Ice/Jelly)\n"
                               "\xE2\x9C\x8A FIST      = BOIL (Heat/Steam)\n"
                               "\xE2\x98\x9D\xEF\xB8\x8F POINTING  = MOVE (Water Control)\n" +
                               std::string(40, '-') +
                               "\n"
                               "Press 'ESC' in the camera window to exit.\n";
  // The single frame without a hand adds no line, so the whole output can be compared with the
  // start-up text.
  EXPECT_EQ(r.rig.out.str(), expected);
}

TEST(StartUp, TargetPathDependsOnlyOnTheHomeDirectory) {
  // The rig is declared before the controller so that it outlives it. run() is not called here:
  // path, current power and empty history are those right after construction.
  Rig rig;
  VYRGestureController c(rig.parts(
      "/home/player", [] { return std::make_unique<FakeCamera>(grey_frames(1)); }, scripted()));
  EXPECT_EQ(c.output_file(), fs::path("/home/player/minecraft_gestures.json"));
  EXPECT_EQ(c.current_gesture(), Power::kNone);
  EXPECT_TRUE(c.gesture_history().empty());
}

TEST(StartUp, NoCameraIsAnErrorAfterTheTwoLinesAndTouchesNoFile) {
  TempDir home;
  Rig rig;
  try {
    VYRGestureController c(rig.parts(
        home.path(), [] { return std::make_unique<FakeCamera>(std::vector<cv::Mat>{}, false); },
        scripted()));
    // FAIL() records the failure and returns from the test; it does not throw, so the handler
    // below cannot swallow it. An exception of another type would pass the handler and fail the
    // test as well.
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not open webcam! Is it connected?");
  }
  EXPECT_EQ(rig.out.str(), kStartLines);
  // An empty folder rules out a leftover temporary file as well as a target.
  EXPECT_TRUE(fs::is_empty(home.path()));
  EXPECT_TRUE(rig.window->shown.empty());
}

TEST(StartUp, DetectorErrorPassesThroughBeforeTheCameraOpens) {
  TempDir home;
  Rig rig;
  bool camera_opened = false;
  try {
    VYRGestureController c(rig.parts(
        home.path(),
        [&] {
          // The flag shows whether the factory was called at all; the detector has to be made
          // first, so its error must leave this false.
          camera_opened = true;
          return std::make_unique<FakeCamera>(std::vector<cv::Mat>{});
        },
        [](const gesture::HandsOptions&) -> std::unique_ptr<gesture::HandLandmarkDetector> {
          // The lambda only throws, so its return type has to be spelled out above; it would
          // otherwise be deduced as void and not fit DetectorFactory.
          throw std::invalid_argument("model broken");
        }));
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "model broken");
  }
  EXPECT_FALSE(camera_opened);
  EXPECT_EQ(rig.out.str(), "Loading AI Models... (This might take a moment)\n");
}

TEST(FrameLoop, MirrorsTheFrameForDetectorDrawingAndDisplay) {
  // Three different channel values make a missing or doubled BGR to RGB conversion visible; on a
  // grey frame it would go unnoticed.
  cv::Mat frame(120, 200, CV_8UC3, cv::Scalar(40, 80, 120));
  cv::rectangle(frame, cv::Rect(150, 70, 40, 40), cv::Scalar(255, 0, 0),
                cv::FILLED);  // blue, bottom right
  LoopRun r({F}, {frame});
  r.controller->run();
  cv::Mat mirrored;
  cv::flip(frame, mirrored, 1);
  cv::Mat rgb;
  cv::cvtColor(mirrored, rgb, cv::COLOR_BGR2RGB);
  ASSERT_EQ(r.seen->size(), 1U);
  // A maximum difference of zero means every byte matches. The expected image has no drawing on
  // it, so the detector's copy must be taken before the overlay and the hand are drawn.
  EXPECT_EQ(cv::norm((*r.seen)[0], rgb, cv::NORM_INF), 0.0);
  const cv::Mat& shown = r.rig.window->shown.at(0);
  EXPECT_EQ(r.rig.window->titles.at(0), "VYR Gesture Interface");
  // Column x moves to 199 - x, so the square's columns 150 to 189 become 10 to 49. The check reads
  // row 90, column 30, left of the hand, which starts at column 70.
  EXPECT_EQ(shown.at<cv::Vec3b>(90, 30), cv::Vec3b(255, 0, 0));  // the square now sits bottom left
  // The hand is drawn: the wrist at (0.5, 0.95) of the frame carries a red dot.
  EXPECT_EQ(shown.at<cv::Vec3b>(114, 100), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(r.rig.window->poll_delays, std::vector<int>{5});
}

// A frame the tracker conditioned for low light gets a pale moon in the window's top-right corner,
// and the first such frame one console line; the overlay stays as it is.
TEST(FrameLoop, MarksLowLightFramesWithAMoonAndSaysSoOnce) {
  struct DarkOnSome : gesture::HandLandmarkDetector {
    explicit DarkOnSome(std::vector<bool> dark) : dark_(std::move(dark)) {}
    gesture::HandsResult process(const cv::Mat& /*rgb*/) override {
      gesture::HandsResult r;
      // at() throws if the loop asks for more frames than the script holds. No hand is ever
      // returned, so no power is adopted and the overlay stays the same throughout.
      r.low_light = dark_.at(next_++);
      return r;
    }
    std::vector<bool> dark_;
    size_t next_ = 0;
  };
  const std::vector<bool> dark = {false, true, false, true, true};
  Rig rig;
  TempDir home;
  const std::vector<cv::Mat> frames = grey_frames(dark.size());
  VYRGestureController controller(rig.parts(
      home.path(), [frames] { return std::make_unique<FakeCamera>(frames); },
      [dark](const gesture::HandsOptions& o) {
        EXPECT_TRUE(o.low_light) << "the default conditions dark frames";
        return std::make_unique<DarkOnSome>(dark);
      }));
  controller.run();
  // Three of the five frames are dark, yet the low light line is expected once and nothing else
  // with it.
  EXPECT_EQ(rig.lines_after_instructions(), std::vector<std::string>{app::kLowLightLine});
  const std::vector<cv::Mat>& shown = rig.window->shown;
  ASSERT_EQ(shown.size(), dark.size());
  const cv::Rect corner(shown[0].cols - 40, 0, 40, 40);
  // The overlay strip stops where the moon's corner begins, at column 160 of 200. All frames are
  // the same grey, so each strip must equal that of frame 0, which is not dark.
  const cv::Rect overlay(0, 0, shown[0].cols - 40, 60);
  for (size_t i = 0; i < shown.size(); ++i) {
    cv::Mat moon;
    // Equal lower and upper bounds pick out a single colour, so the mask counts exactly the moon's
    // pixels.
    cv::inRange(shown[i](corner), cv::Scalar(150, 230, 255), cv::Scalar(150, 230, 255), moon);
    EXPECT_EQ(cv::countNonZero(moon) > 50, dark[i]) << "frame " << i;
    EXPECT_EQ(cv::norm(shown[i](overlay), shown[0](overlay), cv::NORM_INF), 0.0) << "frame " << i;
  }
}

TEST(FrameLoop, ReusedBuffersCarryNothingFromOneFrameToTheNext) {
  // Frames of three sizes in turn, with and without a hand: each pass must show exactly its own
  // frame, mirrored, with only its own drawing, and hand the detector exactly its own RGB copy.
  std::vector<cv::Mat> frames;
  // The first two sizes are equal, so a buffer can be reused as it is; then it must grow, shrink
  // and return to the first size.
  const std::vector<cv::Size> sizes = {{200, 120}, {200, 120}, {320, 240}, {160, 100}, {200, 120}};
  // A fixed seed keeps the noise the same in each run. With noise, a pixel left over from another
  // frame stands out, which plain grey would hide. The upper bound 256 is exclusive.
  cv::RNG rng(7);
  for (const cv::Size& size : sizes) {
    frames.emplace_back(size, CV_8UC3);
    rng.fill(frames.back(), cv::RNG::UNIFORM, 0, 256);
  }
  const std::vector<Power> powers = {F, N, M, N, N};  // never three alike: the overlay stays red
  LoopRun r(powers, frames);
  r.controller->run();
  ASSERT_EQ(r.rig.window->shown.size(), frames.size());
  ASSERT_EQ(r.seen->size(), frames.size());
  const gesture::DrawingUtils draw;
  for (size_t i = 0; i < frames.size(); ++i) {
    cv::Mat expected;
    cv::flip(frames[i], expected, 1);
    cv::Mat rgb;
    // The same order as the loop has to follow: mirror, take the RGB copy, draw the hand, then the
    // text. A later copy would contain the drawing, and text under the hand could differ where
    // they overlap.
    cv::cvtColor(expected, rgb, cv::COLOR_BGR2RGB);
    if (powers[i] != N)
      draw.draw_landmarks(expected, hand_for(powers[i]), gesture::HAND_CONNECTIONS);
    cv::putText(expected, "Power: NONE", {10, 50}, cv::FONT_HERSHEY_SIMPLEX, 1.0,
                cv::Scalar(0, 0, 255), 2);
    EXPECT_EQ(cv::norm((*r.seen)[i], rgb, cv::NORM_INF), 0.0) << "detector input of frame " << i;
    EXPECT_EQ(cv::norm(r.rig.window->shown[i], expected, cv::NORM_INF), 0.0) << "frame " << i;
  }
}

TEST(FrameLoop, StopsOnEscInTheLowByteOnlyOrTheCloseButtonAndReleasesOnce) {
  struct Case {
    std::deque<int> keys;
    size_t frames_shown;
  };
  // Only the low byte of a key counts: 27 + 256 and 0x1B1B both end in 27 and stop the loop, while
  // 28 does not, nor does -1, whose low byte is 255. A frame is shown before its poll, so the
  // stopping frame is included in the count. Six polls without a key run until the camera has no
  // more frames.
  for (const Case& c : {Case{{-1, 27}, 2}, Case{{'q', 27 + 256}, 2}, Case{{27 + 1, 'x', 0x1B1B}, 3},
                        Case{{-1, -1, -1, -1, -1, -1}, 6}, Case{{kCloseButton}, 1},
                        Case{{'q', -1, kCloseButton}, 3}}) {
    LoopRun r({N, N, N, N, N, N}, {}, c.keys);
    r.controller->run();
    EXPECT_EQ(r.rig.window->shown.size(), c.frames_shown);
    // The controller still exists here, so the release and the closing of the windows must have
    // happened inside run().
    EXPECT_EQ(*r.camera_releases, 1);
    EXPECT_EQ(r.rig.window->destroyed, 1);
  }
}

TEST(FrameLoop, SkipsFailedReadsWithAMessageAndNoVote) {
  std::vector<cv::Mat> frames = grey_frames(4);
  // The failed read falls between the second and third votes. It must not use up a scripted power
  // or enter the history, so freeze still gets its third vote from the next good frame.
  frames.insert(frames.begin() + 2, cv::Mat());
  LoopRun r({F, F, F, F}, frames);
  r.controller->run();
  EXPECT_EQ(r.rig.lines_after_instructions(),
            (std::vector<std::string>{"Ignoring empty camera frame.", "> Power Active: FREEZE"}));
  EXPECT_EQ(r.rig.window->shown.size(), 4U);
  // Parentheses, not braces: five polls of 5 ms each, four for the frames and one for the failed
  // read.
  EXPECT_EQ(r.rig.window->poll_delays, std::vector<int>(5, 5));  // a failed read polls too
  EXPECT_EQ(r.controller->gesture_history().size(), 4U);
}

// A camera that stays open and delivers nothing (a stalled stream): every failed read prints its
// line and polls the window as a frame's pass does, so ESC and the close button still end the
// program, also before the first frame.
TEST(FrameLoop, AStalledCameraStillEndsOnEscOrTheCloseButton) {
  struct Case {
    const char* name;
    size_t frames;
    std::deque<int> keys;
    size_t failed_reads;  // until the key
  };
  const std::vector<Case> cases = {
      {"ESC after two frames", 2, {-1, -1, -1, 27}, 2},
      {"close button after two frames", 2, {-1, -1, -1, -1, kCloseButton}, 3},
      {"ESC before any frame", 0, {-1, 'q', 27 + 256}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A thousand stalled reads keep the camera open far longer than the keys last, so the loop can
    // end in time only through the key or the close button.
    LoopRun r(std::vector<Power>(c.frames, N), grey_frames(c.frames), c.keys, {}, 1000);
    r.controller->run();
    EXPECT_EQ(r.rig.lines_after_instructions(),
              std::vector<std::string>(c.failed_reads, "Ignoring empty camera frame."));
    EXPECT_EQ(r.rig.window->shown.size(), c.frames);
    // Every read, good or failed, uses one key. With two frames and four keys, ESC comes with the
    // second failed read.
    EXPECT_EQ(r.rig.window->poll_delays, std::vector<int>(c.keys.size(), 5));
    EXPECT_EQ(*r.camera_releases, 1);
    EXPECT_EQ(r.rig.window->destroyed, 1);
  }
}

// A window whose poll returns at once (HighGUI's does before it has made a window) must not turn
// failed reads into a busy loop: each still takes the poll's 5 ms. A lower bound only, which any
// machine meets however slow.
TEST(FrameLoop, FailedReadsTakeAtLeastThePollEvenWhenTheWindowAnswersAtOnce) {
  const size_t reads = 40;
  // No frames and no keys: the camera stays open for 40 failed reads, then reports itself closed
  // and the run ends. The scripted window answers at once, so the time measured has to come from
  // the loop's own waiting, at least 200 ms at 5 ms a read.
  LoopRun r({}, {}, {}, {}, reads);
  // Taken after construction, so that start-up time cannot help to meet the bound.
  const auto start = std::chrono::steady_clock::now();
  r.controller->run();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.rig.lines_after_instructions().size(), reads);
  EXPECT_GE(took, reads * std::chrono::milliseconds(app::kKeyPollMs));
}

TEST(TargetFile, FailedWritesAreOneLineEachAndTheLoopGoesOn) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> home;  // from a fresh folder
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"home is missing", [](const fs::path& d) { return d / "gone"; },
       "No such file or directory"},
      {"home is a file",
       [](const fs::path& d) {
         std::ofstream(d / "file") << "x";
         return d / "file";
       },
       "Not a directory"},
      {"rename refused: the target is a folder",
       [](const fs::path& d) {
         fs::create_directory(d / "minecraft_gestures.json");
         return d;
       },
       "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Freeze is adopted in frame 3 and boil in frame 6, which gives two failed writes. Each error
    // line comes before the announcement of its power, hence errors at 0 and 2 and powers at 1 and
    // 3.
    LoopRun r({F, F, F, B, B, B}, {}, {}, c.home(dir.path()));
    r.controller->run();
    const std::vector<std::string> lines = r.rig.lines_after_instructions();
    ASSERT_EQ(lines.size(), 4U);
    for (size_t i : {0U, 2U}) {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(lines[i].rfind("Error writing file: ", 0), 0U) << lines[i];
      EXPECT_NE(lines[i].find(c.reason), std::string::npos) << lines[i];
    }
    EXPECT_EQ(lines[1], "> Power Active: FREEZE");
    EXPECT_EQ(lines[3], "> Power Active: BOIL");
    // A failed write does not undo the adoption; otherwise the next frame with the same majority
    // would adopt and announce it again.
    EXPECT_EQ(r.controller->current_gesture(), Power::kBoil);
    // symlink_status does not follow links, so even a dangling link under this name would count as
    // a leftover. A missing home, or a file in its place, reads as not found and does not throw.
    EXPECT_FALSE(fs::exists(fs::symlink_status(r.target().string() + ".tmp")));
  }
}

// Another program holds a lock on the home folder: the adoption is announced, the loop goes on at
// its pace, and the record lands with the first frame after the lock is let go; one still locked at
// the end is reported, not waited for.
TEST(TargetFile, AFolderLockedByAnotherProgramDelaysTheRecordButNeverTheLoop) {
  struct Case {
    const char* name;
    size_t release_in_frame;  // the detector lets the lock go while handling this frame (from 1)
    std::vector<std::string> lines;
  };
  const std::string busy = "Target file busy: another program holds a lock on ";
  const std::vector<Case> cases = {
      {"let go in frame 5",
       5,
       {"> Power Active: FREEZE",
        "Target file written: FREEZE (the lock on the folder is free again)"}},
      {"held to the end", 0, {"> Power Active: FREEZE", "Target file not written: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    TempDir home;
    const int holder = ::open(home.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // flock locks belong to the open file description, so this handle shuts out another one opened
    // on the same folder even within one process, and can play the other program.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    size_t frames_seen = 0;
    DetectorFactory detector = [&](const gesture::HandsOptions&) {
      struct Releasing : ScriptedDetector {
        Releasing(std::function<void()> on_frame)
            : ScriptedDetector(std::vector<Power>(6, F), std::make_shared<std::vector<cv::Mat>>()),
              on_frame_(std::move(on_frame)) {}
        gesture::HandsResult process(const cv::Mat& rgb) override {
          // The lock is dropped before the frame is answered. The timestamp expected below shows
          // that frame 5's write attempt comes earlier still, so the record has to wait for frame
          // 6.
          on_frame_();
          return ScriptedDetector::process(rgb);
        }
        std::function<void()> on_frame_;
      };
      return std::make_unique<Releasing>([&] {
        // The count is raised before the comparison and so starts at 1; a release_in_frame of 0
        // never matches, and the lock is held until after run().
        if (++frames_seen == c.release_in_frame) ::flock(holder, LOCK_UN);
      });
    };
    VYRGestureController controller(rig.parts(
        home.path(), [] { return std::make_unique<FakeCamera>(grey_frames(6)); }, detector));
    controller.run();
    ::close(holder);

    std::vector<std::string> lines = rig.lines_after_instructions();
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0].rfind(busy + home.path().string() + "; FREEZE will be written", 0), 0U)
        << lines[0];
    EXPECT_EQ(lines[1], c.lines[0]);
    EXPECT_EQ(lines[2].rfind(c.lines[1], 0), 0U) << lines[2];
    // All six frames appear in both cases, so a held lock costs no frame.
    EXPECT_EQ(rig.window->shown.size(), 6U);
    const fs::path target = controller.output_file();
    if (c.release_in_frame != 0) {
      // Made when it was written, with the sixth frame: the clock's fourth call (the adoption in
      // frame 3, then one attempt in each frame).
      EXPECT_EQ(read_file(target), record("freeze", true, rig.clock_base + 3));
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  }
}

TEST(FatalReport, PrintsBannersTraceAndPromptThenWaitsForEnter) {
  struct Case {
    std::string input;
    int status;
  };
  // One line of input is enough, whatever it says, and gives status 0; input that ends before any
  // line gives 1.
  for (const Case& c : {Case{"\n", 0}, Case{"anything\nmore\n", 0}, Case{"", 1}}) {
    std::ostringstream out, err;
    std::istringstream in(c.input);
    const int status = app::run_guarded(
        [](app::Stage& stage) {
          stage.enter("VYRGestureController start-up");
          throw std::runtime_error("Could not open webcam! Is it connected?");
        },
        out, err, in);
    EXPECT_EQ(status, c.status);
    // The second banner is as wide as the first: 20 + 16 + 20 = 56 characters.
    EXPECT_EQ(out.str(), "\n!!!!!!!!!!!!!!!!!!!! CRITICAL ERROR !!!!!!!!!!!!!!!!!!!!\n" +
                             std::string(56, '!') + "\nPress ENTER to close this window...");
    const std::string trace = err.str();
    // The trace names the stage entered last before the throw and ends with the exception's own
    // message. It goes to the error stream, so the banners and the prompt stay apart from it.
    EXPECT_NE(trace.find("VYRGestureController start-up"), std::string::npos) << trace;
    EXPECT_TRUE(trace.ends_with("\nCould not open webcam! Is it connected?\n")) << trace;
  }
}

TEST(FatalReport, NothingIsPrintedWhenTheBodyReturns) {
  std::ostringstream out, err;
  // Empty input would give status 1 if the prompt were reached, so the 0 below also shows that
  // nothing waited for ENTER.
  std::istringstream in("");
  EXPECT_EQ(app::run_guarded([](app::Stage&) {}, out, err, in), 0);
  EXPECT_EQ(out.str() + err.str(), "");
}

}  // namespace
