/*
 * Checks that values wrapped in Guarded and RWGuarded can be changed from several threads without
 * losing updates. The value is reached through a function that runs under the lock, or through
 * copy().
 */
#include "core/guarded.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace veltrano::core {
namespace {

TEST(GuardedTest, ConcurrentUpdatesAreNotLost) {
  Guarded<std::map<std::string, int>> counts;
  RWGuarded<long> total{0L};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        counts.withLock([&](auto& m) { ++m["hits"]; });
        total.withWrite([](long& v) { ++v; });
        (void)total.withRead([](const long& v) { return v; });
      }
    });
  }
  for (auto& t : ts) t.join();
  // Four threads add 10000 each. An unguarded read-add-write could lose steps and end below 40000.
  EXPECT_EQ(counts.withLock([](const auto& m) { return m.at("hits"); }), 40000);
  EXPECT_EQ(total.copy(), 40000);
  const auto& constCounts = counts;
  EXPECT_EQ(constCounts.copy().size(), 1u);
}

}  // namespace
}  // namespace veltrano::core
