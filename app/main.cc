// gesture_detector: steer water in Minecraft with hand gestures in front of the webcam.
#include <cstdlib>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <utility>

#include "app/command_line.h"
#include "app/controller.h"
#include "app/entry_point.h"

int main(int argc, char** argv) {
  app::ensure_standard_streams();
  const app::CommandLine command_line = app::parse_command_line({argv + 1, argv + argc});
  if (const auto status = app::answer_without_starting(command_line, std::cout, std::cerr)) {
    return *status;
  }
  // The game shares the machine: image operations stay on this thread, as the models do.
  cv::setNumThreads(1);
  // The report says what went wrong; the camera library's own warnings before it ("can't open
  // camera by index", GStreamer's) only bury it. OPENCV_LOG_LEVEL still chooses, when it is set.
  if (std::getenv("OPENCV_LOG_LEVEL") == nullptr) {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  }
  return app::run_guarded(
      [&command_line](app::Stage& stage) {
        stage.enter("VYRGestureController start-up");
        app::ControllerParts parts = app::real_parts(command_line.camera);
        parts.low_light = command_line.low_light;
        app::VYRGestureController controller(std::move(parts));
        stage.enter("VYRGestureController::run");
        controller.run();
      },
      std::cout, std::cerr, std::cin);
}
