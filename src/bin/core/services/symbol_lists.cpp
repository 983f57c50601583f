#include "bin/core/services/symbol_lists.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/account/merged_trades.hpp"
#include "binance/account/trade_history.hpp"
#include "ipc_auth/auth_token.hpp"
#include "paper_trading/orders.hpp"
#include "runtime/blocking.hpp"
#include "symbol_utils.hpp"
#include "trade_guard/store.hpp"

namespace quorvel::core {

using Json = nlohmann::json;

namespace {

constexpr double kActiveQuantity = 1e-6;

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

runtime::Task<void> save_reconciled_assets(std::shared_ptr<sync_gateway::SyncGateway> gateway,
                                           std::optional<std::string> device_id, std::string user_code,
                                           std::string text, std::vector<std::string> removed) {
  // The token may come from the sealed store on disk: read it off the runtime's threads.
  auto read_token = [] { return ipc_auth::resolve_auth_token(); };
  std::optional<std::string> token = co_await runtime::spawn_blocking(read_token);
  Status saved = co_await sync_gateway::save_assets(gateway, user_code, device_id, token.value_or(std::string()),
                                                    std::move(text));
  if (!saved) {
    log::status_err("⚠️ [Core] Failed to save reconciled QuorAssets to DB: " + log::escape_for_log(saved.error()));
    co_return;
  }
  log::status(fmt::format("✅ [Core] Reconciled QuorAssets in DB for {}. Removed untraded: {}",
                          log::escape_for_log(user_code), log::escape_for_log(quoted_list(removed))));
}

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
  const std::optional<std::uint64_t> from_start;
  const std::optional<std::uint32_t> limit = 5;
  const std::optional<std::uint32_t> max_pages;
  Result<std::vector<records::UserTrade>> fetched =
      co_await binance::fetch_all_user_trades_from_id(*query.client, query.symbol, from_start, limit, max_pages, false);
  if (!fetched || fetched->empty()) co_return false;
  if (query.executed_orders) {
    std::vector<records::MergedTrade> merged = binance::merge_fills_by_order(*fetched);
    auto cache = co_await query.executed_orders->lock();
    (*cache)[query.symbol] = std::move(merged);
  }
  co_return true;
}

runtime::Task<void> reconcile_tracked_assets(AssetsReconcile args) {
  if (!args.assets) co_return;
  // 1. The lists, read under the lock and released before any check.
  std::vector<std::string> checked;
  std::vector<std::string> nonchecked;
  std::vector<std::string> traded;
  Json checked_spot;
  Json nonchecked_spot;
  Json traded_spot;
  {
    auto document = co_await args.assets->lock();
    auto read = [&](const char* pointer) {
      std::vector<std::string> list = symbol_list_at(*document, pointer);
      for (std::string& entry : list) entry = uppercase_trimmed(entry);
      return list;
    };
    checked = read("/checked/futures");
    nonchecked = read("/nonchecked/futures");
    traded = read("/traded/futures");
    checked_spot = spot_part(*document, "/checked/spot");
    nonchecked_spot = spot_part(*document, "/nonchecked/spot");
    traded_spot = spot_part(*document, "/traded/spot");
  }

  bool changed = false;
  std::vector<std::string> removed;  // reported: dropped for want of any trade history
  auto traded_before = [&](const std::string& symbol) -> runtime::Task<bool> {
    TradeHistoryQuery query;
    query.symbol = symbol;
    query.base = symbol_utils::strip_usdt_quote(symbol);
    query.executed_orders = args.executed_orders;
    query.client = args.client;
    query.paper_account = args.paper_account;
    query.paper = args.paper;
    bool found = co_await has_trade_history(std::move(query));
    co_return found;
  };

  // 2-3. Checked: idle and never traded leaves.
  std::vector<std::string> checked_gone;
  for (const std::string& entry : checked) {
    const std::string symbol = symbol_utils::normalize_symbol(entry);
    if (symbol_is_active(symbol, args.open_orders, args.positions)) continue;
    const bool history = co_await traded_before(symbol);
    if (!history) {
      checked_gone.push_back(symbol);
      removed.push_back(symbol);
    }
  }
  if (remove_symbols(checked, checked_gone)) changed = true;

  // 4. Nonchecked: checked ones leave unreported, idle and never traded ones reported.
  std::vector<std::string> nonchecked_gone;
  for (const std::string& entry : nonchecked) {
    const std::string symbol = symbol_utils::normalize_symbol(entry);
    if (contains_symbol(checked, symbol)) {
      nonchecked_gone.push_back(symbol);
      continue;
    }
    if (symbol_is_active(symbol, args.open_orders, args.positions)) continue;
    const bool history = co_await traded_before(symbol);
    if (!history) {
      nonchecked_gone.push_back(symbol);
      removed.push_back(symbol);
    }
  }
  if (remove_symbols(nonchecked, nonchecked_gone)) changed = true;

  // 5. Traded: checked ones leave; active ones move back to nonchecked; idle ones stay and
  // leave nonchecked.
  std::vector<std::string> traded_gone;
  for (const std::string& entry : traded) {
    const std::string symbol = symbol_utils::normalize_symbol(entry);
    if (contains_symbol(checked, symbol)) {
      traded_gone.push_back(symbol);
    } else if (symbol_is_active(symbol, args.open_orders, args.positions)) {
      traded_gone.push_back(symbol);
      if (!contains_symbol(nonchecked, symbol)) {
        nonchecked.push_back(symbol);
        changed = true;
      }
    } else {
      const std::vector<std::string> one{symbol};
      if (remove_symbols(nonchecked, one)) changed = true;
    }
  }
  if (remove_symbols(traded, traded_gone)) changed = true;

  // 6. Normal form.
  std::vector<std::string> checked_n = normalize_symbol_list(checked);
  std::vector<std::string> nonchecked_n = normalize_symbol_list(nonchecked);
  std::vector<std::string> traded_n = normalize_symbol_list(traded);
  if (checked_n != checked || nonchecked_n != nonchecked || traded_n != traded) {
    checked = std::move(checked_n);
    nonchecked = std::move(nonchecked_n);
    traded = std::move(traded_n);
    changed = true;
  }
  // 7.
  if (!changed) co_return;

  // 8. The new document replaces the slot's value.
  std::stable_sort(nonchecked.begin(), nonchecked.end());
  std::stable_sort(traded.begin(), traded.end());
  Json document = Json::object();
  document["checked"] = market_lists(std::move(checked), std::move(checked_spot));
  document["nonchecked"] = market_lists(std::move(nonchecked), std::move(nonchecked_spot));
  document["traded"] = market_lists(std::move(traded), std::move(traded_spot));
  std::string text = document.dump(-1, ' ', false, Json::error_handler_t::replace);
  {
    auto slot = co_await args.assets->lock();
    *slot = std::move(document);
  }

  // 9. The save, not waited for.
  if (text.empty() || !args.gateway) co_return;
  runtime::spawn(args.executor,
                 save_reconciled_assets(args.gateway, std::move(args.device_id), std::move(args.user_code),
                                        std::move(text), std::move(removed)),
                 "save_reconciled_assets");
}

}  // namespace quorvel::core
