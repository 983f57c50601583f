#pragma once
// The user's symbol lists (the tracked-assets document in CoreState::assets): which futures
// symbols the user tracks (/checked/futures), has traded without tracking
// (/nonchecked/futures) and traded once but is idle in now (/traded/futures); the /spot twins
// are carried through untouched.
//
// reconcile_tracked_assets brings the lists in line with what is really open after orders go
// or positions close: idle symbols without any trade history leave the lists, a traded symbol
// that is active again moves back to the nonchecked list, and every list is written
// normalised and free of duplicates. The document's lock is held only to read it and to
// write the result, never across the history checks (which may ask the exchange); the cloud
// save runs as a task of its own.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "binance/transport/client.hpp"
#include "bin/core/core_state.hpp"
#include "paper_trading/account.hpp"
#include "records/futures_order.hpp"
#include "records/position.hpp"
#include "records/trade.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::core {

using ExecutedOrders = SharedLocked<std::map<std::string, std::vector<records::MergedTrade>>>;

// What one reconciliation works with: the caller's snapshots of its open orders and positions
// (the paper account's in paper mode) and the handles the history checks and the save use.
struct AssetsReconcile {
  runtime::Executor executor;            // where the cloud save runs
  std::optional<std::string> device_id;  // for the save's address
  std::string user_code;
  std::vector<records::FuturesOrder> open_orders;
  std::vector<records::FuturesSymbolPosition> positions;
  ExecutedOrders executed_orders;                // null: none
  std::optional<binance::BinanceClient> client;  // none: no exchange history check
  paper_trading::PaperAccount paper_account;     // null: none
  SharedLocked<nlohmann::json> assets;
  std::shared_ptr<sync_gateway::SyncGateway> gateway;  // null: no save
  bool paper = false;
};

// Rebuilds the lists; writes and saves only when something changed.
runtime::Task<void> reconcile_tracked_assets(AssetsReconcile args);

// Whether an idle symbol has been traded: the executed-orders cache (symbol, else base
// asset), the trade guard's reference price, then the paper account's trades (paper mode) or
// at most 5 of the user's exchange trades (live mode; an error counts as none, fetched trades
// are cached). `symbol` is normalised, `base` its strip_usdt_quote.
struct TradeHistoryQuery {
  std::string symbol;
  std::string base;
  ExecutedOrders executed_orders;
  std::optional<binance::BinanceClient> client;
  paper_trading::PaperAccount paper_account;
  bool paper = false;
};
runtime::Task<bool> has_trade_history(TradeHistoryQuery query);

// normalize_symbol of each entry; empty results and repeats dropped, first occurrence kept.
std::vector<std::string> normalize_symbol_list(const std::vector<std::string>& symbols);
// Upper-cased, then trimmed of surrounding white space.
std::string uppercase_trimmed(std::string_view text);

// Whether an open order of the symbol is NEW or PARTIALLY_FILLED, or a position of it holds a
// long or short quantity above 1e-6.
bool symbol_is_active(std::string_view symbol, const std::vector<records::FuturesOrder>& orders,
                      const std::vector<records::FuturesSymbolPosition>& positions);

// The text entries of the array at the pointer ("/checked/futures"), in order; anything else
// gives an empty list.
std::vector<std::string> symbol_list_at(const nlohmann::json& document, std::string_view pointer);

}  // namespace quorvel::core
