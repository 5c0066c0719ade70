/*
 * Turns XNNPACK status codes into words and throws with them when a call did not succeed, so code
 * after check_xnn runs only on success.
 */
#include "inference/xnn_status.h"

#include <stdexcept>

namespace inference {

const char* status_name(xnn_status s) {
  switch (s) {
    case xnn_status_success:
      return "success";
    case xnn_status_uninitialized:
      return "uninitialized";
    case xnn_status_invalid_parameter:
      return "invalid parameter";
    case xnn_status_invalid_state:
      return "invalid state";
    case xnn_status_unsupported_parameter:
      return "unsupported parameter";
    case xnn_status_unsupported_hardware:
      return "unsupported hardware";
    case xnn_status_out_of_memory:
      return "out of memory";
  }
  // Reached by a value outside the cases above; with no default in the switch, compilers can warn
  // about an enumerator left out.
  return "unknown status";
}

void check_xnn(xnn_status s, const std::string& where, const std::string& what) {
  if (s != xnn_status_success) {
    throw std::runtime_error(where + ": XNNPACK failed " + what + ": " + status_name(s));
  }
}

}  // namespace inference
