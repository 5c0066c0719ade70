// libFuzzer entry point: each input is a would-be model file, run through the reader and the
// runner.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/model_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::run_model_input({data, size});
  return 0;
}
