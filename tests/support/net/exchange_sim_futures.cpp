// USDT-M futures REST routes of the exchange simulator (/fapi, /futures/data), with the
// exchange's parameters, weights, answers and error codes.

#include <algorithm>
#include <cmath>
#include <limits>
#include <cctype>

#include <fmt/format.h>

#include "support/net/exchange_sim_state.hpp"

namespace quorvel::testing::sim {

namespace {


// Pins the lookup to the futures market, so a handler below cannot pick up a spot book that has
// the same symbol.
Book& futures_book(State& s, const Ctx& c) { return book_of_request(s, c, SimMarket::futures); }

// Registers a route with `Security::none`. Method, path, weight and handler are taken by value and
// moved into the endpoint, so callers can pass temporaries and lambdas directly.
void add_futures_public(State& s, std::string method, std::string path, WeightFn w, Handler h) {
  add_endpoint(s, Endpoint{std::move(method), std::move(path), SimMarket::futures, Security::none, std::move(w), std::move(h)});
}

// Same registration as the public variant but with `Security::signed_`. Account and order routes
// go through here, while listen keys use a third security level and call `add_endpoint`
// themselves.
void add_futures_signed(State& s, std::string method, std::string path, WeightFn w, Handler h) {
  add_endpoint(s, Endpoint{std::move(method), std::move(path), SimMarket::futures, Security::signed_, std::move(w), std::move(h)});
}

// Finds one order for the read and cancel routes and returns a mutable reference into the state,
// so `end_order` can act on it directly. The caller supplies the code and text for a miss, because
// a query answers -2013 and a cancel answers -2011.
Order& find_futures_order(State& s, const Ctx& c, const Book& b, int missing_code, const char* missing_msg) {
  auto id = c.get_int("orderId");
  auto client_id = c.get("origClientOrderId");
  if (!id && !client_id) {
    throw ApiError(400, -1102, "Either orderId or origClientOrderId must be sent.");
  }
  Order* o = nullptr;
  // `orderId` wins when both ids are sent. If that id is not found, the client id is not tried as
  // a fallback.
  if (id) {
    auto& orders = s.orders(b.market);
    auto it = orders.find(*id);
    if (it != orders.end()) o = &it->second;
  } else {
    o = order_by_client_id(s, b.market, *client_id);
  }
  // An order that exists under another symbol counts as missing, so the answer does not reveal
  // that the id belongs elsewhere.
  if (!o || o->symbol != b.spec.symbol) throw ApiError(400, missing_code, missing_msg);
  return *o;
}

// ---------------------------------------------------------------------------------------
// Positions and account documents

Json position_risk_row(State& s, const Book& b, const std::string& side) {
  auto it = s.positions.find({b.spec.symbol, side});
  Position empty;
  empty.symbol = b.spec.symbol;
  empty.side = side;
  // `p` refers either to the stored position or to `empty`, without a copy. `empty` must therefore
  // be declared before it and live as long as the row is being built.
  const Position& p = it == s.positions.end() ? empty : it->second;
  double mark = b.price;
  // The amount is signed, so a short gives a negative notional: -0.5 at a price of 100 yields -50.
  double notional = p.amount * mark;
  bool isolated = b.margin_type == "isolated";
  Json j;
  // Entry prices carry at least five decimals, whatever the book uses: 2 price decimals become 5,
  // while 7 stay 7. The break-even price repeats the entry price, so fees do not move it.
  j["entryPrice"] = fixed(p.entry, std::max(b.price_decimals, 5));
  j["breakEvenPrice"] = fixed(p.entry, std::max(b.price_decimals, 5));
  j["marginType"] = b.margin_type;
  j["isAutoAddMargin"] = "false";
  // Isolated margin is the wallet set aside plus the open profit or loss, for example 50 with a
  // loss of 5 gives 45. In cross mode the field is zero.
  j["isolatedMargin"] = fixed(isolated ? p.isolated_wallet + unrealized_pnl(s, p) : 0.0, 8);
  j["leverage"] = std::to_string(b.leverage);
  // Rounding to eight decimals first keeps binary floating-point tails out of the text that
  // `plain` writes. The notional below gets the same treatment.
  j["liquidationPrice"] = plain(std::round(liquidation_price(s, p) * 1e8) / 1e8);
  j["markPrice"] = fixed(mark, 8);
  j["maxNotionalValue"] = "1000000";
  j["positionAmt"] = fixed(p.amount, b.qty_decimals);
  j["notional"] = plain(std::round(notional * 1e8) / 1e8);
  j["isolatedWallet"] = plain(isolated ? p.isolated_wallet : 0.0);
  j["symbol"] = b.spec.symbol;
  j["unRealizedProfit"] = fixed(unrealized_pnl(s, p), 8);
  j["positionSide"] = side;
  j["updateTime"] = p.update_time;
  return j;
}

// Rows the position reads list per symbol: BOTH in one-way mode, LONG and SHORT in hedge mode.
std::vector<std::string> sides(const State& s) {
  if (s.dual_side) return {"LONG", "SHORT"};
  return {"BOTH"};
}

// Turns a stored fill into the `userTrades` row. If the symbol has no futures book, it falls back
// to 2 price decimals and 3 quantity decimals instead of failing.
Json futures_trade_json(State& s, const SimTrade& t) {
  Book* b = s.book(SimMarket::futures, t.symbol);
  int pd = b ? b->price_decimals : 2;
  int qd = b ? b->qty_decimals : 3;
  Json j;
  j["buyer"] = t.side == "BUY";
  j["commission"] = fixed(t.commission, 8);
  j["commissionAsset"] = t.commission_asset;
  j["id"] = t.id;
  j["maker"] = t.maker;
  j["orderId"] = t.order_id;
  j["price"] = fixed(t.price, pd);
  j["qty"] = fixed(t.qty, qd);
  j["quoteQty"] = fixed(t.quote_qty, 8);
  j["realizedPnl"] = fixed(t.realized_pnl, 8);
  j["side"] = t.side;
  // A fill stored without a position side is reported as BOTH, the one-way value, so the field is
  // never blank.
  j["positionSide"] = t.position_side.empty() ? std::string("BOTH") : t.position_side;
  j["symbol"] = t.symbol;
  j["time"] = t.time;
  return j;
}

// Trades of one symbol by the exchange's paging rules; `window` is the longest span between
// startTime and endTime. Shared with spot myTrades.
}  // namespace

// Picks the orders of one symbol in ascending id order, which comes from walking the ordered map.
// The id and time filters combine. The pointers lead into the state's own orders, so use them
// before those orders can be removed.
std::vector<const Order*> select_all_orders(State& s, const Book& b, const Ctx& c, std::int64_t window) {
  const int limit = limit_param(c, 500, 1000);
  auto order_id = c.get_int("orderId");
  auto start = c.get_int("startTime");
  auto end = c.get_int("endTime");
  // The span is checked only when both ends are given, and a `window` of zero or less turns the
  // check off. A span of exactly `window` is still accepted.
  if (window > 0 && start && end && *end - *start > window) {
    throw ApiError(400, -1127, "More than 24 hours between startTime and endTime.");
  }
  std::vector<const Order*> picked;
  const auto& orders = s.orders(b.market);
  // `lower_bound` starts at the first id not below the one asked for, so the requested order
  // itself is included and an id that does not exist still gives a valid starting point.
  for (auto it = order_id ? orders.lower_bound(*order_id) : orders.begin(); it != orders.end(); ++it) {
    const Order& o = it->second;
    if (o.symbol != b.spec.symbol) continue;
    if (start && o.time < *start) continue;
    if (end && o.time > *end) continue;
    picked.push_back(&o);
  }
  // From an id or a start the oldest come first; otherwise the newest `limit`.
  if (picked.size() > static_cast<std::size_t>(limit)) {
    if (order_id || start) {
      picked.resize(limit);
    } else {
      // Drops the oldest surplus from the front. With 700 matches and a limit of 500, the first
      // 200 go and the rest stay in ascending order.
      picked.erase(picked.begin(), picked.end() - limit);
    }
  }
  return picked;
}

// Chooses fills by one of five modes, tested in this order: from an id, from a start alone, a
// window with an end, one order, or the recent default. Each mode returns ascending trade ids.
// `window_text` is the error message for a span that is too long, since the limit differs by
// caller.
std::vector<const SimTrade*> select_trades(State& s, SimMarket market, const Ctx& c, std::int64_t window,
                                           const char* window_text) {
  Book* b = s.book(market, c.require("symbol"));
  if (!b) throw ApiError(400, -1121, "Invalid symbol.");
  int limit = limit_param(c, 500, 1000);
  auto order_id = c.get_int("orderId");
  auto from_id = c.get_int("fromId");
  auto start = c.get_int("startTime");
  auto end = c.get_int("endTime");
  // Paging by id and paging by time exclude each other, which is why the `from_id` branch further
  // down can ignore both times.
  if (from_id && (start || end)) {
    throw ApiError(400, -1128, "Combination of optional parameters invalid.");
  }
  if (start && end && *end < *start) {
    throw ApiError(400, -1023, "Start time is greater than end time.");
  }
  // The span limit applies only when the simulator option asks for it. Without the option a longer
  // window is served in full, up to the row limit.
  if (s.options.enforce_trade_windows && start && end && *end - *start > window) {
    throw ApiError(400, -1127, window_text);
  }
  // Symbol and order filters run before any mode is chosen, so `orderId` also narrows the id and
  // time modes, and the row limit counts only matching fills.
  std::vector<const SimTrade*> all;
  for (const auto& t : s.trades(market)) {
    if (t.symbol != b->spec.symbol) continue;
    if (order_id && t.order_id != *order_id) continue;
    all.push_back(&t);
  }
  // Both helpers below depend on ascending ids: one takes from the front, the other from the back.
  std::sort(all.begin(), all.end(), [](const SimTrade* a, const SimTrade* z) { return a->id < z->id; });
  std::vector<const SimTrade*> out;
  // Keeps the oldest matches. With ids 1 to 5 and a limit of 2, the result is 1 and 2.
  auto take_first = [&](auto pred) {
    for (const SimTrade* t : all) {
      if (static_cast<int>(out.size()) >= limit) break;
      if (pred(*t)) out.push_back(t);
    }
  };
  // Keeps the newest matches by walking backwards, then reverses them so the output is ascending
  // again. With ids 1 to 5 and a limit of 2, it collects 5 and 4 and returns 4 and 5. The reversal
  // covers the whole of `out`, so it must start empty.
  auto take_last = [&](auto pred) {
    for (auto it = all.rbegin(); it != all.rend() && static_cast<int>(out.size()) < limit; ++it) {
      if (pred(**it)) out.push_back(*it);
    }
    std::reverse(out.begin(), out.end());
  };
  if (from_id) {
    take_first([&](const SimTrade& t) { return t.id >= *from_id; });
  } else if (start && !end) {
    // A start without an end reads one window forward, both edges included, and the oldest fills
    // win. A client can then page onward from the last one it received.
    std::int64_t to = *start + window;
    take_first([&](const SimTrade& t) { return t.time >= *start && t.time <= to; });
  } else if (end || start) {
    // A window: its newest fills when there are more than the limit.
    std::int64_t from = start ? *start : *end - window;
    take_last([&](const SimTrade& t) { return t.time >= from && t.time <= *end; });
  } else if (order_id) {
    take_first([](const SimTrade&) { return true; });
  } else {
    // With no filter at all, futures go back seven days from the request time, while spot has no
    // lower bound and simply returns its newest fills.
    std::int64_t from = market == SimMarket::futures ? c.now - 7 * kDayMs : std::numeric_limits<std::int64_t>::min();
    take_last([&](const SimTrade& t) { return t.time >= from; });
  }
  return out;
}

// Adds the order counters to a response, with the header names and intervals of the given market:
// 10 seconds and 1 minute for futures, 10 seconds and 1 day for spot.
void add_order_count_headers(State& s, SimMarket market, ScriptedResponse& r) {
  std::int64_t now = s.now();
  const auto& times = s.order_times(market);
  auto since = [&](std::int64_t span) {
    // Counts the entries strictly later than `now - span` by binary search, so the recorded times
    // must stay in ascending order. At time 50000 with a span of 10000, an order at 40000 has
    // dropped out and one at 40001 still counts.
    return std::to_string(times.end() - std::upper_bound(times.begin(), times.end(), now - span));
  };
  std::string in_10s = since(10000), in_1m = since(60000), in_1d = since(kDayMs);
  if (market == SimMarket::futures) {
    r.headers.emplace_back("X-MBX-ORDER-COUNT-10S", in_10s);
    r.headers.emplace_back("X-MBX-ORDER-COUNT-1M", in_1m);
  } else {
    r.headers.emplace_back("x-mbx-order-count-10s", in_10s);
    r.headers.emplace_back("x-mbx-order-count-1d", in_1d);
  }
}

// Writes one row per wallet asset. Only USDT carries profit, margin and maintenance figures from
// the totals; other assets report zeros there and their full wallet as available. The caller
// passes the totals in, so rows and account sums come from the same calculation.
Json futures_assets_json(State& s, const FuturesTotals& t, bool with_margin_available) {
  std::int64_t now = s.now();
  Json assets = Json::array();
  for (const auto& [asset, wallet] : s.futures_wallet) {
    bool usdt = asset == "USDT";
    double unreal = usdt ? t.unrealized : 0.0;
    double im = usdt ? t.position_initial_margin + t.open_order_initial_margin : 0.0;
    // Available balance is clamped at zero, so a result of -3 is reported as 0. The account totals
    // and the balance route clamp in the same way, which keeps their figures in agreement.
    double avail = usdt ? std::max(0.0, t.available()) : wallet;
    Json a;
    a["asset"] = asset;
    a["walletBalance"] = fixed(wallet, 8);
    a["unrealizedProfit"] = fixed(unreal, 8);
    a["marginBalance"] = fixed(wallet + unreal, 8);
    a["maintMargin"] = fixed(usdt ? t.maint_margin : 0.0, 8);
    a["initialMargin"] = fixed(im, 8);
    a["positionInitialMargin"] = fixed(usdt ? t.position_initial_margin : 0.0, 8);
    a["openOrderInitialMargin"] = fixed(usdt ? t.open_order_initial_margin : 0.0, 8);
    a["crossWalletBalance"] = fixed(wallet, 8);
    a["crossUnPnl"] = fixed(unreal, 8);
    a["availableBalance"] = fixed(avail, 8);
    a["maxWithdrawAmount"] = fixed(avail, 8);
    // The field is left out entirely, not set to false, when the caller does not want it.
    if (with_margin_available) a["marginAvailable"] = true;
    a["updateTime"] = now;
    assets.push_back(std::move(a));
  }
  return assets;
}

// Adds the account-wide sums to an object the caller has already started, leaving its other fields
// alone. Cross wallet and cross profit repeat the overall values, so isolated positions are not
// separated out here.
void put_futures_account_totals(Json& j, const FuturesTotals& t) {
  double avail = std::max(0.0, t.available());
  j["totalInitialMargin"] = fixed(t.position_initial_margin + t.open_order_initial_margin, 8);
  j["totalMaintMargin"] = fixed(t.maint_margin, 8);
  j["totalWalletBalance"] = fixed(t.wallet, 8);
  j["totalUnrealizedProfit"] = fixed(t.unrealized, 8);
  j["totalMarginBalance"] = fixed(t.margin_balance(), 8);
  j["totalPositionInitialMargin"] = fixed(t.position_initial_margin, 8);
  j["totalOpenOrderInitialMargin"] = fixed(t.open_order_initial_margin, 8);
  j["totalCrossWalletBalance"] = fixed(t.wallet, 8);
  j["totalCrossUnPnl"] = fixed(t.unrealized, 8);
  j["availableBalance"] = fixed(avail, 8);
  j["maxWithdrawAmount"] = fixed(avail, 8);
}

namespace {

// Builds the whole account document from a single `futures_totals` result, used for both the asset
// rows and the sums. Positions are listed for every futures book and every side of the current
// mode, flat ones included.
Json futures_account_json(State& s) {
  FuturesTotals t = futures_totals(s);
  Json assets = futures_assets_json(s, t, true);
  Json positions = Json::array();
  for (const auto& [name, b] : s.futures_books) {
    for (const auto& side : sides(s)) {
      auto it = s.positions.find({name, side});
      Position empty;
      empty.symbol = name;
      empty.side = side;
      const Position& p = it == s.positions.end() ? empty : it->second;
      // Initial margin is absolute size times price over leverage: -0.5 at 100 with 10x gives 5.
      // The lower bound of 1 guards against dividing by a leverage of zero.
      double im = std::fabs(p.amount) * b.price / std::max(b.leverage, 1);
      Json j;
      j["symbol"] = name;
      j["initialMargin"] = fixed(im, 8);
      // Maintenance margin uses one flat rate of 0.004 for every symbol and size, so 0.5 at 100
      // needs 0.2.
      j["maintMargin"] = fixed(std::fabs(p.amount) * b.price * 0.004, 8);
      j["unrealizedProfit"] = fixed(unrealized_pnl(s, p), 8);
      j["positionInitialMargin"] = fixed(im, 8);
      j["openOrderInitialMargin"] = "0";
      j["leverage"] = std::to_string(b.leverage);
      j["isolated"] = b.margin_type == "isolated";
      j["entryPrice"] = fixed(p.entry, std::max(b.price_decimals, 5));
      j["breakEvenPrice"] = fixed(p.entry, std::max(b.price_decimals, 5));
      j["maxNotional"] = "1000000";
      j["bidNotional"] = "0";
      j["askNotional"] = "0";
      j["positionSide"] = side;
      j["positionAmt"] = fixed(p.amount, b.qty_decimals);
      j["updateTime"] = p.update_time;
      positions.push_back(std::move(j));
    }
  }
  Json j;
  j["feeTier"] = 0;
  j["feeBurn"] = true;
  j["canTrade"] = true;
  j["canDeposit"] = true;
  j["canWithdraw"] = true;
  j["updateTime"] = 0;
  j["multiAssetsMargin"] = false;
  j["tradeGroupId"] = -1;
  put_futures_account_totals(j, t);
  j["assets"] = std::move(assets);
  j["positions"] = std::move(positions);
  return j;
}

// Lists each wallet asset for the balance routes. As in the account document, only USDT has its
// available amount reduced by margin use; the other assets are available in full.
Json futures_balance_json(State& s) {
  FuturesTotals t = futures_totals(s);
  std::int64_t now = s.now();
  Json out = Json::array();
  for (const auto& [asset, wallet] : s.futures_wallet) {
    bool usdt = asset == "USDT";
    double avail = usdt ? std::max(0.0, t.available()) : wallet;
    Json a;
    a["accountAlias"] = "SgsR";
    a["asset"] = asset;
    a["balance"] = fixed(wallet, 8);
    a["crossWalletBalance"] = fixed(wallet, 8);
    a["crossUnPnl"] = fixed(usdt ? t.unrealized : 0.0, 8);
    a["availableBalance"] = fixed(avail, 8);
    a["maxWithdrawAmount"] = fixed(avail, 8);
    a["marginAvailable"] = true;
    a["updateTime"] = now;
    out.push_back(std::move(a));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Orders

// ^[\.A-Z\:/a-z0-9_-]{1,36}$, the exchange's rule for client order ids.
bool client_id_ok(const std::string& id) {
  if (id.empty() || id.size() > 36) return false;
  // Taking the character as `unsigned char` matters: passing a negative value to `std::isalnum` is
  // undefined, and bytes above 127 are negative where `char` is signed.
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '.' || c == ':' || c == '/' || c == '_' || c == '-';
  });
}

// Validates, stores and possibly fills a new order. All the rejections come before `create_order`,
// so a refused request leaves no order behind. The order of the checks decides which error code a
// request with several mistakes receives, so moving one changes visible behaviour.
ScriptedResponse post_futures_order(State& s, Ctx& c) {
  Book& b = futures_book(s, c);
  std::string side = c.require("side");
  if (side != "BUY" && side != "SELL") throw ApiError(400, -1117, "Invalid side.");
  std::string type = c.require("type");
  if (type != "LIMIT" && type != "MARKET") throw ApiError(400, -1116, "Invalid orderType.");
  bool is_market = type == "MARKET";
  std::string position_side = c.get("positionSide").value_or("BOTH");
  if (position_side != "BOTH" && position_side != "LONG" && position_side != "SHORT") {
    throw ApiError(400, -4006, "Invalid position side.");
  }
  // Hedge mode requires LONG or SHORT, and one-way mode requires BOTH. Since BOTH is the default,
  // a hedge-mode request that omits the side is refused.
  if ((s.dual_side && position_side == "BOTH") || (!s.dual_side && position_side != "BOTH")) {
    throw ApiError(400, -4061, "Order's position side does not match user's setting.");
  }
  bool reduce_only = c.get_bool("reduceOnly").value_or(false);
  // In hedge mode the position side already tells whether an order closes, so the flag is refused
  // even for an order that would reduce. A `reduceOnly` of false passes.
  if (reduce_only && s.dual_side) {
    throw ApiError(400, -1106, "Parameter 'reduceonly' sent when not required.");
  }
  std::string tif = "GTC";
  std::optional<std::string> price_text = c.get("price");
  if (is_market) {
    if (price_text) throw ApiError(400, -1106, "Parameter 'price' sent when not required.");
  } else {
    tif = c.require("timeInForce");
    if (tif != "GTC" && tif != "IOC" && tif != "FOK" && tif != "GTX" && tif != "GTD") {
      throw ApiError(400, -1115, "Invalid timeInForce.");
    }
    // `check_filters` dereferences the price of any order that is not a market order, so a missing
    // one has to be refused here first.
    c.require("price");
  }
  Amounts amounts = check_filters(s, b, price_text, c.require("quantity"), is_market, reduce_only);

  std::string client_id = c.get("newClientOrderId").value_or("");
  if (!client_id.empty()) {
    if (!client_id_ok(client_id)) {
      throw ApiError(400, -1100,
                     "Illegal characters found in parameter 'newClientOrderId'; legal range is "
                     "'^[\\.A-Z\\:/a-z0-9_-]{1,36}$'.");
    }
    // Only an open order blocks reuse of a client id. Once the earlier order is filled or
    // canceled, the same id may be sent again.
    if (const Order* same = order_by_client_id(s, SimMarket::futures, client_id); same && same->is_open()) {
      throw ApiError(400, -4116, "ClientOrderId is duplicated.");
    }
  }

  double sign = side == "BUY" ? 1.0 : -1.0;
  if (reduce_only) {
    // Looking up BOTH is enough, because reduce-only orders were already refused in hedge mode.
    auto it = s.positions.find({b.spec.symbol, "BOTH"});
    double amount = it == s.positions.end() ? 0.0 : it->second.amount;
    // The product is negative only when the order runs against the position. With 0.5 held, a SELL
    // gives -0.5 and passes, while a BUY gives 0.5 and is refused. A flat position gives zero and
    // is refused too.
    if (amount * sign >= 0) throw ApiError(400, -2022, "ReduceOnly Order is rejected.");
  }
  // In hedge mode, selling the LONG leg or buying the SHORT leg closes it. Such an order counts as
  // reducing even though it cannot carry the flag.
  const bool closes_leg =
      s.dual_side && ((position_side == "LONG" && side == "SELL") || (position_side == "SHORT" && side == "BUY"));
  // While this switch is on, only orders that shrink a position get through: reduce-only ones in
  // one-way mode and leg-closing ones in hedge mode.
  if (s.quantitative_rules && !reduce_only && !closes_leg) {
    throw ApiError(400, -2010,
                   "Futures Trading Quantitative Rules violated, only reduceOnly order is allowed, please try "
                   "again later.");
  }
  if (closes_leg) {
    auto it = s.positions.find({b.spec.symbol, position_side});
    double held = it == s.positions.end() ? 0.0 : std::fabs(it->second.amount);
    // A closing order may not exceed the leg: selling 0.5 against 0.3 held is refused. The small
    // tolerance lets an exact close pass despite floating-point error.
    if (amounts.qty > held + 1e-12) throw ApiError(400, -2022, "ReduceOnly Order is rejected.");
  }

  // A limit order crosses when a buy is at or above the book price, or a sell at or below it.
  // Equality counts, so a buy at 100 with the book at 100 executes at once.
  bool marketable = !is_market && (side == "BUY" ? amounts.price >= b.price : amounts.price <= b.price);
  // GTX means post only, so an order that would execute immediately is refused here, before
  // anything is recorded.
  if (marketable && tif == "GTX") {
    throw ApiError(400, -5022,
                   "Due to the order could not be executed as maker, the Post Only order will be "
                   "rejected. The order will not be recorded in the order history");
  }

  Order draft;
  draft.market = SimMarket::futures;
  draft.client_order_id = client_id;
  draft.symbol = b.spec.symbol;
  draft.side = side;
  draft.position_side = position_side;
  draft.type = type;
  draft.time_in_force = tif;
  draft.price = is_market ? 0.0 : amounts.price;
  draft.orig_qty = amounts.qty;
  draft.reduce_only = reduce_only;
  draft.status = "NEW";
  // An order that executes now is margined at the book price, a resting one at its own limit. A
  // buy limited at 105 with the book at 100 therefore needs margin for 100.
  double exec_price = is_market || marketable ? b.price : amounts.price;
  double needed = increasing_qty_margin(s, draft, exec_price);
  if (needed > futures_totals(s).available() + 1e-9) {
    throw ApiError(400, -2019, "Margin is insufficient.");
  }

  // `draft` is moved from here and must not be read afterwards; the stored order `o` takes its
  // place.
  Order& o = create_order(s, std::move(draft));
  // The acknowledgement is captured before the fill, so it shows the order as just accepted even
  // when it executes in the next step. Building it later would expose the executed state.
  Json ack = futures_order_json(s, o, false);
  if (is_market || marketable) {
    fill_order(s, o, 0, b.price, false);
  }
  // An immediate order that found no match must not rest on the book, so it expires. Market orders
  // keep the default GTC here and are not touched by this step.
  if ((tif == "IOC" || tif == "FOK") && o.is_open()) end_order(s, o, "EXPIRED");
  // Only the exact text RESULT returns the order as it stands after filling or expiring. Any other
  // value gets the earlier acknowledgement.
  bool result = c.get("newOrderRespType").value_or("ACK") == "RESULT";
  ScriptedResponse r = json_response(result ? futures_order_json(s, o, false) : ack);
  add_order_count_headers(s, SimMarket::futures, r);
  return r;
}

// Runs an order handler and counts each `ApiError` it throws, including plain parameter errors,
// then rethrows so the client still gets the original answer. Other exception types pass through
// uncounted.
ScriptedResponse counting_rejections(State& s, Ctx& c, ScriptedResponse (*h)(State&, Ctx&)) {
  try {
    return h(s, c);
  } catch (const ApiError&) {
    ++s.counters.orders_rejected;
    throw;
  }
}

// ---------------------------------------------------------------------------------------
// Listen keys

ScriptedResponse listen_key_post(State& s, SimMarket market) {
  std::int64_t now = s.now();
  for (auto& [key, lk] : s.listen_keys) {
    // A live key for the market is extended and returned again instead of a second one being
    // created. Repeated POSTs thus give the same key, and the creation counter rises only for new
    // ones.
    if (lk.market == market && lk.live) {
      lk.expires_at = now + s.options.listen_key_validity.count();
      return json_response(Json{{"listenKey", key}});
    }
  }
  std::string key = new_listen_key(s);
  ListenKey lk;
  lk.key = key;
  lk.market = market;
  lk.expires_at = now + s.options.listen_key_validity.count();
  s.listen_keys[key] = lk;
  ++s.counters.listen_keys_created;
  return json_response(Json{{"listenKey", key}});
}

// Finds the live key a PUT or DELETE refers to. With no key given, the first live one of the
// market is used; a given key must match exactly. Ended keys and keys of the other market both
// answer -1125.
ListenKey& live_key(State& s, SimMarket market, const std::optional<std::string>& given) {
  for (auto& [key, lk] : s.listen_keys) {
    if (lk.market != market || !lk.live) continue;
    if (given && *given != key) continue;
    return lk;
  }
  throw ApiError(400, -1125, "This listenKey does not exist.");
}

}  // namespace

// Initial margin the growing part of an order would take at the given price.
double increasing_qty_margin(State& s, const Order& o, double price) {
  // Works on a copy presented to `order_margin` as a new, unfilled limit order at the given price.
  // The caller's order stays unchanged, and a market order, which has no price of its own, can be
  // measured the same way.
  Order copy = o;
  copy.status = "NEW";
  copy.executed_qty = 0;
  copy.price = price;
  copy.type = "LIMIT";
  return order_margin(s, copy);
}

// Checks quantity and price text against the book's rules and returns both as numbers. Spot and
// futures share the checks but answer with different codes. For anything but a market order
// `price` must hold a value; for a market order it is not read and `out.price` is not assigned.
Amounts check_filters(State& s, const Book& b, const std::optional<std::string>& price,
                      const std::string& qty, bool is_market, bool reduce_only) {
  bool spot = b.market == SimMarket::spot;
  auto illegal = [](const char* name) {
    return ApiError(400, -1100,
                    fmt::format("Illegal characters found in parameter '{}'; legal range is "
                                "'^([0-9]{{1,20}})(\\.[0-9]{{1,20}})?$'.",
                                name));
  };
  // Counts decimals without trailing zeros, so "1.500" counts as one and is not refused for
  // padding. The loop stops when the decimals run out, so zeros before the point, as in "100", are
  // left alone.
  auto significant = [](const std::string& text) {
    int d = decimals_of(text);
    std::size_t end = text.size();
    while (d > 0 && text[end - 1] == '0') {
      --d;
      --end;
    }
    return d;
  };
  auto q = parse_decimal(qty);
  if (!q) throw illegal("quantity");
  // Precision is judged before sign and size, so a quantity that is both too fine and negative
  // gets the precision error. Spot allows eight decimals for every symbol, futures follow the
  // book.
  if (significant(qty) > (spot ? 8 : b.qty_decimals)) {
    throw ApiError(400, -1111,
                   spot ? "Parameter 'quantity' has too much precision."
                        : "Precision is over the maximum defined for this asset.");
  }
  if (q->negative || q->units == 0) {
    if (spot) throw ApiError(400, -1013, "Filter failure: LOT_SIZE");
    throw ApiError(400, -4003, "Quantity less than or equal to zero.");
  }
  Amounts out;
  out.qty = q->value();
  if (!is_market) {
    auto p = parse_decimal(*price);
    if (!p) throw illegal("price");
    if (p->negative || p->units == 0) {
      if (spot) throw ApiError(400, -1013, "Filter failure: PRICE_FILTER");
      throw ApiError(400, -4001, "Price less than 0.");
    }
    if (significant(*price) > (spot ? 8 : b.price_decimals)) {
      throw ApiError(400, -1111,
                     spot ? "Parameter 'price' has too much precision."
                          : "Precision is over the maximum defined for this asset.");
    }
    // The remainder is taken on integer units, which avoids the rounding errors of dividing
    // decimals as doubles. With a tick of 0.1, a price of 100.15 leaves a remainder and is
    // refused. A tick of zero units turns the check off.
    if (b.tick.units > 0 && p->units % b.tick.units != 0) {
      if (spot) throw ApiError(400, -1013, "Filter failure: PRICE_FILTER");
      throw ApiError(400, -4014, "Price not increased by tick size.");
    }
    out.price = p->value();
  }
  if (b.step.units > 0 && q->units % b.step.units != 0) {
    if (spot) throw ApiError(400, -1013, "Filter failure: LOT_SIZE");
    throw ApiError(400, -4023, "Qty not increased by step size.");
  }
  // A market order has no price of its own, so its value is estimated at the book price.
  // Reduce-only orders skip the minimum, which allows a small remainder to be closed. The
  // tolerance lets an order exactly at the minimum pass.
  double notional = out.qty * (is_market ? b.price : out.price);
  if (!reduce_only && notional < b.min_notional - 1e-9) {
    if (spot) throw ApiError(400, -1013, "Filter failure: NOTIONAL");
    throw ApiError(400, -4164,
                   fmt::format("Order's notional must be no smaller than {} (unless you choose reduce only).",
                               plain(b.min_notional)));
  }
  return out;
}

std::string new_listen_key(State& s) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Both bounds are inclusive, so 0 to 61 covers the 62 characters of the alphabet. Change the two
  // together. Each key takes its 64 draws from the state's generator, which shifts what later
  // users of `s.rng` receive.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string key;
  for (int i = 0; i < 64; ++i) key.push_back(alphabet[pick(s.rng)]);
  return key;
}

// Serves all three listen key methods for either market. POST needs no existing key; the others
// first resolve a live one and fail if there is none. Any method other than POST and PUT is
// treated as a DELETE.
ScriptedResponse listen_key_route(State& s, Ctx& c, SimMarket market, const std::string& method) {
  if (method == "POST") return listen_key_post(s, market);
  std::optional<std::string> given = c.get("listenKey");
  ListenKey& lk = live_key(s, market, given);
  if (method == "PUT") {
    // A keepalive counts the full validity from now and does not add it to the time left, so
    // frequent calls cannot build up a longer life.
    lk.expires_at = c.now + s.options.listen_key_validity.count();
    ++s.counters.listen_key_keepalives;
    if (market == SimMarket::futures) return json_response(Json{{"listenKey", lk.key}});
    return json_response(Json::object());
  }
  // DELETE: the key ends and its streams close.
  lk.live = false;
  for (auto& conn : s.conns) {
    // Every connection subscribed to the key is closed, with 1000, the WebSocket code for normal
    // closure.
    if (conn.streams.count(lk.key)) conn.peer->close(1000, "listenKey closed");
  }
  return json_response(Json::object());
}

// Fills the endpoint table with the futures routes. Handlers get the state as an argument at call
// time and do not capture `s`, so they hold no reference from registration.
void add_futures_endpoints(State& s) {
  // --- Market data -----------------------------------------------------------------------
  add_futures_public(s, "GET", "/fapi/v1/ping", fixed_weight(1),
                     [](State&, Ctx&) { return json_response(Json::object()); });
  add_futures_public(s, "GET", "/fapi/v1/time", fixed_weight(1),
                     [](State&, Ctx& c) { return json_response(Json{{"serverTime", c.now}}); });
  add_futures_public(s, "HEAD", "/", fixed_weight(0), [](State&, Ctx&) {
    ScriptedResponse r;
    r.status = 200;
    return r;
  });
  add_futures_public(s, "GET", "/fapi/v1/exchangeInfo", fixed_weight(1), [](State& st, Ctx&) {
    return json_response(exchange_info_json(st, SimMarket::futures, {}));
  });
  add_futures_public(s, "GET", "/fapi/v1/ticker/24hr", symbol_weight(1, 40), [](State& st, Ctx& c) {
    if (c.params.has("symbol")) return json_response(ticker_24hr_json(futures_book(st, c), c.now));
    Json all = Json::array();
    for (const auto& [name, b] : st.futures_books) all.push_back(ticker_24hr_json(b, c.now));
    return json_response(all);
  });
  auto price_handler = [](State& st, Ctx& c) {
    if (c.params.has("symbol")) return json_response(ticker_price_json(futures_book(st, c), c.now));
    Json all = Json::array();
    for (const auto& [name, b] : st.futures_books) all.push_back(ticker_price_json(b, c.now));
    return json_response(all);
  };
  add_futures_public(s, "GET", "/fapi/v1/ticker/price", symbol_weight(1, 2), price_handler);
  add_futures_public(s, "GET", "/fapi/v2/ticker/price", symbol_weight(1, 2), price_handler);
  add_futures_public(s, "GET", "/fapi/v1/ticker/bookTicker", symbol_weight(2, 5), [](State& st, Ctx& c) {
    // The quotes are derived, not taken from resting orders: one tick either side of the book
    // price with a quantity of 1. At 100 with a tick of 0.1, the bid is 99.9 and the ask 100.1.
    auto one = [&](const Book& b) {
      double tick = b.tick.value();
      return Json{{"symbol", b.spec.symbol},
                  {"bidPrice", fixed(b.price - tick, b.price_decimals)},
                  {"bidQty", fixed(1.0, b.qty_decimals)},
                  {"askPrice", fixed(b.price + tick, b.price_decimals)},
                  {"askQty", fixed(1.0, b.qty_decimals)},
                  {"time", c.now}};
    };
    if (c.params.has("symbol")) return json_response(one(futures_book(st, c)));
    Json all = Json::array();
    for (const auto& [name, b] : st.futures_books) all.push_back(one(b));
    return json_response(all);
  });
  add_futures_public(s, "GET", "/fapi/v1/klines",
                     [](const Ctx& c) {
                       // The weight grows with the requested rows: 99 costs 1, 100 costs 2, 500 to
                       // 1000 cost 5 and more costs 10. A missing limit counts as 500, matching
                       // the handler's default. This reads the raw parameter; the handler applies
                       // its own limit check.
                       auto limit = c.params.find("limit");
                       int n = limit ? std::atoi(limit->c_str()) : 500;
                       return n < 100 ? 1 : n < 500 ? 2 : n <= 1000 ? 5 : 10;
                     },
                     [](State& st, Ctx& c) {
                       Book& b = futures_book(st, c);
                       std::string interval = c.require("interval");
                       // One-second candles are refused on this route by name, whatever
                       // `interval_ms` makes of them.
                       if (!interval_ms(interval) || interval == "1s") throw ApiError(400, -1120, "Invalid interval.");
                       int limit = limit_param(c, 500, 1500);
                       return json_response(
                           klines_json(b, interval, c.get_int("startTime"), c.get_int("endTime"), limit, c.now));
                     });
  add_futures_public(s, "GET", "/fapi/v1/premiumIndex", symbol_weight(1, 10), [](State& st, Ctx& c) {
    if (c.params.has("symbol")) return json_response(premium_index_json(futures_book(st, c), c.now));
    Json all = Json::array();
    for (const auto& [name, b] : st.futures_books) all.push_back(premium_index_json(b, c.now));
    return json_response(all);
  });
  add_futures_public(s, "GET", "/fapi/v1/aggTrades", fixed_weight(20), [](State& st, Ctx& c) {
    Book& b = futures_book(st, c);
    int limit = limit_param(c, 500, 1000);
    return json_response(
        agg_trades_json(b, c.get_int("fromId"), c.get_int("startTime"), c.get_int("endTime"), limit));
  });
  // Builds the handler for both ratio routes; `taker` is captured by value because the returned
  // lambda outlives this call. The series depends only on the timestamp, so the same period gives
  // the same numbers on every request.
  auto ratio = [](bool taker) {
    return [taker](State& st, Ctx& c) {
      Book& b = futures_book(st, c);
      std::string period = c.require("period");
      static const char* periods[] = {"5m", "15m", "30m", "1h", "2h", "4h", "6h", "12h", "1d"};
      if (std::none_of(std::begin(periods), std::end(periods), [&](const char* p) { return period == p; })) {
        throw ApiError(400, -1122, "Invalid period.");
      }
      int limit = limit_param(c, 30, 500);
      std::int64_t len = *interval_ms(period);
      // Rounds the end down to a period boundary. With 5m periods of 300000 ms, an end of 1000000
      // becomes 900000, and a limit of 3 yields 300000, 600000 and 900000, oldest first.
      std::int64_t last = c.get_int("endTime").value_or(c.now) / len * len;
      Json out = Json::array();
      for (int i = limit - 1; i >= 0; --i) {
        std::int64_t t = last - i * len;
        double wave = std::sin(static_cast<double>(t / len) * 0.7);
        Json row;
        if (taker) {
          // The sine stays between -1 and 1, so volumes remain positive and the division is always
          // defined. At its peak, buy is 500 and sell 320, a ratio of 1.5625.
          double buy = 400 + 100 * wave;
          double sell = 400 - 80 * wave;
          row["buySellRatio"] = fixed(buy / sell, 4);
          row["buyVol"] = fixed(buy, 4);
          row["sellVol"] = fixed(sell, 4);
        } else {
          // The long share moves between 0.45 and 0.65, so the ratio runs from about 0.82 to 1.86
          // and the divisor never reaches zero.
          double long_share = 0.55 + 0.1 * wave;
          row["symbol"] = b.spec.symbol;
          row["longShortRatio"] = fixed(long_share / (1 - long_share), 4);
          row["longAccount"] = fixed(long_share, 4);
          row["shortAccount"] = fixed(1 - long_share, 4);
        }
        row["timestamp"] = t;
        out.push_back(std::move(row));
      }
      return json_response(out);
    };
  };
  add_futures_public(s, "GET", "/futures/data/globalLongShortAccountRatio", fixed_weight(0), ratio(false));
  add_futures_public(s, "GET", "/futures/data/takerlongshortRatio", fixed_weight(0), ratio(true));

  // --- Account ---------------------------------------------------------------------------
  add_futures_signed(s, "GET", "/fapi/v1/openOrders", symbol_weight(1, 40), [](State& st, Ctx& c) {
    std::string only;
    if (c.params.has("symbol")) only = futures_book(st, c).spec.symbol;
    Json out = Json::array();
    for (const Order* o : open_orders_of(st, SimMarket::futures, only)) out.push_back(futures_order_json(st, *o, true));
    return json_response(out);
  });
  add_futures_signed(s, "GET", "/fapi/v1/order", fixed_weight(1), [](State& st, Ctx& c) {
    Book& b = futures_book(st, c);
    return json_response(futures_order_json(st, find_futures_order(st, c, b, -2013, "Order does not exist."), true));
  });
  add_futures_signed(s, "POST", "/fapi/v1/order", fixed_weight(0),
                     [](State& st, Ctx& c) { return counting_rejections(st, c, post_futures_order); });
  add_futures_signed(s, "DELETE", "/fapi/v1/order", fixed_weight(1), [](State& st, Ctx& c) {
    Book& b = futures_book(st, c);
    Order& o = find_futures_order(st, c, b, -2011, "Unknown order sent.");
    // An order that is already filled, canceled or expired gets the same answer as an unknown one,
    // so it cannot be ended twice.
    if (!o.is_open()) throw ApiError(400, -2011, "Unknown order sent.");
    end_order(st, o, "CANCELED");
    return json_response(futures_order_json(st, o, false));
  });
  add_futures_signed(s, "DELETE", "/fapi/v1/allOpenOrders", fixed_weight(1), [](State& st, Ctx& c) {
    Book& b = futures_book(st, c);
    // With nothing open the loop does no work and the answer is still the success message, so the
    // call can be repeated.
    for (Order* o : open_orders_of(st, SimMarket::futures, b.spec.symbol)) end_order(st, *o, "CANCELED");
    return json_response(Json{{"code", 200}, {"msg", "The operation of cancel all open order is done."}});
  });
  add_futures_signed(s, "GET", "/fapi/v1/allOrders", fixed_weight(5), [](State& st, Ctx& c) {
    Json out = Json::array();
    for (const Order* o : select_all_orders(st, futures_book(st, c), c)) out.push_back(futures_order_json(st, *o, true));
    return json_response(out);
  });
  add_futures_signed(s, "GET", "/fapi/v1/userTrades", fixed_weight(5), [](State& st, Ctx& c) {
    // The window of seven days equals the 168 hours named in the message; change both together.
    // `select_trades` resolves the symbol itself, so no book lookup is needed here.
    auto trades = select_trades(st, SimMarket::futures, c, 7 * kDayMs, "More than 168 hours between startTime and endTime.");
    Json out = Json::array();
    for (const SimTrade* t : trades) out.push_back(futures_trade_json(st, *t));
    return json_response(out);
  });
  add_futures_signed(s, "GET", "/fapi/v2/positionRisk", fixed_weight(5), [](State& st, Ctx& c) {
    Json out = Json::array();
    if (c.params.has("symbol")) {
      Book& b = futures_book(st, c);
      for (const auto& side : sides(st)) out.push_back(position_risk_row(st, b, side));
    } else {
      for (const auto& [name, b] : st.futures_books) {
        for (const auto& side : sides(st)) out.push_back(position_risk_row(st, b, side));
      }
    }
    return json_response(out);
  });
  add_futures_signed(s, "GET", "/fapi/v2/account", fixed_weight(5),
                     [](State& st, Ctx&) { return json_response(futures_account_json(st)); });
  add_futures_signed(s, "GET", "/fapi/v2/balance", fixed_weight(5),
                     [](State& st, Ctx&) { return json_response(futures_balance_json(st)); });
  add_futures_signed(s, "GET", "/fapi/v3/balance", fixed_weight(5),
                     [](State& st, Ctx&) { return json_response(futures_balance_json(st)); });
  add_futures_signed(s, "GET", "/fapi/v1/positionSide/dual", fixed_weight(30),
                     [](State& st, Ctx&) { return json_response(Json{{"dualSidePosition", st.dual_side}}); });
  add_futures_signed(s, "POST", "/fapi/v1/positionSide/dual", fixed_weight(1), [](State& st, Ctx& c) {
    auto wanted = c.get_bool("dualSidePosition");
    if (!wanted) c.require("dualSidePosition");
    if (*wanted == st.dual_side) throw ApiError(400, -4059, "No need to change position side.");
    // Positions are stored by symbol and side, and the reads list only the sides of the current
    // mode. Switching with a position open would leave it under a side no longer shown. Entries
    // with a zero amount do not block the switch.
    for (const auto& [key, p] : st.positions) {
      if (std::fabs(p.amount) > 1e-12) {
        throw ApiError(400, -4068, "Position side cannot be changed if there exists position.");
      }
    }
    if (!st.futures_open.empty()) {
      throw ApiError(400, -4067, "Position side cannot be changed if there exists open orders.");
    }
    st.dual_side = *wanted;
    return json_response(Json{{"code", 200}, {"msg", "success"}});
  });
  add_futures_signed(s, "POST", "/fapi/v1/leverage", fixed_weight(1), [](State& st, Ctx& c) {
    Book& b = futures_book(st, c);
    std::string text = c.require("leverage");
    auto lev = c.get_int("leverage");
    // The leverage must satisfy both the general ceiling of 125 and the symbol's own maximum, so
    // 100 is refused where the symbol allows 75. The error repeats the text as the client sent it.
    if (!lev || *lev < 1 || *lev > 125 || *lev > b.spec.max_leverage) throw ApiError(400, -4028, fmt::format("Leverage {} is not valid", text));
    b.leverage = static_cast<int>(*lev);
    return json_response(Json{{"leverage", b.leverage}, {"maxNotionalValue", "1000000"}, {"symbol", b.spec.symbol}});
  });
  add_futures_signed(s, "POST", "/fapi/v1/marginType", fixed_weight(1), [](State& st, Ctx& c) {
    Book& b = futures_book(st, c);
    std::string type = c.require("marginType");
    // Requests use ISOLATED and CROSSED, while the book stores "isolated" and "cross". Other code
    // compares with the stored spelling, so saving the request text as it came would make isolated
    // positions look like cross ones.
    std::string wanted;
    if (type == "ISOLATED") wanted = "isolated";
    else if (type == "CROSSED") wanted = "cross";
    else throw ApiError(400, -4044, "The margin type is invalid.");
    if (wanted == b.margin_type) throw ApiError(400, -4046, "No need to change margin type.");
    b.margin_type = wanted;
    return json_response(Json{{"code", 200}, {"msg", "success"}});
  });
  add_futures_signed(s, "GET", "/fapi/v1/commissionRate", fixed_weight(20), [](State& st, Ctx& c) {
    Book& b = futures_book(st, c);
    return json_response(Json{{"symbol", b.spec.symbol},
                              {"makerCommissionRate", plain(st.options.futures_maker_fee)},
                              {"takerCommissionRate", plain(st.options.futures_taker_fee)}});
  });
  add_futures_signed(s, "GET", "/fapi/v1/income", fixed_weight(30), [](State& st, Ctx& c) {
    auto symbol = c.get("symbol");
    auto type = c.get("incomeType");
    auto start = c.get_int("startTime");
    auto end = c.get_int("endTime");
    int limit = limit_param(c, 100, 1000);
    std::vector<const Income*> picked;
    // Without a start, the range opens seven days before the end, or before the current time if
    // there is no end either. A given start is used as it is, and without an end there is no upper
    // bound.
    std::int64_t from = start ? *start : (end ? *end : c.now) - 7 * kDayMs;
    for (const auto& in : st.income) {
      if (symbol && in.symbol != *symbol) continue;
      if (type && in.type != *type) continue;
      if (in.time < from || (end && in.time > *end)) continue;
      picked.push_back(&in);
    }
    std::size_t first = 0;
    // With a start the first `limit` entries are kept, so a client can page forward. Without one,
    // `first` skips ahead to the last `limit`: 250 entries with a limit of 100 begin at index 150.
    // Both keep the stored order.
    if (start) {
      if (picked.size() > static_cast<std::size_t>(limit)) picked.resize(limit);
    } else if (picked.size() > static_cast<std::size_t>(limit)) {
      first = picked.size() - limit;
    }
    Json out = Json::array();
    for (std::size_t i = first; i < picked.size(); ++i) {
      const Income& in = *picked[i];
      out.push_back({{"symbol", in.symbol},
                     {"incomeType", in.type},
                     {"income", fixed(in.amount, 8)},
                     {"asset", in.asset},
                     {"info", ""},
                     {"time", in.time},
                     {"tranId", in.tran_id},
                     {"tradeId", in.trade_id ? std::to_string(in.trade_id) : std::string()}});
    }
    return json_response(out);
  });

  // --- User data stream ------------------------------------------------------------------
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    // The handler needs to know which method it serves, so each pass makes its own string and the
    // lambda captures it by value, keeping it valid after the loop ends.
    std::string m = method;
    add_endpoint(s, Endpoint{m, "/fapi/v1/listenKey", SimMarket::futures, Security::user_stream, fixed_weight(1),
                             [m](State& st, Ctx& c) { return listen_key_route(st, c, SimMarket::futures, m); }});
  }
}

}  // namespace quorvel::testing::sim
