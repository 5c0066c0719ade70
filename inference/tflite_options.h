// Reads the builtin options table of one operator into its OpOptions, field by field by the
// schema's names (as TFLite's own ParseConv2D and its siblings do).
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <string>

#include "inference/flatbuffer_walker.h"
#include "inference/tflite_model.h"

namespace inference {

// Fills op.options for the ops that carry options; `op.code` must be set. An absent table leaves
// every field at its schema default; a table of another union type than the op's is an error.
void read_builtin_options(FlatbufferWalker& w, const flatbuffers::Table* op_table, Operator& op,
                          const std::string& item);

}  // namespace inference
