#pragma once
// Waiting in tests for something another thread does: polls the condition until it holds or
// the limit passes, and gives its last answer. The limit only bounds a failing test; a
// passing one returns as soon as the condition holds.

#include <chrono>
#include <thread>

namespace quorvel::testing {

template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace quorvel::testing
