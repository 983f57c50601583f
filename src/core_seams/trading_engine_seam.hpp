#pragma once
// What the order guards, the paper fill matcher and reconciliation need of the trading
// engine. The engine implements this interface; tests use a recording double
// (tests/support/core_seams_doubles.hpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "records/balance.hpp"
#include "records/futures_order.hpp"
#include "records/position.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"

namespace quorvel::paper_trading {
struct PaperTradingEngine;
}

namespace quorvel::core_seams {

// The core's shared list of last known open orders (live mode), refreshed by reconciliation
// and read by the engine's missing-order scan.
using LastKnownOrders = runtime::AsyncLocked<std::vector<records::FuturesOrder>>;

// The live account as the core's account stream keeps it (open orders, positions, account
// figures), for the engine's order cycle.
struct KeptAccount {
  std::vector<records::FuturesOrder> orders;
  std::vector<records::FuturesSymbolPosition> positions;
  records::FuturesAccountBalanceSummary summary;
};
// The kept account while the stream keeps it in step with the exchange; none when it does
// not (the stream is down, or no whole read has covered its connection yet): then the cycle
// reads the exchange itself.
using KeptAccountSource = std::function<runtime::Task<std::optional<KeptAccount>>()>;

// The engine's five strategy scores S1..S5.
struct StrategyScores {
  double s1 = 0;
  double s2 = 0;
  double s3 = 0;
  double s4 = 0;
  double s5 = 0;
};

// One fill as the engine books it.
struct FillRecord {
  std::string symbol;
  std::string side;
  double price = 0;
  double quantity = 0;
  std::int64_t time_ms = 0;
};

// Who asked for a missing-order check: the engine itself (a fill, the scan), which respects
// the bot's pause and switches, or the user (a route or command), which runs regardless.
enum class CheckTrigger { automatic, explicit_request };

// What one full order update cycle did.
struct OrderCycleCounts {
  std::uint64_t missing_created = 0;
  std::uint64_t sanitized = 0;
};

class TradingEngineSeam {
 public:
  virtual ~TradingEngineSeam() = default;

  // The engine state's paper-mode flag (read under the engine's state lock).
  virtual runtime::Task<bool> paper_mode() = 0;
  // The paper account attached to the engine; null when none is.
  virtual runtime::Task<std::shared_ptr<paper_trading::PaperTradingEngine>> paper_account() = 0;
  // One full order update cycle over the tracked symbols.
  virtual runtime::Task<Result<OrderCycleCounts>> run_order_update_cycle() = 0;
  // The fast missing-order pass of one symbol; the number of orders it created.
  virtual runtime::Task<Result<std::uint64_t>> check_missing_orders(std::string symbol,
                                                                    std::optional<double> fill_price,
                                                                    CheckTrigger trigger) = 0;
  // After a grid fill: the engine's time of the last fill and its five scores.
  virtual runtime::Task<void> set_fill_state(std::int64_t fill_time_ms, StrategyScores scores) = 0;
  // The engine's fill bookkeeping (fill time, freshness, scores, trade guard).
  virtual runtime::Task<void> record_fill(FillRecord fill) = 0;
};

}  // namespace quorvel::core_seams
