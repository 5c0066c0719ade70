// Stand-ins for the controller's camera, detector and window, and the parts of a controller under
// test.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/controller.h"
#include "app/model_files.h"
#include "gesture/hand_tracker.h"
#include "tests/test_files.h"

namespace test_support {

// A camera that plays a list of frames; an empty Mat stands for a failed read. Once every frame has
// been read it stalls for `stalled_reads` more reads (it stays open, and each read fails), then
// reports itself closed.
class FakeCamera : public cv::VideoCapture {
 public:
  explicit FakeCamera(std::vector<cv::Mat> frames, bool opened = true, size_t stalled_reads = 0)
      : frames_(std::move(frames)), opened_(opened), stalled_reads_(stalled_reads) {}
  bool isOpened() const override { return opened_ && next_ < frames_.size() + stalled_reads_; }
  bool read(cv::OutputArray image) override {
    if (next_ >= frames_.size()) {
      ++next_;
      image.release();
      return false;
    }
    const cv::Mat& f = frames_[next_++];
    f.copyTo(image);
    return !f.empty();
  }
  void release() override {
    ++*releases_;
    opened_ = false;
  }
  std::shared_ptr<int> releases() const { return releases_; }

 private:
  std::vector<cv::Mat> frames_;
  size_t next_ = 0;
  bool opened_;
  size_t stalled_reads_;
  std::shared_ptr<int> releases_ = std::make_shared<int>(0);
};

// In a key script: no key, and the user closes the window with its close button during this poll.
inline constexpr int kCloseButton = -1000;

// Records what the loop shows and answers key polls from a script (-1 once the script runs out).
struct WindowLog {
  std::vector<std::string> titles;
  std::vector<cv::Mat> shown;
  std::vector<int> poll_delays;
  int destroyed = 0;
};

class ScriptedWindow : public app::PreviewWindow {
 public:
  ScriptedWindow(std::shared_ptr<WindowLog> log, std::deque<int> keys)
      : log_(std::move(log)), keys_(std::move(keys)) {}
  void imshow(const std::string& title, const cv::Mat& image) override {
    log_->titles.push_back(title);
    log_->shown.push_back(image.clone());
  }
  int waitKey(int delay_ms) override {
    log_->poll_delays.push_back(delay_ms);
    if (keys_.empty()) return -1;
    const int k = keys_.front();
    keys_.pop_front();
    if (k != kCloseButton) return k;
    closed_ = true;
    return -1;
  }
  bool closed(const std::string& /*title*/) override { return closed_; }
  void destroyAllWindows() override { ++log_->destroyed; }

 private:
  std::shared_ptr<WindowLog> log_;
  std::deque<int> keys_;
  bool closed_ = false;
};

using DetectorFactory =
    std::function<std::unique_ptr<gesture::HandLandmarkDetector>(const gesture::HandsOptions&)>;

// The real tracker, created with the settings the controller passes.
inline std::unique_ptr<gesture::HandLandmarkDetector> real_tracker(const gesture::HandsOptions& o) {
  return std::make_unique<gesture::Hands>(o, app::default_model_dir());
}

// Parts for a controller under test: the given camera and detector factory, a scripted window,
// captured output, a clock that counts its calls, and `home` as the home directory.
struct Rig {
  std::ostringstream out;
  std::shared_ptr<WindowLog> window = std::make_shared<WindowLog>();
  std::shared_ptr<int> clock_calls = std::make_shared<int>(0);
  double clock_base = 1765800000.25;

  app::ControllerParts parts(const fs::path& home,
                             std::function<std::unique_ptr<cv::VideoCapture>()> camera,
                             DetectorFactory detector, std::deque<int> keys = {}) {
    app::ControllerParts p;
    p.home_directory = [home] { return home; };
    p.create_detector = std::move(detector);
    p.open_camera = [camera](int) { return camera(); };
    p.window = std::make_unique<ScriptedWindow>(window, std::move(keys));
    p.out = &out;
    p.clock = [calls = clock_calls, base = clock_base] { return base + (*calls)++; };
    return p;
  }

  // The console lines after the instructions.
  std::vector<std::string> lines_after_instructions() const {
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    std::string line;
    bool started = false;
    while (std::getline(in, line)) {
      if (started) lines.push_back(line);
      if (line == "Press 'ESC' in the camera window to exit.") started = true;
    }
    return lines;
  }
};

}  // namespace test_support
