// libfakecam.so, an LD_PRELOAD shim: makes cv::VideoCapture(int) open a video file or an image
// sequence named by FAKECAM instead of a camera device, so that the real program can be driven end
// to end without a webcam:
//
//   FAKECAM=frames/frame_%03d.jpg LD_PRELOAD=build/tools/libfakecam.so build/app/gesture_detector
//
// FAKECAM unset or empty: no camera opens. FAKECAM_INDEX (default 0): the one camera number that
// opens, to check which camera a program asks for (read as OpenCV reads it: a number of 100 or more
// with the default back-end is a back-end and a camera below 100). When the source runs out, the
// capture is released, so isOpened() turns false and the program's loop ends normally. FAKECAM_FPS
// (optional) paces reads like a camera would. FAKECAM_COUNT (optional) names a file that always
// holds the number of frames delivered so far, for benchmarks that watch the program from outside.
// FAKECAM_STALL=1 (optional) makes a camera that stops delivering but stays open, as a webcam whose
// stream stalled (USB bandwidth, a driver hiccup): once the source runs out, every read fails
// (paced as above) and isOpened() stays true.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>

namespace cv {

// As OpenCV's own constructor does, this one opens through this class's open(), not an override's.
VideoCapture::VideoCapture(int index, int apiPreference) : throwOnFail(false) {
  VideoCapture::open(index, apiPreference);
}

bool VideoCapture::open(int index, int apiPreference) {
  const char* path = std::getenv("FAKECAM");
  if (path == nullptr || *path == '\0') return false;  // behaves like "no camera"
  // As OpenCV does: with any back-end, 100 or more is a back-end plus a camera number below 100.
  if (apiPreference == CAP_ANY) index %= 100;
  const char* only = std::getenv("FAKECAM_INDEX");
  if (index != (only != nullptr && *only != '\0' ? std::atoi(only) : 0)) return false;
  // A numbered image sequence is read by OpenCV's own reader, one image at a time, so that frames
  // may change size or colour format as a camera's can; FFmpeg's reader takes the first frame's
  // for all and can crash on a later one.
  const bool sequence = std::string(path).find('%') != std::string::npos;
  return VideoCapture::open(String(path), sequence ? CAP_IMAGES : CAP_ANY);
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
    static const bool stall = [] {
      const char* value = std::getenv("FAKECAM_STALL");
      return value != nullptr && std::string(value) == "1";
    }();
    if (!stall) release();
  } else if (const char* count_file = std::getenv("FAKECAM_COUNT")) {
    // One fixed-width line rewritten in place: a reader never sees it shorter or empty.
    static long delivered = 0;
    static const int fd = ::open(count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%20ld\n", ++delivered);
    if (fd >= 0 && ::pwrite(fd, line, static_cast<size_t>(n), 0) != n) std::perror(count_file);
  }
  return ok;
}

}  // namespace cv
