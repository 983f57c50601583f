#include "binance/market/precision.hpp"

#include <cmath>
#include <utility>

#include "base/log.hpp"
#include "binance/market/exchange_info.hpp"
#include "binance/orders/order_symbol.hpp"
#include "binance/transport/call_scope.hpp"
#include "symbol_utils.hpp"

namespace quorvel::binance {
namespace {

nlohmann::json finite_or_null(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json precision_pair_json(const SymbolFilters& filters) {
  return nlohmann::json::array({finite_or_null(filters.tick_size), finite_or_null(filters.step_size)});
}

runtime::Task<Result<nlohmann::json>> get_all_asset_precisions(const BinanceClient& client) {
  Result<nlohmann::json> document = co_await get_exchange_info(client);
  if (!document) co_return document.take_error();
  nlohmann::json out = nlohmann::json::object();
  auto symbols = document->find("symbols");
  if (symbols == document->end() || !symbols->is_array()) co_return out;
  for (const auto& entry : *symbols) {
    if (!entry.is_object()) continue;
    auto name = entry.find("symbol");
    if (name == entry.end() || !name->is_string()) continue;
    const std::string& symbol = name->get_ref<const std::string&>();
    out[symbol] = precision_pair_json(symbol_filters_of(entry));  // a later entry replaces
  }
  co_return out;
}

runtime::Task<Result<std::size_t>> preload_asset_precisions(const BinanceClient& client,
                                                            std::vector<std::string> symbols) {
  if (symbols.empty()) co_return std::size_t{0};
  log::info(kLogTarget, "🚀 {} asset için precision preload başlatılıyor...", symbols.size());
  Result<nlohmann::json> document = co_await get_exchange_info(client);
  if (!document) co_return document.take_error();

  std::size_t loaded = 0;
  for (const std::string& symbol : symbols) {
    std::optional<SymbolFilters> held = co_await cached_symbol_filters(client, symbol);
    if (held) continue;  // kept as it is until it ages out
    std::optional<SymbolFilters> filters = find_symbol_filters(*document, symbol);
    if (!filters) continue;
    co_await store_symbol_filters(client, symbol, *filters);
    ++loaded;
  }
  log::info(kLogTarget, "✅ Precision preload tamamlandı: {}/{} asset", loaded, symbols.size());
  co_return loaded;
}

runtime::Task<Result<nlohmann::json>> get_asset_precision(const BinanceClient& client, std::string symbol) {
  if (!is_order_symbol(symbol_utils::normalize_symbol(symbol))) co_return fail(invalid_symbol_text(symbol));
  Result<SymbolFilters> filters = co_await get_symbol_filters(client, std::move(symbol));
  if (!filters) co_return filters.take_error();
  co_return precision_pair_json(*filters);
}

}  // namespace quorvel::binance
