/*
 * Builds an XNNPACK runtime from a parsed model and runs it over buffers bound once at
 * construction. The order is fixed: initialise the library, lower the model, create the runtime,
 * then bind the buffers. Running the model reads and writes through those bindings, so a caller
 * fills the input spans before invoke() and reads the output spans after it.
 */
#include "inference/xnn_runner.h"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "inference/xnn_graph.h"
#include "inference/xnn_status.h"

namespace inference {

void XnnRunner::RuntimeDeleter::operator()(xnn_runtime* runtime) const {
  xnn_delete_runtime(runtime);
}

void XnnRunner::ThreadpoolDeleter::operator()(pthreadpool* threadpool) const {
  pthreadpool_destroy(threadpool);
}

XnnRunner::XnnRunner(const TfliteModel& model, int threads) : name_(model.name()) {
  if (const xnn_status s = xnn_initialize(/*allocator=*/nullptr); s != xnn_status_success) {
    throw std::runtime_error(std::string("XNNPACK failed to initialise: ") + status_name(s));
  }
  // For one thread or fewer the pool stays null, which XNNPACK takes as running on the calling
  // thread.
  if (threads > 1) threadpool_.reset(pthreadpool_create(static_cast<size_t>(threads)));

  graph_ = std::make_unique<XnnGraph>(build_graph(model));
  xnn_runtime_t runtime = nullptr;
  check_xnn(xnn_create_runtime_v2(graph_->subgraph.get(), threadpool_.get(), /*flags=*/0, &runtime),
            name_, "creating the runtime");
  // Owned before the next check, so that a throw from it still deletes the runtime.
  runtime_.reset(runtime);
  graph_->subgraph.reset();  // the runtime keeps what it needs of it
  check_xnn(xnn_setup_runtime(runtime_.get(), graph_->bindings.size(), graph_->bindings.data()),
            name_, "setting up the runtime");
}

XnnRunner::XnnRunner(XnnRunner&& other) noexcept = default;

// Written out because a defaulted move assignment goes in declaration order and would replace
// graph_ while the old runtime still exists.
XnnRunner& XnnRunner::operator=(XnnRunner&& other) noexcept {
  // The old runtime goes first, before the graph it points into.
  runtime_ = std::move(other.runtime_);
  threadpool_ = std::move(other.threadpool_);
  graph_ = std::move(other.graph_);
  name_ = std::move(other.name_);
  return *this;
}

XnnRunner::~XnnRunner() = default;

size_t XnnRunner::num_inputs() const { return graph_->inputs.size(); }
size_t XnnRunner::num_outputs() const { return graph_->outputs.size(); }

std::span<float> XnnRunner::input(size_t i) {
  TensorBuffer& b = graph_->inputs[i];
  // Ends at `size`, leaving out the slack that `data` holds beyond it for XNNPACK's reads.
  return {b.data.data(), b.size};
}

std::span<const float> XnnRunner::output(size_t i) const { return graph_->outputs[i].data; }

void XnnRunner::invoke() {
  check_xnn(xnn_invoke_runtime(runtime_.get()), name_, "running the model");
}

XnnRunner load_runner(const std::filesystem::path& file, const ModelSignature& signature) {
  std::error_code ec;
  // With the error_code overload a path that cannot be examined gives false instead of a
  // filesystem_error, so it too ends as a ModelError.
  if (!std::filesystem::is_regular_file(file, ec)) {
    throw ModelError(file.string() + ": model file not found");
  }
  return load_runner(read_model_file(file), signature);
}

XnnRunner load_runner(ModelFile file, const ModelSignature& signature) {
  const TfliteModel model = TfliteModel::parse(std::move(file));
  model.require(signature);
  try {
    return XnnRunner(model);
  } catch (const std::bad_alloc&) {  // within the cap, but more than this process may have
    model.fail("model", "out of memory while building its runner");
  }
}

}  // namespace inference
