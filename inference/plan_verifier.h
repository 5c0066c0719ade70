// The one check of a whole plan (plan.h) before XNNPACK sees it. Debian's XNNPACK keeps its
// asserts, and what it does not assert it may read or write out of bounds, so all it needs of a
// graph that a plan can show is checked here, whatever made the plan:
//   - values: at most kMaxDims dimensions, none 0; static ones as large as their data; the
//     external ones first, with the ids XNNPACK reserves for them;
//   - bindings: each external value bound exactly once, and each model input and output buffer
//     covered exactly by the values bound to it;
//   - nodes, in order: the inputs their kind takes, the weights among them static and sized for the
//     node; every value read is static, a model input or written by an earlier node; every value
//     written is written by one node only, and is an activation or a model output; each node's
//     result has the dimensions XNNPACK computes for it;
//   - every activation written is read (XNNPACK would drop it and leave its node without memory),
//     and every model output written;
//   - memory: each node's own allocations, and the whole (buffers, weights, XNNPACK's workspace and
//     every node's allocations) within kMaxPlannedBytes.
// inference/xnnpack_asserts.md maps XNNPACK's asserts to these checks. Takes time linear in the
// plan's size.
#pragma once

#include <cstdint>

#include "inference/plan.h"

namespace inference {

// The most memory a plan may take: buffers, weights, XNNPACK's workspace, packed weights and
// tables. The hand models take well under 100 MiB.
inline constexpr uint64_t kMaxPlannedBytes = uint64_t{512} << 20;

// Throws ModelError "<model>: <item>: <what>", the item a node's operator, a value's tensor, a
// model input or output, or the model.
void verify_plan(const Plan& plan);

// What the plan takes in memory, as verify_plan counts it.
uint64_t planned_bytes(const Plan& plan);

}  // namespace inference
