#pragma once
// The trading engine behind the one interface the core's shared state holds (CoreEngine):
// the settings sync, the event broker, the local API and the start-up all reach the engine
// through it; the order guards, the paper fill matcher and reconciliation through the
// narrower seam it hands out (trading_engine_seam()).

#include <memory>

#include "bin/core/core_state.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::core {

std::shared_ptr<CoreEngine> make_core_engine(trading_engine::Engine engine);

// The second step of a mode switch (its caller has set the configurations' mode): switches
// the trade guard to the paper or the real store and puts the engine's balance history of the
// mode in (trading_engine::put_in_balance_history).
runtime::Task<void> set_paper_trading_mode(trading_engine::Engine engine, bool paper, std::string user_code);

}  // namespace quorvel::core
