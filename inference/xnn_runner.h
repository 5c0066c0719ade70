// Runs one TFLite model on XNNPACK's subgraph API.
//
// Construction lowers the model's graph to an XNNPACK subgraph (fp16 constants behind DEQUANTIZE
// become fp32 static weights, converted once), checks every operator's inputs, outputs and shapes
// against what the op needs, and creates one runtime bound to buffers the runner owns. Per call,
// the caller fills input(), calls invoke() and reads output(); nothing is allocated or checked on
// that path.
//
// Lifetimes: the runner copies what it needs from the TfliteModel, which may be dropped afterwards.
// The static weight data is owned by the runner and outlives the runtime that points at it.
#pragma once

#include <pthreadpool.h>
#include <xnnpack.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "inference/tflite_model.h"

namespace inference {

// The most memory a runner may plan for one model: buffers, weights, activations and XNNPACK's
// indirection tables. The hand models plan well under 100 MiB.
inline constexpr uint64_t kMaxPlannedBytes = uint64_t{512} << 20;

class XnnRunner {
 public:
  // Throws ModelError for an unsupported op, inconsistent shapes or a plan over kMaxPlannedBytes,
  // std::runtime_error when XNNPACK itself fails. Every check runs before anything large is
  // allocated. `threads` 1 runs on the calling thread only.
  explicit XnnRunner(const TfliteModel& model, int threads = 1);

  const std::string& name() const { return name_; }
  size_t num_inputs() const { return inputs_.size(); }
  size_t num_outputs() const { return outputs_.size(); }

  // The input buffer, in the model's NHWC layout; valid for the runner's life.
  std::span<float> input(size_t i = 0) { return {inputs_[i].data.data(), inputs_[i].size}; }
  // Output i in the order of the model's subgraph outputs.
  std::span<const float> output(size_t i) const { return outputs_[i].data; }
  const std::vector<int32_t>& input_shape(size_t i = 0) const { return inputs_[i].shape; }
  const std::vector<int32_t>& output_shape(size_t i) const { return outputs_[i].shape; }

  void invoke();

 private:
  struct RuntimeDeleter {
    void operator()(xnn_runtime_t r) const { xnn_delete_runtime(r); }
  };
  struct ThreadpoolDeleter {
    void operator()(pthreadpool_t p) const { pthreadpool_destroy(p); }
  };
  struct Buffer {
    std::vector<float> data;  // inputs carry XNN_EXTRA_BYTES of readable slack past `size`
    size_t size = 0;
    std::vector<int32_t> shape;
  };
  friend class Lowering;

  std::string name_;
  // Declared before the runtime so that they are destroyed after it.
  std::vector<std::vector<float>> static_data_;
  std::vector<Buffer> inputs_;
  std::vector<Buffer> outputs_;
  std::unique_ptr<pthreadpool, ThreadpoolDeleter> threadpool_;
  std::unique_ptr<xnn_runtime, RuntimeDeleter> runtime_;
};

// Loads a model file, checks it against what the caller relies on, and only then builds a runner
// for it; a missing file, a malformed one and one with another signature are each a ModelError
// naming the file's path.
XnnRunner load_runner(const std::filesystem::path& file, const ModelSignature& signature);

}  // namespace inference
