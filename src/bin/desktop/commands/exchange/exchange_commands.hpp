#pragma once
// The exchange command family of the desktop program: the request queue (queue a trade
// fetch, its statistics, start its worker), the ban record (the interface's ban end and the
// exchange's, relayed) and the connectivity check of the exchange. Thin: each reads its
// arguments and calls order_manager/ or binance/.

#include <functional>
#include <memory>

#include "records/binance_credentials.hpp"

namespace quorvel::desktop {

struct DesktopExchangeClient;

// Registers queue_merged_trades_request, get_queue_stats, start_request_queue,
// set_backend_ban_until, sync_ban_from_binance and binance_http_health_check with the
// dispatcher.
void register_exchange_commands();

// What set_binance_credentials hands the keys to: the program's exchange client, whose
// later commands sign with them.
std::function<void(const records::BinanceCredentials&)> exchange_credentials_sink(
    std::shared_ptr<DesktopExchangeClient> client);

}  // namespace quorvel::desktop
