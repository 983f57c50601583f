#pragma once
// What the paper fill matcher needs of the core's shared state (CoreState): the paper flag of
// the trading state, the paper account, the exchange client, the event channel, and the
// trading parameter object with the time of the last fill. CoreState implements this
// interface; tests use a recording double (tests/support/core_seams_doubles.hpp).

#include <cstdint>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "binance/transport/client.hpp"
#include "records/core_event.hpp"
#include "runtime/task.hpp"

namespace quorvel::paper_trading {
struct PaperTradingEngine;
}

namespace quorvel::core_seams {

// A change of the trading parameter object, made while its lock is held.
using TradingParamsChange = std::function<void(nlohmann::json& params)>;

class CoreStateSeam {
 public:
  virtual ~CoreStateSeam() = default;

  // The trading state's paper-trading flag (isPaperTrading).
  virtual runtime::Task<bool> paper_trading_enabled() = 0;
  // The core's one paper account; null before start-up created it.
  virtual runtime::Task<std::shared_ptr<paper_trading::PaperTradingEngine>> paper_account() = 0;
  // The core's exchange client (a cheap copy of shared handles).
  virtual binance::BinanceClient exchange_client() = 0;
  // Sends on the core's event channel; an event nobody listens to is dropped.
  virtual void send_event(records::CoreEvent event) = 0;
  // The time of the last fill (UTC ms).
  virtual runtime::Task<void> store_last_fill_time(std::int64_t fill_time_ms) = 0;
  virtual runtime::Task<void> update_trading_params(TradingParamsChange change) = 0;
};

}  // namespace quorvel::core_seams
