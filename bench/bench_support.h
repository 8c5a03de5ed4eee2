// Small pieces the benchmarks share: a log writer that drops everything
// (so logging does not time itself), milliseconds, and percentiles.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace veltrano::bench {

class NullWriter final : public core::LogWriter {
 public:
  core::Result<std::size_t> Write(std::string_view b) override { return b.size(); }
};

inline double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The p-th fraction (0..1) of the samples, nearest rank; 0 when there are none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace veltrano::bench
