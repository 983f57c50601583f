// The exchange's upkeep of its stream connections: it pings every connection (futures every
// 3 minutes, spot every 20 seconds), cuts a connection that leaves a ping without a pong for
// too long (futures 10 minutes, spot 1 minute) and ends every connection after 24 hours.
// Runs on the simulator's worker thread, on the real (steady) clock; the intervals are options.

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

    // Any pong since the last look answers the pings sent before it.
    std::size_t pongs = c.peer->pongs_received();
    if (pongs != c.pongs_seen) {
      c.pongs_seen = pongs;
      c.unanswered_since.reset();
    }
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
      c.peer->send_ping(std::to_string(s.now()));
      ++s.counters.ws_pings_sent;
      c.last_ping = now;
      if (!c.unanswered_since) c.unanswered_since = now;
    }
    next = std::min(next, c.last_ping + interval);
    next = std::min(next, c.opened + s.options.stream_lifetime);
    if (c.unanswered_since) next = std::min(next, *c.unanswered_since + timeout);
  }
  return std::max(next, now + std::chrono::milliseconds(1));
}

}  // namespace quorvel::testing::sim
