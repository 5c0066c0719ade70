// The process's CPU time, for the benchmarks.
#pragma once

#include <ctime>

namespace support {

// CPU time of the whole process (every thread) so far, in ms.
inline double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace support
