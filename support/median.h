// The median of timing samples, for the benchmarks.
#pragma once

#include <algorithm>
#include <vector>

namespace support {

// The middle value, or the mean of the two middle values for an even count; 0 for no values.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t half = v.size() / 2;
  return v.size() % 2 == 1 ? v[half] : (v[half - 1] + v[half]) / 2;
}

}  // namespace support
