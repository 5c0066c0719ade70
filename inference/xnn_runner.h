// Runs one TFLite model on XNNPACK's subgraph API.
//
// Construction lowers the model to an XNNPACK graph (xnn_graph.h: fp16 constants behind DEQUANTIZE
// become fp32 static weights, converted once; every operator's inputs, outputs and shapes are
// checked against what the op needs) and creates one runtime bound to the graph's buffers. Per
// call, the caller fills input(), calls invoke() and reads output(); nothing is allocated or
// checked on that path.
//
// Lifetimes: the runner copies what it needs from the TfliteModel, which may be dropped afterwards.
// It owns the graph (weights and buffers) and the runtime that points into it, and destroys the
// runtime first. Move-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "inference/tflite_model.h"

// XNNPACK's and pthreadpool's handle types; their headers stay inside inference/.
struct xnn_runtime;
struct pthreadpool;

namespace inference {

struct XnnGraph;

class XnnRunner {
 public:
  // Throws ModelError for an unsupported op, inconsistent shapes or a plan over the cap on planned
  // memory (512 MiB, XNNPACK's own allocations included), std::runtime_error when XNNPACK itself
  // fails. Every check runs before anything large is allocated. `threads` 1 runs on the calling
  // thread only.
  explicit XnnRunner(const TfliteModel& model, int threads = 1);
  XnnRunner(XnnRunner&& other) noexcept;
  XnnRunner& operator=(XnnRunner&& other) noexcept;
  ~XnnRunner();

  const std::string& name() const { return name_; }
  size_t num_inputs() const;
  size_t num_outputs() const;

  // The input buffer, in the model's NHWC layout; valid for the runner's life.
  std::span<float> input(size_t i = 0);
  // Output i in the order of the model's subgraph outputs.
  std::span<const float> output(size_t i) const;

  void invoke();

 private:
  struct RuntimeDeleter {
    void operator()(xnn_runtime* runtime) const;
  };
  struct ThreadpoolDeleter {
    void operator()(pthreadpool* threadpool) const;
  };

  std::string name_;
  // Declared before the runtime so that it is destroyed after it.
  std::unique_ptr<XnnGraph> graph_;
  std::unique_ptr<pthreadpool, ThreadpoolDeleter> threadpool_;
  std::unique_ptr<xnn_runtime, RuntimeDeleter> runtime_;
};

// Loads a model file, checks it against what the caller relies on, and only then builds a runner
// for it; a missing file, a malformed one and one with another signature are each a ModelError
// naming the file's path.
XnnRunner load_runner(const std::filesystem::path& file, const ModelSignature& signature);
// The same for a file already read: parses these very bytes, reading nothing again.
XnnRunner load_runner(ModelFile file, const ModelSignature& signature);

}  // namespace inference
