// gesture_replay [--static] [--no-low-light] INPUT...
// gesture_replay --check-model FILE
//
// Runs images, folders of images (sorted by name) and video files through the hand tracker, in
// order, as one video (with --static, each frame on its own; with --no-low-light, every frame the
// reference pipeline's way, dark ones too), and prints one JSON line per frame:
//   {"file": ..., "landmarks": [[x,y,z] x21] or null, "power": ..., "ms": ..., "palm": true|false,
//    "low_light": true|false}
// Frames are processed as given, not mirrored. An unreadable input ends the run with status 1,
// after the frames before it. Any well-formed models in the model folder are loaded: their sums are
// not checked, so that other models can be tried.
//
// With --check-model, FILE is loaded as a model whatever its inputs and outputs, its runner built
// and run once on zeros, and each output's shape printed ("output 0: [1,2016,18]"); a model it
// cannot load or run ends with the error and status 1.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "app/model_files.h"
#include "gesture/classifier.h"
#include "gesture/hand_tracker.h"
#include "inference/xnn_runner.h"

namespace {

namespace fs = std::filesystem;

// The usage on `out`; --help adds where the models come from.
void usage(std::ostream& out, bool help) {
  out << "usage: gesture_replay [--static] [--no-low-light] INPUT...\n"
         "       gesture_replay --check-model FILE\n"
         "  INPUT: an image, a folder of images (sorted by name) or a video file\n"
         "  --check-model: load FILE as a model, run it once on zeros, print its output shapes\n";
  if (!help) return;
  out << "\n"
         "  --static        each frame on its own (photos), not as a video\n"
         "  --no-low-light  every frame exactly as the reference pipeline (MediaPipe Hands)\n"
         "                  handles it; by default dark or grainy frames are brightened and\n"
         "                  smoothed first (--low-light, the default, is accepted too)\n"
         "\n"
         "The models are palm_detection_full.tflite and hand_landmark_full.tflite from models/\n"
         "beside this program, else ../share/gesture_detector/models, else (in the build folder)\n"
         "the repository's models/. Any well-formed models there are loaded: unlike\n"
         "gesture_detector, this tool checks no sha256 sums, so that other models can be tried.\n";
}

class Replay {
 public:
  Replay(bool static_mode, bool low_light)
      : hands_(options(static_mode, low_light), app::default_model_dir()) {}

  void frame(const std::string& name, const cv::Mat& bgr) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    const auto start = std::chrono::steady_clock::now();
    const gesture::HandsResult result = hands_.process(rgb);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    nlohmann::json line;
    line["file"] = name;
    gesture::Power power = gesture::Power::kNone;
    if (result.multi_hand_landmarks.empty()) {
      line["landmarks"] = nullptr;
    } else {
      const gesture::HandLandmarks& hand = result.multi_hand_landmarks.front();
      nlohmann::json points = nlohmann::json::array();
      for (const auto& l : hand.landmark) points.push_back({l.x, l.y, l.z});
      line["landmarks"] = std::move(points);
      power = gesture::detect_power(hand);
    }
    line["power"] = gesture::power_name(power);
    line["ms"] = std::round(ms * 1000.0) / 1000.0;
    line["palm"] = result.palm_detection_ran;
    line["low_light"] = result.low_light;
    std::cout << line.dump() << "\n";
  }

 private:
  static gesture::HandsOptions options(bool static_mode, bool low_light) {
    gesture::HandsOptions o = gesture::kHandsSettings;
    o.static_image_mode = static_mode;
    o.low_light = low_light;
    return o;
  }

  gesture::Hands hands_;
};

bool is_image_name(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".bmp" || ext == ".webp";
}

// Runs one INPUT; returns false when it cannot be read.
bool replay_input(Replay& replay, const std::string& input) {
  std::error_code ec;
  if (fs::is_directory(input, ec)) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(input, ec)) {
      if (entry.is_regular_file() && is_image_name(entry.path())) files.push_back(entry.path());
    }
    if (ec) {
      std::cerr << "gesture_replay: " << input << ": cannot list the folder: " << ec.message()
                << "\n";
      return false;
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      const cv::Mat image = cv::imread(f.string(), cv::IMREAD_COLOR);
      if (image.empty()) {
        std::cerr << "gesture_replay: " << f.string() << ": not a readable image\n";
        return false;
      }
      replay.frame(f.string(), image);
    }
    return true;
  }
  if (!fs::is_regular_file(input, ec)) {
    std::cerr << "gesture_replay: " << input << ": no such file or folder\n";
    return false;
  }
  if (is_image_name(input)) {
    const cv::Mat image = cv::imread(input, cv::IMREAD_COLOR);
    if (image.empty()) {
      std::cerr << "gesture_replay: " << input << ": not a readable image\n";
      return false;
    }
    replay.frame(input, image);
    return true;
  }
  cv::VideoCapture video(input);
  cv::Mat frame;
  if (!video.isOpened() || !video.read(frame) || frame.empty()) {
    std::cerr << "gesture_replay: " << input << ": neither an image nor a readable video\n";
    return false;
  }
  int index = 0;
  do {
    replay.frame(input + "#" + std::to_string(index++), frame);
  } while (video.read(frame) && !frame.empty());
  return true;
}

// --check-model: the model whatever its signature, one run on zeros, each output's shape.
int check_model(const std::string& file) {
  try {
    const inference::TfliteModel model = inference::TfliteModel::load(file);
    inference::XnnRunner runner(model);
    runner.invoke();
    for (size_t i = 0; i < model.outputs().size(); ++i) {
      const auto t = static_cast<size_t>(model.outputs()[i]);
      std::cout << "output " << i << ": " << inference::shape_string(model.tensors()[t].shape)
                << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "gesture_replay: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> inputs;
  bool static_mode = false;
  bool low_light = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--static") {
      static_mode = true;
    } else if (arg == "--low-light" || arg == "--no-low-light") {
      low_light = arg == "--low-light";
    } else if (arg == "--check-model" && i + 1 < argc && argc == 3) {
      return check_model(argv[++i]);
    } else if (arg == "-h" || arg == "--help") {
      usage(std::cout, true);
      return 0;
    } else if (arg.rfind("--", 0) == 0) {
      usage(std::cerr, false);
      return 2;
    } else {
      inputs.push_back(arg);
    }
  }
  if (inputs.empty()) {
    usage(std::cerr, false);
    return 2;
  }
  try {
    Replay replay(static_mode, low_light);
    for (const std::string& input : inputs) {
      if (!replay_input(replay, input)) return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "gesture_replay: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
