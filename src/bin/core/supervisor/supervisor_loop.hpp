#pragma once
// The core's supervisor: every 4 s (the first pass at once, missed passes back to back) one
// pass brings the core's picture of the account up to date and acts on it, in this order:
// tickers, total balance (with its guards against false drops), a balance history point,
// open orders, positions, the symbol lists, the four position managers, the volume limits,
// then the status steps (publish_supervisor_status).
//
// The configuration is copied once at the start of a pass; its paper flag decides paper or
// live for every step of that pass, so a mode switch during a pass counts from the next one.
// In paper mode every figure comes from the paper account on every pass. In live mode, while
// the account stream keeps the account (account/account_sync.hpp), the open orders, the
// positions and the account figures are read from the exchange only to reconcile (every
// 180 s, and after the stream came back when the reconnect's own read did not come), and
// the passes between value the held figures at the pass's tickers. While the stream is down
// the reads are rationed by two cadence flags: the account figures and the positions every
// 3rd pass while positions are held and every 7th pass in any case, the open orders every
// 7th pass. The tickers come from the client's shared cache on every pass.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bin/core/core_state.hpp"
#include "bin/core/supervisor/supervisor_pass.hpp"
#include "records/market_data.hpp"
#include "records/position.hpp"
#include "runtime/task.hpp"
#include "trading_engine/balance_history.hpp"

namespace quorvel::core {

inline constexpr std::chrono::seconds kSupervisorInterval{4};
inline constexpr std::uint64_t kFullRefreshEvery = 7;
inline constexpr std::uint64_t kPositionRefreshEvery = 3;

struct SupervisorCadence {
  bool full_refresh = false;      // open orders (and everything below) from the exchange
  bool position_refresh = false;  // account figures and positions from the exchange
};

// The flags of pass `tick` (the first pass is 1), while the account stream is down: the
// exchange is then the only source of the account.
SupervisorCadence supervisor_cadence(std::uint64_t tick, bool positions_held);
// The flags while the account stream keeps the account: everything at a reconciling read,
// nothing otherwise (account/account_sync.hpp).
SupervisorCadence supervisor_account_cadence(bool reconcile);

// Sum over the positions of last price x (long - short); a position whose symbol has no
// ticker (or a price of 0 or less) adds nothing.
double supervisor_net_position(const std::vector<records::FuturesSymbolPosition>& positions,
                               const std::map<std::string, records::TickerSnapshot>& tickers);

// The supervisor's append to the history: the engine's rule (newest point at least 25 s old,
// no fall below 35 % of a newest point of 50 or more, at most 2,880 points), except that a
// drop the exchange confirmed is added despite the 35 % rule. True when the point was added.
bool append_supervisor_point(trading_engine::BalanceHistory& history, std::int64_t now_ms, double balance,
                             double net_position, bool confirmed_drop);

// One pass with the given tick number, the status steps included; returns what the status
// steps received.
runtime::Task<SupervisorPass> run_supervisor_pass(std::shared_ptr<CoreState> state, std::uint64_t tick);

// The task: passes every 4 s of the state's clock until `running` is found cleared before a
// wait; a pass that has begun runs to its end.
runtime::Task<void> run_core_supervisor(std::shared_ptr<CoreState> state, SharedFlag running);

}  // namespace quorvel::core
