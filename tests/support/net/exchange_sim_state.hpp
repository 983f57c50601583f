#pragma once
// Internal state of the exchange simulator, shared by its source files (not for tests).
// One mutex guards all exchange state. Stream frames are handed to the connections under
// it: WsPeer::send_text only queues (in call order), so frames keep the order of the
// changes that made them.

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/net/exchange_sim.hpp"

namespace quorvel::testing::sim {

using Json = nlohmann::ordered_json;

// An exchange refusal raised inside a handler and turned into {"code","msg"} by the
// request pipeline. It never leaves the simulator.
struct ApiError : std::runtime_error {
  ApiError(int status, int code, std::string msg)
      : std::runtime_error(msg), status(status), code(code) {}
  int status;
  int code;
};

// ---------------------------------------------------------------------------------------
// Numbers

// A decimal text read exactly: units of 1e-8 and the digits written after the point.
struct Decimal {
  std::int64_t units = 0;
  int decimals = 0;
  bool negative = false;
  double value() const { return (negative ? -1.0 : 1.0) * static_cast<double>(units) / 1e8; }
};
std::optional<Decimal> parse_decimal(std::string_view text);
int decimals_of(std::string_view text);   // digits after the point, trailing zeros kept
std::string fixed(double value, int decimals);  // "12.300"; never "-0.000"
std::string plain(double value);          // shortest text that reads back, no exponent

// ---------------------------------------------------------------------------------------
// Requests

struct Params {
  std::vector<std::pair<std::string, std::string>> items;  // decoded, in order
  const std::string* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }
};
Params parse_params(const RecordedRequest& req);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
std::string percent_decode(std::string_view text);

enum class Security { none, market_data, user_stream, signed_ };

struct Ctx {
  const RecordedRequest& req;
  Params params;
  std::string api_key;
  std::int64_t now = 0;

  std::optional<std::string> get(std::string_view key) const;
  std::string require(std::string_view key) const;  // -1102 when missing or empty
  std::optional<std::int64_t> get_int(std::string_view key) const;  // -1100 when malformed
  std::optional<bool> get_bool(std::string_view key) const;
};

using Handler = std::function<ScriptedResponse(ExchangeSim::State&, Ctx&)>;
using WeightFn = std::function<int(const Ctx&)>;

struct Endpoint {
  std::string method;
  std::string path;
  SimMarket market;  // whose weight window it counts in
  Security security;
  WeightFn weight;
  Handler handler;
};

// A request the gateway took and holds back from the matching engine until `release_at`
// (simulator clock).
struct HeldRequest {
  Endpoint endpoint;
  RecordedRequest request;
  std::string api_key;
  std::int64_t release_at = 0;
};

ScriptedResponse json_response(const Json& body, int status = 200);
ScriptedResponse error_response(int status, int code, std::string_view msg);

// ---------------------------------------------------------------------------------------
// Market state

struct PricePoint {
  std::int64_t time = 0;
  double price = 0;
  double volume = 0;  // base quantity traded at this point (0 for a bare price move)
  std::int64_t id = 0;
  // Who took the trade: none for the path's own trades, whose side follows the id (an even
  // id: the buyer was the maker); a test's trade says it.
  std::optional<bool> buyer_maker;
};
// Whether the buyer was the maker of the trade at the point (the taker sold).
inline bool buyer_is_maker(const PricePoint& p) { return p.buyer_maker ? *p.buyer_maker : p.id % 2 == 0; }

struct Book {
  SimMarket market = SimMarket::futures;
  SimSymbol spec;
  int price_decimals = 2;
  int qty_decimals = 3;
  Decimal tick;
  Decimal step;
  double min_notional = 5;
  double price = 0;
  double funding_rate = 0.0001;
  int leverage = 20;                // futures
  std::string margin_type = "cross";  // futures
  std::deque<PricePoint> history;   // ascending time
  std::int64_t next_point_id = 1;
  std::map<std::string, std::int64_t> kline_open_sent;  // interval -> open of last pushed candle
  // The book and trade feeds (exchange_sim_depth.cpp): the book's update id and the price it
  // was taken at, the last two updates the diff stream covered, whether this publish has a
  // diff event (built on demand), and the newest price point the trade streams have seen.
  std::int64_t book_update_id = 0;
  double book_price = 0;
  std::int64_t depth_sent_id = 0;
  double depth_sent_price = 0;
  std::int64_t depth_previous_id = 0;
  double depth_previous_price = 0;
  bool depth_diff_due = false;
  Json depth_diff;
  std::int64_t trade_sent_id = 0;
  std::int64_t trade_sent_time = 0;
};

// ---------------------------------------------------------------------------------------
// Account state

struct Order : SimOrder {
  double locked = 0;  // spot: amount locked for the order
  std::string locked_asset;
  std::int64_t working_time = 0;
};

struct Position {
  std::string symbol;
  std::string side;  // BOTH / LONG / SHORT
  double amount = 0;  // signed
  double entry = 0;
  double realized = 0;
  double isolated_wallet = 0;
  std::int64_t update_time = 0;
};

struct ListenKey {
  std::string key;
  SimMarket market = SimMarket::futures;
  std::int64_t expires_at = 0;
  bool live = true;
};

struct Income {
  std::string symbol;
  std::string type;  // REALIZED_PNL / COMMISSION / FUNDING_FEE / TRANSFER
  double amount = 0;
  std::string asset;
  std::int64_t time = 0;
  std::int64_t tran_id = 0;
  std::int64_t trade_id = 0;
};

// Where a futures stream connection was opened: the exchange routes market data (tickers,
// candles, mark prices) under /market, high-frequency book data under /public and user data
// under /private; a connection on the bare root gets only what /public carries. Spot has one
// route for everything.
enum class StreamRoute { root, market, public_, private_ };

struct StreamConn {
  std::shared_ptr<WsPeer> peer;
  SimMarket market = SimMarket::futures;
  StreamRoute route = StreamRoute::root;
  bool combined = false;              // frames wrapped as {"stream","data"}
  std::set<std::string> streams;      // market streams ("btcusdt@ticker") and listen keys

  // Upkeep on the steady clock: the server's pings, the pongs seen, the connection's age.
  std::chrono::steady_clock::time_point opened{};
  std::chrono::steady_clock::time_point last_ping{};
  std::optional<std::chrono::steady_clock::time_point> unanswered_since;  // oldest ping without pong
  // The server's pings not answered yet, oldest first: a pong answers the ping whose payload
  // it echoes (and every older one); a pong that echoes none keeps nothing alive.
  std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> pings_out;
  bool ending = false;  // cut by the upkeep; its close is on its way
  // Incoming messages in the current second (the exchange disconnects above its rate).
  std::int64_t message_second = -1;
  int messages_in_second = 0;

  // A connection of the spot WebSocket API (exchange_sim_ws_api.cpp): its user data stream
  // subscriptions, id -> API key, numbered from 0 per connection.
  bool ws_api = false;
  std::map<std::int64_t, std::string> subscriptions;
  std::int64_t next_subscription_id = 0;
};

struct Window {
  std::int64_t minute = -1;
  int used = 0;
  int refused = 0;  // 429s answered this minute
};

// An IP ban of one market's REST host.
struct Ban {
  std::int64_t until_ms = 0;
  int offences = 0;  // bans so far: each lasts twice as long as the one before
};

}  // namespace quorvel::testing::sim

namespace quorvel::testing {

struct ExchangeSim::State {
  explicit State(ExchangeSimOptions o);

  ExchangeSimOptions options;
  mutable std::mutex mu;

  // Servers (built by ExchangeSim's constructor; reset first at shutdown).
  std::unique_ptr<ScriptServer> rest;
  std::unique_ptr<ScriptServer> futures_stream;
  std::unique_ptr<ScriptServer> spot_stream;
  std::unique_ptr<ScriptServer> ws_api;  // the spot WebSocket API (its own host on the exchange)

  // Clock.
  std::int64_t skew_ms = 0;
  std::optional<std::int64_t> manual_ms;
  std::int64_t now() const;  // caller holds mu (or does not care about a race on the skew)

  // Keys: api key -> (secret, ip restricted).
  struct Key {
    std::string secret;
    bool ip_restricted = false;
  };
  std::map<std::string, Key> keys;

  // Weight windows per host (and per /sapi endpoint), faults, bans per host.
  sim::Window futures_window;
  sim::Window spot_window;
  std::map<std::string, sim::Window> sapi_windows;
  sim::Window dapi_window;  // the coin-margined futures host
  std::deque<SimFault> faults;
  std::vector<sim::HeldRequest> held_requests;  // in arrival order
  sim::Ban futures_ban;
  sim::Ban spot_ban;

  // Markets.
  std::map<std::string, sim::Book> futures_books;
  std::map<std::string, sim::Book> spot_books;
  std::mt19937_64 rng;

  // Futures account.
  std::map<std::string, double> futures_wallet;
  bool dual_side = false;
  // Restricted under the quantitative trading rules: only reduce-only orders are taken.
  bool quantitative_rules = false;
  std::map<std::pair<std::string, std::string>, sim::Position> positions;
  std::vector<sim::Income> income;
  std::int64_t next_tran_id = 9000000001;

  // Spot account: asset -> (free, locked).
  std::map<std::string, std::pair<double, double>> spot_balances;

  // Orders and trades (ids are unique per market). Every order ever received stays in the
  // order map; the indexes keep the per-order work independent of that history: the open
  // orders, the newest order of each client order id, and the placing times of the last day.
  std::map<std::int64_t, sim::Order> futures_orders;
  std::map<std::int64_t, sim::Order> spot_orders;
  std::set<std::int64_t> futures_open;
  std::set<std::int64_t> spot_open;
  std::map<std::string, std::int64_t> futures_client_ids;
  std::map<std::string, std::int64_t> spot_client_ids;
  std::deque<std::int64_t> futures_order_times;  // ascending
  std::deque<std::int64_t> spot_order_times;
  std::int64_t next_futures_order_id = 0;
  std::int64_t next_spot_order_id = 0;
  std::vector<SimTrade> futures_trades;  // ascending id
  std::vector<SimTrade> spot_trades;
  std::int64_t next_trade_id = 0;

  // Listen keys and stream connections.
  std::map<std::string, sim::ListenKey> listen_keys;
  std::vector<sim::StreamConn> conns;
  bool streams_silent = false;
  bool streams_refuse = false;

  SimCounters counters;
  std::deque<SimRequestLogEntry> request_log;  // exchange_sim_request_log.cpp

  // Worker thread: the demo walk and listen-key expiry on the real clock.
  std::condition_variable cv;
  std::thread worker;
  bool stopping = false;
  std::chrono::milliseconds walk_interval{0};
  std::chrono::steady_clock::time_point next_walk{};
  std::chrono::steady_clock::time_point next_expiry_check{};
  std::chrono::steady_clock::time_point next_stream_upkeep{};

  // Helpers whose callers hold mu.
  sim::Book* book(SimMarket market, std::string_view symbol);
  std::map<std::string, sim::Book>& books(SimMarket market) {
    return market == SimMarket::futures ? futures_books : spot_books;
  }
  std::map<std::int64_t, sim::Order>& orders(SimMarket market) {
    return market == SimMarket::futures ? futures_orders : spot_orders;
  }
  std::vector<SimTrade>& trades(SimMarket market) {
    return market == SimMarket::futures ? futures_trades : spot_trades;
  }
  std::set<std::int64_t>& open_ids(SimMarket market) {
    return market == SimMarket::futures ? futures_open : spot_open;
  }
  std::map<std::string, std::int64_t>& client_ids(SimMarket market) {
    return market == SimMarket::futures ? futures_client_ids : spot_client_ids;
  }
  std::deque<std::int64_t>& order_times(SimMarket market) {
    return market == SimMarket::futures ? futures_order_times : spot_order_times;
  }
  sim::Ban& ban(SimMarket market) { return market == SimMarket::futures ? futures_ban : spot_ban; }
  void send(const std::shared_ptr<WsPeer>& peer, std::string text);
};

}  // namespace quorvel::testing

namespace quorvel::testing::sim {

using State = ExchangeSim::State;

// exchange_sim_auth.cpp: the request pipeline, keys, signatures, weight and faults.
void add_endpoint(State& s, Endpoint ep);
// Pieces of the routes that both markets' endpoints share.
constexpr std::int64_t kDayMs = 86400000;
inline bool is_spot(const Book& b) { return b.market == SimMarket::spot; }
// ASCII lower case: stream names of symbols, hex signatures, methods.
inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
WeightFn fixed_weight(int weight);
WeightFn symbol_weight(int with_symbol, int without);  // by whether "symbol" was sent
Book& book_of_request(State& s, const Ctx& c, SimMarket market);  // "symbol", else -1121
int limit_param(const Ctx& c, int def, int max);  // "limit": default, capped, -1130 when <= 0
ScriptedResponse fault_response(const SimFault& fault);
// Hands the held requests whose time has come to the matching engine (caller holds mu).
void release_held_requests(State& s);

// exchange_sim_limits.cpp: request weight per host and minute (per endpoint on /sapi), the
// 429s above it, the IP bans that repeated 429s escalate to, and the weight headers.
std::optional<ScriptedResponse> ban_refusal(State& s, const Endpoint& ep, std::int64_t now);
std::optional<ScriptedResponse> charge_weight(State& s, const Endpoint& ep, const Ctx& c, std::int64_t now);
void add_weight_headers(State& s, const Endpoint& ep, ScriptedResponse& r);
std::string rate_limit_text(SimMarket market, const std::string& ip, int limit);
std::string ban_text(SimMarket market, const std::string& ip, std::int64_t until_ms);
// The message of the order count refusal (-1015), as each market words it.
std::string order_count_text(SimMarket market);
ScriptedResponse ban_response(SimMarket market, const std::string& ip, std::int64_t until_ms, std::int64_t now);
// The answer's head announces its whole body; half of it is sent, then the connection closes.
void cut_short(ScriptedResponse& r);

// exchange_sim_request_log.cpp: the log of what each request was charged.
void log_request(State& s, const Endpoint& ep, const Ctx& c, std::int64_t now);

// exchange_sim_market.cpp: symbols, the price path, tickers, klines, exchange information.
void init_books(State& s);
void record_point(State& s, Book& b, double price, double volume, std::optional<bool> buyer_maker = std::nullopt);
void move_price(State& s, Book& b, double price);  // match orders, revalue, push streams
void random_walk_step(State& s);
std::optional<std::int64_t> interval_ms(std::string_view interval);
std::int64_t interval_open(std::string_view interval, std::int64_t t);  // bucket start
std::int64_t interval_close(std::string_view interval, std::int64_t open);  // bucket end - 1
Json kline_row(const Book& b, std::string_view interval, std::int64_t open, std::int64_t now);
Json klines_json(const Book& b, std::string_view interval, std::optional<std::int64_t> start,
                 std::optional<std::int64_t> end, int limit, std::int64_t now);
Json ticker_24hr_json(const Book& b, std::int64_t now);
Json ticker_price_json(const Book& b, std::int64_t now);
Json ticker_event(const Book& b, std::int64_t now);
Json mini_ticker_event(const Book& b, std::int64_t now);
Json kline_event(const Book& b, std::string_view interval, std::int64_t open, bool closed,
                 std::int64_t now);
Json mark_price_event(const Book& b, std::int64_t now);
Json exchange_info_json(State& s, SimMarket market, const std::vector<std::string>& only);
Json premium_index_json(const Book& b, std::int64_t now);
Json agg_trades_json(const Book& b, std::optional<std::int64_t> from_id,
                     std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                     int limit);
double mark_price(State& s, std::string_view symbol);

// exchange_sim_engine.cpp: orders, fills, positions, balances and their stream events.
constexpr double kMaintMarginRate = 0.004;  // maintenance margin rate (the first bracket's)
Order& create_order(State& s, Order o);  // assigns id and times, records, emits NEW
// Stores an order as given (history seeding): indexed, no events, no funds moved.
Order& store_order(State& s, Order o);
// Reports an open order's NEW on the account streams, as the exchange reports an order placed
// from any client of the account.
void announce_new_order(State& s, const Order& o);
// Keeps the open-order index in step with the order's status; called after every change.
void index_order(State& s, const Order& o);
// The newest order with this client order id, or null.
Order* order_by_client_id(State& s, SimMarket market, const std::string& client_order_id);
// Open orders in id order, of one symbol or of all.
std::vector<Order*> open_orders_of(State& s, SimMarket market, std::string_view symbol = {});
void match_book(State& s, Book& b);      // fills resting orders the current price crosses
void fill_order(State& s, Order& o, double qty, double price, bool maker);
void end_order(State& s, Order& o, const std::string& status);  // CANCELED / EXPIRED
Position& position_slot(State& s, const std::string& symbol, const std::string& side);
double unrealized_pnl(State& s, const Position& p);
double liquidation_price(State& s, const Position& p);
int leverage_of(State& s, const std::string& symbol);
struct FuturesTotals {
  double wallet = 0;
  double unrealized = 0;
  double position_initial_margin = 0;
  double open_order_initial_margin = 0;
  double maint_margin = 0;
  double margin_balance() const { return wallet + unrealized; }
  double available() const {
    return wallet + unrealized - position_initial_margin - open_order_initial_margin;
  }
};
FuturesTotals futures_totals(State& s);
// The account read's asset rows (the v1/v2 form adds "marginAvailable") and its totals.
Json futures_assets_json(State& s, const FuturesTotals& t, bool with_margin_available);
void put_futures_account_totals(Json& j, const FuturesTotals& t);
double order_margin(State& s, const Order& o);  // initial margin an open order reserves
Json futures_order_json(State& s, const Order& o, bool query_form);
Json spot_order_json(State& s, const Order& o, bool query_form);
std::string spot_amount(double v);  // 8 decimals
void emit_account_update(State& s, const std::string& reason,
                         const std::vector<std::string>& assets,
                         const std::vector<const Position*>& changed);
void emit_spot_balances(State& s, const std::vector<std::string>& assets);
std::string new_client_order_id(State& s);
double step_round(const Book& b, double qty);  // to the symbol's step, removing float noise

// exchange_sim_futures.cpp / exchange_sim_spot.cpp: the REST routes.
void add_futures_endpoints(State& s);
// exchange_sim_futures_v3.cpp: the account and position reads of the current API version
// (/fapi/v3/account, /fapi/v3/positionRisk) and the leverage brackets.
void add_futures_v3_endpoints(State& s);
void add_spot_endpoints(State& s);
struct Amounts {
  double qty = 0;
  double price = 0;  // 0 for a market order
};
// Reads and checks quantity and price against the symbol's filters with the market's own
// error codes (futures -1111/-4003/-4014/-4023/-4164, spot -1111/-1013).
Amounts check_filters(State& s, const Book& b, const std::optional<std::string>& price,
                      const std::string& qty, bool is_market, bool reduce_only);
std::string new_listen_key(State& s);
// The trades a userTrades / myTrades query selects; `window` bounds startTime..endTime.
// allOrders of both markets: the book's orders from "orderId" / in "startTime".."endTime",
// at most "limit" (default 500, at most 1000); `window` > 0 bounds the time span (spot: 24 h).
std::vector<const Order*> select_all_orders(State& s, const Book& b, const Ctx& c, std::int64_t window = 0);
std::vector<const SimTrade*> select_trades(State& s, SimMarket market, const Ctx& c,
                                           std::int64_t window, const char* window_text);
double increasing_qty_margin(State& s, const Order& o, double price);
ScriptedResponse listen_key_route(State& s, Ctx& c, SimMarket market, const std::string& method);
void add_order_count_headers(State& s, SimMarket market, ScriptedResponse& r);

// exchange_sim_streams.cpp: the stream servers.
void add_stream_paths(State& s, SimMarket market);
void publish_market(State& s, Book& b);
void publish_user(State& s, SimMarket market, const Json& event);
void expire_key(State& s, ListenKey& key);
void check_key_expiry(State& s);
// A stream frame: the payload itself, or {"stream","data"} on a combined connection.
inline std::string stream_frame(const StreamConn& conn, const std::string& stream, const Json& data) {
  if (!conn.combined) return data.dump();
  Json j;
  j["stream"] = stream;
  j["data"] = data;
  return j.dump();
}
// exchange_sim_depth.cpp: the order book (REST depth) and the book and trade streams.
void add_depth_endpoints(State& s);
// Whether a futures market stream flows on a connection of this route (book data under
// /public and the bare root, the rest under /market).
bool market_stream_flows(StreamRoute route, std::string_view name);
// Called first by every publish of the book: takes this publish's book update and diff event.
void prepare_book_feed(State& s, Book& b);
// The payloads of a book or trade stream kind ("depth5", "bookTicker"); `live` is false for
// what a fresh subscriber gets at once.
void feed_payloads(State& s, Book& b, std::string_view kind, bool live, std::vector<Json>& out);
void publish_trades(State& s, Book& b);  // the trade and aggTrade streams, after a trade
// exchange_sim_sapi.cpp: the /sapi wallet and margin reads ordinary clients make at start.
void add_sapi_endpoints(State& s);
// exchange_sim_dapi.cpp: the coin-margined host's exchange information, for the same clients.
void add_dapi_endpoints(State& s);

// exchange_sim_stream_upkeep.cpp: the server's pings, the cut of connections that leave them
// unanswered and of connections past their lifetime. Returns when it wants to run again.
std::chrono::steady_clock::time_point upkeep_streams(State& s);
// A ping or pong from a stream or WebSocket API peer: a pong echoing an outstanding ping
// answers it; on the market and user streams both count towards the incoming message rate.
void on_control_frame(State& s, const std::shared_ptr<WsPeer>& peer, bool ping, const std::string& payload);
// Counts an incoming message of a stream connection; false when it takes the connection past
// the exchange's rate (then the connection is closed). Caller holds mu.
bool within_message_rate(State& s, StreamConn& conn);

// exchange_sim_ws_api.cpp: the spot WebSocket API's user data stream subscriptions.
void add_ws_api_paths(State& s);
// Sends a spot account event to every subscription, wrapped {"subscriptionId","event"}.
void publish_user_subscriptions(State& s, const Json& event);
// Ends the subscriptions (of one API key, or all) with eventStreamTerminated.
void terminate_user_subscriptions(State& s, const std::string* api_key);

}  // namespace quorvel::testing::sim
