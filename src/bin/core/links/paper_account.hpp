#pragma once
// The core's paper account behind the seam its shared state holds (core_state.hpp): the
// summary and margin arithmetic of the paper account module on one real account.

#include <memory>

#include "bin/core/core_state.hpp"
#include "binance/transport/client.hpp"
#include "paper_trading/account.hpp"

namespace quorvel::core {

std::shared_ptr<PaperAccount> make_paper_account_seam(paper_trading::PaperAccount account);

// New paper orders learn the market's price from the exchange client's tickers (the stream's
// while current, else a read): an order placed across the market fills at once there, as the
// exchange fills it.
void price_paper_orders_from(const paper_trading::PaperAccount& account, binance::BinanceClient client);

}  // namespace quorvel::core
