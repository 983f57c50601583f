// The exchange simulator's matching and accounting: orders rest until the price crosses
// them, fills move positions (one-way or hedge), wallets and spot balances, and every
// change is pushed on the user data stream in the exchange's event format.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "support/net/exchange_sim_state.hpp"

namespace quorvel::testing::sim {

namespace {

// Turns a side into a factor for signed quantities. BUY gives 1 and any other string gives -1, so
// a sell of 0.5 moves a position by -0.5.
double sign_of(const std::string& side) { return side == "BUY" ? 1.0 : -1.0; }


// Position amounts are doubles, so sums and differences can leave a tiny residue. Anything below
// 1e-12 in size counts as flat.
bool near_zero(double v) { return std::fabs(v) < 1e-12; }

}  // namespace

// Rounds to the nearest multiple of the book's step, which is held in units of 1e-8. With 100000
// units (a step of 0.001), 0.0123 is 12.3 steps and becomes 0.012, while 0.0126 goes up to 0.013.
// A step of zero or less returns the quantity unchanged, which also avoids dividing by zero.
double step_round(const Book& b, double qty) {
  if (b.step.units <= 0) return qty;
  double steps = std::round(qty * 1e8 / static_cast<double>(b.step.units));
  return steps * static_cast<double>(b.step.units) / 1e8;
}

std::string spot_amount(double v) { return fixed(v, 8); }

// Draws 22 characters from the state's own generator, so the ids follow from the generator's
// state. The bounds 0 to 61 are inclusive and must match the 62 characters of the alphabet.
std::string new_client_order_id(State& s) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, 61);
  std::string id;
  for (int i = 0; i < 22; ++i) id.push_back(alphabet[pick(s.rng)]);
  return id;
}

int leverage_of(State& s, const std::string& symbol) {
  Book* b = s.book(SimMarket::futures, symbol);
  return b ? b->leverage : s.options.default_leverage;
}

// Adds a flat row for a pair that has none, so even a lookup can change the state. fill_futures
// holds the returned reference while emit_account_update may add the BOTH row, so the container
// must keep its elements in place when it grows.
Position& position_slot(State& s, const std::string& symbol, const std::string& side) {
  auto key = std::make_pair(symbol, side);
  auto it = s.positions.find(key);
  if (it == s.positions.end()) {
    Position p;
    p.symbol = symbol;
    p.side = side;
    it = s.positions.emplace(key, p).first;
  }
  return it->second;
}

// The amount is signed, so one formula serves both directions: a short of 2 entered at 100 with
// the mark at 90 gives -2 * (90 - 100) = 20.
double unrealized_pnl(State& s, const Position& p) {
  if (near_zero(p.amount)) return 0.0;
  return p.amount * (mark_price(s, p.symbol) - p.entry);
}

// Solves for the price at which margin plus unrealized profit equals the maintenance margin at
// that price. For a long that is margin + a * (P - entry) = a * P * rate, and the short has the
// signs of the price move turned round. A flat position returns 0, which also avoids dividing by a
// zero amount.
double liquidation_price(State& s, const Position& p) {
  if (near_zero(p.amount)) return 0.0;
  Book* b = s.book(SimMarket::futures, p.symbol);
  double margin;
  // An isolated position is backed by its own wallet; otherwise the whole USDT balance counts as
  // margin, or zero if there is none.
  if (b && b->margin_type == "isolated") {
    margin = p.isolated_wallet;
  } else {
    auto it = s.futures_wallet.find("USDT");
    margin = it == s.futures_wallet.end() ? 0.0 : it->second;
  }
  double a = std::fabs(p.amount);
  double liq = p.amount > 0 ? (a * p.entry - margin) / (a * (1 - kMaintMarginRate))
                            : (margin + a * p.entry) / (a * (1 + kMaintMarginRate));
  // A long whose margin exceeds its entry value would get a negative price, for example 1 at 100
  // backed by 150. It is reported as 0.
  return liq > 0 ? liq : 0.0;
}

// Quantity of an open order that would grow a position (the rest closes one).
double increasing_qty(State& s, const Order& o, double qty) {
  if (o.reduce_only || o.close_position) return 0.0;
  if (s.dual_side) {
    // In hedge mode the pair of position side and order side alone decides: selling a LONG or
    // buying a SHORT closes, whatever size is held.
    bool reduces = (o.position_side == "LONG" && o.side == "SELL") ||
                   (o.position_side == "SHORT" && o.side == "BUY");
    return reduces ? 0.0 : qty;
  }
  // Uses find rather than position_slot, so that asking about margin adds no position row.
  auto it = s.positions.find({o.symbol, "BOTH"});
  double amount = it == s.positions.end() ? 0.0 : it->second.amount;
  // An order against the position first closes it, and just the excess opens the other way. With a
  // long of 2, a SELL of 5 grows a short by 3 and a SELL of 1 gives 0.
  if (amount * sign_of(o.side) < 0) return std::max(0.0, qty - std::fabs(amount));
  return qty;
}

// Margin held for the unfilled part of an open futures order, counting the quantity that would
// grow a position. From flat, a BUY with 3 left at 100 and leverage 10 holds 30. Spot and closed
// orders hold nothing here.
double order_margin(State& s, const Order& o) {
  if (o.market != SimMarket::futures || !o.is_open()) return 0.0;
  double remaining = o.orig_qty - o.executed_qty;
  // A market order, or one without a positive price, has no limit to value it by, so the mark
  // price stands in.
  double price = o.type == "MARKET" || o.price <= 0 ? mark_price(s, o.symbol) : o.price;
  return increasing_qty(s, o, remaining) * price / std::max(leverage_of(s, o.symbol), 1);
}

// Recomputed from wallet, positions and open orders on each call, so there is no running total to
// keep in step. Position amounts enter the margins by absolute value, so a hedge-mode long and
// short of one symbol add up instead of cancelling.
FuturesTotals futures_totals(State& s) {
  FuturesTotals t;
  auto it = s.futures_wallet.find("USDT");
  t.wallet = it == s.futures_wallet.end() ? 0.0 : it->second;
  for (const auto& [key, p] : s.positions) {
    if (near_zero(p.amount)) continue;
    double mark = mark_price(s, p.symbol);
    t.unrealized += unrealized_pnl(s, p);
    // Uses the current mark, not the entry: a short of 2 at mark 100 with leverage 10 needs 20.
    // The floor of 1 guards against dividing by a zero leverage.
    t.position_initial_margin += std::fabs(p.amount) * mark / std::max(leverage_of(s, p.symbol), 1);
    t.maint_margin += std::fabs(p.amount) * mark * kMaintMarginRate;
  }
  for (const Order* o : open_orders_of(s, SimMarket::futures)) t.open_order_initial_margin += order_margin(s, *o);
  return t;
}

// ---------------------------------------------------------------------------------------
// Rendering

Json futures_order_json(State& s, const Order& o, bool query_form) {
  // The book decides how many decimals prices and quantities show. Without one, 2 and 3 are used
  // so the order can still be rendered.
  Book* b = s.book(SimMarket::futures, o.symbol);
  int pd = b ? b->price_decimals : 2;
  int qd = b ? b->qty_decimals : 3;
  Json j;
  // The two forms are not interchangeable: this one carries the placing time, while the one below
  // has cumQty and no time.
  if (query_form) {
    // An average over several fills can lie between two price ticks, so it gets at least 5
    // decimals even where prices show fewer.
    j["avgPrice"] = fixed(o.avg_price(), std::max(pd, 5));
    j["clientOrderId"] = o.client_order_id;
    j["cumQuote"] = fixed(o.cum_quote, 5);
    j["executedQty"] = fixed(o.executed_qty, qd);
    j["orderId"] = o.order_id;
    j["origQty"] = fixed(o.orig_qty, qd);
    j["origType"] = o.type;
    j["price"] = fixed(o.price, pd);
    j["reduceOnly"] = o.reduce_only;
    j["side"] = o.side;
    j["positionSide"] = o.position_side;
    j["status"] = o.status;
    j["stopPrice"] = "0";
    j["closePosition"] = o.close_position;
    j["symbol"] = o.symbol;
    j["time"] = o.time;
    j["timeInForce"] = o.time_in_force;
    j["type"] = o.type;
    j["updateTime"] = o.update_time;
    j["workingType"] = "CONTRACT_PRICE";
    j["priceProtect"] = false;
    j["priceMatch"] = "NONE";
    j["selfTradePreventionMode"] = "EXPIRE_MAKER";
    j["goodTillDate"] = 0;
    return j;
  }
  j["orderId"] = o.order_id;
  j["symbol"] = o.symbol;
  j["status"] = o.status;
  j["clientOrderId"] = o.client_order_id;
  j["price"] = fixed(o.price, pd);
  j["avgPrice"] = fixed(o.avg_price(), std::max(pd, 5));
  j["origQty"] = fixed(o.orig_qty, qd);
  j["executedQty"] = fixed(o.executed_qty, qd);
  j["cumQty"] = fixed(o.executed_qty, qd);
  j["cumQuote"] = fixed(o.cum_quote, 5);
  j["timeInForce"] = o.time_in_force;
  j["type"] = o.type;
  j["reduceOnly"] = o.reduce_only;
  j["closePosition"] = o.close_position;
  j["side"] = o.side;
  j["positionSide"] = o.position_side;
  j["stopPrice"] = "0";
  j["workingType"] = "CONTRACT_PRICE";
  j["priceProtect"] = false;
  j["origType"] = o.type;
  j["priceMatch"] = "NONE";
  j["selfTradePreventionMode"] = "EXPIRE_MAKER";
  j["goodTillDate"] = 0;
  j["updateTime"] = o.update_time;
  return j;
}

// Amounts have a fixed 8 decimals, so no book is needed. The query form gives time and updateTime,
// while the other form gives the last update as transactTime.
Json spot_order_json(State& s, const Order& o, bool query_form) {
  Json j;
  j["symbol"] = o.symbol;
  j["orderId"] = o.order_id;
  j["orderListId"] = -1;
  j["clientOrderId"] = o.client_order_id;
  if (!query_form) j["transactTime"] = o.update_time;
  j["price"] = spot_amount(o.price);
  j["origQty"] = spot_amount(o.orig_qty);
  j["executedQty"] = spot_amount(o.executed_qty);
  if (!query_form) j["origQuoteOrderQty"] = "0.00000000";
  // The double m is the exchange's own spelling of this key, and clients look it up by that name.
  j["cummulativeQuoteQty"] = spot_amount(o.cum_quote);
  j["status"] = o.status;
  j["timeInForce"] = o.time_in_force;
  j["type"] = o.type;
  j["side"] = o.side;
  if (query_form) {
    j["stopPrice"] = "0.00000000";
    j["icebergQty"] = "0.00000000";
    j["time"] = o.time;
    j["updateTime"] = o.update_time;
    j["isWorking"] = true;
    j["workingTime"] = o.working_time;
    j["origQuoteOrderQty"] = "0.00000000";
  } else {
    j["workingTime"] = o.working_time;
  }
  j["selfTradePreventionMode"] = "EXPIRE_MAKER";
  return j;
}

// ---------------------------------------------------------------------------------------
// Stream events

namespace {

// Carries the facts of one fill from the accounting to the event writers. Where they take a
// pointer, null means an event without a trade, such as NEW or CANCELED.
struct FillInfo {
  double qty = 0;
  double price = 0;
  double commission = 0;
  std::string commission_asset;
  std::int64_t trade_id = -1;
  bool maker = false;
  double realized = 0;
};

// Tells what just happened (exec) beside where the order now stands (its status): a first partial
// fill sends TRADE with PARTIALLY_FILLED. It reads the totals from the order, so the order must be
// updated before the call. The key l is this fill's quantity and z is the running total.
void emit_futures_order(State& s, const Order& o, const std::string& exec, const FillInfo* fill) {
  Book* b = s.book(SimMarket::futures, o.symbol);
  int pd = b ? b->price_decimals : 2;
  int qd = b ? b->qty_decimals : 3;
  std::int64_t now = s.now();
  Json e;
  e["s"] = o.symbol;
  e["c"] = o.client_order_id;
  e["S"] = o.side;
  e["o"] = o.type;
  e["f"] = o.time_in_force;
  e["q"] = fixed(o.orig_qty, qd);
  e["p"] = fixed(o.price, pd);
  e["ap"] = fixed(o.avg_price(), std::max(pd, 5));
  e["sp"] = "0";
  e["x"] = exec;
  e["X"] = o.status;
  e["i"] = o.order_id;
  e["l"] = fixed(fill ? fill->qty : 0.0, qd);
  e["z"] = fixed(o.executed_qty, qd);
  e["L"] = fixed(fill ? fill->price : 0.0, pd);
  // The commission keys are left out when there was no fill, while quantity, price and realized
  // profit are sent as zeros.
  if (fill) {
    e["N"] = fill->commission_asset;
    e["n"] = fixed(fill->commission, 8);
  }
  e["T"] = now;
  e["t"] = fill ? fill->trade_id : 0;
  e["b"] = "0";
  e["a"] = "0";
  e["m"] = fill ? fill->maker : false;
  e["R"] = o.reduce_only;
  e["wt"] = "CONTRACT_PRICE";
  e["ot"] = o.type;
  e["ps"] = o.position_side;
  e["cp"] = o.close_position;
  e["rp"] = fixed(fill ? fill->realized : 0.0, 8);
  e["pP"] = false;
  e["si"] = 0;
  e["ss"] = 0;
  e["V"] = "EXPIRE_MAKER";
  e["pm"] = "NONE";
  e["gtd"] = 0;
  Json msg;
  msg["e"] = "ORDER_TRADE_UPDATE";
  msg["E"] = now;
  msg["T"] = now;
  msg["o"] = std::move(e);
  publish_user(s, SimMarket::futures, msg);
}

// A shorter notice of the same fill, without status, commission or realized profit. fill_futures
// sends it just before the full order update.
void emit_trade_lite(State& s, const Order& o, const FillInfo& fill) {
  Book* b = s.book(SimMarket::futures, o.symbol);
  int pd = b ? b->price_decimals : 2;
  int qd = b ? b->qty_decimals : 3;
  std::int64_t now = s.now();
  Json msg;
  msg["e"] = "TRADE_LITE";
  msg["E"] = now;
  msg["T"] = now;
  msg["s"] = o.symbol;
  msg["q"] = fixed(o.orig_qty, qd);
  msg["p"] = fixed(o.price, pd);
  msg["m"] = fill.maker;
  msg["c"] = o.client_order_id;
  msg["S"] = o.side;
  msg["L"] = fixed(fill.price, pd);
  msg["l"] = fixed(fill.qty, qd);
  msg["t"] = fill.trade_id;
  msg["i"] = o.order_id;
  publish_user(s, SimMarket::futures, msg);
}

// A non-empty orig_client_id marks a cancel: the order's own id then goes out under C, and c gets
// a newly drawn id for the cancel request. Other events leave C empty and put the order's id in c.
void emit_execution_report(State& s, const Order& o, const std::string& exec, const FillInfo* fill,
                           const std::string& orig_client_id) {
  std::int64_t now = s.now();
  Json e;
  e["e"] = "executionReport";
  e["E"] = now;
  e["s"] = o.symbol;
  e["c"] = orig_client_id.empty() ? o.client_order_id : new_client_order_id(s);
  e["S"] = o.side;
  e["o"] = o.type;
  e["f"] = o.time_in_force;
  e["q"] = spot_amount(o.orig_qty);
  e["p"] = spot_amount(o.price);
  e["P"] = "0.00000000";
  e["F"] = "0.00000000";
  e["g"] = -1;
  e["C"] = orig_client_id;
  e["x"] = exec;
  e["X"] = o.status;
  e["r"] = "NONE";
  e["i"] = o.order_id;
  e["l"] = spot_amount(fill ? fill->qty : 0.0);
  e["z"] = spot_amount(o.executed_qty);
  e["L"] = spot_amount(fill ? fill->price : 0.0);
  e["n"] = spot_amount(fill ? fill->commission : 0.0);
  if (fill) {
    e["N"] = fill->commission_asset;
  } else {
    e["N"] = nullptr;
  }
  e["T"] = now;
  // An event without a trade has trade id -1 here, whereas the futures event uses 0.
  e["t"] = fill ? fill->trade_id : -1;
  e["I"] = o.order_id * 2;
  e["w"] = o.status == "NEW";
  e["m"] = fill ? fill->maker : false;
  e["M"] = false;
  e["O"] = o.time;
  e["Z"] = spot_amount(o.cum_quote);
  e["Y"] = spot_amount(fill ? fill->qty * fill->price : 0.0);
  e["Q"] = "0.00000000";
  e["W"] = o.working_time;
  e["V"] = "EXPIRE_MAKER";
  publish_user(s, SimMarket::spot, e);
}

}  // namespace

// Sends resulting balances and positions, not differences, so call it after the wallet and
// positions have changed. An asset missing from the wallet is listed with 0.
void emit_account_update(State& s, const std::string& reason, const std::vector<std::string>& assets,
                         const std::vector<const Position*>& changed) {
  std::int64_t now = s.now();
  Json balances = Json::array();
  for (const auto& asset : assets) {
    auto it = s.futures_wallet.find(asset);
    double wb = it == s.futures_wallet.end() ? 0.0 : it->second;
    balances.push_back({{"a", asset}, {"wb", fixed(wb, 8)}, {"cw", fixed(wb, 8)}, {"bc", "0"}});
  }
  Json positions = Json::array();
  auto add = [&](const Position& p) {
    Book* b = s.book(SimMarket::futures, p.symbol);
    int pd = b ? b->price_decimals : 2;
    int qd = b ? b->qty_decimals : 3;
    positions.push_back({{"s", p.symbol},
                         {"pa", fixed(p.amount, qd)},
                         {"ep", fixed(p.entry, std::max(pd, 5))},
                         {"bep", fixed(p.entry, std::max(pd, 5))},
                         {"cr", fixed(p.realized, 8)},
                         {"up", fixed(unrealized_pnl(s, p), 8)},
                         {"mt", b ? b->margin_type : std::string("cross")},
                         {"iw", fixed(p.isolated_wallet, 8)},
                         {"ps", p.side}});
  };
  for (const Position* p : changed) {
    // In hedge mode the exchange pushes the symbol's BOTH row beside the changed side.
    if (p->side != "BOTH") add(position_slot(s, p->symbol, "BOTH"));
    add(*p);
  }
  Json a;
  a["m"] = reason;
  a["B"] = std::move(balances);
  a["P"] = std::move(positions);
  Json msg;
  msg["e"] = "ACCOUNT_UPDATE";
  msg["E"] = now;
  msg["T"] = now;
  msg["a"] = std::move(a);
  publish_user(s, SimMarket::futures, msg);
}

// Each balance is a pair of free and locked amounts. The event gives both as they stand now, so it
// must follow the change it reports.
void emit_spot_balances(State& s, const std::vector<std::string>& assets) {
  std::int64_t now = s.now();
  Json list = Json::array();
  for (const auto& asset : assets) {
    auto it = s.spot_balances.find(asset);
    double free = it == s.spot_balances.end() ? 0.0 : it->second.first;
    double locked = it == s.spot_balances.end() ? 0.0 : it->second.second;
    list.push_back({{"a", asset}, {"f", spot_amount(free)}, {"l", spot_amount(locked)}});
  }
  Json msg;
  msg["e"] = "outboundAccountPosition";
  msg["E"] = now;
  msg["u"] = now;
  msg["B"] = std::move(list);
  publish_user(s, SimMarket::spot, msg);
}

// ---------------------------------------------------------------------------------------
// Orders

void index_order(State& s, const Order& o) {
  // The open set is kept apart from the order statuses, and open_orders_of walks the set. Every
  // status change that opens or closes an order has to be followed by this call, or matching would
  // miss the order or keep visiting a closed one.
  auto& open = s.open_ids(o.market);
  if (o.is_open()) {
    open.insert(o.order_id);
  } else {
    open.erase(o.order_id);
  }
}

// Looks up in two steps, client id to order id and then order id to order. Null is returned if
// either step finds nothing.
Order* order_by_client_id(State& s, SimMarket market, const std::string& client_order_id) {
  auto& ids = s.client_ids(market);
  auto it = ids.find(client_order_id);
  if (it == ids.end()) return nullptr;
  auto& orders = s.orders(market);
  auto found = orders.find(it->second);
  return found == orders.end() ? nullptr : &found->second;
}

// The result is a separate list, so a caller may fill or end orders while walking it. The pointers
// lead to the stored orders, so changes made through them are lasting. An empty symbol selects the
// whole market.
std::vector<Order*> open_orders_of(State& s, SimMarket market, std::string_view symbol) {
  std::vector<Order*> out;
  auto& orders = s.orders(market);
  for (std::int64_t id : s.open_ids(market)) {
    auto it = orders.find(id);
    if (it == orders.end()) continue;
    if (symbol.empty() || it->second.symbol == symbol) out.push_back(&it->second);
  }
  return out;
}

Order& store_order(State& s, Order o) {
  // The id is copied first because the order is moved from two lines later.
  std::int64_t id = o.order_id;
  Order& stored = s.orders(o.market)[id];
  stored = std::move(o);
  index_order(s, stored);
  // The newest order of a client id answers lookups by it; an id is unique among open orders.
  auto& by_client = s.client_ids(stored.market)[stored.client_order_id];
  // A new entry starts at 0, so the first id wins. Storing an older order later does not displace
  // a newer one with the same client id.
  by_client = std::max(by_client, id);
  // Placing times of the last day, for the order-count headers.
  auto& times = s.order_times(stored.market);
  // Inserted in sorted place because an order may be stored with a time earlier than the last one.
  // The trimming below drops from the front and relies on this order.
  times.insert(std::upper_bound(times.begin(), times.end(), stored.time), stored.time);
  // One day in milliseconds. A time exactly a day old is dropped too.
  std::int64_t day_ago = s.now() - 86400000;
  while (!times.empty() && times.front() <= day_ago) times.pop_front();
  return stored;
}

// An order that is already closed when it gets here is passed over silently, so no NEW event is
// sent for it.
void announce_new_order(State& s, const Order& o) {
  if (!o.is_open()) return;
  if (o.market == SimMarket::futures) {
    emit_futures_order(s, o, "NEW", nullptr);
  } else {
    emit_execution_report(s, o, "NEW", nullptr, {});
  }
}

// Overwrites the id, times and status the caller may have set, and numbers futures and spot orders
// separately. It neither locks balances nor matches, so the returned order is still NEW.
Order& create_order(State& s, Order o) {
  std::int64_t now = s.now();
  o.order_id = o.market == SimMarket::futures ? s.next_futures_order_id++ : s.next_spot_order_id++;
  o.time = o.update_time = o.working_time = now;
  o.status = "NEW";
  // The id must be filled in before store_order, which indexes the order by it.
  if (o.client_order_id.empty()) o.client_order_id = new_client_order_id(s);
  ++s.counters.orders_placed;
  Order& stored = store_order(s, std::move(o));
  announce_new_order(s, stored);
  return stored;
}

// Closes an order without a fill. The early return makes a second call harmless: no second event,
// cancel count or release of funds.
void end_order(State& s, Order& o, const std::string& status) {
  if (!o.is_open()) return;
  o.status = status;
  o.update_time = s.now();
  // Must come after the new status is set, because index_order decides by whether the order is
  // still open.
  index_order(s, o);
  if (status == "CANCELED") ++s.counters.orders_canceled;
  if (o.market == SimMarket::futures) {
    emit_futures_order(s, o, status == "CANCELED" ? "CANCELED" : "EXPIRED", nullptr);
    return;
  }
  std::string asset = o.locked_asset;
  if (o.locked > 0 && !asset.empty()) {
    // Moves the rest of the lock back to free. An unfilled BUY of 1 at 100 that locked 100 lowers
    // locked and raises free by 100. The floor at zero absorbs rounding residue in the locked
    // total.
    auto& bal = s.spot_balances[asset];
    bal.second = std::max(0.0, bal.second - o.locked);
    bal.first += o.locked;
    o.locked = 0;
  }
  // Only a cancel passes the client id as the original, which makes the report draw a new id for
  // c. The balances follow after the order event.
  emit_execution_report(s, o, status == "CANCELED" ? "CANCELED" : "EXPIRED", nullptr,
                        status == "CANCELED" ? o.client_order_id : std::string());
  if (!asset.empty()) emit_spot_balances(s, {asset});
}

namespace {

// Applies a fill of `delta` (signed base quantity) at `price` to a position; returns the
// realized profit of the part that closed.
double apply_to_position(const Book& b, Position& p, double delta, double price, std::int64_t now) {
  double realized = 0;
  double amount = p.amount;
  // Opening or adding: the entry becomes the average weighted by size. A long of 1 at 100 plus 3
  // at 120 gives (100 + 360) / 4 = 115.
  if (near_zero(amount) || amount * delta > 0) {
    double total = std::fabs(amount) + std::fabs(delta);
    p.entry = total > 0 ? (std::fabs(amount) * p.entry + std::fabs(delta) * price) / total : 0.0;
    p.amount = step_round(b, amount + delta);
  } else {
    // The smaller of the two sizes closes and earns profit. A long of 2 at 100 hit by a sell of 5
    // at 110 closes 2, realizes 20 and leaves a short of 3 with entry 110. A partial close leaves
    // the entry as it was.
    double closing = std::min(std::fabs(delta), std::fabs(amount));
    realized = closing * (price - p.entry) * (amount > 0 ? 1.0 : -1.0);
    p.amount = step_round(b, amount + delta);
    if (near_zero(p.amount)) {
      // Clears any residue, so that a closed position has exactly zero amount and entry.
      p.amount = 0;
      p.entry = 0;
    } else if (p.amount * amount < 0) {
      p.entry = price;  // flipped: the rest opens at the fill price
    }
  }
  p.realized += realized;
  p.update_time = now;
  return realized;
}

// Works in a fixed order: position, wallet, order, trade and income history, then events. The
// events read the state, so they have to come last to show the figures after the fill.
void fill_futures(State& s, Book& b, Order& o, double qty, double price, bool maker) {
  std::int64_t now = s.now();
  // One-way mode keeps a single BOTH row per symbol, whatever position side the order names.
  std::string side = s.dual_side ? o.position_side : std::string("BOTH");
  Position& p = position_slot(s, o.symbol, side);
  // A reduce-only order (or a hedge order closing its side) never grows or flips the position.
  bool reducing = o.reduce_only || o.close_position ||
                  (s.dual_side && ((side == "LONG" && o.side == "SELL") || (side == "SHORT" && o.side == "BUY")));
  if (reducing) {
    // Only a position opposite to the order can be reduced. A reduce-only BUY of 5 against a short
    // of 2 fills 2; against a long it finds 0 available.
    double available = p.amount * sign_of(o.side) < 0 ? std::fabs(p.amount) : 0.0;
    qty = std::min(qty, available);
    if (qty <= 0) {
      // Nothing is left to close, so the order ends without a trade, fee or income row.
      end_order(s, o, "EXPIRED");
      return;
    }
  }
  double realized = apply_to_position(b, p, sign_of(o.side) * qty, price, now);
  if (b.margin_type == "isolated") {
    // Recomputed from the remaining size and entry: 2 at 100 with leverage 10 holds 20. A full
    // close brings it to 0, as amount and entry are both zero by then.
    p.isolated_wallet = std::fabs(p.amount) * p.entry / std::max(b.leverage, 1);
  }
  double notional = qty * price;
  double fee_rate = maker ? s.options.futures_maker_fee : s.options.futures_taker_fee;
  double commission = notional * fee_rate;
  const std::string& asset = b.spec.quote_asset;
  // The notional itself does not leave a futures wallet. A fill that just opens has no realized
  // profit, so the wallet changes by the fee alone.
  s.futures_wallet[asset] += realized - commission;

  FillInfo fill;
  fill.qty = qty;
  fill.price = price;
  fill.commission = commission;
  fill.commission_asset = asset;
  fill.trade_id = s.next_trade_id++;
  fill.maker = maker;
  fill.realized = realized;

  o.executed_qty = step_round(b, o.executed_qty + qty);
  o.cum_quote += notional;
  o.update_time = now;
  // The small tolerance keeps floating-point error from leaving a complete order partially filled.
  o.status = o.executed_qty >= o.orig_qty - 1e-12 ? "FILLED" : "PARTIALLY_FILLED";
  index_order(s, o);

  SimTrade t;
  t.market = SimMarket::futures;
  t.id = fill.trade_id;
  t.order_id = o.order_id;
  t.symbol = o.symbol;
  t.side = o.side;
  t.position_side = o.position_side;
  t.price = price;
  t.qty = qty;
  t.quote_qty = notional;
  t.commission = commission;
  t.commission_asset = asset;
  t.realized_pnl = realized;
  t.maker = maker;
  t.time = now;
  s.futures_trades.push_back(t);
  // Profit rows are skipped for fills that closed nothing or broke even, while the commission row
  // below is written for each fill. Both rows carry the trade's id, which ties them together.
  if (!near_zero(realized)) {
    s.income.push_back(Income{o.symbol, "REALIZED_PNL", realized, asset, now, s.next_tran_id++, t.id});
  }
  s.income.push_back(Income{o.symbol, "COMMISSION", -commission, asset, now, s.next_tran_id++, t.id});
  ++s.counters.fills;
  record_point(s, b, b.price, qty);  // volume at the price in effect

  emit_trade_lite(s, o, fill);
  emit_futures_order(s, o, "TRADE", &fill);
  emit_account_update(s, "ORDER", {asset}, {&p});
  // What a reduce-only order could not close expires: the position is gone.
  if (reducing && o.is_open() && near_zero(p.amount)) end_order(s, o, "EXPIRED");
}

// Exchanges base for quote and takes the fee from what the account receives. At a fee of 0.001, a
// BUY of 2 credits 1.998 base, and a SELL of 2 at 100 credits 199.8 quote.
void fill_spot(State& s, Book& b, Order& o, double qty, double price, bool maker) {
  std::int64_t now = s.now();
  const std::string& base = b.spec.base_asset;
  const std::string& quote = b.spec.quote_asset;
  auto& base_bal = s.spot_balances[base];
  auto& quote_bal = s.spot_balances[quote];
  double notional = qty * price;
  double commission;
  std::string commission_asset;
  if (o.side == "BUY") {
    commission = qty * s.options.spot_fee;
    commission_asset = base;
    if (o.locked > 0) {
      // The lock is released at the order's limit price, but the fill costs its own price. A BUY
      // of 1 limited at 100 and filled at 98 releases 100 and hands 2 back to free.
      double release = std::min(o.locked, qty * o.price);
      o.locked -= release;
      quote_bal.second = std::max(0.0, quote_bal.second - release);
      quote_bal.first += release - notional;
    } else {
      // An order that locked nothing pays straight from the free balance.
      quote_bal.first -= notional;
    }
    base_bal.first += qty - commission;
  } else {
    commission = notional * s.options.spot_fee;
    commission_asset = quote;
    if (o.locked > 0) {
      double release = std::min(o.locked, qty);
      o.locked -= release;
      base_bal.second = std::max(0.0, base_bal.second - release);
      // What the lock does not cover comes out of free: selling 5 with 3 locked takes 2 from
      // there.
      base_bal.first -= qty - release;
    } else {
      base_bal.first -= qty;
    }
    quote_bal.first += notional - commission;
  }

  FillInfo fill;
  fill.qty = qty;
  fill.price = price;
  fill.commission = commission;
  fill.commission_asset = commission_asset;
  fill.trade_id = s.next_trade_id++;
  fill.maker = maker;

  o.executed_qty = step_round(b, o.executed_qty + qty);
  o.cum_quote += notional;
  o.update_time = now;
  o.status = o.executed_qty >= o.orig_qty - 1e-12 ? "FILLED" : "PARTIALLY_FILLED";
  // Follows the status change so that a filled order leaves the open set.
  index_order(s, o);
  if (o.status == "FILLED" && o.locked > 0) {
    // What a BUY locked above its fill prices goes back to free.
    auto& bal = s.spot_balances[o.locked_asset];
    bal.second = std::max(0.0, bal.second - o.locked);
    bal.first += o.locked;
    o.locked = 0;
  }

  SimTrade t;
  t.market = SimMarket::spot;
  t.id = fill.trade_id;
  t.order_id = o.order_id;
  t.symbol = o.symbol;
  t.side = o.side;
  t.price = price;
  t.qty = qty;
  t.quote_qty = notional;
  t.commission = commission;
  t.commission_asset = commission_asset;
  t.maker = maker;
  t.time = now;
  s.spot_trades.push_back(t);
  ++s.counters.fills;
  record_point(s, b, b.price, qty);  // volume at the price in effect

  // The trade report goes out before the balances, which already include the fill and any released
  // lock.
  emit_execution_report(s, o, "TRADE", &fill, {});
  emit_spot_balances(s, {base, quote});
}

}  // namespace

// The common entry for fills in both markets. A quantity of zero or less, or more than is left,
// means the whole remainder: with 4 of 10 filled, both 0 and 8 fill 6. Closed orders and unknown
// books are ignored.
void fill_order(State& s, Order& o, double qty, double price, bool maker) {
  if (!o.is_open()) return;
  Book* b = s.book(o.market, o.symbol);
  if (!b) return;
  // Rounding to the step removes the error of the subtraction, so no fill is made for a leftover
  // far below one step.
  double remaining = step_round(*b, o.orig_qty - o.executed_qty);
  if (qty <= 0 || qty > remaining) qty = remaining;
  if (qty <= 0) return;
  if (o.market == SimMarket::futures) {
    fill_futures(s, *b, o, qty, price, maker);
  } else {
    fill_spot(s, *b, o, qty, price, maker);
  }
}

void match_book(State& s, Book& b) {
  // Only open orders can fill; a fill changes the open set, so walk a copy of it.
  for (Order* o : open_orders_of(s, b.market, b.spec.symbol)) {
    // The list was taken before the first fill, so each order's status is read again. Order types
    // other than LIMIT are not matched here.
    if (!o->is_open() || o->type != "LIMIT") continue;
    // Touching the limit is enough to fill: a BUY at 100 fills with the book at 100 or lower.
    bool crosses = o->side == "BUY" ? b.price <= o->price : b.price >= o->price;
    // Fills at the order's own limit, not the book price, so a BUY at 100 pays 100 even with the
    // book at 98. The 0 asks for the whole remainder, and true marks the order as maker.
    if (crosses) fill_order(s, *o, 0, o->price, true);
  }
}

}  // namespace quorvel::testing::sim
