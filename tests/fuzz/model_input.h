// What the model fuzzer does with one input, shared with the unit test that replays saved inputs:
// parse the bytes as a model file, lower it to an XNNPACK runner and, when its tensors are small,
// run it once. A rejection (ModelError, or XNNPACK refusing the graph) is an expected outcome;
// anything else, a crash, a sanitizer report or any other exception, is a finding.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "inference/tflite_model.h"
#include "inference/xnn_runner.h"

namespace fuzzing {

// Models with more tensor elements than this are built but not run, so that one input cannot
// spend seconds in a convolution.
inline constexpr size_t kMaxRunElements = size_t{1} << 14;

enum class Outcome { kRejected, kBuilt, kRan };

inline Outcome run_model_input(std::span<const uint8_t> bytes) {
  try {
    const inference::TfliteModel model =
        inference::TfliteModel::parse({bytes.begin(), bytes.end()}, "fuzz.tflite");
    inference::XnnRunner runner(model);
    size_t elements = 0;
    for (const inference::Tensor& t : model.tensors()) elements += t.num_elements();
    if (elements > kMaxRunElements) return Outcome::kBuilt;
    for (size_t i = 0; i < runner.num_inputs(); ++i) {
      const std::span<float> in = runner.input(i);
      for (size_t k = 0; k < in.size(); ++k) in[k] = static_cast<float>(k % 7) * 0.25F - 0.75F;
    }
    runner.invoke();
    return Outcome::kRan;
  } catch (const inference::ModelError&) {
    return Outcome::kRejected;
  } catch (const std::runtime_error&) {  // XNNPACK refused what the checks let through
    return Outcome::kRejected;
  }
}

}  // namespace fuzzing
