// The coin-margined futures host's exchange information (GET /dapi/v1/exchangeInfo), which
// ordinary clients read when they load the exchange with their defaults. The simulator
// trades no coin-margined contracts: it lists the perpetual of each futures base asset, as
// the exchange does, so a client's market list builds; every other /dapi route is unknown.
// The host counts its own request weight.

#include <fmt/format.h>

#include "support/net/exchange_sim_state.hpp"

namespace quorvel::testing::sim {

namespace {

// The exchange's contract sizes in USD: 100 for BTC, 10 for the others.
int contract_size(const std::string& base) { return base == "BTC" ? 100 : 10; }

Json coin_perpetual_info(const Book& b) {
  const SimSymbol& sp = b.spec;
  Json filters = Json::array();
  filters.push_back({{"minPrice", sp.tick_size}, {"maxPrice", "4529764"}, {"filterType", "PRICE_FILTER"},
                     {"tickSize", sp.tick_size}});
  filters.push_back({{"stepSize", "1"}, {"filterType", "LOT_SIZE"}, {"maxQty", "1000000"}, {"minQty", "1"}});
  filters.push_back({{"stepSize", "1"}, {"filterType", "MARKET_LOT_SIZE"}, {"maxQty", "60000"}, {"minQty", "1"}});
  filters.push_back({{"limit", 200}, {"filterType", "MAX_NUM_ORDERS"}});
  filters.push_back({{"multiplierUp", "1.0500"}, {"multiplierDown", "0.9500"}, {"filterType", "PERCENT_PRICE"},
                     {"multiplierDecimal", 4}});
  Json j;
  j["symbol"] = fmt::format("{}USD_PERP", sp.base_asset);
  j["pair"] = fmt::format("{}USD", sp.base_asset);
  j["contractType"] = "PERPETUAL";
  j["deliveryDate"] = 4133404800000;
  j["onboardDate"] = 1597042800000;
  j["contractStatus"] = "TRADING";
  j["contractSize"] = contract_size(sp.base_asset);
  j["marginAsset"] = sp.base_asset;
  j["maintMarginPercent"] = "2.5000";
  j["requiredMarginPercent"] = "5.0000";
  j["baseAsset"] = sp.base_asset;
  j["quoteAsset"] = "USD";
  j["pricePrecision"] = b.price_decimals;
  j["quantityPrecision"] = 0;
  j["baseAssetPrecision"] = 8;
  j["quotePrecision"] = 8;
  j["equalQtyPrecision"] = 4;
  j["maxMoveOrderLimit"] = 10000;
  j["triggerProtect"] = "0.0500";
  j["underlyingType"] = "COIN";
  j["underlyingSubType"] = Json::array();
  j["liquidationFee"] = "0.015000";
  j["marketTakeBound"] = "0.05";
  j["filters"] = std::move(filters);
  j["orderTypes"] = {"LIMIT", "MARKET", "STOP", "STOP_MARKET", "TAKE_PROFIT", "TAKE_PROFIT_MARKET",
                     "TRAILING_STOP_MARKET"};
  j["timeInForce"] = {"GTC", "IOC", "FOK", "GTX"};
  return j;
}

}  // namespace

void add_dapi_endpoints(State& s) {
  add_endpoint(s, Endpoint{"GET", "/dapi/v1/exchangeInfo", SimMarket::futures, Security::none, fixed_weight(1),
                           [](State& st, Ctx&) {
                             Json j;
                             j["timezone"] = "UTC";
                             j["serverTime"] = st.now();
                             Json limits = Json::array();
                             limits.push_back({{"rateLimitType", "REQUEST_WEIGHT"}, {"interval", "MINUTE"},
                                               {"intervalNum", 1}, {"limit", st.options.futures_weight_limit}});
                             limits.push_back({{"rateLimitType", "ORDERS"}, {"interval", "MINUTE"},
                                               {"intervalNum", 1}, {"limit", 1200}});
                             j["rateLimits"] = std::move(limits);
                             j["exchangeFilters"] = Json::array();
                             Json symbols = Json::array();
                             for (const auto& [name, b] : st.futures_books) {
                               if (b.spec.quote_asset == "USDT") symbols.push_back(coin_perpetual_info(b));
                             }
                             j["symbols"] = std::move(symbols);
                             return json_response(j);
                           }});
}

}  // namespace quorvel::testing::sim
