// The exchange's upkeep of its stream connections: it pings every connection (futures every
// 3 minutes, spot and the WebSocket API every 20 seconds), cuts a connection that leaves a
// ping without a pong for too long (futures 10 minutes, spot 1 minute) and ends every
// connection after 24 hours. Only a pong that echoes a ping's payload answers it: unsolicited
// pongs are allowed but keep nothing alive. Runs on the simulator's worker thread, on the real
// (steady) clock; the intervals are options.

#include <algorithm>

#include "support/net/exchange_sim_state.hpp"

namespace quorvel::testing::sim {

std::chrono::steady_clock::time_point upkeep_streams(State& s) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // Nothing to do: look again in a while (a new connection wakes the worker earlier).
  Clock::time_point next = now + std::chrono::seconds(1);
  for (StreamConn& c : s.conns) {
    if (c.ending || !c.peer->is_open()) continue;
    const bool futures = c.market == SimMarket::futures;
    const auto interval = futures ? s.options.futures_ping_interval : s.options.spot_ping_interval;
    const auto timeout = futures ? s.options.futures_pong_timeout : s.options.spot_pong_timeout;

    if (now - c.opened >= s.options.stream_lifetime) {
      c.ending = true;
      ++s.counters.ws_cut_lifetime;
      c.peer->close(1001, "Connection lifetime reached");
      continue;
    }
    if (c.unanswered_since && now - *c.unanswered_since >= timeout) {
      c.ending = true;
      ++s.counters.ws_cut_unanswered;
      c.peer->drop();
      continue;
    }
    if (now - c.last_ping >= interval) {
      std::string payload = std::to_string(s.now());
      c.peer->send_ping(payload);
      ++s.counters.ws_pings_sent;
      c.last_ping = now;
      c.pings_out.emplace_back(std::move(payload), now);
      if (c.pings_out.size() > 64) c.pings_out.pop_front();  // long cut by then
      if (!c.unanswered_since) c.unanswered_since = now;
    }
    next = std::min(next, c.last_ping + interval);
    next = std::min(next, c.opened + s.options.stream_lifetime);
    if (c.unanswered_since) next = std::min(next, *c.unanswered_since + timeout);
  }
  return std::max(next, now + std::chrono::milliseconds(1));
}

void on_control_frame(State& s, const std::shared_ptr<WsPeer>& peer, bool ping, const std::string& payload) {
  std::lock_guard lk(s.mu);
  auto conn = std::find_if(s.conns.begin(), s.conns.end(), [&](const StreamConn& c) { return c.peer == peer; });
  if (conn == s.conns.end() || conn->ending) return;
  // The stream hosts count pings and pongs like JSON messages; the WebSocket API limits
  // requests by weight instead.
  if (!conn->ws_api && !within_message_rate(s, *conn)) return;
  if (ping) return;  // answered by the WebSocket layer
  auto answered = std::find_if(conn->pings_out.begin(), conn->pings_out.end(),
                               [&](const auto& sent) { return sent.first == payload; });
  if (answered == conn->pings_out.end()) {
    ++s.counters.ws_unsolicited_pongs;
    return;
  }
  conn->pings_out.erase(conn->pings_out.begin(), answered + 1);
  if (conn->pings_out.empty()) {
    conn->unanswered_since.reset();
  } else {
    conn->unanswered_since = conn->pings_out.front().second;
  }
}

}  // namespace quorvel::testing::sim
