// Spot REST routes of the exchange simulator (/api/v3, and the /sapi wallet reads), with the
// exchange's parameters, weights, answers and error codes.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "support/net/exchange_sim_state.hpp"

namespace quorvel::testing::sim {

namespace {


// Registers the spot routes and holds the handlers behind them, which read and change the shared
// State. Reads pick one or more books, orders or trades and turn them into JSON. An order passes
// its parameter, filter, duplicate and balance checks before anything is stored; then it is
// created, its funds are locked if it has a limit price, it is filled or expired, and the answer
// is built from what happened. Cancels look up an open order, end it and report its new state.
// Refusals are thrown as ApiError with the exchange's code.
Book& spot_book(State& s, const Ctx& c) { return book_of_request(s, c, SimMarket::spot); }

// symbol=X, or symbols=["X","Y"] as the spot endpoints take it.
std::vector<Book*> selected_books(State& s, const Ctx& c) {
  // The pointers refer to books owned by the state, so callers must not keep them beyond the
  // request. A symbol wins over symbols when both are sent, and sending neither selects each spot
  // book.
  std::vector<Book*> out;
  if (c.params.has("symbol")) {
    out.push_back(&spot_book(s, c));
    return out;
  }
  if (auto list = c.get("symbols")) {
    // The false argument turns off the JSON library's exceptions: malformed text comes back as a
    // discarded value, which is not an array and so gets the -1100 answer below.
    Json names = Json::parse(*list, nullptr, false);
    if (!names.is_array()) throw ApiError(400, -1100, "Illegal characters found in parameter 'symbols'.");
    for (const auto& n : names) {
      if (!n.is_string()) throw ApiError(400, -1121, "Invalid symbol.");
      Book* b = s.book(SimMarket::spot, n.get<std::string>());
      if (!b) throw ApiError(400, -1121, "Invalid symbol.");
      // Entries keep the order of the request and duplicates are not removed, so a name given
      // twice is answered twice. An empty array gives an empty selection, not all books.
      out.push_back(b);
    }
    return out;
  }
  for (auto& [name, b] : s.spot_books) out.push_back(&b);
  return out;
}

// For routes that need neither an API key nor a signature. The strings and functions are taken by
// value so they can be moved into the endpoint.
void add_spot_public(State& s, std::string method, std::string path, WeightFn w, Handler h) {
  add_endpoint(s, Endpoint{std::move(method), std::move(path), SimMarket::spot, Security::none, std::move(w), std::move(h)});
}

// Differs from add_spot_public only in the security level, which asks for a signed request.
void add_spot_signed(State& s, std::string method, std::string path, WeightFn w, Handler h) {
  add_endpoint(s, Endpoint{std::move(method), std::move(path), SimMarket::spot, Security::signed_, std::move(w), std::move(h)});
}

// Returns a reference into the state, so a caller can end the order through it. The caller
// supplies the error for a failed lookup because a query answers -2013 and a cancel -2011. Ended
// orders are not filtered out here; the cancel route checks is_open itself.
Order& find_spot_order(State& s, const Ctx& c, const Book& b, int missing_code, const char* missing_msg) {
  auto id = c.get_int("orderId");
  auto client_id = c.get("origClientOrderId");
  if (!id && !client_id) {
    throw ApiError(400, -1102, "Param 'origClientOrderId' or 'orderId' must be sent, but both were empty/null!");
  }
  Order* o = nullptr;
  // When both ids are sent, orderId decides and the client id is ignored, even if it belongs to
  // another order.
  if (id) {
    auto it = s.spot_orders.find(*id);
    if (it != s.spot_orders.end()) o = &it->second;
  } else {
    o = order_by_client_id(s, SimMarket::spot, *client_id);
  }
  // An order that exists under another symbol is reported as missing, so the symbol in the request
  // has to match.
  if (!o || o->symbol != b.spec.symbol) throw ApiError(400, missing_code, missing_msg);
  return *o;
}

// Uses find rather than operator[], which would insert a zero balance for an asset merely asked
// about and make it appear in the account and coin lists.
double free_of(State& s, const std::string& asset) {
  auto it = s.spot_balances.find(asset);
  return it == s.spot_balances.end() ? 0.0 : it->second.first;
}

// The USDT value of one unit of an asset, from the books; 0 when no book prices it.
double usdt_price(State& s, const std::string& asset) {
  if (asset == "USDT") return 1.0;
  // Spot comes first, so a futures price is used only for an asset without a spot book against
  // USDT.
  for (SimMarket m : {SimMarket::spot, SimMarket::futures}) {
    if (Book* b = s.book(m, asset + "USDT")) return b->price;
  }
  return 0.0;
}

// Reads status and update time from the order as it stands, so callers run end_order first. The
// order's own client id goes out as origClientOrderId, while clientOrderId carries new_client_id,
// the name of the cancel itself.
Json cancel_json(State& s, const Order& o, const std::string& new_client_id) {
  Json j;
  j["symbol"] = o.symbol;
  j["origClientOrderId"] = o.client_order_id;
  j["orderId"] = o.order_id;
  j["orderListId"] = -1;
  j["clientOrderId"] = new_client_id;
  j["transactTime"] = o.update_time;
  j["price"] = spot_amount(o.price);
  j["origQty"] = spot_amount(o.orig_qty);
  j["executedQty"] = spot_amount(o.executed_qty);
  j["origQuoteOrderQty"] = "0.00000000";
  j["cummulativeQuoteQty"] = spot_amount(o.cum_quote);
  j["status"] = o.status;
  j["timeInForce"] = o.time_in_force;
  j["type"] = o.type;
  j["side"] = o.side;
  j["selfTradePreventionMode"] = "EXPIRE_MAKER";
  return j;
}

// Serves both the real and the test order. Checks that can refuse the order come before
// create_order, so a refused order leaves no order and no locked funds behind. The order of the
// checks also decides which error a request with several mistakes receives.
ScriptedResponse post_spot_order(State& s, Ctx& c, bool test_only) {
  Book& b = spot_book(s, c);
  std::string side = c.require("side");
  if (side != "BUY" && side != "SELL") throw ApiError(400, -1117, "Invalid side.");
  std::string type = c.require("type");
  if (type != "LIMIT" && type != "MARKET" && type != "LIMIT_MAKER") {
    throw ApiError(400, -1116, "Invalid orderType.");
  }
  bool is_market = type == "MARKET";
  std::string tif;
  if (type == "LIMIT") {
    tif = c.require("timeInForce");
    if (tif != "GTC" && tif != "IOC" && tif != "FOK") throw ApiError(400, -1115, "Invalid timeInForce.");
  } else if (type == "LIMIT_MAKER") {
    // LIMIT_MAKER and MARKET take no timeInForce from the request. Storing GTC keeps them out of
    // the IOC and FOK expiry near the end.
    tif = "GTC";
  } else {
    tif = "GTC";
  }
  std::optional<std::string> price_text = c.get("price");
  // Called for its check alone: it refuses a limit order without a price, while the text itself is
  // already in price_text.
  if (!is_market) c.require("price");
  if (is_market && price_text) throw ApiError(400, -1106, "Parameter 'price' sent when not required.");

  // A market order may give its size in quote (quoteOrderQty).
  std::string qty_text;
  // An explicit quantity wins over quoteOrderQty, and a limit order ignores quoteOrderQty and must
  // send quantity.
  if (auto quote = c.get("quoteOrderQty"); is_market && quote && !c.params.has("quantity")) {
    auto q = parse_decimal(*quote);
    if (!q || q->negative || q->units == 0) throw ApiError(400, -1013, "Filter failure: NOTIONAL");
    // Converts the quote amount to base at the book's price and rounds down to a whole step, so
    // the order does not cost more than asked. With 100 to spend, a price of 30000 and a step of
    // 0.001, 3.33 steps become 3, a quantity of 0.003. The 1e-9 keeps an exact multiple that
    // floating point puts just below a whole number from losing a step. An amount worth less than
    // one step becomes 0 and goes on to check_filters.
    double qty = std::floor(q->value() / b.price / b.step.value() + 1e-9) * b.step.value();
    qty_text = fixed(qty, decimals_of(b.spec.step_size));
  } else {
    qty_text = c.require("quantity");
  }
  Amounts amounts = check_filters(s, b, price_text, qty_text, is_market, false);

  std::string client_id = c.get("newClientOrderId").value_or("");
  if (!client_id.empty()) {
    // Only an open order blocks its client id; once that order has ended, the id may be used
    // again.
    if (const Order* same = order_by_client_id(s, SimMarket::spot, client_id); same && same->is_open()) {
      throw ApiError(400, -2010, "Duplicate order sent.");
    }
  }
  // True when a limit price reaches the book's price, equality included: at a book price of 100, a
  // BUY at 100 or 101 qualifies and so does a SELL at 99. Market orders are kept out and handled
  // through is_market.
  bool marketable = !is_market && (side == "BUY" ? amounts.price >= b.price : amounts.price <= b.price);
  if (type == "LIMIT_MAKER" && marketable) throw ApiError(400, -2010, "Order would immediately match and take.");

  const std::string& base = b.spec.base_asset;
  const std::string& quote = b.spec.quote_asset;
  double exec_price = is_market || marketable ? b.price : amounts.price;
  // A limit BUY must cover its own price, because that is the amount locked below: 2 units at 101
  // need 202 even if the book stands at 100. A market BUY is measured at the book's price, and a
  // SELL needs the base quantity. The small tolerances absorb floating point error when an order
  // uses the whole balance.
  bool enough = side == "BUY" ? free_of(s, quote) + 1e-9 >= amounts.qty * (is_market ? exec_price : amounts.price)
                              : free_of(s, base) + 1e-12 >= amounts.qty;
  if (!enough) throw ApiError(400, -2010, "Account has insufficient balance for requested action.");
  // A test order has passed the same checks by now and stops before the first change to the state,
  // with an empty object as its answer.
  if (test_only) return json_response(Json::object());

  Order draft;
  draft.market = SimMarket::spot;
  draft.client_order_id = client_id;
  draft.symbol = b.spec.symbol;
  draft.side = side;
  draft.type = type;
  draft.time_in_force = tif;
  draft.price = is_market ? 0.0 : amounts.price;
  draft.orig_qty = amounts.qty;
  draft.status = "NEW";
  // The draft is moved into the state; from here on, work with the returned reference, since that
  // is the stored order.
  Order& o = create_order(s, std::move(draft));
  // Remembered before the fill so that the answer can later list only trades added by this
  // request.
  std::size_t trades_before = s.spot_trades.size();
  if (!is_market) {
    // A resting order holds its funds until it fills or ends.
    o.locked_asset = side == "BUY" ? quote : base;
    // A BUY locks quote at its limit price and a SELL locks the base quantity. The amount moves
    // from free to locked, so the sum of the two is unchanged; it is also recorded on the order,
    // which says how much is held and in which asset.
    o.locked = side == "BUY" ? amounts.qty * amounts.price : amounts.qty;
    auto& bal = s.spot_balances[o.locked_asset];
    bal.first -= o.locked;
    bal.second += o.locked;
    emit_spot_balances(s, {o.locked_asset});
  }
  // Runs after the lock is in place. It is given the book's price, not the limit, so a BUY at 101
  // on a book at 100 is filled at 100. A limit order that does not reach the book skips this and
  // rests.
  if (is_market || marketable) fill_order(s, o, 0, b.price, false);
  // IOC and FOK orders must not rest, so whatever is still open after the fill attempt expires,
  // including an order whose price never reached the book.
  if ((tif == "IOC" || tif == "FOK") && o.is_open()) end_order(s, o, "EXPIRED");

  // ACK gives only the identifiers, FULL adds the fills, and any other value gives the order
  // without fills. A request that names no type gets FULL for limit and market orders alike.
  std::string resp_type = c.get("newOrderRespType").value_or("FULL");
  Json body;
  if (resp_type == "ACK") {
    body["symbol"] = o.symbol;
    body["orderId"] = o.order_id;
    body["orderListId"] = -1;
    body["clientOrderId"] = o.client_order_id;
    body["transactTime"] = o.time;
  } else {
    body = spot_order_json(s, o, false);
    if (resp_type == "FULL") {
      Json fills = Json::array();
      for (std::size_t i = trades_before; i < s.spot_trades.size(); ++i) {
        const SimTrade& t = s.spot_trades[i];
        // Guards against listing a trade of another order that was recorded since trades_before
        // was taken.
        if (t.order_id != o.order_id) continue;
        fills.push_back({{"price", spot_amount(t.price)},
                         {"qty", spot_amount(t.qty)},
                         {"commission", spot_amount(t.commission)},
                         {"commissionAsset", t.commission_asset},
                         {"tradeId", t.id}});
      }
      body["fills"] = std::move(fills);
    }
  }
  ScriptedResponse r = json_response(body);
  // Added only to an accepted real order: test orders return earlier, and refusals leave by
  // exception.
  add_order_count_headers(s, SimMarket::spot, r);
  return r;
}

// Wraps post_spot_order so that its many throw sites need no counting of their own. Refused test
// orders are left out of the count.
ScriptedResponse post_spot_order_counted(State& s, Ctx& c, bool test_only) {
  try {
    return post_spot_order(s, c, test_only);
  } catch (const ApiError&) {
    if (!test_only) ++s.counters.orders_rejected;
    // A bare throw passes the same error on, so the client still gets the original status and
    // code.
    throw;
  }
}

Json spot_trade_json(const SimTrade& t) {
  Json j;
  j["symbol"] = t.symbol;
  j["id"] = t.id;
  j["orderId"] = t.order_id;
  j["orderListId"] = -1;
  j["price"] = spot_amount(t.price);
  j["qty"] = spot_amount(t.qty);
  j["quoteQty"] = spot_amount(t.quote_qty);
  j["commission"] = spot_amount(t.commission);
  j["commissionAsset"] = t.commission_asset;
  j["time"] = t.time;
  // Derived from the side of the account's own order, so it tells whether this account bought, not
  // who was the taker.
  j["isBuyer"] = t.side == "BUY";
  j["isMaker"] = t.maker;
  j["isBestMatch"] = true;
  return j;
}

Json account_json(State& s, bool omit_zero) {
  Json balances = Json::array();
  for (const auto& [asset, bal] : s.spot_balances) {
    // Both parts must be zero for an asset to be left out: one whose whole balance is locked in
    // orders stays in the list.
    if (omit_zero && bal.first <= 0 && bal.second <= 0) continue;
    balances.push_back({{"asset", asset}, {"free", spot_amount(bal.first)}, {"locked", spot_amount(bal.second)}});
  }
  std::string fee = fixed(s.options.spot_fee, 8);
  // The fee fraction in basis points: 0.001 gives 10. Rounding instead of truncating matters
  // because the product can land just below the whole number. Maker and taker share the one
  // configured fee.
  int bps = static_cast<int>(std::lround(s.options.spot_fee * 10000));
  Json j;
  j["makerCommission"] = bps;
  j["takerCommission"] = bps;
  j["buyerCommission"] = 0;
  j["sellerCommission"] = 0;
  j["commissionRates"] = {{"maker", fee}, {"taker", fee}, {"buyer", "0.00000000"}, {"seller", "0.00000000"}};
  j["canTrade"] = true;
  j["canWithdraw"] = true;
  j["canDeposit"] = true;
  j["brokered"] = false;
  j["requireSelfTradePrevention"] = false;
  j["preventSor"] = false;
  // The time of this call, not of the last balance change, so two reads of an unchanged account
  // can differ here.
  j["updateTime"] = s.now();
  j["accountType"] = "SPOT";
  j["balances"] = std::move(balances);
  j["permissions"] = {"SPOT"};
  j["uid"] = 354937868;
  return j;
}

}  // namespace

// Each handler receives the state and request when it is called and captures nothing from this
// function. In the ticker routes, a single symbol is answered with a bare object, while symbols or
// no selection gives an array, even for one entry.
void add_spot_endpoints(State& s) {
  // --- Market data -----------------------------------------------------------------------
  add_spot_public(s, "GET", "/api/v3/ping", fixed_weight(1), [](State&, Ctx&) { return json_response(Json::object()); });
  add_spot_public(s, "GET", "/api/v3/time", fixed_weight(1),
                  [](State&, Ctx& c) { return json_response(Json{{"serverTime", c.now}}); });
  add_spot_public(s, "GET", "/api/v3/exchangeInfo", fixed_weight(20), [](State& st, Ctx& c) {
    std::vector<std::string> only;
    // The check is needed because selected_books would otherwise return each book; without a
    // selection the filter list is passed on empty.
    if (c.params.has("symbol") || c.params.has("symbols")) {
      for (Book* b : selected_books(st, c)) only.push_back(b->spec.symbol);
    }
    return json_response(exchange_info_json(st, SimMarket::spot, only));
  });
  add_spot_public(s, "GET", "/api/v3/ticker/24hr",
                  [](const Ctx& c) { return c.params.has("symbol") ? 2 : c.params.has("symbols") ? 40 : 80; },
                  [](State& st, Ctx& c) {
                    if (c.params.has("symbol")) return json_response(ticker_24hr_json(spot_book(st, c), c.now));
                    Json all = Json::array();
                    for (Book* b : selected_books(st, c)) all.push_back(ticker_24hr_json(*b, c.now));
                    return json_response(all);
                  });
  add_spot_public(s, "GET", "/api/v3/ticker/price", symbol_weight(2, 4), [](State& st, Ctx& c) {
    if (c.params.has("symbol")) return json_response(ticker_price_json(spot_book(st, c), c.now));
    Json all = Json::array();
    for (Book* b : selected_books(st, c)) all.push_back(ticker_price_json(*b, c.now));
    return json_response(all);
  });
  add_spot_public(s, "GET", "/api/v3/ticker/bookTicker", symbol_weight(2, 4), [](State& st, Ctx& c) {
    auto one = [](const Book& b) {
      // The book keeps a single price, so the quote is made up one tick to each side: at 100 with
      // a tick of 0.01 the bid is 99.99 and the ask 100.01, each for a quantity of 1.
      double tick = b.tick.value();
      return Json{{"symbol", b.spec.symbol},
                  {"bidPrice", spot_amount(b.price - tick)},
                  {"bidQty", spot_amount(1.0)},
                  {"askPrice", spot_amount(b.price + tick)},
                  {"askQty", spot_amount(1.0)}};
    };
    if (c.params.has("symbol")) return json_response(one(spot_book(st, c)));
    Json all = Json::array();
    for (Book* b : selected_books(st, c)) all.push_back(one(*b));
    return json_response(all);
  });
  // Shared by klines and uiKlines, which therefore return the same candles here. The symbol is
  // checked first, then the interval, then the limit.
  auto klines = [](State& st, Ctx& c) {
    Book& b = spot_book(st, c);
    std::string interval = c.require("interval");
    if (!interval_ms(interval)) throw ApiError(400, -1120, "Invalid interval.");
    int limit = limit_param(c, 500, 1000);
    return json_response(klines_json(b, interval, c.get_int("startTime"), c.get_int("endTime"), limit, c.now));
  };
  add_spot_public(s, "GET", "/api/v3/klines", fixed_weight(2), klines);
  add_spot_public(s, "GET", "/api/v3/uiKlines", fixed_weight(2), klines);
  add_spot_public(s, "GET", "/api/v3/avgPrice", fixed_weight(2), [](State& st, Ctx& c) {
    Book& b = spot_book(st, c);
    // No average is computed: the answer is the book's current price, labelled with a five-minute
    // window.
    return json_response(Json{{"mins", 5}, {"price", spot_amount(b.price)}, {"closeTime", c.now}});
  });

  // --- Account ---------------------------------------------------------------------------
  add_spot_signed(s, "GET", "/api/v3/account", fixed_weight(20), [](State& st, Ctx& c) {
    return json_response(account_json(st, c.get_bool("omitZeroBalances").value_or(false)));
  });
  add_spot_signed(s, "GET", "/api/v3/openOrders", symbol_weight(6, 80), [](State& st, Ctx& c) {
    // Stays empty when no symbol is sent. A given symbol goes through spot_book first, so it is
    // resolved to a book before its orders are looked up.
    std::string only;
    if (c.params.has("symbol")) only = spot_book(st, c).spec.symbol;
    Json out = Json::array();
    for (const Order* o : open_orders_of(st, SimMarket::spot, only)) out.push_back(spot_order_json(st, *o, true));
    return json_response(out);
  });
  add_spot_signed(s, "DELETE", "/api/v3/openOrders", fixed_weight(1), [](State& st, Ctx& c) {
    Book& b = spot_book(st, c);
    Json out = Json::array();
    for (Order* o : open_orders_of(st, SimMarket::spot, b.spec.symbol)) {
      end_order(st, *o, "CANCELED");
      // Each order is ended before its JSON is built, so the answer shows the cancelled state, and
      // each cancel gets a client id of its own.
      out.push_back(cancel_json(st, *o, new_client_order_id(st)));
    }
    // Nothing to cancel is an error on this route, not an empty array, so a second call right
    // after a successful one is refused.
    if (out.empty()) throw ApiError(400, -2011, "Unknown order sent.");
    return json_response(out);
  });
  add_spot_signed(s, "POST", "/api/v3/order", fixed_weight(1),
                  [](State& st, Ctx& c) { return post_spot_order_counted(st, c, false); });
  // Takes the same path as a real order with the flag set, so both routes apply the same checks.
  add_spot_signed(s, "POST", "/api/v3/order/test", fixed_weight(1),
                  [](State& st, Ctx& c) { return post_spot_order_counted(st, c, true); });
  add_spot_signed(s, "GET", "/api/v3/order", fixed_weight(4), [](State& st, Ctx& c) {
    Book& b = spot_book(st, c);
    return json_response(spot_order_json(st, find_spot_order(st, c, b, -2013, "Order does not exist."), true));
  });
  add_spot_signed(s, "DELETE", "/api/v3/order", fixed_weight(1), [](State& st, Ctx& c) {
    Book& b = spot_book(st, c);
    Order& o = find_spot_order(st, c, b, -2011, "Unknown order sent.");
    // An order already filled or ended gets the same answer as an unknown one, and it must be
    // caught before end_order runs on it.
    if (!o.is_open()) throw ApiError(400, -2011, "Unknown order sent.");
    end_order(st, o, "CANCELED");
    // value_or needs its argument built first, so new_client_order_id runs even when the client
    // names the cancel itself.
    std::string new_id = c.get("newClientOrderId").value_or(new_client_order_id(st));
    return json_response(cancel_json(st, o, new_id));
  });
  add_spot_signed(s, "GET", "/api/v3/allOrders", fixed_weight(20), [](State& st, Ctx& c) {
    Json out = Json::array();
    for (const Order* o : select_all_orders(st, spot_book(st, c), c, kDayMs)) out.push_back(spot_order_json(st, *o, true));
    return json_response(out);
  });
  // Asking for the trades of one order costs 5, any other query 20.
  add_spot_signed(s, "GET", "/api/v3/myTrades", [](const Ctx& c) { return c.params.has("orderId") ? 5 : 20; },
                  [](State& st, Ctx& c) {
                    auto trades = select_trades(st, SimMarket::spot, c, kDayMs, "More than 24 hours between startTime and endTime.");
                    Json out = Json::array();
                    for (const SimTrade* t : trades) out.push_back(spot_trade_json(*t));
                    return json_response(out);
                  });

  // --- Wallet (/sapi) --------------------------------------------------------------------
  add_spot_signed(s, "GET", "/sapi/v1/asset/wallet/balance", fixed_weight(60), [](State& st, Ctx& c) {
    std::string quote_asset = c.get("quoteAsset").value_or("BTC");
    double unit = usdt_price(st, quote_asset);
    // Stops an asset no book can price, and with it a division by zero in value below.
    if (unit <= 0) throw ApiError(400, -1100, "Illegal characters found in parameter 'quoteAsset'.");
    double spot_usdt = 0;
    // Counts free and locked together, as locked funds still belong to the wallet. An asset
    // without a price adds nothing to the total.
    for (const auto& [asset, bal] : st.spot_balances) spot_usdt += (bal.first + bal.second) * usdt_price(st, asset);
    FuturesTotals t = futures_totals(st);
    double futures_usdt = t.margin_balance();
    // Converts from USDT into the quote asset and rounds to 8 decimals: 6000 USDT at a BTC price
    // of 60000 gives 0.1.
    auto value = [&](double usdt) { return plain(std::round(usdt / unit * 1e8) / 1e8); };
    Json out = Json::array();
    auto wallet = [&](const char* name, double usdt, bool active) {
      out.push_back({{"activate", active}, {"balance", value(usdt)}, {"walletName", name}});
    };
    // Only the spot and futures wallets carry computed values; the others are fixed at zero so
    // that the list has its full set of names. The calls set the order in the answer.
    wallet("Spot", spot_usdt, true);
    wallet("Funding", 0, true);
    wallet("Cross Margin", 0, true);
    wallet("Isolated Margin", 0, true);
    // A hex escape runs on through following hex digits, so the dash right after the last one
    // matters: a letter from A to F there would be read as part of it.
    wallet("USD\xE2\x93\x88-M Futures", futures_usdt, true);
    wallet("COIN-M Futures", 0, true);
    wallet("Earn", 0, true);
    wallet("Options", 0, false);
    wallet("Trading Bots", 0, true);
    wallet("Copy Trading", 0, true);
    return json_response(out);
  });
  add_spot_signed(s, "GET", "/sapi/v1/capital/deposit/address", fixed_weight(10), [](State&, Ctx& c) {
    std::string coin = c.require("coin");
    std::string network = c.get("network").value_or("");
    // Built from the caller's API key, so two accounts get different addresses while one account
    // gets the same address on each call.
    std::string address = sim_deposit_address(c.api_key, coin, network);
    return json_response(Json{{"address", address},
                              {"coin", coin},
                              {"tag", ""},
                              {"url", "https://tronscan.org/#/address/" + address}});
  });

  // --- User data stream ------------------------------------------------------------------
  // The spot listen key is withdrawn: the exchange answers 410 Gone, whatever the request.
  // The account's events come through the WebSocket API's subscription (exchange_sim_ws_api.cpp).
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    add_endpoint(s, Endpoint{method, "/api/v3/userDataStream", SimMarket::spot, Security::none, fixed_weight(2),
                             [](State&, Ctx&) -> ScriptedResponse {
                               // The body only throws, so without the explicit return type above
                               // the lambda's result would be deduced as void.
                               throw ApiError(410, -1016, "This service is no longer available.");
                             }});
  }
}

}  // namespace quorvel::testing::sim

namespace quorvel::testing {

// Derives a repeatable address: the same key, coin and network give the same text in each run,
// with nothing stored. The separators between the three parts keep most different combinations
// from forming the same seed text.
std::string sim_deposit_address(std::string_view api_key, std::string_view coin, std::string_view network) {
  const std::string seed =
      sim::hmac_sha256_hex("deposit", std::string(api_key) + ":" + std::string(coin) + ":" + std::string(network));
  static const char* base58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  // A request that names no network is treated like TRX and gets the T prefix; any other network
  // gets 0x.
  std::string address = network == "TRX" || network.empty() ? "T" : "0x";
  // Fills up to 34 characters, prefix included, so T is followed by 33 and 0x by 32. The seed has
  // 64 hex digits, enough for both, and the second condition guards the read. Each digit's
  // character code modulo 58 picks a letter: "0" is 48 and gives q, "a" is 97, leaves 39 and gives
  // g.
  for (std::size_t i = 0; address.size() < 34 && i < seed.size(); ++i) {
    address.push_back(base58[static_cast<unsigned char>(seed[i]) % 58]);
  }
  return address;
}

}  // namespace quorvel::testing
