#include "trading_engine/aging.hpp"

#include "trading_engine/engine.hpp"

namespace quorvel::trading_engine {

runtime::Task<Result<bool>> update_aging_order(std::shared_ptr<TradingEngine> /*engine*/, AgingRequest /*request*/,
                                               const PositionsBySymbol& /*positions_by_symbol*/) {
  co_return false;
}

}  // namespace quorvel::trading_engine
