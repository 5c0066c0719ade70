// libfakecam.so, an LD_PRELOAD shim: makes cv::VideoCapture(int) open a video file or an image
// sequence named by FAKECAM instead of a camera device, so that the real program can be driven end
// to end without a webcam:
//
//   FAKECAM=frames/frame_%03d.jpg LD_PRELOAD=build/tools/libfakecam.so build/app/gesture_detector
//
// FAKECAM unset or empty: no camera opens. FAKECAM_INDEX (default 0): the one camera number that
// opens, to check which camera a program asks for. When the source runs out, the capture is
// released, so isOpened() turns false and the program's loop ends normally. FAKECAM_FPS (optional)
// paces reads like a camera would.
#include <chrono>
#include <cstdlib>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>

namespace cv {

// As OpenCV's own constructor does, this one opens through this class's open(), not an override's.
VideoCapture::VideoCapture(int index, int apiPreference) : throwOnFail(false) {
  VideoCapture::open(index, apiPreference);
}

bool VideoCapture::open(int index, int /*apiPreference*/) {
  const char* path = std::getenv("FAKECAM");
  if (path == nullptr || *path == '\0') return false;  // behaves like "no camera"
  const char* only = std::getenv("FAKECAM_INDEX");
  if (index != (only != nullptr && *only != '\0' ? std::atoi(only) : 0)) return false;
  return VideoCapture::open(String(path), CAP_ANY);
}

bool VideoCapture::read(OutputArray image) {
  static auto next = std::chrono::steady_clock::now();
  if (const char* fps = std::getenv("FAKECAM_FPS")) {
    std::this_thread::sleep_until(next);
    next = std::chrono::steady_clock::now() +
           std::chrono::microseconds(static_cast<long>(1e6 / std::atof(fps)));
  }
  const bool ok = isOpened() && grab() && retrieve(image);
  if (!ok) {
    image.release();
    release();
  }
  return ok;
}

}  // namespace cv
