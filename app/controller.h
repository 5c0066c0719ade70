// The controller: start-up, the frame loop with its gesture vote and preview, and publishing each
// newly adopted power to the target file.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>

#include "gesture/drawing.h"
#include "gesture/hand_landmark_detector.h"
#include "gesture/power.h"

namespace app {

using gesture::Power;

inline constexpr int kCameraIndex = 0;
inline constexpr size_t kVoteWindow = 5;
inline constexpr size_t kVoteThreshold = 3;
inline constexpr int kKeyPollMs = 5;
inline constexpr int kEscKey = 27;
inline constexpr const char* kWindowTitle = "VYR Gesture Interface";
// Printed once, the first time the tracker conditions a dark frame.
inline constexpr const char* kLowLightLine =
    "Low light: the picture is dark, so it is brightened and smoothed before the hand is looked "
    "for (the moon in the window's corner; --no-low-light turns this off)";

// The preview window, as the loop uses it (HighGUI's calls).
class PreviewWindow {
 public:
  PreviewWindow() = default;
  PreviewWindow(const PreviewWindow&) = delete;
  PreviewWindow& operator=(const PreviewWindow&) = delete;
  virtual ~PreviewWindow() = default;

  // `image` is valid only during the call: the loop draws the next frame into the same buffer.
  virtual void imshow(const std::string& title, const cv::Mat& image) = 0;
  virtual int waitKey(int delay_ms) = 0;  // -1 when no key was pressed
  // Whether the user has closed the window `title` (its close button, WM_DELETE_WINDOW) since it
  // was shown; asked after each key poll.
  virtual bool closed(const std::string& title) = 0;
  virtual void destroyAllWindows() = 0;
};

// OpenCV's HighGUI window. The first imshow throws std::runtime_error naming what is missing when
// there is no display to open the window on; else it creates the window as large as the frame,
// without HighGUI's toolbar and status bar.
class HighGuiWindow : public PreviewWindow {
 public:
  void imshow(const std::string& title, const cv::Mat& image) override;
  int waitKey(int delay_ms) override;
  bool closed(const std::string& title) override;
  void destroyAllWindows() override;

 private:
  bool display_checked_ = false;
  // Set when the window was closed before a frame could be shown in it: HighGUI shows the new
  // window while creating it, so its close button can be handled then, and imshow would bring the
  // window back.
  bool closed_early_ = false;
};

// Everything the controller takes from the outside world. The default construction of the
// controller wires the real ones; tests pass recorded frames, a scripted window, captured streams,
// a fixed clock and a temporary home.
struct ControllerParts {
  std::function<std::filesystem::path()> home_directory;
  std::function<std::unique_ptr<gesture::HandLandmarkDetector>(const gesture::HandsOptions&)>
      create_detector;
  std::function<std::unique_ptr<cv::VideoCapture>(int index)> open_camera;
  int camera_index = kCameraIndex;  // what start-up passes to open_camera
  bool low_light = true;            // false: the detector never conditions dark frames
  std::unique_ptr<PreviewWindow> window;
  std::ostream* out = nullptr;
  std::function<double()> clock;  // seconds since the Unix epoch
};

// Camera `camera_index` with the default back-end, the real hand tracker on the published model
// files (checked by their sums), the HighGUI window, standard output, the system clock and the
// user's home directory.
ControllerParts real_parts(int camera_index = kCameraIndex);

class VYRGestureController {
 public:
  // Start-up: fixes the target path, loads the detector, resets the gesture state and opens the
  // camera (parts.camera_index, 0 by default). Throws DetailedError("Could not open webcam! Is it
  // connected?") when the camera does not open, its detail naming the device, why it did not open
  // when the system says, and the --camera option; errors from creating the detector pass through
  // unchanged.
  VYRGestureController();
  explicit VYRGestureController(ControllerParts parts);

  // Prints the instructions, then handles frames until ESC, until the window is closed with its
  // close button, or until the camera no longer reports itself open; then releases the camera and
  // closes the windows. A failed read prints a line and polls the window as a frame does, for at
  // least kKeyPollMs, so that a camera that stays open without delivering keeps the window live
  // without keeping a core busy.
  void run();

  // The power one hand's landmarks show. Reads no state.
  static Power detect_power(const gesture::HandLandmarks& landmarks);

  // Replaces the target file with a record of `power`; a failure is one console line, never an
  // error. When another program holds a lock on the home folder past a short wait, says so and
  // leaves the record pending: the loop writes it with a later frame, once the lock is free.
  void write_to_minecraft(Power power);

  const std::filesystem::path& output_file() const { return output_file_; }
  Power current_gesture() const { return current_gesture_; }
  const std::deque<Power>& gesture_history() const { return gesture_history_; }

 private:
  // Detection, drawing, the vote and the overlay for one mirrored frame; `img_rgb` receives its RGB
  // copy.
  void handle_frame(cv::Mat& image, cv::Mat& img_rgb);
  void vote(Power detected);
  // One attempt at writing `power`, waiting at most `lock_wait` for the folder's lock; a locked
  // folder leaves the record pending.
  void write_record(Power power, std::chrono::milliseconds lock_wait);
  // Another attempt at a pending record, if there is one.
  void retry_pending_write(std::chrono::milliseconds lock_wait);

  ControllerParts parts_;
  std::ostream& out_;
  std::filesystem::path output_file_;
  std::unique_ptr<gesture::HandLandmarkDetector> hands_;
  gesture::DrawingUtils mp_draw_;
  Power current_gesture_ = Power::kNone;
  std::deque<Power> gesture_history_;
  std::optional<Power> pending_write_;  // adopted, but the folder was locked
  bool low_light_announced_ = false;
  std::unique_ptr<cv::VideoCapture> cap_;
};

}  // namespace app
