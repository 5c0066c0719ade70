#include "app/controller.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <thread>
#include <utility>

#include "app/camera_device.h"
#include "app/camera_frame.h"
#include "app/display.h"
#include "app/entry_point.h"
#include "app/model_files.h"
#include "gamelink/target_file.h"
#include "gesture/classifier.h"
#include "gesture/hand_tracker.h"

namespace app {

namespace {

const std::string kRule(40, '-');
// The overlay: "Power: " and the current power, red while it is none, green otherwise.
const cv::Scalar kInactiveColor(0, 0, 255);  // BGR: red
const cv::Scalar kActiveColor(0, 255, 0);    // BGR: green
const cv::Point kOverlayOrigin(10, 50);      // the text's bottom-left corner, in pixels
constexpr int kOverlayFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr double kOverlayFontScale = 1.0;
constexpr int kOverlayThickness = 2;

void print_line(std::ostream& out, const std::string& line) { out << line << std::endl; }

// The sign of a frame that took the low-light way: a pale crescent moon in the top-right corner,
// clear of the overlay text.
constexpr int kMoonSize = 20;                // pixels across
constexpr int kMoonMargin = 12;              // from the top and right edges
const cv::Scalar kMoonColor(150, 230, 255);  // BGR: pale yellow

// The moon's shape: a disc with a second disc, up and to the right, cut out of it.
const cv::Mat& moon_mask() {
  static const cv::Mat mask = [] {
    constexpr int r = kMoonSize / 2;
    cv::Mat m(kMoonSize, kMoonSize, CV_8UC1, cv::Scalar(0));
    cv::circle(m, {r, r}, r - 1, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
    cv::circle(m, {r + r / 2, r - r / 3}, r - 2, cv::Scalar(0), cv::FILLED, cv::LINE_AA);
    return m;
  }();
  return mask;
}

void draw_low_light_sign(cv::Mat& image) {
  const cv::Rect place(image.cols - kMoonMargin - kMoonSize, kMoonMargin, kMoonSize, kMoonSize);
  if ((place & cv::Rect(0, 0, image.cols, image.rows)) != place) return;  // a frame too small
  image(place).setTo(kMoonColor, moon_mask());
}

// Polls the window for up to kKeyPollMs: whether the player asked to end, with ESC (the key's low
// byte) or the window's close button.
bool end_requested(PreviewWindow& window, const std::string& title) {
  if ((window.waitKey(kKeyPollMs) & 0xFF) == kEscKey) return true;
  return window.closed(title);  // the close button ends the program as ESC does
}

}  // namespace

void HighGuiWindow::imshow(const std::string& title, const cv::Mat& image) {
  if (!display_checked_) {
    if (const std::string missing = missing_display(); !missing.empty()) {
      throw std::runtime_error(missing);
    }
    display_checked_ = true;
    name_windows_for_the_desktop();
    // The frame's own size (so a 640x480 frame makes a 640x480 window), and no toolbar or status
    // bar, which would widen the window past small screens.
    cv::namedWindow(title, cv::WINDOW_AUTOSIZE | cv::WINDOW_KEEPRATIO | cv::WINDOW_GUI_NORMAL);
    // HighGUI shows the new window while creating it, so its close button may already have been
    // pressed; the loop checks for a close only after each key poll.
    closed_early_ = closed(title);
  }
  if (closed_early_) return;  // imshow would bring the window back
  cv::imshow(title, image);
}
int HighGuiWindow::waitKey(int delay_ms) { return cv::waitKey(delay_ms); }
// A closed window is hidden (0) or gone (-1); the next imshow would bring it back. Before the
// first frame there is no window yet, and nothing to close.
bool HighGuiWindow::closed(const std::string& title) {
  if (!display_checked_) return false;
  return closed_early_ || cv::getWindowProperty(title, cv::WND_PROP_VISIBLE) < 1;
}
void HighGuiWindow::destroyAllWindows() { cv::destroyAllWindows(); }

ControllerParts real_parts(int camera_index) {
  ControllerParts p;
  p.camera_index = camera_index;
  p.home_directory = gamelink::home_directory;
  // The real tracker, on model files that are the published ones: each file is read once, and the
  // bytes whose sums were checked are the bytes parsed.
  p.create_detector = [](const gesture::HandsOptions& options) {
    std::vector<inference::ModelFile> models =
        check_model_files(default_model_dir(), model_restore_hint());
    return std::make_unique<gesture::Hands>(options, std::move(models[kPalmModel]),
                                            std::move(models[kLandmarkModel]));
  };
  // With the default back-end, OpenCV reads a camera number of 100 or more as a back-end and a
  // camera below 100 (250 would be V4L2's camera 50, /dev/video50), so such numbers go to V4L2,
  // the back-end of /dev/videoN, by name.
  p.open_camera = [](int index) {
    return std::make_unique<cv::VideoCapture>(index, index < 100 ? cv::CAP_ANY : cv::CAP_V4L2);
  };
  p.window = std::make_unique<HighGuiWindow>();
  p.out = &std::cout;
  p.clock = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return p;
}

VYRGestureController::VYRGestureController() : VYRGestureController(real_parts()) {}

VYRGestureController::VYRGestureController(ControllerParts parts)
    : parts_(std::move(parts)), out_(*parts_.out) {
  output_file_ = parts_.home_directory() / gamelink::kTargetFileName;
  print_line(out_, "Loading AI Models... (This might take a moment)");
  gesture::HandsOptions settings = gesture::kHandsSettings;
  settings.low_light = parts_.low_light;
  hands_ = parts_.create_detector(settings);
  current_gesture_ = Power::kNone;
  gesture_history_.clear();
  print_line(out_, "Opening Camera...");
  cap_ = parts_.open_camera(parts_.camera_index);
  if (!cap_ || !cap_->isOpened()) {
    throw DetailedError("Could not open webcam! Is it connected?",
                        camera_problem(camera_device(parts_.camera_index)));
  }
}

void VYRGestureController::run() {
  for (const std::string& line : {
           std::string("=== VYR MAGIC CONTROLLER STARTED ==="),
           "Target File: " + output_file_.string(),
           kRule,
           std::string("Instructions:"),
           std::string("1. Keep this window open."),
           std::string("2. Use gestures to control water in Minecraft."),
           kRule,
           std::string("\u270B OPEN HAND = FREEZE (Ice/Jelly)"),
           std::string("\u270A FIST      = BOIL (Heat/Steam)"),
           std::string("\u261D\uFE0F POINTING  = MOVE (Water Control)"),
           kRule,
           std::string("Press 'ESC' in the camera window to exit."),
       }) {
    print_line(out_, line);
  }

  PreviewWindow& window = *parts_.window;
  const std::string title = kWindowTitle;
  // The camera frame, its mirror image and the mirror's RGB copy keep their buffers from pass to
  // pass: each is overwritten whole every frame and reallocated only when the camera's frame size
  // changes, so a steady pass maps no fresh memory.
  cv::Mat frame;
  cv::Mat converted;  // a gray or BGRA frame brought to BGR
  cv::Mat image;
  cv::Mat img_rgb;
  while (cap_->isOpened()) {
    if (!cap_->read(frame) || frame.empty()) {
      print_line(out_, "Ignoring empty camera frame.");
      // A camera can stay open and stop delivering (a stalled stream): the window is polled all
      // the same, so that ESC and the close button still end the program. A poll that returns at
      // once (HighGUI's, before it has made a window) is stretched to the poll's length, so that
      // the failed reads never keep a core busy.
      const auto poll_end =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kKeyPollMs);
      if (end_requested(window, title)) break;
      std::this_thread::sleep_until(poll_end);
      continue;
    }
    // Throws for a frame the program cannot use.
    const cv::Mat& bgr = bgr_frame(frame, converted);
    cv::flip(bgr, image, 1);  // mirror: the player sees themselves as in a mirror
    handle_frame(image, img_rgb);
    window.imshow(title, image);
    if (end_requested(window, title)) break;
  }
  // A record still held back by someone else's lock gets one last bounded attempt, so that the
  // game is not left with an older power.
  retry_pending_write(gamelink::kLockWait);
  if (pending_write_) {
    print_line(out_, "Target file not written: " + output_file_.parent_path().string() +
                         " stayed locked; it keeps its previous record");
  }
  cap_->release();
  window.destroyAllWindows();
}

void VYRGestureController::handle_frame(cv::Mat& image, cv::Mat& img_rgb) {
  // A pending record is tried once per frame, without waiting: the loop never stalls on the lock.
  retry_pending_write(std::chrono::milliseconds(0));
  cv::cvtColor(image, img_rgb, cv::COLOR_BGR2RGB);
  const gesture::HandsResult results = hands_->process(img_rgb);

  if (results.low_light && !low_light_announced_) {
    print_line(out_, kLowLightLine);
    low_light_announced_ = true;
  }

  Power detected_power = Power::kNone;
  for (const gesture::HandLandmarks& hand : results.multi_hand_landmarks) {
    mp_draw_.draw_landmarks(image, hand, gesture::HAND_CONNECTIONS);
    detected_power = detect_power(hand);
  }
  vote(detected_power);
  if (results.low_light) draw_low_light_sign(image);

  const cv::Scalar& color = current_gesture_ == Power::kNone ? kInactiveColor : kActiveColor;
  cv::putText(image, "Power: " + gesture::power_label(current_gesture_), kOverlayOrigin,
              kOverlayFont, kOverlayFontScale, color, kOverlayThickness);
}

void VYRGestureController::vote(Power detected) {
  gesture_history_.push_back(detected);
  if (gesture_history_.size() > kVoteWindow) gesture_history_.pop_front();
  const auto count =
      static_cast<size_t>(std::count(gesture_history_.begin(), gesture_history_.end(), detected));
  if (count >= kVoteThreshold && detected != current_gesture_) {
    current_gesture_ = detected;
    write_to_minecraft(detected);
    print_line(out_, "> Power Active: " + gesture::power_label(detected));
  }
}

Power VYRGestureController::detect_power(const gesture::HandLandmarks& landmarks) {
  return gesture::detect_power(landmarks);
}

void VYRGestureController::write_to_minecraft(Power power) {
  // While a record is pending the folder is known to be locked: the newer power replaces it and is
  // tried without waiting, as the retries are.
  const std::chrono::milliseconds wait =
      pending_write_ ? std::chrono::milliseconds(0) : gamelink::kLockWait;
  pending_write_.reset();
  write_record(power, wait);
}

void VYRGestureController::retry_pending_write(std::chrono::milliseconds lock_wait) {
  if (pending_write_) write_record(*pending_write_, lock_wait);
}

void VYRGestureController::write_record(Power power, std::chrono::milliseconds lock_wait) {
  try {
    // The timestamp is the time the record is made, also when a lock held it back.
    const std::string record = gamelink::format_record(gesture::power_name(power),
                                                       gesture::is_active(power), parts_.clock());
    if (gamelink::replace_file(output_file_, record, lock_wait) ==
        gamelink::WriteOutcome::kWritten) {
      if (pending_write_) {
        print_line(out_, "Target file written: " + gesture::power_label(power) +
                             " (the lock on the folder is free again)");
      }
      pending_write_.reset();
      return;
    }
    if (!pending_write_) {
      print_line(out_, "Target file busy: another program holds a lock on " +
                           output_file_.parent_path().string() + "; " +
                           gesture::power_label(power) + " will be written once it is free");
    }
    pending_write_ = power;
  } catch (const std::exception& e) {
    pending_write_.reset();
    print_line(out_, std::string("Error writing file: ") + e.what());
  }
}

}  // namespace app
