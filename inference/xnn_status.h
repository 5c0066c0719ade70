// XNNPACK's status codes by name, and the check that turns a failed call into an error.
#pragma once

#include <xnnpack.h>

#include <string>

namespace inference {

const char* status_name(xnn_status s);

// Throws std::runtime_error "<where>: XNNPACK failed <what>: <status>" unless `s` is success.
void check_xnn(xnn_status s, const std::string& where, const std::string& what);

}  // namespace inference
