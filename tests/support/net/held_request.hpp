#pragma once
// A pass run while the exchange simulator holds one of its requests back: what the user does
// while a pass waits on the exchange (a switch of the trading mode, say) happens at that moment.

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "support/eventually.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::testing {

// Scripts `late` (a delayed answer: SimFault::delayed(...).on(path, method), its after() too),
// runs `pass` on a thread of its own, and once the request it delays has reached the simulator
// runs `meanwhile` on the caller's thread, then waits for the pass to end. False when that
// request never came (`meanwhile` runs all the same and the pass is waited for).
inline bool run_while_request_held(ExchangeSim& sim, SimFault late, const std::function<void()>& pass,
                                   const std::function<void()>& meanwhile) {
  const std::size_t earlier = sim.requests().size();
  const std::string method = late.method;
  const std::string path = late.path;
  const std::size_t wanted = static_cast<std::size_t>(late.skip) + 1;
  sim.script_fault(std::move(late));
  auto held = [&] {
    const auto requests = sim.requests();
    std::size_t seen = 0;
    for (std::size_t i = earlier; i < requests.size(); ++i)
      if ((method.empty() || requests[i].method == method) && requests[i].path == path) ++seen;
    return seen >= wanted;
  };
  std::thread running(pass);
  const bool arrived = eventually(held);
  meanwhile();
  running.join();
  return arrived;
}

}  // namespace quorvel::testing
