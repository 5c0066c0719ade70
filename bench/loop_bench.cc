// loop_bench [--repeat N] [--no-low-light] [TESTDATA_DIR]
//
// Runs the recorded webcam sequences through the controller's real loop, with the real tracker and,
// when there is a display, the real HighGUI window, at 640x480 and at 1920x1080 (the frames scaled
// up), and prints per pass:
//   - CPU ms, split into the camera (decoding a JPEG frame, as an MJPEG webcam delivers it), frame
//     handling (mirror, RGB copy, drawing, vote, overlay), the tracker, and the display (imshow and
//     the key poll);
//   - minor page faults, split the same way;
//   - the tracker's time against bare inference of the same models, timed beside each pass;
//   - a bare loop on the same camera and window that only reads, mirrors and shows each frame, the
//     floor no program can go below, and what the program adds to it.
// The program runs as it does by default, conditioning dark frames, or with --no-low-light never
// (--low-light, the default, is accepted too). Last, the 640x480 frames, dark copies of them and
// heavy-noise copies (tools/dark_frames.h) run both ways, and the default's cost is printed beside
// that of --no-low-light on each.
// CPU time is the process's (every thread), so a loaded machine stretches it less than wall time.
// Each run has a process of its own, starting from a fresh heap as the program does. The first
// passes of each run are warm-up and not counted.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/controller.h"
#include "app/model_files.h"
#include "gesture/hand_tracker.h"
#include "gesture/model_settings.h"
#include "inference/xnn_runner.h"
#include "support/median.h"
#include "support/process_cpu.h"
#include "support/scratch_dir.h"
#include "support/shell_quote.h"
#include "tools/dark_frames.h"

namespace {

namespace fs = std::filesystem;
using support::median;
using support::ScratchDir;
using support::shell_quote;

constexpr size_t kWarmUpPasses = 10;

// Process CPU time and minor page faults so far.
struct Sample {
  double cpu_ms = 0;
  long faults = 0;

  static Sample now() {
    const double cpu_ms = support::process_cpu_ms();
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {cpu_ms, u.ru_minflt};
  }
  Sample operator-(const Sample& o) const { return {cpu_ms - o.cpu_ms, faults - o.faults}; }
  Sample& operator+=(const Sample& o) {
    cpu_ms += o.cpu_ms;
    faults += o.faults;
    return *this;
  }
};

// What one pass of the loop cost, by phase.
struct Pass {
  Sample camera, tracker, display, total;
  enum class Kind { kNoHand, kDetection, kTracking } kind = Kind::kNoHand;
  double bare_ms = 0;  // bare inference of the models this pass's tracker ran, timed beside it
};

// Collects passes. A pass runs from the start of one camera read to the start of the next; bare
// inference for the previous pass runs at the start of a read, before the new pass begins, and so
// counts in no pass.
class Recorder {
 public:
  explicit Recorder(std::function<double(Pass::Kind)> bare) : bare_(std::move(bare)) {}

  void begin_read() {
    const Sample t = Sample::now();
    if (open_) {
      current_.total = t - pass_start_;
      if (bare_) current_.bare_ms = bare_(current_.kind);
      passes_.push_back(current_);
    }
    current_ = Pass{};
    open_ = true;
    pass_start_ = Sample::now();
  }
  void end() {
    if (open_) {
      current_.total = Sample::now() - pass_start_;
      passes_.push_back(current_);
    }
    open_ = false;
  }
  Pass& current() { return current_; }
  const std::vector<Pass>& passes() const { return passes_; }

 private:
  std::function<double(Pass::Kind)> bare_;
  std::vector<Pass> passes_;
  Pass current_;
  Sample pass_start_;
  bool open_ = false;
};

// Adds the time a call takes to a phase of the current pass.
template <typename F>
auto timed(Sample& phase, F&& f) {
  const Sample start = Sample::now();
  struct Add {
    Sample& phase;
    Sample start;
    ~Add() { phase += Sample::now() - start; }
  } add{phase, start};
  return f();
}

// A camera that plays JPEG frames held in memory, as a webcam delivering MJPEG does: each read
// decodes one and hands it over in the loop's frame buffer. Closed after the last frame.
class MemoryCamera : public cv::VideoCapture {
 public:
  MemoryCamera(const std::vector<std::vector<uchar>>& frames, Recorder& rec)
      : frames_(frames), rec_(rec) {}
  bool isOpened() const override { return next_ < frames_.size(); }
  bool read(cv::OutputArray image) override {
    rec_.begin_read();
    if (next_ >= frames_.size()) return false;
    timed(rec_.current().camera,
          [&] { cv::imdecode(frames_[next_++], cv::IMREAD_COLOR).copyTo(image); });
    return true;
  }
  void release() override {
    rec_.end();
    next_ = frames_.size();
  }

 private:
  const std::vector<std::vector<uchar>>& frames_;
  Recorder& rec_;
  size_t next_ = 0;
};

class TimedDetector : public gesture::HandLandmarkDetector {
 public:
  TimedDetector(std::unique_ptr<gesture::HandLandmarkDetector> inner, Recorder& rec)
      : inner_(std::move(inner)), rec_(rec) {}
  gesture::HandsResult process(const cv::Mat& rgb) override {
    Pass& pass = rec_.current();
    gesture::HandsResult r = timed(pass.tracker, [&] { return inner_->process(rgb); });
    pass.kind = r.palm_detection_ran ? (r.multi_hand_landmarks.empty() ? Pass::Kind::kNoHand
                                                                       : Pass::Kind::kDetection)
                                     : Pass::Kind::kTracking;
    return r;
  }

 private:
  std::unique_ptr<gesture::HandLandmarkDetector> inner_;
  Recorder& rec_;
};

// The real HighGUI window when there is a display, else a window that shows nothing.
class TimedWindow : public app::PreviewWindow {
 public:
  TimedWindow(bool real, Recorder& rec) : real_(real), rec_(rec) {}
  void imshow(const std::string& title, const cv::Mat& image) override {
    timed(rec_.current().display, [&] {
      if (real_) window_.imshow(title, image);
    });
  }
  int waitKey(int delay_ms) override {
    return timed(rec_.current().display, [&] { return real_ ? window_.waitKey(delay_ms) : -1; });
  }
  bool closed(const std::string& title) override { return real_ && window_.closed(title); }
  void destroyAllWindows() override {
    if (real_) window_.destroyAllWindows();
  }

 private:
  bool real_;
  Recorder& rec_;
  app::HighGuiWindow window_;
};

// The recorded sequences, scaled to `size` and, when `darkening` is given, darkened (each frame
// from a seed of its own, the same on every run), written as JPEG files into `dir`, `repeat` times
// over.
void write_frames(const fs::path& data, cv::Size size, int repeat, const fs::path& dir,
                  const dark_frames::Darkening* darkening = nullptr) {
  fs::create_directories(dir);
  int n = 0;
  for (int r = 0; r < repeat; ++r) {
    for (const char* name : {"webcam_a", "webcam_b"}) {
      std::vector<fs::path> files;
      for (const auto& e : fs::directory_iterator(data / "sequences" / name)) {
        if (e.path().extension() == ".jpg") files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
      for (const fs::path& f : files) {
        const cv::Mat bgr = cv::imread(f.string());
        if (bgr.empty()) throw std::runtime_error(f.string() + ": not a readable image");
        cv::Mat scaled;
        cv::resize(bgr, scaled, size, 0, 0, cv::INTER_LINEAR);
        if (darkening != nullptr) scaled = dark_frames::darken(scaled, *darkening, n);
        cv::imwrite((dir / cv::format("frame_%05d.jpg", n++)).string(), scaled);
      }
    }
  }
}

// The JPEG files of `dir`, in name order, as bytes.
std::vector<std::vector<uchar>> read_frames(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<std::vector<uchar>> frames;
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    frames.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return frames;
}

// Runs the program's loop on `frames`; bare inference of the same models is timed beside each
// pass.
std::vector<Pass> run_program(const std::vector<std::vector<uchar>>& frames, bool display,
                              bool low_light) {
  const fs::path models = app::default_model_dir();
  inference::XnnRunner palm = inference::load_runner(models / gesture::model::kPalmModelFile,
                                                     gesture::model::kPalmSignature);
  inference::XnnRunner landmark = inference::load_runner(
      models / gesture::model::kLandmarkModelFile, gesture::model::kLandmarkSignature);
  Recorder rec([&](Pass::Kind kind) {
    const Sample start = Sample::now();
    if (kind != Pass::Kind::kTracking) palm.invoke();
    if (kind != Pass::Kind::kNoHand) landmark.invoke();
    return (Sample::now() - start).cpu_ms;
  });
  const ScratchDir home("loop_bench-home");
  std::ostringstream console;
  app::ControllerParts parts;
  parts.home_directory = [&home] { return home.path(); };
  parts.create_detector = [&rec, &models](const gesture::HandsOptions& o) {
    return std::make_unique<TimedDetector>(std::make_unique<gesture::Hands>(o, models), rec);
  };
  parts.open_camera = [&](int) { return std::make_unique<MemoryCamera>(frames, rec); };
  parts.window = std::make_unique<TimedWindow>(display, rec);
  parts.low_light = low_light;
  parts.out = &console;
  parts.clock = [] { return 0.0; };
  app::VYRGestureController controller(std::move(parts));
  controller.run();
  return rec.passes();
}

// Read, mirror, show: the same camera and window, nothing else.
std::vector<Pass> run_bare(const std::vector<std::vector<uchar>>& frames, bool display) {
  Recorder rec(nullptr);
  MemoryCamera camera(frames, rec);
  TimedWindow window(display, rec);
  cv::Mat frame;
  cv::Mat image;
  while (camera.isOpened()) {
    if (!camera.read(frame)) continue;
    cv::flip(frame, image, 1);
    window.imshow(app::kWindowTitle, image);
    window.waitKey(app::kKeyPollMs);
  }
  camera.release();
  window.destroyAllWindows();
  return rec.passes();
}

// One run in a process of its own, so that each starts from a fresh heap as the program does:
// `loop_bench --run program|reference|bare FRAMES_DIR` prints one line per pass (reference: the
// program with --no-low-light).
int child(const std::string& mode, const fs::path& dir) {
  cv::setNumThreads(1);  // as the program runs
  const bool display = std::getenv("DISPLAY") != nullptr;
  const std::vector<std::vector<uchar>> frames = read_frames(dir);
  const std::vector<Pass> passes =
      mode == "bare" ? run_bare(frames, display) : run_program(frames, display, mode == "program");
  for (const Pass& p : passes) {
    std::printf("%d %.6f %ld %.6f %ld %.6f %ld %.6f %ld %.6f\n", static_cast<int>(p.kind),
                p.camera.cpu_ms, p.camera.faults, p.tracker.cpu_ms, p.tracker.faults,
                p.display.cpu_ms, p.display.faults, p.total.cpu_ms, p.total.faults, p.bare_ms);
  }
  return 0;
}

// Runs a child and reads its passes, dropping the warm-up.
std::vector<Pass> run_child(const std::string& mode, const fs::path& dir) {
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string cmd = shell_quote(exe) + " --run " + mode + " " + shell_quote(dir.string());
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + cmd);
  std::vector<Pass> passes;
  int kind = 0;
  Pass p;
  while (std::fscanf(pipe, "%d %lf %ld %lf %ld %lf %ld %lf %ld %lf", &kind, &p.camera.cpu_ms,
                     &p.camera.faults, &p.tracker.cpu_ms, &p.tracker.faults, &p.display.cpu_ms,
                     &p.display.faults, &p.total.cpu_ms, &p.total.faults, &p.bare_ms) == 10) {
    p.kind = static_cast<Pass::Kind>(kind);
    passes.push_back(p);
  }
  if (::pclose(pipe) != 0 || passes.size() <= kWarmUpPasses) {
    throw std::runtime_error(mode + " run on " + dir.string() + " failed");
  }
  return {passes.begin() + kWarmUpPasses, passes.end()};
}

// The mean of one phase over the passes: CPU ms and minor page faults per pass.
struct Mean {
  double cpu_ms = 0;
  double faults = 0;
};

Mean mean(const std::vector<Pass>& passes, Sample Pass::*phase) {
  Sample sum;
  for (const Pass& p : passes) sum += p.*phase;
  const auto n = static_cast<double>(std::max<size_t>(passes.size(), 1));
  return {sum.cpu_ms / n, static_cast<double>(sum.faults) / n};
}

void print_row(const char* what, const std::vector<Pass>& passes, Sample Pass::*phase) {
  const Mean m = mean(passes, phase);
  std::printf("  %-52s %8.2f ms  %8.1f faults\n", what, m.cpu_ms, m.faults);
}

// Prints one frame size's figures; returns what the program adds to the bare loop, in CPU ms per
// pass.
double report(cv::Size size, const std::vector<Pass>& program, const std::vector<Pass>& bare) {
  std::vector<Pass> handling = program;
  for (Pass& x : handling) x.total = x.total - x.camera - x.tracker - x.display;
  std::printf(
      "%dx%d: %zu passes after %zu warm-up; means per pass: process CPU ms, minor page faults\n",
      size.width, size.height, program.size(), kWarmUpPasses);
  print_row("camera (JPEG decode into the frame)", program, &Pass::camera);
  print_row("frame handling (mirror, RGB copy, drawing, overlay)", handling, &Pass::total);
  print_row("tracker", program, &Pass::tracker);
  print_row("display (imshow, key poll)", program, &Pass::display);
  print_row("whole pass", program, &Pass::total);
  print_row("bare loop pass (read, mirror, show)", bare, &Pass::total);
  const double added = mean(program, &Pass::total).cpu_ms - mean(bare, &Pass::total).cpu_ms;
  std::printf("  %-52s %8.2f ms\n", "added by the program (whole pass - bare loop pass)", added);

  const struct {
    Pass::Kind kind;
    const char* name;
  } kinds[] = {{Pass::Kind::kTracking, "tracking passes: tracker / bare landmark inference"},
               {Pass::Kind::kDetection, "detection passes: tracker / bare palm+landmark"},
               {Pass::Kind::kNoHand, "passes without a hand: tracker / bare palm"}};
  for (const auto& k : kinds) {
    std::vector<double> tracker, inference;
    for (const Pass& x : program) {
      if (x.kind != k.kind) continue;
      tracker.push_back(x.tracker.cpu_ms);
      inference.push_back(x.bare_ms);
    }
    if (tracker.empty()) continue;
    std::printf("  %-52s %8.3fx  (%.2f / %.2f ms, medians of %zu)\n", k.name,
                median(tracker) / median(inference), median(tracker), median(inference),
                tracker.size());
  }
  return added;
}

// The dark frames of the low-light figures: the exposure cut to a third, and a camera at high gain.
const dark_frames::Darkening& kBenchDarkening = dark_frames::kDarkenings[0];
const dark_frames::Darkening& kBenchHeavyNoise = dark_frames::kDarkenings[dark_frames::kHeavyNoise];

// One kind of frames run both ways.
struct SideBySide {
  const char* kind;
  std::vector<Pass> reference;  // --no-low-light
  std::vector<Pass> program;    // the default
};

// The default's cost beside that of --no-low-light, per kind of frames.
void report_low_light(const std::vector<SideBySide>& runs) {
  std::printf(
      "low light at 640x480: means per pass, process CPU ms; dark frames: %s; heavy "
      "noise: %s\n",
      std::string(kBenchDarkening.name).c_str(), std::string(kBenchHeavyNoise.name).c_str());
  std::printf("  %-34s %14s %10s %8s\n", "", "--no-low-light", "default", "ratio");
  for (const SideBySide& run : runs) {
    for (const auto& [phase, what] :
         {std::pair{&Pass::tracker, "tracker"}, std::pair{&Pass::total, "whole pass"}}) {
      const double a = mean(run.reference, phase).cpu_ms;
      const double b = mean(run.program, phase).cpu_ms;
      std::printf("  %-34s %14.2f %10.2f %7.2fx\n", (std::string(run.kind) + ": " + what).c_str(),
                  a, b, b / a);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--run") {
    try {
      return child(argv[2], argv[3]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "loop_bench: %s\n", e.what());
      return 1;
    }
  }
  // `loop_bench --write-frames WxH REPEAT DIR [DARKENING]`: only writes the scaled frames, darkened
  // the DARKENING'th way of tools/dark_frames.h when given, for a run of the real program on them
  // (bench/binary_cpu.sh).
  if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--write-frames") {
    int width = 0, height = 0;
    if (std::sscanf(argv[2], "%dx%d", &width, &height) != 2 || width < 1 || height < 1) return 2;
    const dark_frames::Darkening* darkening = nullptr;
    if (argc == 6) {
      const int d = std::atoi(argv[5]);
      if (d < 0 || static_cast<size_t>(d) >= dark_frames::kDarkenings.size()) return 2;
      darkening = &dark_frames::kDarkenings[static_cast<size_t>(d)];
    }
    try {
      write_frames(GD_TESTDATA_DIR, {width, height}, std::max(1, std::atoi(argv[3])), argv[4],
                   darkening);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "loop_bench: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  fs::path data = GD_TESTDATA_DIR;
  int repeat = 2;
  bool low_light = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--low-light" || arg == "--no-low-light") {
      low_light = arg == "--low-light";
    } else if (arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "usage: loop_bench [--repeat N] [--no-low-light] [TESTDATA_DIR]\n");
      return 2;
    } else {
      data = arg;
    }
  }
  try {
    const ScratchDir scratch("loop_bench");
    std::printf("loop_bench: the controller's loop on %s, %d times over, 1 thread, %s\n",
                (data / "sequences").c_str(), repeat,
                std::getenv("DISPLAY") != nullptr ? "real HighGUI window"
                                                  : "no display: the window shows nothing");
    std::vector<double> added;
    for (const cv::Size size : {cv::Size(640, 480), cv::Size(1920, 1080)}) {
      const fs::path dir = scratch.path() / cv::format("%dx%d", size.width, size.height);
      write_frames(data, size, repeat, dir);
      const std::vector<Pass> program = run_child(low_light ? "program" : "reference", dir);
      const std::vector<Pass> bare = run_child("bare", dir);
      added.push_back(report(size, program, bare));
    }
    std::printf("added CPU per pass, 1920x1080 against 640x480: %.2fx\n", added[1] / added[0]);
    const fs::path bright = scratch.path() / "640x480";
    const fs::path dark = scratch.path() / "640x480-dark";
    const fs::path noisy = scratch.path() / "640x480-heavy-noise";
    write_frames(data, {640, 480}, repeat, dark, &kBenchDarkening);
    write_frames(data, {640, 480}, repeat, noisy, &kBenchHeavyNoise);
    report_low_light(
        {{"bright frames", run_child("reference", bright), run_child("program", bright)},
         {"dark frames", run_child("reference", dark), run_child("program", dark)},
         {"heavy-noise frames", run_child("reference", noisy), run_child("program", noisy)}});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "loop_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
