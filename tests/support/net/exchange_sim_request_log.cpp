// The exchange simulator's request log: every REST request that reaches the weight count,
// with the weight it was charged, so tests and benchmarks can tell what a piece of work cost
// against the exchange's per-minute budget.

#include "support/net/exchange_sim_state.hpp"

namespace quorvel::testing {

namespace sim {

namespace {
constexpr std::size_t kLogCap = 200'000;
}

void log_request(State& s, const Endpoint& ep, const Ctx& c, std::int64_t now) {
  SimRequestLogEntry e;
  e.method = ep.method;
  e.path = ep.path;
  e.market = ep.market;
  e.weight = !s.options.count_weight ? 0 : ep.weight ? ep.weight(c) : 1;
  e.time_ms = now;
  e.minute = now / 60000;
  e.connection_id = c.req.connection_id;
  s.request_log.push_back(std::move(e));
  while (s.request_log.size() > kLogCap) s.request_log.pop_front();
}

}  // namespace sim

std::vector<SimRequestLogEntry> ExchangeSim::request_log() const {
  std::lock_guard lk(state_->mu);
  return {state_->request_log.begin(), state_->request_log.end()};
}

void ExchangeSim::clear_request_log() {
  std::lock_guard lk(state_->mu);
  state_->request_log.clear();
}

int total_weight(const std::vector<SimRequestLogEntry>& log) {
  int sum = 0;
  for (const auto& e : log) sum += e.weight;
  return sum;
}

std::map<std::int64_t, int> weight_per_minute(const std::vector<SimRequestLogEntry>& log) {
  std::map<std::int64_t, int> out;
  for (const auto& e : log) out[e.minute] += e.weight;
  return out;
}

std::size_t count_requests(const std::vector<SimRequestLogEntry>& log, const std::string& path,
                           const std::string& method) {
  std::size_t n = 0;
  for (const auto& e : log)
    if (e.path == path && (method.empty() || e.method == method)) ++n;
  return n;
}

}  // namespace quorvel::testing
