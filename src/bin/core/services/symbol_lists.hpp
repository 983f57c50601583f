#pragma once
// The user's symbol lists (the tracked-assets document in CoreState::assets): which futures
// symbols the user tracks (/checked/futures), has traded without tracking
// (/nonchecked/futures) and traded once but is idle in now (/traded/futures); the /spot twins
// are carried through untouched. A document the core writes holds exactly these members:
// {"checked":{"futures":[..],"spot":..},"nonchecked":{..},"traded":{..}}.
//
// record_traded_asset puts a symbol the user traded on the nonchecked list (unless it is
// checked) and takes it off the traded list, in one read-modify-write of the document.
//
// reconcile_tracked_assets brings the lists in line with what is really open after orders go
// or positions close: idle symbols without any trade history leave the lists, a traded symbol
// that is active again moves back to the nonchecked list, and every list is written
// normalised and free of duplicates. The document's lock is held only to read it and to
// write the result, never across the history checks (which may ask the exchange). The
// decisions are applied to the document as it is at the write, so a list change made by
// another writer meanwhile is kept; a symbol nobody judged is left where it is. A symbol the
// exchange could not be asked about is kept, and so is a checked symbol the core tracks (the
// user's latest choice). Cloud saves of the lists go one at a time and each carries the
// document as it is when it is sent, so the cloud ends with the newest one.

#include <map>
#include <memory>
#include <optional>
#include <set>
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
  // The symbols the core tracks (CoreState::tracked_symbols); a checked one is kept. Null: none.
  SharedLocked<std::vector<std::string>> tracked_symbols;
  bool paper = false;
};

// Rebuilds the lists; writes and saves only when something changed.
runtime::Task<void> reconcile_tracked_assets(AssetsReconcile args);

// Whether an idle symbol has been traded: the executed-orders cache (symbol, else base
// asset), the trade guard's reference price, then the paper account's trades (paper mode) or
// at most 5 of the user's exchange trades (live mode; fetched trades are cached). An exchange
// that cannot answer gives true: the symbol is kept until it can. `symbol` is normalised,
// `base` its strip_usdt_quote.
struct TradeHistoryQuery {
  std::string symbol;
  std::string base;
  ExecutedOrders executed_orders;
  std::optional<binance::BinanceClient> client;
  paper_trading::PaperAccount paper_account;
  bool paper = false;
};
runtime::Task<bool> has_trade_history(TradeHistoryQuery query);

// What the checks of one reconciliation found, by normalised symbol: active ones, idle ones,
// and the idle ones confirmed never traded. A symbol in none of them was not judged.
struct ReconcileFacts {
  std::set<std::string> active;
  std::set<std::string> idle;
  std::set<std::string> untraded;
};

// The lists after the decisions, applied to `document`: normalised, deduplicated, the
// nonchecked and traded lists sorted; `removed` the symbols dropped for want of any trade.
struct ReconciledLists {
  std::vector<std::string> checked;
  std::vector<std::string> nonchecked;
  std::vector<std::string> traded;
  std::vector<std::string> removed;
  bool changed = false;
};
ReconciledLists apply_reconcile_facts(const nlohmann::json& document, const ReconcileFacts& facts);

// The document the core writes: the three lists with the spot parts of `previous` (an empty
// array where there is none).
nlohmann::json build_assets_document(std::vector<std::string> checked, std::vector<std::string> nonchecked,
                                     std::vector<std::string> traded, const nlohmann::json& previous);

// The change of record_traded_asset on a document: unless the normalised symbol is checked,
// it joins the nonchecked list (sorted) when missing and leaves the traded list; a changed
// document is rebuilt in the core's form (list entries upper-cased, non-texts dropped). True
// when it changed; the document is untouched otherwise.
bool add_traded_symbol(nlohmann::json& assets, const std::string& symbol);

// add_traded_symbol under the lists' lock; a changed document is saved to the cloud by a task
// of its own ("✅ [Core] Recorded new traded asset in QuorAssets (nonchecked) for <user>: <symbol>"
// on success), which the caller does not wait for. True when the document changed.
runtime::Task<bool> record_traded_asset(std::shared_ptr<CoreState> state, runtime::Executor executor,
                                        std::string user_code, std::string device_id, std::string symbol);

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
