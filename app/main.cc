// gesture_detector: steer water in Minecraft with hand gestures in front of the webcam.
#include <iostream>
#include <opencv2/core.hpp>

#include "app/controller.h"
#include "app/entry_point.h"

int main() {
  app::ensure_standard_streams();
  // The game shares the machine: image operations stay on this thread, as the models do.
  cv::setNumThreads(1);
  return app::run_guarded(
      [](app::Stage& stage) {
        stage.enter("VYRGestureController start-up");
        app::VYRGestureController controller;
        stage.enter("VYRGestureController::run");
        controller.run();
      },
      std::cout, std::cerr, std::cin);
}
