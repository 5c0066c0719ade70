// gesture_bench [--no-low-light] [TESTDATA_DIR]
//
// TESTDATA_DIR holds photos/open and photos/none, sequences/webcam_a and webcam_b; by default the
// source tree's tests/data/hands, which an installed copy on another machine does not have: give
// the folder then. With --no-low-light the tracker never conditions a dark frame, as the reference
// pipeline (--low-light, the default, is accepted too).
//
// Last it prints the tracker's CPU time per frame on the webcam sequences played as video, bright,
// darkened and under heavy noise (tools/dark_frames.h), and on a still hand under heavy noise, by
// default and with --no-low-light, side by side.
//
// Prints, as medians: the bare inference time of each model, the tracker's time per frame for
// detection frames (palm + landmarks), tracking frames (landmarks only) and frames without a hand,
// each against its bare inference time; model loading time; and peak resident memory. One thread,
// as the program runs.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/model_files.h"
#include "gesture/hand_tracker.h"
#include "gesture/model_settings.h"
#include "inference/xnn_runner.h"
#include "support/median.h"
#include "support/process_cpu.h"
#include "tools/dark_frames.h"

namespace {

namespace fs = std::filesystem;
using support::median;
using support::process_cpu_ms;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Peak resident set so far, from /proc (VmHWM), in MiB.
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

std::vector<cv::Mat> load_rgb(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<cv::Mat> out;
  for (const fs::path& f : files) {
    cv::Mat bgr = cv::imread(f.string());
    if (bgr.empty()) continue;
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    out.push_back(rgb);
  }
  return out;
}

// The frames of the webcam sequences, in order, as RGB; darkened when `darkening` is given.
std::vector<cv::Mat> sequence_frames(const fs::path& data,
                                     const dark_frames::Darkening* darkening) {
  std::vector<cv::Mat> frames;
  for (const char* name : {"webcam_a", "webcam_b"}) {
    std::vector<cv::Mat> some = load_rgb(data / "sequences" / name);
    if (some.empty()) {
      throw std::runtime_error("no readable frames in " + (data / "sequences" / name).string());
    }
    frames.insert(frames.end(), some.begin(), some.end());
  }
  if (darkening != nullptr) {
    for (size_t i = 0; i < frames.size(); ++i) {
      cv::Mat bgr;
      cv::cvtColor(frames[i], bgr, cv::COLOR_RGB2BGR);
      cv::cvtColor(dark_frames::darken(bgr, *darkening, i), frames[i], cv::COLOR_BGR2RGB);
    }
  }
  return frames;
}

// CPU ms per frame of a fresh tracker playing `frames` as video: the median over five plays of
// each play's mean.
double video_ms_per_frame(const std::vector<cv::Mat>& frames, bool low_light) {
  gesture::HandsOptions options = gesture::kHandsSettings;
  options.low_light = low_light;
  std::vector<double> plays;
  for (int r = 0; r < 5; ++r) {
    gesture::Hands tracker(options, app::default_model_dir());
    const double start = process_cpu_ms();
    for (const cv::Mat& f : frames) tracker.process(f);
    plays.push_back((process_cpu_ms() - start) / static_cast<double>(frames.size()));
  }
  return median(plays);
}

void bench_low_light(const fs::path& data) {
  const dark_frames::Darkening& darkening = dark_frames::kDarkenings[0];
  const dark_frames::Darkening& heavy = dark_frames::kDarkenings[dark_frames::kHeavyNoise];
  const std::vector<cv::Mat> bright = sequence_frames(data, nullptr);
  const std::vector<cv::Mat> dark = sequence_frames(data, &darkening);
  const std::vector<cv::Mat> noisy = sequence_frames(data, &heavy);
  // A hand held still in a dim room: webcam_a's first frame (an open hand) under fresh noise on
  // each copy, the frames a steadily followed hand gives.
  const std::vector<cv::Mat> still = [&] {
    std::vector<cv::Mat> frames(80);
    cv::Mat bgr;
    cv::cvtColor(bright.front(), bgr, cv::COLOR_RGB2BGR);
    for (size_t i = 0; i < frames.size(); ++i) {
      cv::cvtColor(dark_frames::darken(bgr, heavy, i), frames[i], cv::COLOR_BGR2RGB);
    }
    return frames;
  }();
  std::printf(
      "  low light: tracker CPU ms per frame of the webcam sequences as video (%zu frames), "
      "medians of 5 plays\n",
      bright.size());
  std::printf("  %-34s %14s %10s %8s\n", "", "--no-low-light", "default", "ratio");
  for (const auto& [name, frames] :
       {std::pair{"bright frames", &bright}, std::pair{"dark frames", &dark},
        std::pair{"heavy-noise frames", &noisy}, std::pair{"heavy noise, a still hand", &still}}) {
    const double plain = video_ms_per_frame(*frames, false);
    const double low = video_ms_per_frame(*frames, true);
    std::printf("  %-34s %14.2f %10.2f %7.2fx\n", name, plain, low, low / plain);
  }
  std::printf(
      "  dark frames: %s; heavy noise: %s; a still hand: webcam_a's first frame %zu times\n",
      std::string(darkening.name).c_str(), std::string(heavy.name).c_str(), still.size());
}

int bench(const fs::path& data, bool low_light) {
  std::error_code ec;
  if (!fs::is_directory(data / "photos/open", ec) || !fs::is_directory(data / "photos/none", ec)) {
    std::fprintf(stderr,
                 "gesture_bench: no folders %s/photos/open and %s/photos/none; give the folder "
                 "holding them (tests/data/hands in the source tree): gesture_bench TESTDATA_DIR\n",
                 data.c_str(), data.c_str());
    return 1;
  }

  // Loading, first as the program does it (once, cold), then again for a median.
  auto start = Clock::now();
  gesture::HandsOptions settings = gesture::kHandsSettings;
  settings.low_light = low_light;
  gesture::Hands tracker(settings, app::default_model_dir());
  const double first_load_ms = ms_since(start);
  const double rss_loaded =
      peak_rss_mib();  // the program's state: both models loaded, nothing else
  std::vector<double> loads;
  for (int i = 0; i < 5; ++i) {
    start = Clock::now();
    gesture::Hands h(settings, app::default_model_dir());
    loads.push_back(ms_since(start));
  }
  const std::vector<cv::Mat> hands_photos = load_rgb(data / "photos/open");
  const std::vector<cv::Mat> empty_photos = load_rgb(data / "photos/none");
  if (hands_photos.empty() || empty_photos.empty()) {
    std::fprintf(stderr, "gesture_bench: no readable photos in %s/photos/open or %s/photos/none\n",
                 data.c_str(), data.c_str());
    return 1;
  }
  gesture::HandsOptions photo = settings;
  photo.static_image_mode = true;
  gesture::Hands detector(photo, app::default_model_dir());

  // Bare inference is timed right next to each pipeline frame, so that both see the same machine:
  // on a shared machine, timings taken minutes apart are not comparable.
  // The same model files in runners of their own, so the tracker stays a closed box.
  const fs::path models = app::default_model_dir();
  inference::XnnRunner palm = inference::load_runner(models / gesture::model::kPalmModelFile,
                                                     gesture::model::kPalmSignature);
  inference::XnnRunner landmark = inference::load_runner(
      models / gesture::model::kLandmarkModelFile, gesture::model::kLandmarkSignature);
  const auto bare = [](inference::XnnRunner& runner, std::vector<double>& into) {
    const auto t0 = Clock::now();
    runner.invoke();
    into.push_back(ms_since(t0));
  };
  // Bare samples per phase: [0] detection frames, [1] tracking frames, [2] frames without a hand.
  std::vector<double> palm_bare[3], landmark_bare[3], detect, track, none;
  for (int i = 0; i < 3; ++i) {  // warm-up
    palm.invoke();
    landmark.invoke();
  }

  // Detection frames: every photo of an open hand on its own, palm detection then landmarks.
  for (int r = 0; r < 4; ++r) {
    for (const cv::Mat& img : hands_photos) {
      bare(palm, palm_bare[0]);
      bare(landmark, landmark_bare[0]);
      const auto t0 = Clock::now();
      const gesture::HandsResult res = detector.process(img);
      if (!res.multi_hand_landmarks.empty()) detect.push_back(ms_since(t0));
    }
  }
  // Tracking frames: each photo held still as a video, after its first (detection) frame.
  for (const cv::Mat& img : hands_photos) {
    for (int i = 0; i < 8; ++i) {
      bare(landmark, landmark_bare[1]);
      const auto t0 = Clock::now();
      const gesture::HandsResult res = tracker.process(img);
      const double ms = ms_since(t0);
      if (!res.palm_detection_ran && !res.multi_hand_landmarks.empty()) track.push_back(ms);
    }
  }
  // Frames without a hand: palm detection finds nothing, no landmark model runs.
  for (int r = 0; r < 4; ++r) {
    for (const cv::Mat& img : empty_photos) {
      bare(palm, palm_bare[2]);
      const auto t0 = Clock::now();
      const gesture::HandsResult res = tracker.process(img);
      if (res.multi_hand_landmarks.empty()) none.push_back(ms_since(t0));
    }
  }

  std::vector<double> all_palm, all_landmark;
  for (int k = 0; k < 3; ++k) {
    all_palm.insert(all_palm.end(), palm_bare[k].begin(), palm_bare[k].end());
    all_landmark.insert(all_landmark.end(), landmark_bare[k].begin(), landmark_bare[k].end());
  }
  const double detect_ms = median(detect);
  const double track_ms = median(track);
  const double none_ms = median(none);
  const double detect_bare = median(palm_bare[0]) + median(landmark_bare[0]);
  const double track_bare = median(landmark_bare[1]);
  const double none_bare = median(palm_bare[2]);
  std::printf(
      "gesture_bench: medians, 1 thread; each ratio against bare inference timed beside it\n");
  std::printf("  model loading (both models)       %8.1f ms  first, %.1f ms median of %zu more\n",
              first_load_ms, median(loads), loads.size());
  std::printf("  bare palm_detection_full          %8.2f ms  (median of %zu)\n", median(all_palm),
              all_palm.size());
  std::printf("  bare hand_landmark_full           %8.2f ms  (median of %zu)\n",
              median(all_landmark), all_landmark.size());
  std::printf(
      "  detection frame (palm+landmarks)  %8.2f ms  %.3fx palm+landmark inference (%.2f ms)"
      "  %zu frames\n",
      detect_ms, detect_ms / detect_bare, detect_bare, detect.size());
  std::printf(
      "  tracking frame (landmarks only)   %8.2f ms  %.3fx landmark inference (%.2f ms)"
      "  %zu frames\n",
      track_ms, track_ms / track_bare, track_bare, track.size());
  std::printf(
      "  frame without a hand (palm only)  %8.2f ms  %.3fx palm inference (%.2f ms)"
      "  %zu frames\n",
      none_ms, none_ms / none_bare, none_bare, none.size());
  std::printf("  peak resident memory, both models loaded  %6.1f MiB\n", rss_loaded);
  std::printf(
      "  peak resident memory, end of the bench    %6.1f MiB  (%d trackers and 2 bare runners "
      "made)\n",
      peak_rss_mib(), 7);
  bench_low_light(data);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    fs::path data = GD_TESTDATA_DIR;
    bool low_light = true;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--low-light" || arg == "--no-low-light") {
        low_light = arg == "--low-light";
      } else if (arg.starts_with("-")) {
        std::fprintf(stderr, "usage: gesture_bench [--no-low-light] [TESTDATA_DIR]\n");
        return 2;
      } else {
        data = arg;
      }
    }
    return bench(data, low_light);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gesture_bench: %s\n", e.what());
    return 1;
  }
}
