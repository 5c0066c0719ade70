// Camera frames of every layout through the real loop: 8-bit gray and BGRA frames are handled as
// their BGR equivalents, BGR frames pass without a copy, and any other frame ends in the
// fatal-error report with one line naming what came and what was expected.
#include "app/camera_frame.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "app/entry_point.h"
#include "tests/controller_rig.h"

namespace {

using namespace test_support;

// Records the frames the loop hands to the detector; finds no hand.
class RecordingDetector : public gesture::HandLandmarkDetector {
 public:
  explicit RecordingDetector(std::shared_ptr<std::vector<cv::Mat>> seen) : seen_(std::move(seen)) {}
  gesture::HandsResult process(const cv::Mat& rgb) override {
    seen_->push_back(rgb.clone());
    return {};
  }

 private:
  std::shared_ptr<std::vector<cv::Mat>> seen_;
};

struct LoopResult {
  std::vector<cv::Mat> seen;   // by the detector
  std::vector<cv::Mat> shown;  // in the window
  std::string err;             // the fatal report's trace, if any
};

// Start-up and the loop over one camera frame, inside the program's guarded region.
LoopResult run_one_frame(const cv::Mat& frame) {
  TempDir home;
  Rig rig;
  auto seen = std::make_shared<std::vector<cv::Mat>>();
  std::ostringstream out, err;
  std::istringstream in("\n");
  app::run_guarded(
      [&](app::Stage& stage) {
        app::VYRGestureController controller(rig.parts(
            home.path(),
            [frame] { return std::make_unique<FakeCamera>(std::vector<cv::Mat>{frame}); },
            [seen](const gesture::HandsOptions&) {
              return std::make_unique<RecordingDetector>(seen);
            }));
        stage.enter("VYRGestureController::run");
        controller.run();
      },
      out, err, in);
  return {*seen, rig.window->shown, err.str()};
}

bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.type() == b.type() && a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

TEST(CameraFrames, GrayAndBgraFramesAreHandledLikeTheirBgrEquivalents) {
  cv::Mat gray(120, 200, CV_8UC1);
  cv::randu(gray, 0, 256);
  cv::Mat bgra(120, 200, CV_8UC4);
  cv::randu(bgra, 0, 256);
  cv::Mat gray_as_bgr, bgra_as_bgr;
  cv::cvtColor(gray, gray_as_bgr, cv::COLOR_GRAY2BGR);
  cv::cvtColor(bgra, bgra_as_bgr, cv::COLOR_BGRA2BGR);
  for (const auto& [frame, equivalent] : {std::pair{gray, gray_as_bgr}, {bgra, bgra_as_bgr}}) {
    SCOPED_TRACE(cv::typeToString(frame.type()));
    const LoopResult got = run_one_frame(frame);
    const LoopResult want = run_one_frame(equivalent);
    EXPECT_EQ(got.err, "");
    ASSERT_EQ(got.seen.size(), 1U);
    ASSERT_EQ(got.shown.size(), 1U);
    ASSERT_EQ(want.seen.size(), 1U);
    EXPECT_TRUE(same(got.seen[0], want.seen[0]));
    EXPECT_TRUE(same(got.shown[0], want.shown[0]));
  }
}

TEST(CameraFrames, BgrFramesPassWithoutACopy) {
  const cv::Mat bgr(4, 6, CV_8UC3, cv::Scalar(1, 2, 3));
  cv::Mat converted;
  EXPECT_EQ(app::bgr_frame(bgr, converted).data, bgr.data);
  EXPECT_TRUE(converted.empty());
}

TEST(CameraFrames, UnusableFramesEndInTheFatalReportWithOneLine) {
  struct Unusable {
    cv::Mat frame;
    std::string line;
  };
  const std::string expected = ", expected 8-bit gray, BGR or BGRA (CV_8UC1, CV_8UC3 or CV_8UC4)";
  for (const Unusable& u : {Unusable{cv::Mat(480, 640, CV_8UC2, cv::Scalar(0)),
                                     "Unsupported camera frame: CV_8UC2 640x480" + expected},
                            Unusable{cv::Mat(48, 64, CV_16UC3, cv::Scalar(0)),
                                     "Unsupported camera frame: CV_16UC3 64x48" + expected},
                            Unusable{cv::Mat(48, 64, CV_32FC3, cv::Scalar(0)),
                                     "Unsupported camera frame: CV_32FC3 64x48" + expected},
                            Unusable{cv::Mat(48, 64, CV_8UC(5), cv::Scalar(0)),
                                     "Unsupported camera frame: CV_8UC5 64x48" + expected}}) {
    SCOPED_TRACE(u.line);
    const LoopResult r = run_one_frame(u.frame);
    EXPECT_TRUE(r.seen.empty());
    EXPECT_TRUE(r.shown.empty());
    EXPECT_NE(r.err.find("in VYRGestureController::run\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + u.line + "\n")) << r.err;
  }
}

}  // namespace
