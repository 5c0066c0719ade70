// The preview in a real HighGUI window (under Xvfb when there is no display): a screenshot of the
// window "VYR Gesture Interface" must show exactly the frame the loop drew, overlay colour
// included.
#include <gtest/gtest.h>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/controller.h"
#include "tests/controller_rig.h"

// Last: Xlib defines macros (None, Bool) that clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace test_support;

int ignore_x_errors(Display* /*display*/, XErrorEvent* /*event*/) { return 0; }

Window find_window(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    const bool match = title == name;
    XFree(name);
    if (match) return w;
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count && found == 0; ++i)
      found = find_window(d, children[i], title);
    if (children != nullptr) XFree(children);
  }
  return found;
}

// What the screen shows of the window, as BGR (read from the root window, clipped to the screen: a
// wide toolbar can push the window past the screen's edge), or an empty Mat when there is no such
// window.
cv::Mat screenshot(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return {};
  XSetErrorHandler(ignore_x_errors);
  cv::Mat out;
  const Window root = DefaultRootWindow(d);
  const Window w = find_window(d, root, title);
  XWindowAttributes a{};
  XWindowAttributes screen{};
  int x0 = 0, y0 = 0;
  Window child = 0;
  if (w != 0 && XGetWindowAttributes(d, w, &a) != 0 && a.map_state == IsViewable &&
      XGetWindowAttributes(d, root, &screen) != 0 &&
      XTranslateCoordinates(d, w, root, 0, 0, &x0, &y0, &child) != 0) {
    const int width = std::min(a.width, screen.width - x0);
    const int height = std::min(a.height, screen.height - y0);
    XImage* img = width > 0 && height > 0
                      ? XGetImage(d, root, x0, y0, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap)
                      : nullptr;
    if (img != nullptr) {
      out.create(height, width, CV_8UC3);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const unsigned long p = XGetPixel(img, x, y);
          out.at<cv::Vec3b>(y, x) = {static_cast<uint8_t>(p & img->blue_mask),
                                     static_cast<uint8_t>((p & img->green_mask) >> 8),
                                     static_cast<uint8_t>((p & img->red_mask) >> 16)};
        }
      }
      XDestroyImage(img);
    }
  }
  XCloseDisplay(d);
  return out;
}

// The real HighGUI window; on the last frame it lets the window paint, takes a screenshot and
// presses ESC.
class CapturingWindow : public app::PreviewWindow {
 public:
  CapturingWindow(size_t frames, cv::Mat* last_shown, cv::Mat* shot)
      : frames_(frames), last_shown_(last_shown), shot_(shot) {}
  void imshow(const std::string& title, const cv::Mat& image) override {
    real_.imshow(title, image);
    *last_shown_ = image.clone();
  }
  int waitKey(int delay_ms) override {
    const int key = real_.waitKey(delay_ms);
    if (++polls_ < frames_) return key;
    // Give the window time to map and paint: wait until it holds the frame exactly, at most 2 s.
    for (int i = 0; i < 40 && !holds_frame(*shot_); ++i) {
      cv::waitKey(50);
      *shot_ = screenshot(app::kWindowTitle);
    }
    return app::kEscKey;
  }
  void destroyAllWindows() override { real_.destroyAllWindows(); }

 private:
  bool holds_frame(const cv::Mat& shot) const {
    if (shot.empty() || shot.cols < last_shown_->cols || shot.rows < last_shown_->rows)
      return false;
    cv::Mat score;
    cv::matchTemplate(shot, *last_shown_, score, cv::TM_SQDIFF);
    double best = 0;
    cv::minMaxLoc(score, &best);
    return best == 0;
  }

  app::HighGuiWindow real_;
  size_t frames_;
  size_t polls_ = 0;
  cv::Mat* last_shown_;
  cv::Mat* shot_;
};

TEST(PreviewWindow, ShowsTheMirroredFrameWithHandAndOverlay) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr)
      << "no display: DISPLAY is not set (scripts/test.sh runs this test under Xvfb)";
  // An open hand held for five frames: "freeze" is adopted and the overlay turns green.
  std::vector<cv::Mat> frames;
  frames.reserve(5);
  for (int i = 0; i < 5; ++i) {
    frames.push_back(
        cv::imread(testdata("sequences/webcam_a/" + cv::format("frame_%03d.jpg", i)).string()));
  }
  TempDir home;
  Rig rig;
  cv::Mat last_shown, shot;
  app::ControllerParts parts = rig.parts(
      home.path(), [frames] { return std::make_unique<FakeCamera>(frames); }, real_tracker);
  parts.window = std::make_unique<CapturingWindow>(frames.size(), &last_shown, &shot);
  app::VYRGestureController controller(std::move(parts));
  controller.run();
  ASSERT_EQ(controller.current_gesture(), app::Power::kFreeze);
  ASSERT_FALSE(shot.empty()) << "no window titled " << app::kWindowTitle << " could be captured";

  // Where the frame sits in the window, and that it is shown pixel for pixel.
  cv::Mat score;
  cv::matchTemplate(shot, last_shown, score, cv::TM_SQDIFF);
  double best = 0;
  cv::Point at;
  cv::minMaxLoc(score, &best, nullptr, &at);
  EXPECT_EQ(best, 0.0);
  const cv::Mat shown = shot(cv::Rect(at, last_shown.size()));

  // The overlay "Power: FREEZE" at (10, 50) is green on screen, with no red in it.
  int green = 0, red = 0;
  const cv::Mat overlay = shown(cv::Rect(10, 25, 250, 28));
  for (int y = 0; y < overlay.rows; ++y) {
    for (int x = 0; x < overlay.cols; ++x) {
      const cv::Vec3b& p = overlay.at<cv::Vec3b>(y, x);
      if (p == cv::Vec3b(0, 255, 0)) ++green;
      if (p == cv::Vec3b(0, 0, 255)) ++red;
    }
  }
  EXPECT_GT(green, 200);
  EXPECT_EQ(red, 0);

  // Away from the drawing, the window shows the camera frame mirrored.
  cv::Mat mirrored;
  cv::flip(frames.back(), mirrored, 1);
  const cv::Rect corner(shown.cols - 60, shown.rows - 40, 50, 30);
  EXPECT_EQ(cv::norm(shown(corner), mirrored(corner), cv::NORM_INF), 0.0);
  // The hand is drawn: the shown frame differs from the bare mirrored frame beyond the overlay.
  cv::Mat diff;
  cv::absdiff(shown, mirrored, diff);
  diff(cv::Rect(0, 0, shown.cols, 60)).setTo(0);
  EXPECT_GT(cv::countNonZero(diff.reshape(1)), 500);
}

}  // namespace
