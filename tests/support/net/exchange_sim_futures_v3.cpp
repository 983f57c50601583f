// The futures account reads of the exchange's current API version and the leverage
// brackets: /fapi/v3/account and /fapi/v3/positionRisk list only the symbols that hold a
// position or open orders, with the v3 field set (no leverage or margin type, which moved to
// the symbol configuration); /fapi/v1/leverageBracket gives the notional brackets.

#include <cmath>

#include "support/net/exchange_sim_state.hpp"

namespace quorvel::testing::sim {

namespace {


void add_signed_read(State& s, std::string path, int weight, Handler h) {
  add_endpoint(s, Endpoint{"GET", std::move(path), SimMarket::futures, Security::signed_, fixed_weight(weight), std::move(h)});
}

// One bracket: the highest initial leverage allowed while the position's notional stays
// below the cap, and its maintenance margin rate.
struct Bracket {
  int initial_leverage;
  std::int64_t notional_cap;
  double maint_margin_ratio;
};

// The exchange's bracket table of its largest contracts; every simulated symbol uses it.
constexpr Bracket kBrackets[] = {
    {125, 50'000, 0.004},          {100, 600'000, 0.005},         {75, 3'000'000, 0.0065},
    {50, 12'000'000, 0.01},        {25, 70'000'000, 0.02},        {20, 100'000'000, 0.025},
    {10, 230'000'000, 0.05},       {5, 480'000'000, 0.1},         {4, 600'000'000, 0.125},
    {3, 800'000'000, 0.15},        {2, 1'200'000'000, 0.25},      {1, 1'800'000'000, 0.5},
};

Json brackets_json(const Book& b) {
  Json list = Json::array();
  std::int64_t floor = 0;
  double cum = 0;
  double previous_ratio = 0;
  int n = 1;
  for (const Bracket& k : kBrackets) {
    // A symbol with a lower maximum starts at its first bracket within it.
    if (k.initial_leverage > b.spec.max_leverage) continue;
    // "cum" makes maintenance margin = notional × ratio − cum continuous across brackets.
    cum += static_cast<double>(floor) * (k.maint_margin_ratio - previous_ratio);
    Json j;
    j["bracket"] = n++;
    j["initialLeverage"] = k.initial_leverage;
    j["notionalCap"] = k.notional_cap;
    j["notionalFloor"] = floor;
    j["maintMarginRatio"] = k.maint_margin_ratio;
    j["cum"] = std::round(cum * 100) / 100;
    list.push_back(std::move(j));
    floor = k.notional_cap;
    previous_ratio = k.maint_margin_ratio;
  }
  Json out;
  out["symbol"] = b.spec.symbol;
  out["notionalCoef"] = 1.0;  // the account's brackets are the symbol's own
  out["brackets"] = std::move(list);
  return out;
}

// The rows a v3 read lists for one symbol: the position sides of the account's mode that hold
// a position or have open orders on them.
struct Row {
  const Book* book;
  std::string side;
  Position position;
  double open_order_margin = 0;
  double bid_notional = 0;
  double ask_notional = 0;
};

std::vector<Row> active_rows(State& s, const std::string& only_symbol) {
  std::vector<Row> rows;
  const std::vector<std::string> sides =
      s.dual_side ? std::vector<std::string>{"LONG", "SHORT"} : std::vector<std::string>{"BOTH"};
  for (const auto& [name, b] : s.futures_books) {
    if (!only_symbol.empty() && name != only_symbol) continue;
    std::vector<Order*> open = open_orders_of(s, SimMarket::futures, name);
    for (const auto& side : sides) {
      Row row{&b, side, {}, 0, 0, 0};
      auto it = s.positions.find({name, side});
      if (it != s.positions.end()) {
        row.position = it->second;
      } else {
        row.position.symbol = name;
        row.position.side = side;
      }
      bool has_orders = false;
      for (const Order* o : open) {
        if (o->position_side != side) continue;
        has_orders = true;
        row.open_order_margin += order_margin(s, *o);
        double notional = (o->orig_qty - o->executed_qty) * (o->price > 0 ? o->price : b.price);
        (o->side == "BUY" ? row.bid_notional : row.ask_notional) += notional;
      }
      if (std::fabs(row.position.amount) > 1e-12 || has_orders) rows.push_back(std::move(row));
    }
  }
  return rows;
}

Json position_risk_v3_row(State& s, const Row& row) {
  const Book& b = *row.book;
  const Position& p = row.position;
  double mark = b.price;
  double notional = p.amount * mark;
  double position_im = std::fabs(notional) / std::max(b.leverage, 1);
  bool isolated = b.margin_type == "isolated";
  Json j;
  j["symbol"] = b.spec.symbol;
  j["positionSide"] = row.side;
  j["positionAmt"] = fixed(p.amount, b.qty_decimals);
  j["entryPrice"] = fixed(p.entry, std::max(b.price_decimals, 5));
  j["breakEvenPrice"] = fixed(p.entry, std::max(b.price_decimals, 5));
  j["markPrice"] = fixed(mark, 8);
  j["unRealizedProfit"] = fixed(unrealized_pnl(s, p), 8);
  j["liquidationPrice"] = plain(std::round(liquidation_price(s, p) * 1e8) / 1e8);
  j["isolatedMargin"] = fixed(isolated ? p.isolated_wallet + unrealized_pnl(s, p) : 0.0, 8);
  j["notional"] = plain(std::round(notional * 1e8) / 1e8);
  j["marginAsset"] = b.spec.quote_asset;
  j["isolatedWallet"] = plain(isolated ? p.isolated_wallet : 0.0);
  j["initialMargin"] = plain(std::round((position_im + row.open_order_margin) * 1e8) / 1e8);
  j["maintMargin"] = plain(std::round(std::fabs(notional) * kMaintMarginRate * 1e8) / 1e8);
  j["positionInitialMargin"] = plain(std::round(position_im * 1e8) / 1e8);
  j["openOrderInitialMargin"] = plain(std::round(row.open_order_margin * 1e8) / 1e8);
  j["adl"] = std::fabs(p.amount) > 1e-12 ? 2 : 0;
  j["bidNotional"] = plain(std::round(row.bid_notional * 1e8) / 1e8);
  j["askNotional"] = plain(std::round(row.ask_notional * 1e8) / 1e8);
  j["updateTime"] = p.update_time;
  return j;
}

Json account_v3_json(State& s) {
  FuturesTotals t = futures_totals(s);
  Json assets = futures_assets_json(s, t, false);
  Json positions = Json::array();
  for (const Row& row : active_rows(s, {})) {
    const Book& b = *row.book;
    const Position& p = row.position;
    double notional = p.amount * b.price;
    double position_im = std::fabs(notional) / std::max(b.leverage, 1);
    bool isolated = b.margin_type == "isolated";
    Json j;
    j["symbol"] = b.spec.symbol;
    j["positionSide"] = row.side;
    j["positionAmt"] = fixed(p.amount, b.qty_decimals);
    j["unrealizedProfit"] = fixed(unrealized_pnl(s, p), 8);
    j["isolatedMargin"] = fixed(isolated ? p.isolated_wallet + unrealized_pnl(s, p) : 0.0, 8);
    j["notional"] = plain(std::round(notional * 1e8) / 1e8);
    j["isolatedWallet"] = plain(isolated ? p.isolated_wallet : 0.0);
    j["initialMargin"] = plain(std::round((position_im + row.open_order_margin) * 1e8) / 1e8);
    j["maintMargin"] = plain(std::round(std::fabs(notional) * kMaintMarginRate * 1e8) / 1e8);
    j["updateTime"] = p.update_time;
    positions.push_back(std::move(j));
  }
  Json j;
  put_futures_account_totals(j, t);
  j["assets"] = std::move(assets);
  j["positions"] = std::move(positions);
  return j;
}

}  // namespace

void add_futures_v3_endpoints(State& s) {
  add_signed_read(s, "/fapi/v3/account", 5, [](State& st, Ctx&) { return json_response(account_v3_json(st)); });
  add_signed_read(s, "/fapi/v3/positionRisk", 5, [](State& st, Ctx& c) {
    std::string only;
    if (c.params.has("symbol")) only = book_of_request(st, c, SimMarket::futures).spec.symbol;
    Json out = Json::array();
    for (const Row& row : active_rows(st, only)) out.push_back(position_risk_v3_row(st, row));
    return json_response(out);
  });
  add_signed_read(s, "/fapi/v1/leverageBracket", 1, [](State& st, Ctx& c) {
    // With a symbol the exchange answers a list of that one symbol (its documentation shows
    // the bare object, but the live exchange has long answered the list), without one the list
    // of all.
    Json out = Json::array();
    if (c.params.has("symbol")) {
      out.push_back(brackets_json(book_of_request(st, c, SimMarket::futures)));
      return json_response(out);
    }
    for (const auto& [name, b] : st.futures_books) out.push_back(brackets_json(b));
    return json_response(out);
  });
}

}  // namespace quorvel::testing::sim
