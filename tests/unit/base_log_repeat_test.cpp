// The repeat filter that keeps one failing peer from flooding the console: a run of identical
// lines is written once a minute with its count (each line written stands for that many).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace quorvel::log {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

TEST(RepeatFilter, AnIdenticalLineIsWrittenOnceAMinuteWithItsCount) {
  RepeatFilter filter;
  const RepeatFilter::TimePoint t0{};
  struct Step {
    std::chrono::milliseconds at;
    std::string line;
    Lines written;
  } steps[] = {
      {0ms, "push failed: 503", {"push failed: 503"}},
      {1s, "push failed: 503", {}},
      {3s, "push failed: 503", {}},
      {59'999ms, "push failed: 503", {}},
      {60s, "push failed: 503", {"push failed: 503 (repeated 4 times)"}},
      {61s, "push failed: 503", {}},
      // Another text goes out at once, after the count of the run it ends.
      {62s, "push failed: 502", {"push failed: 503", "push failed: 502"}},
      {62'500ms, "push failed: 502", {}},
      {62'600ms, "push failed: 502", {}},
      {63s, "push failed: 503", {"push failed: 502 (repeated 2 times)", "push failed: 503"}},
      // Nothing held back in between: the next one after a minute carries no count.
      {200s, "push failed: 503", {"push failed: 503"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(filter.admit(s.line, t0 + s.at), s.written);
  }
}

}  // namespace
}  // namespace quorvel::log
