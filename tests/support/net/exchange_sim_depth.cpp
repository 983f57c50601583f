// The exchange simulator's order book as ordinary clients read it by default: the REST depth
// snapshots (/fapi/v1/depth, /api/v3/depth, with the exchange's limits and weights) and the
// book and trade streams (<symbol>@depth, @depth<levels>, @depth@100ms, @bookTicker, @trade,
// @aggTrade) in each market's payload form.
//
// The book is the one the simulator's tickers already quote: one lot (quantity 1) on every
// tick below the price (bids) and above it (asks), the price's own tick empty, so the best
// bid and ask are the bookTicker's price -/+ one tick. Every change of the price is one book
// update (its id shared by snapshots and streams); a diff event carries the levels the move
// filled or emptied. Trades are the price path's points that carry volume, the same ones
// /fapi/v1/aggTrades lists, with the same ids.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "support/net/exchange_sim_state.hpp"

namespace quorvel::testing::sim {

namespace {

// Book update ids start above 2^32, so a client that keeps them in 32 bits shows it.
constexpr std::int64_t kFirstBookUpdateId = 7'000'000'001;
// A diff event after a jump of the price lists at most this many levels per side, nearest to
// the new price first: the exchange's deepest snapshot.
constexpr std::int64_t kMaxDiffLevels = 5000;

std::int64_t tick_units(const Book& b) { return std::max<std::int64_t>(b.tick.units, 1); }
std::int64_t ticks_of(const Book& b, double price) {
  return std::llround(price * 1e8 / static_cast<double>(tick_units(b)));
}
std::string level_price(const Book& b, std::int64_t ticks) {
  double price = static_cast<double>(ticks) * static_cast<double>(tick_units(b)) / 1e8;
  return is_spot(b) ? fixed(price, 8) : fixed(price, b.price_decimals);
}
std::string level_qty(const Book& b, double qty) { return is_spot(b) ? fixed(qty, 8) : fixed(qty, b.qty_decimals); }

Json level(const Book& b, std::int64_t ticks, double qty) {
  return Json::array({level_price(b, ticks), level_qty(b, qty)});
}

// The top `levels` bids (best first) and asks of the book now.
void top_of_book(const Book& b, int levels, Json& bids, Json& asks) {
  const std::int64_t p = ticks_of(b, b.price);
  bids = Json::array();
  asks = Json::array();
  for (std::int64_t i = 1; i <= levels; ++i) {
    if (p - i >= 1) bids.push_back(level(b, p - i, 1.0));
    asks.push_back(level(b, p + i, 1.0));
  }
}

// The book's update id now: a price the book has not seen yet is a new update.
std::int64_t update_id(Book& b) {
  if (b.book_update_id == 0) {
    b.book_update_id = kFirstBookUpdateId;
    b.book_price = b.price;
  } else if (b.price != b.book_price) {
    ++b.book_update_id;
    b.book_price = b.price;
  }
  return b.book_update_id;
}

// The levels a move of the price from `from` to `to` changed: the side the price moved into
// loses its lots (quantity 0), the side it left gains them.
void diff_levels(const Book& b, double from, double to, Json& bids, Json& asks) {
  const std::int64_t p0 = ticks_of(b, from);
  const std::int64_t p1 = ticks_of(b, to);
  bids = Json::array();
  asks = Json::array();
  if (p1 > p0) {
    // Bids gain [p0, p1 - 1]; asks lose [p0 + 1, p1].
    for (std::int64_t t = p1 - 1; t >= p0 && p1 - 1 - t < kMaxDiffLevels; --t) {
      if (t >= 1) bids.push_back(level(b, t, 1.0));
    }
    for (std::int64_t t = p1; t >= p0 + 1 && p1 - t < kMaxDiffLevels; --t) asks.push_back(level(b, t, 0.0));
    std::reverse(asks.begin(), asks.end());
  } else if (p1 < p0) {
    // Bids lose [p1, p0 - 1]; asks gain [p1 + 1, p0].
    for (std::int64_t t = p1; t <= p0 - 1 && t - p1 < kMaxDiffLevels; ++t) {
      if (t >= 1) bids.push_back(level(b, t, 0.0));
    }
    std::reverse(bids.begin(), bids.end());
    for (std::int64_t t = p1 + 1; t <= p0 && t - p1 - 1 < kMaxDiffLevels; ++t) asks.push_back(level(b, t, 1.0));
  }
}

// What follows "<symbol>@" in a stream name.
struct FeedKind {
  enum Type { none, diff_depth, partial_depth, book_ticker, trade, agg_trade } type = none;
  int levels = 0;
};

FeedKind parse_kind(SimMarket market, std::string_view kind) {
  FeedKind k;
  if (kind == "bookTicker") {
    k.type = FeedKind::book_ticker;
  } else if (kind == "trade") {
    k.type = FeedKind::trade;
  } else if (kind == "aggTrade") {
    k.type = FeedKind::agg_trade;
  } else if (kind.rfind("depth", 0) == 0) {
    std::string_view rest = kind.substr(5);
    std::string_view speed;
    if (auto at = rest.find('@'); at != std::string_view::npos) {
      speed = rest.substr(at + 1);
      rest = rest.substr(0, at);
    }
    // Futures push every 250 ms (no suffix), 500 ms or 100 ms; spot every 1000 ms or 100 ms.
    const bool speed_ok = speed.empty() || speed == "100ms" || (market == SimMarket::futures && speed == "500ms");
    if (!speed_ok) return k;
    if (rest.empty()) {
      k.type = FeedKind::diff_depth;
    } else if (rest == "5" || rest == "10" || rest == "20") {
      k.type = FeedKind::partial_depth;
      std::from_chars(rest.data(), rest.data() + rest.size(), k.levels);
    }
  }
  return k;
}

Json partial_depth_event(State& s, Book& b, int levels) {
  Json bids, asks;
  top_of_book(b, levels, bids, asks);
  const std::int64_t id = update_id(b);
  Json j;
  if (is_spot(b)) {
    j["lastUpdateId"] = id;
    j["bids"] = std::move(bids);
    j["asks"] = std::move(asks);
    return j;
  }
  const std::int64_t now = s.now();
  j["e"] = "depthUpdate";
  j["E"] = now;
  j["T"] = now;
  j["s"] = b.spec.symbol;
  j["U"] = id;
  j["u"] = id;
  j["pu"] = b.depth_previous_id;
  j["b"] = std::move(bids);
  j["a"] = std::move(asks);
  return j;
}

Json book_ticker_event(State& s, Book& b) {
  const std::int64_t p = ticks_of(b, b.price);
  const std::int64_t id = update_id(b);
  const std::int64_t now = s.now();
  Json j;
  if (!is_spot(b)) j["e"] = "bookTicker";
  j["u"] = id;
  if (!is_spot(b)) {
    j["E"] = now;
    j["T"] = now;
  }
  j["s"] = b.spec.symbol;
  j["b"] = level_price(b, p - 1);
  j["B"] = level_qty(b, 1.0);
  j["a"] = level_price(b, p + 1);
  j["A"] = level_qty(b, 1.0);
  return j;
}

Json trade_event(const Book& b, const PricePoint& p, bool aggregate, std::int64_t now) {
  const bool buyer_maker = buyer_is_maker(p);  // as /fapi/v1/aggTrades tells it
  const std::string price = is_spot(b) ? fixed(p.price, 8) : fixed(p.price, b.price_decimals);
  Json j;
  j["e"] = aggregate ? "aggTrade" : "trade";
  j["E"] = now;
  if (!aggregate && !is_spot(b)) j["T"] = p.time;
  j["s"] = b.spec.symbol;
  j[aggregate ? "a" : "t"] = p.id;
  j["p"] = price;
  j["q"] = level_qty(b, p.volume);
  if (aggregate) {
    j["f"] = p.id;
    j["l"] = p.id;
  }
  if (aggregate || is_spot(b)) j["T"] = p.time;
  if (!aggregate && !is_spot(b)) j["X"] = "MARKET";
  j["m"] = buyer_maker;
  if (is_spot(b)) j["M"] = true;
  return j;
}

// The "limit" of a depth request as a number, for the weight (which is charged before the
// request is read, so a malformed value must not throw here).
std::int64_t requested_limit(const Ctx& c, std::int64_t def) {
  const std::string* v = c.params.find("limit");
  if (!v) return def;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  return ec == std::errc() && ptr == v->data() + v->size() ? n : def;
}

Json depth_json(Book& b, int limit, std::int64_t now) {
  Json bids, asks;
  top_of_book(b, limit, bids, asks);
  Json j;
  j["lastUpdateId"] = update_id(b);
  if (!is_spot(b)) {
    j["E"] = now;
    j["T"] = now;
  }
  j["bids"] = std::move(bids);
  j["asks"] = std::move(asks);
  return j;
}

}  // namespace

bool market_stream_flows(StreamRoute route, std::string_view name) {
  // Futures route book data (depth, best bid and ask) under /public, which is also what a
  // connection on the bare root gets; everything else market data under /market.
  auto at = name.find('@');
  std::string_view kind = at == std::string_view::npos ? name : name.substr(at + 1);
  const bool book = kind.rfind("depth", 0) == 0 || kind == "bookTicker";
  if (book) return route == StreamRoute::public_ || route == StreamRoute::root;
  return route == StreamRoute::market;
}

void prepare_book_feed(State&, Book& b) {
  const std::int64_t sent = b.depth_sent_id;
  const double sent_price = b.depth_sent_price;
  const std::int64_t id = update_id(b);
  b.depth_diff = nullptr;
  b.depth_diff_due = false;
  if (sent == 0) {
    // Nothing was sent yet: this update is where the diff stream starts.
    b.depth_sent_id = b.depth_previous_id = id;
    b.depth_sent_price = b.depth_previous_price = b.price;
    return;
  }
  if (id == sent) return;
  // The event itself is built only when a diff stream wants it (diff_event).
  b.depth_diff_due = true;
  b.depth_previous_id = sent;
  b.depth_previous_price = sent_price;
  b.depth_sent_id = id;
  b.depth_sent_price = b.price;
}

namespace {

// This publish's diff event: the levels between the price last sent and the price now.
const Json& diff_event(State& s, Book& b) {
  if (!b.depth_diff.is_null() || !b.depth_diff_due) return b.depth_diff;
  Json bids, asks;
  diff_levels(b, b.depth_previous_price, b.depth_sent_price, bids, asks);
  const std::int64_t now = s.now();
  Json j;
  j["e"] = "depthUpdate";
  j["E"] = now;
  if (!is_spot(b)) j["T"] = now;
  j["s"] = b.spec.symbol;
  j["U"] = b.depth_previous_id + 1;
  j["u"] = b.depth_sent_id;
  if (!is_spot(b)) j["pu"] = b.depth_previous_id;
  j["b"] = std::move(bids);
  j["a"] = std::move(asks);
  b.depth_diff = std::move(j);
  return b.depth_diff;
}

}  // namespace

void feed_payloads(State& s, Book& b, std::string_view kind, bool live, std::vector<Json>& out) {
  FeedKind k = parse_kind(b.market, kind);
  switch (k.type) {
    case FeedKind::diff_depth:
      // Changes only, as they happen; a new subscriber reads the REST snapshot first.
      if (live && b.depth_diff_due) out.push_back(diff_event(s, b));
      break;
    case FeedKind::partial_depth:
      out.push_back(partial_depth_event(s, b, k.levels));
      break;
    case FeedKind::book_ticker:
      out.push_back(book_ticker_event(s, b));
      break;
    default:
      break;  // trades go out as they happen (publish_trades)
  }
}

void publish_trades(State& s, Book& b) {
  if (b.history.empty()) return;
  const PricePoint& last = b.history.back();
  // The path's ids restart when a test rewrites its past: those points are history, not news.
  if (last.id < b.trade_sent_id) b.trade_sent_id = last.id;
  std::vector<const PricePoint*> fresh;
  for (auto it = b.history.rbegin(); it != b.history.rend() && it->id > b.trade_sent_id; ++it) {
    if (it->volume > 0 && it->time >= b.trade_sent_time) fresh.push_back(&*it);
  }
  b.trade_sent_id = last.id;
  b.trade_sent_time = last.time;
  if (fresh.empty() || s.streams_silent) return;
  std::reverse(fresh.begin(), fresh.end());
  const std::string sym = lower(b.spec.symbol);
  const std::string trade_name = sym + "@trade";
  const std::string agg_name = sym + "@aggTrade";
  const std::int64_t now = s.now();
  for (const auto& conn : s.conns) {
    if (conn.market != b.market) continue;
    for (const std::string* name : {&trade_name, &agg_name}) {
      if (!conn.streams.count(*name)) continue;
      if (conn.market == SimMarket::futures && !market_stream_flows(conn.route, *name)) continue;
      const bool aggregate = name == &agg_name;
      for (const PricePoint* p : fresh) s.send(conn.peer, stream_frame(conn, *name, trade_event(b, *p, aggregate, now)));
    }
  }
}

void add_depth_endpoints(State& s) {
  // Where each book's feeds start: its update id now, and no trade of its past sent again.
  for (auto* books : {&s.futures_books, &s.spot_books}) {
    for (auto& [name, b] : *books) {
      prepare_book_feed(s, b);
      if (!b.history.empty()) {
        b.trade_sent_id = b.history.back().id;
        b.trade_sent_time = b.history.back().time;
      }
    }
  }

  // Futures: limit one of 5, 10, 20, 50, 100, 500 (default), 1000; the weight grows with it.
  add_endpoint(s, Endpoint{"GET", "/fapi/v1/depth", SimMarket::futures, Security::none,
                           [](const Ctx& c) {
                             std::int64_t n = requested_limit(c, 500);
                             return n <= 50 ? 2 : n <= 100 ? 5 : n <= 500 ? 10 : 20;
                           },
                           [](State& st, Ctx& c) {
                             Book& b = book_of_request(st, c, SimMarket::futures);
                             static constexpr std::int64_t valid[] = {5, 10, 20, 50, 100, 500, 1000};
                             std::int64_t limit = c.get_int("limit").value_or(500);
                             if (std::find(std::begin(valid), std::end(valid), limit) == std::end(valid)) {
                               throw ApiError(400, -4021, fmt::format("'{}' is not valid depth limit.", limit));
                             }
                             return json_response(depth_json(b, static_cast<int>(limit), c.now));
                           }});
  // Spot: any limit from 1 (default 100); above 5000 the answer is cut to 5000.
  add_endpoint(s, Endpoint{"GET", "/api/v3/depth", SimMarket::spot, Security::none,
                           [](const Ctx& c) {
                             std::int64_t n = requested_limit(c, 100);
                             return n <= 100 ? 5 : n <= 500 ? 25 : n <= 1000 ? 50 : 250;
                           },
                           [](State& st, Ctx& c) {
                             Book& b = book_of_request(st, c, SimMarket::spot);
                             int limit = limit_param(c, 100, 5000);
                             return json_response(depth_json(b, limit, c.now));
                           }});
}

}  // namespace quorvel::testing::sim
