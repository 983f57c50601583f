#include "bin/core/services/symbol_lists.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/account/merged_trades.hpp"
#include "binance/account/trade_history.hpp"
#include "ipc_auth/auth_token.hpp"
#include "paper_trading/orders.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "symbol_utils.hpp"
#include "trade_guard/store.hpp"

namespace quorvel::core {

using Json = nlohmann::json;

namespace {

constexpr double kActiveQuantity = 1e-6;
constexpr std::uint32_t kHistoryTrades = 5;

bool contains_symbol(const std::vector<std::string>& list, std::string_view symbol) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& entry) { return symbol_utils::is_same_symbol(entry, symbol); });
}

// Removes every entry that is the same symbol as one of `gone`; true when any left.
bool remove_symbols(std::vector<std::string>& list, const std::vector<std::string>& gone) {
  const std::size_t before = list.size();
  std::erase_if(list, [&](const std::string& entry) { return contains_symbol(gone, entry); });
  return list.size() != before;
}

Json spot_part(const Json& document, const char* pointer) {
  if (!document.is_object()) return Json::array();
  const Json::json_pointer at(pointer);
  if (!document.contains(at)) return Json::array();
  return document.at(at);
}

Json market_lists(std::vector<std::string> futures, Json spot) {
  Json part = Json::object();
  part["futures"] = std::move(futures);
  part["spot"] = std::move(spot);
  return part;
}

// ["XRPUSDT", "DOGEUSDT"]
std::string quoted_list(const std::vector<std::string>& symbols) {
  std::string out = "[";
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i) out += ", ";
    out += Json(symbols[i]).dump();
  }
  return out + "]";
}

// One save of the lists at a time in the process; each sends the document as it is when its
// turn comes, so a slower earlier save can never land after a newer one with older lists.
runtime::AsyncMutex& assets_save_turn() {
  static runtime::AsyncMutex turn;
  return turn;
}

runtime::Task<Status> save_current_assets(std::shared_ptr<sync_gateway::SyncGateway> gateway,
                                          SharedLocked<Json> assets, std::optional<std::string> device_id,
                                          std::string user_code) {
  // The token may come from the sealed store on disk: read it off the runtime's threads.
  auto read_token = [] { return ipc_auth::resolve_auth_token(); };
  std::optional<std::string> token = co_await runtime::spawn_blocking(read_token);
  auto turn = co_await assets_save_turn().lock();
  std::string text;
  {
    auto document = co_await assets->lock();
    text = document->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  Status saved = co_await sync_gateway::save_assets(std::move(gateway), std::move(user_code), std::move(device_id),
                                                    token.value_or(std::string()), std::move(text));
  co_return saved;
}

runtime::Task<void> save_reconciled_assets(std::shared_ptr<sync_gateway::SyncGateway> gateway,
                                           SharedLocked<Json> assets, std::optional<std::string> device_id,
                                           std::string user_code, std::vector<std::string> removed) {
  Status saved = co_await save_current_assets(std::move(gateway), std::move(assets), std::move(device_id), user_code);
  if (!saved) {
    log::status_err("⚠️ [Core] Failed to save reconciled QuorAssets to DB: " + log::escape_for_log(saved.error()));
    co_return;
  }
  log::status(fmt::format("✅ [Core] Reconciled QuorAssets in DB for {}. Removed untraded: {}",
                          log::escape_for_log(user_code), log::escape_for_log(quoted_list(removed))));
}

runtime::Task<void> save_traded_assets(std::shared_ptr<sync_gateway::SyncGateway> gateway, SharedLocked<Json> assets,
                                       std::string user_code, std::string device_id, std::string symbol) {
  std::optional<std::string> device;
  if (!device_id.empty()) device = std::move(device_id);
  Status saved = co_await save_current_assets(std::move(gateway), std::move(assets), std::move(device), user_code);
  if (!saved) {
    log::status_err("⚠️ [Core] Failed to save updated QuorAssets to DB: " + log::escape_for_log(saved.error()));
    co_return;
  }
  log::status(fmt::format("✅ [Core] Recorded new traded asset in QuorAssets (nonchecked) for {}: {}",
                          log::escape_for_log(user_code), log::escape_for_log(symbol)));
}

// The futures list at the pointer, each text entry passed through `clean`.
template <class Clean>
std::vector<std::string> read_list(const Json& document, const char* pointer, Clean clean) {
  std::vector<std::string> list = symbol_list_at(document, pointer);
  for (std::string& entry : list) entry = clean(entry);
  return list;
}

bool in_set(const std::set<std::string>& set, const std::string& symbol) { return set.count(symbol) != 0; }

}  // namespace

std::string uppercase_trimmed(std::string_view text) {
  return symbol_utils::trim_unicode(symbol_utils::to_upper_unicode(text));
}

std::vector<std::string> normalize_symbol_list(const std::vector<std::string>& symbols) {
  std::vector<std::string> out;
  for (const std::string& entry : symbols) {
    std::string symbol = symbol_utils::normalize_symbol(entry);
    if (symbol.empty() || std::find(out.begin(), out.end(), symbol) != out.end()) continue;
    out.push_back(std::move(symbol));
  }
  return out;
}

std::vector<std::string> symbol_list_at(const Json& document, std::string_view pointer) {
  std::vector<std::string> out;
  if (!document.is_object()) return out;
  const Json::json_pointer at{std::string(pointer)};
  if (!document.contains(at)) return out;
  const Json& list = document.at(at);
  if (!list.is_array()) return out;
  for (const Json& entry : list) {
    if (entry.is_string()) out.push_back(entry.get<std::string>());
  }
  return out;
}

bool symbol_is_active(std::string_view symbol, const std::vector<records::FuturesOrder>& orders,
                      const std::vector<records::FuturesSymbolPosition>& positions) {
  for (const auto& order : orders) {
    if ((order.status == "NEW" || order.status == "PARTIALLY_FILLED") && symbol_utils::is_same_symbol(order.symbol, symbol))
      return true;
  }
  for (const auto& position : positions) {
    if (!symbol_utils::is_same_symbol(position.symbol, symbol)) continue;
    if (std::fabs(position.long_qty) > kActiveQuantity || std::fabs(position.short_qty) > kActiveQuantity) return true;
  }
  return false;
}

runtime::Task<bool> has_trade_history(TradeHistoryQuery query) {
  if (query.executed_orders) {
    auto cache = co_await query.executed_orders->lock();
    for (const std::string* key : {&query.symbol, &query.base}) {
      auto it = cache->find(*key);
      if (it != cache->end() && !it->second.empty()) co_return true;
    }
  }
  const std::optional<std::string> any_side;
  std::optional<double> reference = co_await trade_guard::get_reference_price(query.symbol, any_side);
  if (reference && *reference > 0) co_return true;

  if (query.paper) {
    if (!query.paper_account) co_return false;
    const std::optional<std::string> symbol = query.symbol;
    std::vector<records::MergedTrade> trades = co_await paper_trading::get_paper_trades(query.paper_account, symbol);
    co_return !trades.empty();
  }
  if (!query.client) co_return false;
  // The latest fills first: one small request whose failure is seen. An exchange that cannot
  // answer says nothing about the symbol: it is kept until it can.
  const std::optional<std::uint64_t> from_start;
  Result<std::vector<records::UserTrade>> latest =
      co_await binance::fetch_user_trades_page_from_id(*query.client, query.symbol, from_start, kHistoryTrades);
  if (!latest) co_return true;
  std::vector<records::UserTrade> fetched = std::move(*latest);
  if (fetched.empty()) {
    // None lately: the walk back over the older windows.
    const std::optional<std::uint32_t> limit = kHistoryTrades;
    const std::optional<std::uint32_t> max_pages;
    Result<std::vector<records::UserTrade>> older =
        co_await binance::fetch_all_user_trades_from_id(*query.client, query.symbol, from_start, limit, max_pages, false);
    if (!older) co_return true;
    fetched = std::move(*older);
  }
  if (fetched.empty()) co_return false;
  if (fetched.size() > kHistoryTrades) fetched.erase(fetched.begin(), fetched.end() - kHistoryTrades);  // the newest
  if (query.executed_orders) {
    std::vector<records::MergedTrade> merged = binance::merge_fills_by_order(fetched);
    auto cache = co_await query.executed_orders->lock();
    (*cache)[query.symbol] = std::move(merged);
  }
  co_return true;
}

Json build_assets_document(std::vector<std::string> checked, std::vector<std::string> nonchecked,
                           std::vector<std::string> traded, const Json& previous) {
  Json document = Json::object();
  document["checked"] = market_lists(std::move(checked), spot_part(previous, "/checked/spot"));
  document["nonchecked"] = market_lists(std::move(nonchecked), spot_part(previous, "/nonchecked/spot"));
  document["traded"] = market_lists(std::move(traded), spot_part(previous, "/traded/spot"));
  return document;
}

ReconciledLists apply_reconcile_facts(const Json& document, const ReconcileFacts& facts) {
  ReconciledLists out;
  std::vector<std::string> checked = read_list(document, "/checked/futures", uppercase_trimmed);
  std::vector<std::string> nonchecked = read_list(document, "/nonchecked/futures", uppercase_trimmed);
  std::vector<std::string> traded = read_list(document, "/traded/futures", uppercase_trimmed);

  // Checked: idle and never traded leaves, reported.
  std::vector<std::string> checked_gone;
  for (const std::string& entry : checked) {
    const std::string symbol = symbol_utils::normalize_symbol(entry);
    if (in_set(facts.untraded, symbol)) {
      checked_gone.push_back(symbol);
      out.removed.push_back(symbol);
    }
  }
  if (remove_symbols(checked, checked_gone)) out.changed = true;

  // Nonchecked: checked ones leave unreported, idle and never traded ones reported.
  std::vector<std::string> nonchecked_gone;
  for (const std::string& entry : nonchecked) {
    const std::string symbol = symbol_utils::normalize_symbol(entry);
    if (contains_symbol(checked, symbol)) {
      nonchecked_gone.push_back(symbol);
    } else if (in_set(facts.untraded, symbol)) {
      nonchecked_gone.push_back(symbol);
      out.removed.push_back(symbol);
    }
  }
  if (remove_symbols(nonchecked, nonchecked_gone)) out.changed = true;

  // Traded: checked ones leave; active ones move back to nonchecked; idle ones stay and
  // leave nonchecked.
  std::vector<std::string> traded_gone;
  for (const std::string& entry : traded) {
    const std::string symbol = symbol_utils::normalize_symbol(entry);
    if (contains_symbol(checked, symbol)) {
      traded_gone.push_back(symbol);
    } else if (in_set(facts.active, symbol)) {
      traded_gone.push_back(symbol);
      if (!contains_symbol(nonchecked, symbol)) {
        nonchecked.push_back(symbol);
        out.changed = true;
      }
    } else if (in_set(facts.idle, symbol)) {
      const std::vector<std::string> one{symbol};
      if (remove_symbols(nonchecked, one)) out.changed = true;
    }
  }
  if (remove_symbols(traded, traded_gone)) out.changed = true;

  // Normal form.
  std::vector<std::string> checked_n = normalize_symbol_list(checked);
  std::vector<std::string> nonchecked_n = normalize_symbol_list(nonchecked);
  std::vector<std::string> traded_n = normalize_symbol_list(traded);
  if (checked_n != checked || nonchecked_n != nonchecked || traded_n != traded) out.changed = true;
  std::stable_sort(nonchecked_n.begin(), nonchecked_n.end());
  std::stable_sort(traded_n.begin(), traded_n.end());
  out.checked = std::move(checked_n);
  out.nonchecked = std::move(nonchecked_n);
  out.traded = std::move(traded_n);
  return out;
}

runtime::Task<void> reconcile_tracked_assets(AssetsReconcile args) {
  if (!args.assets) co_return;
  // The lists, read under the lock and released before any check.
  Json snapshot;
  {
    auto document = co_await args.assets->lock();
    snapshot = *document;
  }
  std::vector<std::string> tracked;
  if (args.tracked_symbols) {
    auto list = co_await args.tracked_symbols->lock();
    tracked = *list;
  }

  ReconcileFacts facts;
  std::map<std::string, bool> history_of;  // asked once per symbol
  auto traded_before = [&](const std::string& symbol) -> runtime::Task<bool> {
    if (auto it = history_of.find(symbol); it != history_of.end()) co_return it->second;
    TradeHistoryQuery query;
    query.symbol = symbol;
    query.base = symbol_utils::strip_usdt_quote(symbol);
    query.executed_orders = args.executed_orders;
    query.client = args.client;
    query.paper_account = args.paper_account;
    query.paper = args.paper;
    bool found = co_await has_trade_history(std::move(query));
    history_of[symbol] = found;
    co_return found;
  };
  // Active or idle; an idle one asked for its history when `ask`.
  auto judge = [&](const std::string& symbol, bool ask) -> runtime::Task<void> {
    if (symbol.empty() || in_set(facts.active, symbol)) co_return;
    if (symbol_is_active(symbol, args.open_orders, args.positions)) {
      facts.active.insert(symbol);
      co_return;
    }
    facts.idle.insert(symbol);
    if (!ask || in_set(facts.untraded, symbol)) co_return;
    const bool history = co_await traded_before(symbol);
    if (!history) facts.untraded.insert(symbol);
  };

  std::vector<std::string> checked = read_list(snapshot, "/checked/futures", uppercase_trimmed);
  std::vector<std::string> reduced;  // the checked list after its pass
  for (const std::string& entry : checked) {
    const std::string symbol = symbol_utils::normalize_symbol(entry);
    // A checked symbol the core tracks is the user's current choice: kept.
    const bool tracked_now = contains_symbol(tracked, symbol);
    co_await judge(symbol, !tracked_now);
    if (!in_set(facts.untraded, symbol)) reduced.push_back(symbol);
  }
  for (const std::string& entry : read_list(snapshot, "/nonchecked/futures", uppercase_trimmed)) {
    const std::string symbol = symbol_utils::normalize_symbol(entry);
    if (contains_symbol(reduced, symbol)) continue;
    co_await judge(symbol, true);
  }
  for (const std::string& entry : read_list(snapshot, "/traded/futures", uppercase_trimmed)) {
    co_await judge(symbol_utils::normalize_symbol(entry), false);
  }
  // No list drops a symbol the core tracks for want of history.
  for (const std::string& symbol : tracked) facts.untraded.erase(symbol_utils::normalize_symbol(symbol));

  if (!apply_reconcile_facts(snapshot, facts).changed) co_return;

  // The decisions applied to the document as it is now: whatever another writer changed
  // since the read stays.
  std::vector<std::string> removed;
  bool written = false;
  {
    auto slot = co_await args.assets->lock();
    ReconciledLists lists = apply_reconcile_facts(*slot, facts);
    if (lists.changed) {
      *slot = build_assets_document(std::move(lists.checked), std::move(lists.nonchecked), std::move(lists.traded),
                                    *slot);
      removed = std::move(lists.removed);
      written = true;
    }
  }

  // The save, not waited for.
  if (!written || !args.gateway) co_return;
  runtime::spawn(args.executor,
                 save_reconciled_assets(args.gateway, args.assets, std::move(args.device_id),
                                        std::move(args.user_code), std::move(removed)),
                 "save_reconciled_assets");
}

bool add_traded_symbol(Json& assets, const std::string& symbol_text) {
  const std::string symbol = symbol_utils::normalize_symbol(symbol_text);
  if (symbol.empty()) return false;
  auto upper = [](const std::string& entry) { return symbol_utils::to_upper_unicode(entry); };
  std::vector<std::string> checked = read_list(assets, "/checked/futures", upper);
  if (contains_symbol(checked, symbol)) return false;
  std::vector<std::string> nonchecked = read_list(assets, "/nonchecked/futures", upper);
  std::vector<std::string> traded = read_list(assets, "/traded/futures", upper);
  bool changed = false;
  if (!contains_symbol(nonchecked, symbol)) {
    nonchecked.push_back(symbol);
    std::stable_sort(nonchecked.begin(), nonchecked.end());
    changed = true;
  }
  const std::vector<std::string> one{symbol};
  if (remove_symbols(traded, one)) changed = true;
  if (!changed) return false;
  assets = build_assets_document(std::move(checked), std::move(nonchecked), std::move(traded), assets);
  return true;
}

runtime::Task<bool> record_traded_asset(std::shared_ptr<CoreState> state, runtime::Executor executor,
                                        std::string user_code, std::string device_id, std::string symbol_text) {
  const std::string symbol = symbol_utils::normalize_symbol(symbol_text);
  if (symbol.empty() || !state) co_return false;
  {
    auto assets = co_await state->assets->lock();
    if (!add_traded_symbol(*assets, symbol)) co_return false;
  }
  if (state->sync_gateway) {
    runtime::spawn(executor,
                   save_traded_assets(state->sync_gateway, state->assets, std::move(user_code), std::move(device_id),
                                      symbol),
                   "save_traded_assets");
  }
  co_return true;
}

}  // namespace quorvel::core
