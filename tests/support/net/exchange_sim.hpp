#pragma once
// A loopback Binance for tests and local demos: USDT-M futures (/fapi) and spot (/api/v3,
// /sapi) REST over HTTPS and the market and user data streams over WSS, in the exchange's
// own wire format. It refuses what the exchange refuses: it checks API keys, HMAC-SHA256
// signatures, timestamps against its own (skewable) clock and request weight per minute (and
// bans a client that ignores its 429s), routes futures streams as the exchange does, limits
// streams and messages per connection, pings its stream clients and cuts the ones that do
// not answer. It keeps orders, positions, balances and fills; moves prices along a path the
// test sets (or a random walk for demos) and quotes an order book and trades that follow it
// (REST depth, depth, bookTicker, trade and aggTrade streams); and can be scripted to misbehave (429/418 bans,
// HTML pages, slow bodies, dropped connections, error codes, silent or refusing streams).
//
// Two ScriptServers back it: one for REST (futures and spot paths side by side), one for
// the streams, so a client configures them as separate hosts as it does for Binance.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/net/script_server.hpp"

namespace quorvel::testing {

enum class SimMarket { futures, spot };

// One tradable symbol. Filters are decimal texts as the futures exchange information writes
// them ("0.10"): their digits after the point are also the symbol's price and quantity
// precision. Spot renders them with 8 decimals like the spot exchange does.
struct SimSymbol {
  std::string symbol;       // "BTCUSDT"
  std::string base_asset;   // "BTC"
  std::string quote_asset;  // "USDT"
  std::string tick_size;    // PRICE_FILTER tickSize
  std::string step_size;    // LOT_SIZE stepSize
  std::string min_notional = "5";  // MIN_NOTIONAL notional (futures) / NOTIONAL minNotional (spot)
  double price = 0;                // starting price
  int max_leverage = 125;          // futures: the highest bracket's initialLeverage
  // As exchange information lists it: "TRADING", or a symbol that is listed but not traded
  // ("BREAK", "SETTLING", "PENDING_TRADING", "HALT" on spot).
  std::string status = "TRADING";
};

std::vector<SimSymbol> default_futures_symbols();  // BTC, ETH, BNB, SOL, XRP, DOGE vs USDT
std::vector<SimSymbol> default_spot_symbols();     // BTC, ETH, BNB, SOL, XRP vs USDT, USDTTRY

struct ExchangeSimOptions {
  bool tls = true;
  std::size_t threads = 2;  // per server
  // The REST server closes a connection that stays idle this long (kept-alive ones too).
  std::chrono::milliseconds rest_idle_timeout{30000};
  // Fixed ports (0: any free port). Honoured when the underlying ScriptServer can bind a
  // given port (exchange_sim_fixed_ports_supported()); otherwise a non-zero port is refused.
  std::uint16_t rest_port = 0;
  std::uint16_t futures_stream_port = 0;
  std::uint16_t spot_stream_port = 0;
  std::uint16_t ws_api_port = 0;
  std::vector<SimSymbol> futures_symbols = default_futures_symbols();
  std::vector<SimSymbol> spot_symbols = default_spot_symbols();

  // Starting balances.
  std::vector<std::pair<std::string, double>> futures_wallet{{"USDT", 10000.0}};
  std::vector<std::pair<std::string, double>> spot_balances{{"USDT", 10000.0}};
  bool hedge_mode = false;   // futures dualSidePosition
  int default_leverage = 20;

  // Fees (rates of the quote value).
  double futures_maker_fee = 0.0002;
  double futures_taker_fee = 0.0005;
  double spot_fee = 0.001;

  // Request weight per IP and minute, counted per host (futures: /fapi and /futures/data;
  // spot: /api); above it the exchange answers 429 (-1003) with Retry-After until the minute
  // ends. Each /sapi endpoint has a window of its own (sapi_weight_limit) that answers 429
  // but never bans.
  int futures_weight_limit = 2400;
  int spot_weight_limit = 6000;
  int sapi_weight_limit = 12000;
  bool enforce_weight_limit = true;
  // false: requests cost no weight at all (benchmarks that measure clients, not the limit).
  bool count_weight = true;
  // A client that keeps sending after its 429s is banned (418) on that host: more than this
  // many 429s in one minute start a ban. Bans grow for repeat offenders: the first lasts
  // first_ban, each later one twice the one before, at most longest_ban. A ban of one market
  // leaves the other alone; /sapi shares the spot host's ban.
  int refusals_before_ban = 5;
  std::chrono::milliseconds first_ban{std::chrono::minutes(2)};
  std::chrono::milliseconds longest_ban{std::chrono::hours(72)};
  // Casing of the weight headers: futures answers carry "X-MBX-USED-WEIGHT-1M", spot answers
  // "x-mbx-used-weight" and "x-mbx-used-weight-1m", as the two exchanges send them; /sapi
  // answers carry "x-sapi-used-ip-weight-1m" instead.
  // When set, every /fapi and /api answer carries only the lower-case "x-mbx-used-weight-1m".
  bool lower_case_weight_headers = false;

  // Stream connections as the exchange runs them (on the real clock): a ping from the server
  // every ping interval; a connection that leaves a ping without a pong for the pong timeout
  // is cut; every connection is closed when its lifetime ends. At most max streams per
  // connection; more incoming messages per second than the rate close the connection.
  std::chrono::milliseconds futures_ping_interval{std::chrono::minutes(3)};
  std::chrono::milliseconds futures_pong_timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds spot_ping_interval{std::chrono::seconds(20)};
  std::chrono::milliseconds spot_pong_timeout{std::chrono::minutes(1)};
  std::chrono::milliseconds stream_lifetime{std::chrono::hours(24)};
  std::size_t futures_max_streams = 200;
  std::size_t spot_max_streams = 1024;
  int futures_stream_messages_per_second = 10;
  int spot_stream_messages_per_second = 5;

  // Spot myTrades refuses windows longer than 24 hours (-1127), futures userTrades longer
  // than 7 days, as the exchange does.
  bool enforce_trade_windows = true;

  // Listen keys lapse 60 minutes (of the simulator's clock) after creation or keep-alive.
  std::chrono::milliseconds listen_key_validity{std::chrono::minutes(60)};

  // Demo price walk: every interval each symbol moves by a random relative step of at
  // most random_walk_step. Zero interval: prices move only when the test sets them.
  std::chrono::milliseconds random_walk_interval{0};
  double random_walk_step = 0.002;
  std::uint64_t seed = 42;

  // The address written into ban texts: "IP(<ip>) banned until ...".
  std::string client_ip = "127.0.0.1";

  // First ids handed out (above 2^32 so that 32-bit truncation shows in a client).
  std::int64_t first_futures_order_id = 700000000001;
  std::int64_t first_spot_order_id = 30000000001;
  std::int64_t first_trade_id = 5000000001;
};

// An order as the simulator keeps it (numbers as values; the wire renders them as text).
struct SimOrder {
  SimMarket market = SimMarket::futures;
  std::int64_t order_id = 0;
  std::string client_order_id;
  std::string symbol;
  std::string side;           // BUY / SELL
  std::string position_side;  // BOTH / LONG / SHORT (futures)
  std::string type;           // LIMIT / MARKET
  std::string time_in_force;  // GTC / IOC / FOK / GTX
  double price = 0;
  double orig_qty = 0;
  double executed_qty = 0;
  double cum_quote = 0;
  std::string status;  // NEW / PARTIALLY_FILLED / FILLED / CANCELED / EXPIRED
  bool reduce_only = false;
  bool close_position = false;
  std::int64_t time = 0;
  std::int64_t update_time = 0;
  double avg_price() const { return executed_qty > 0 ? cum_quote / executed_qty : 0.0; }
  bool is_open() const { return status == "NEW" || status == "PARTIALLY_FILLED"; }
};

struct SimPosition {
  std::string symbol;
  std::string position_side;  // BOTH / LONG / SHORT
  double amount = 0;          // signed: SHORT rows and one-way shorts are negative
  double entry_price = 0;
  double unrealized_pnl = 0;
  double realized_pnl = 0;    // accumulated realized profit (before fees)
  int leverage = 0;
  std::string margin_type;    // "cross" / "isolated"
};

struct SimTrade {
  SimMarket market = SimMarket::futures;
  std::int64_t id = 0;
  std::int64_t order_id = 0;
  std::string symbol;
  std::string side;           // BUY / SELL
  std::string position_side;  // futures
  double price = 0;
  double qty = 0;
  double quote_qty = 0;
  double commission = 0;
  std::string commission_asset;
  double realized_pnl = 0;    // futures
  bool maker = false;
  std::int64_t time = 0;
};

// One record of the futures income history (/fapi/v1/income).
struct SimIncome {
  std::string symbol;
  std::string type = "REALIZED_PNL";  // REALIZED_PNL / COMMISSION / FUNDING_FEE / TRANSFER ...
  double amount = 0;
  std::string asset = "USDT";
  std::int64_t time = 0;      // 0: now (simulator clock)
  std::int64_t trade_id = 0;  // 0: none
};

struct SimBalance {
  std::string asset;
  double free = 0;    // spot free; futures wallet balance
  double locked = 0;  // spot locked
};

// What the simulator has seen and done; monotonic counters.
struct SimCounters {
  std::uint64_t rest_requests = 0;
  std::uint64_t signed_ok = 0;
  std::uint64_t bad_signatures = 0;     // -1022
  std::uint64_t timestamp_errors = 0;   // -1021
  std::uint64_t key_errors = 0;         // -2014 / -2015
  std::uint64_t weight_refusals = 0;    // 429 from the weight limit
  std::uint64_t bans = 0;               // IP bans started by repeated 429s
  std::uint64_t ban_refusals = 0;       // 418 while an IP ban is set
  std::uint64_t faults_served = 0;
  std::uint64_t orders_placed = 0;
  std::uint64_t orders_rejected = 0;
  std::uint64_t orders_canceled = 0;
  std::uint64_t fills = 0;
  std::uint64_t listen_keys_created = 0;
  std::uint64_t listen_key_keepalives = 0;
  std::uint64_t ws_connections = 0;
  std::uint64_t ws_refused = 0;
  std::uint64_t ws_messages_sent = 0;
  std::uint64_t ws_pings_sent = 0;
  std::uint64_t ws_cut_unanswered = 0;  // cut for pings left without a pong
  std::uint64_t ws_cut_lifetime = 0;    // closed at the end of their lifetime
  std::uint64_t ws_cut_rate = 0;        // closed for sending too many messages
  std::uint64_t ws_unsolicited_pongs = 0;  // pongs that echoed no outstanding ping
  std::uint64_t user_subscriptions = 0;    // spot user data stream subscriptions started
  std::uint64_t ws_api_errors = 0;         // WebSocket API requests answered with an error
};

// One REST request that reached the exchange's weight count: the endpoint, the weight it was
// charged and when (simulator clock). A test reads how much weight a piece of work spent.
struct SimRequestLogEntry {
  std::string method;
  std::string path;
  SimMarket market = SimMarket::futures;
  int weight = 0;
  std::int64_t time_ms = 0;
  std::int64_t minute = 0;  // time_ms / 60000, the exchange's weight window
  std::uint64_t connection_id = 0;  // the REST server's, numbered in the order it accepted them
};

// Weight of the log's entries, in total and per minute window.
int total_weight(const std::vector<SimRequestLogEntry>& log);
std::map<std::int64_t, int> weight_per_minute(const std::vector<SimRequestLogEntry>& log);
// Entries of one endpoint (method and path; an empty method matches any).
std::size_t count_requests(const std::vector<SimRequestLogEntry>& log, const std::string& path,
                           const std::string& method = {});

// One hourly candle as a test wants it: the price path of the hour visits high and low and
// ends at close (its open is the close before it).
struct SimCandle {
  double high = 0;
  double low = 0;
  double close = 0;
  double volume = 0;  // base quantity traded in the candle, at its close
};

// A scripted misbehaviour for the next `count` REST requests that match `path` and `method`
// (empty = any). Build one with the factories and narrow it with on()/times().
struct SimFault {
  std::string path;
  std::string method;
  int count = 1;
  // The first `skip` matching requests pass untouched (a fault on the third page of a walk).
  int skip = 0;
  // Exactly one of the following shapes applies.
  std::optional<ScriptedResponse> response;  // replaces the answer
  std::chrono::milliseconds delay{0};        // the real answer, late
  std::size_t body_chunk = 0;                // the real answer, its body in slow slices
  std::chrono::milliseconds body_chunk_interval{0};
  bool drop = false;                         // close the connection without answering
  // The real answer is computed (orders placed, weight counted) before the fault applies
  // when `after_processing` is set; otherwise the request never reaches the exchange.
  bool after_processing = false;
  // With any answer (the real one or a scripted one): its head announces the whole body,
  // and the connection closes halfway through it.
  bool cut_body = false;
  // The exchange's gateway takes the request (weight, key, signature and timestamp checked
  // on arrival) and hands it to the matching engine only this much later, however late (the
  // exchange documents no moment after which it can no longer execute): an order reaches its
  // book, with its time, once the simulator's clock has passed that moment (checked at every
  // request, control call, inspection and clock move). The answer is the fault's own (dropped
  // or scripted), else 503 -1000 "Unknown error, please check your request or try again later."
  std::chrono::milliseconds hold{0};

  SimFault on(std::string p, std::string m = {}) const;
  SimFault times(int n) const;
  SimFault after(int n) const;  // sets skip
  SimFault processed() const;  // sets after_processing
  SimFault cut() const;        // sets cut_body
  SimFault held(std::chrono::milliseconds by) const;  // sets hold

  // 429 with code -1003 and the market's text ("Too many requests; current limit of IP(...)
  // is 2400 requests per minute. ..." on futures) and, when given, Retry-After (seconds).
  static SimFault rate_limited(std::optional<int> retry_after_s = std::nullopt,
                               SimMarket market = SimMarket::futures);
  // 418 with code -1003 and the market's ban text ("Way too many requests; IP(...) banned
  // until <until_ms>. ..." on futures).
  static SimFault banned(std::int64_t until_ms, std::optional<int> retry_after_s = std::nullopt,
                         SimMarket market = SimMarket::futures);
  // The refusal of an order above the account's order count: 429 with code -1015 and the
  // market's text ("Too many new orders; current limit is 300 orders per TEN_SECONDS." on
  // futures) and no Retry-After, as the exchange counts orders per account, not per IP.
  static SimFault too_many_orders(SimMarket market = SimMarket::futures);
  // Any exchange error body {"code":code,"msg":msg} with the given HTTP status.
  static SimFault error(int http_status, int code, std::string msg);
  // The exchange's own status and message for a known code (-1021, -1022, -2014, -2015,
  // -1111, -4164, -2019, -1013, -4003, -2010, -2011, -2027, -1003, -1015 (futures text),
  // -1000, -1001, -2022, -4061, -1125, -1102, -1121). Unknown codes answer 400 "Simulated
  // error.".
  static SimFault exchange_error(int code);
  static SimFault html(int http_status = 403);  // an HTML error page instead of JSON
  static SimFault slow_body(std::size_t chunk, std::chrono::milliseconds interval);
  static SimFault delayed(std::chrono::milliseconds delay);
  static SimFault dropped();
};

bool exchange_sim_fixed_ports_supported();

// The exchange's standard answer for an error code (status, body), as SimFault uses it.
ScriptedResponse sim_error_response(int code);

// The deposit address the simulator gives the account of an API key for a coin and network
// (each account has its own).
std::string sim_deposit_address(std::string_view api_key, std::string_view coin, std::string_view network);

class ExchangeSim {
 public:
  using Options = ExchangeSimOptions;

  ExchangeSim();
  explicit ExchangeSim(Options options);
  ~ExchangeSim();
  ExchangeSim(const ExchangeSim&) = delete;
  ExchangeSim& operator=(const ExchangeSim&) = delete;

  // --- Addresses -------------------------------------------------------------------------
  // REST: one server for /fapi, /futures/data, /api and /sapi (both markets' hosts), and
  // /dapi/v1/exchangeInfo (the coin-margined host's market list, for clients that load it).
  std::string rest_url() const;  // "https://127.0.0.1:<port>"
  std::uint16_t rest_port() const;
  // Streams: one server per market, as the exchange has two stream hosts. Each serves
  // /stream?streams=a/b (combined), /ws/<stream>[/<stream>...] (raw) and a bare /ws or
  // /stream for SUBSCRIBE, under the futures routes /market, /public and /private too. On
  // futures, tickers, candles, mark prices and trades flow only under /market, the book
  // (depth, bookTicker) only under /public and the bare root, and the user stream
  // (/private/ws/<listenKey>) only under /private; elsewhere they are accepted and stay
  // silent, as on the exchange. Spot serves everything, the user stream at /ws/<listenKey>.
  std::string stream_url(SimMarket market = SimMarket::futures) const;  // "wss://127.0.0.1:<port>"
  std::uint16_t stream_port(SimMarket market = SimMarket::futures) const;
  // The spot WebSocket API, a host of its own as on the exchange: /ws-api/v3 serves
  // userDataStream.subscribe.signature, userDataStream.unsubscribe and session.subscriptions;
  // the spot account's events reach each subscription as {"subscriptionId","event"}. (The
  // spot listen key is withdrawn: /api/v3/userDataStream answers 410.)
  std::string ws_api_url() const;  // "wss://127.0.0.1:<port>"
  std::uint16_t ws_api_port() const;
  ScriptServer& ws_api_server();  // raw access: its peers and what they sent
  std::filesystem::path ca_file() const;  // the test CA that issued the certificates
  // The environment that points our exchange client here: the five host settings
  // (QUORVEL_BINANCE_{FUTURES,SPOT}_{REST,STREAM}_HOST and QUORVEL_BINANCE_SPOT_WS_API_HOST
  // as "127.0.0.1:<port>") and QUORVEL_CA_BUNDLE.
  std::vector<std::pair<std::string, std::string>> client_environment() const;
  ScriptServer& rest_server();  // raw access: extra routes, recorded requests
  ScriptServer& stream_server(SimMarket market = SimMarket::futures);

  // --- Keys ------------------------------------------------------------------------------
  void add_api_key(std::string api_key, std::string secret_key);
  void remove_api_key(const std::string& api_key);
  // The key exists but its IP whitelist refuses us: -2015 on every keyed request.
  void set_api_key_ip_restricted(const std::string& api_key, bool restricted);

  // --- Clock -----------------------------------------------------------------------------
  // The exchange's clock: the real UTC clock plus a skew, or a manual time.
  std::int64_t now_ms() const;
  void set_clock_skew(std::chrono::milliseconds skew);
  void set_time(std::int64_t unix_ms);        // switch to a manual clock at this time
  void advance_time(std::chrono::milliseconds by);  // manual clock (starts from now when real)
  void use_real_time();

  // --- Market ----------------------------------------------------------------------------
  // Moves the price of the symbol on every market that lists it: resting orders that the
  // move crosses fill, positions revalue, and the ticker and kline streams push.
  // False when no market lists the symbol.
  bool set_price(const std::string& symbol, double price);
  bool set_price(SimMarket market, const std::string& symbol, double price);
  double price(SimMarket market, const std::string& symbol) const;
  // The exchange changes a symbol's PRICE_FILTER tickSize and LOT_SIZE stepSize (decimal
  // texts as in SimSymbol): exchangeInfo lists the new ones and orders are checked against
  // them from now on (-1111 for more decimals, -4014/-4023 off the steps). Resting orders
  // stay. False when the market does not list the symbol or a size is not a positive decimal.
  bool set_symbol_filters(SimMarket market, const std::string& symbol, const std::string& tick_size,
                          const std::string& step_size);
  void set_funding_rate(const std::string& symbol, double rate);
  // Adds points to the symbol's price path (time in simulator ms, price), in time order with
  // the points already there: the past that klines and 24-hour statistics are built from.
  // The current price stays. False when the market does not list the symbol.
  bool add_price_points(SimMarket market, const std::string& symbol,
                        const std::vector<std::pair<std::int64_t, double>>& points);
  // Candles of the hours before the current one, oldest first (the last closes one hour
  // before the current hour begins), written as price points; they replace the path from
  // their first hour on, so the current hour's candle stays flat at the last close.
  bool seed_hourly_candles(const std::string& symbol, const std::vector<SimCandle>& candles);
  // The same for candles of any length (4 h candles for the opportunity scanner); their
  // volumes make the 24-hour ticker's volume and quote volume.
  bool seed_candles(const std::string& symbol, std::chrono::milliseconds interval,
                    const std::vector<SimCandle>& candles);
  void step_random_walk();  // one step of the demo walk for every symbol
  void start_random_walk(std::chrono::milliseconds interval);
  void stop_random_walk();
  void push_market_update(SimMarket market, const std::string& symbol);  // re-send streams
  // Another trader's trade of `qty` at `price` now: it goes out on the symbol's trade and
  // aggTrade streams and is listed by /fapi/v1/aggTrades under the id returned.
  // `buyer_maker`: the buyer's order rested, so the taker sold. The book's price stays.
  // None when the market does not list the symbol.
  std::optional<std::int64_t> add_market_trade(SimMarket market, const std::string& symbol, double price,
                                               double qty, bool buyer_maker);

  // --- Account set-up --------------------------------------------------------------------
  // A change goes out on the account streams as an ACCOUNT_UPDATE (reason "ADJUSTMENT").
  void set_futures_balance(const std::string& asset, double wallet_balance);
  void set_spot_balance(const std::string& asset, double free, double locked = 0);
  void set_hedge_mode(bool dual_side);
  bool hedge_mode() const;
  // The account restricted for its order-to-trade ratio: every futures order that does not
  // only reduce a position is refused with -2010 and the quantitative rules text, as the
  // exchange does until the restriction lifts. reset_accounts lifts it.
  void set_quantitative_rules(bool restricted);
  void set_leverage(const std::string& symbol, int leverage);
  // The symbol's highest leverage (its brackets start there; a higher leverage is refused with
  // -4028); reset_accounts brings back the options' value.
  void set_max_leverage(const std::string& symbol, int max_leverage);
  void set_margin_type(const std::string& symbol, const std::string& margin_type);
  // Seeds a futures position (no trade recorded). position_side BOTH / LONG / SHORT;
  // a signed amount (negative = short for BOTH and SHORT).
  void set_futures_position(const std::string& symbol, const std::string& position_side,
                            double amount, double entry_price);
  // Back to the options' accounts: no orders (none held at the gateway either), trades,
  // positions or income; starting balances, position mode, leverage and margin type. Prices,
  // clock, keys and ids go on.
  void reset_accounts();
  // Seeds history: the trade gets the next id when its id is 0 and is stored as given.
  std::int64_t add_trade(SimTrade trade);
  // Seeds the futures income history (kept in time order); answers the record's tranId.
  std::int64_t add_income(SimIncome income);

  // --- Orders driven by the test ---------------------------------------------------------
  // Fills (part of) an open order at its price (or the given one) as a maker fill;
  // qty 0 fills the rest. False when the order is not open.
  bool fill_order(SimMarket market, std::int64_t order_id, double qty = 0, double price = 0);
  // The exchange expires the order (status EXPIRED, stream events). False when not open.
  bool expire_order(SimMarket market, std::int64_t order_id);

  // --- Inspection ------------------------------------------------------------------------
  // Hands the held requests whose time has come to the book (every inspection below does).
  void release_due_requests();
  std::vector<SimOrder> orders(SimMarket market, const std::string& symbol = {}) const;
  std::vector<SimOrder> open_orders(SimMarket market, const std::string& symbol = {}) const;
  std::optional<SimOrder> order(SimMarket market, std::int64_t order_id) const;
  std::vector<SimPosition> positions() const;  // non-zero futures positions
  std::optional<SimPosition> position(const std::string& symbol,
                                      const std::string& position_side = "BOTH") const;
  std::vector<SimTrade> trades(SimMarket market, const std::string& symbol = {}) const;
  double futures_wallet_balance(const std::string& asset = "USDT") const;
  // The futures symbol's leverage as the account holds it; 0 when the market does not list it.
  int leverage(const std::string& symbol) const;
  SimBalance spot_balance(const std::string& asset) const;
  std::vector<RecordedRequest> requests() const;  // REST requests as received
  // REST requests charged to a weight window, in order (bounded to the latest 200,000).
  std::vector<SimRequestLogEntry> request_log() const;
  void clear_request_log();
  std::size_t request_count(const std::string& path = {}) const;
  SimCounters counters() const;
  int used_weight(SimMarket market = SimMarket::futures) const;  // this minute (sim clock)
  void reset_weight();

  // --- Faults ----------------------------------------------------------------------------
  void script_fault(SimFault fault);
  void clear_faults();
  std::size_t pending_faults() const;
  // Every request answers 418 with the ban text until the given time (simulator clock):
  // on both markets' hosts, or on one.
  void set_ip_ban(std::int64_t until_ms);
  void set_ip_ban(SimMarket market, std::int64_t until_ms);
  // Lifts the bans and forgets the earlier offences.
  void clear_ip_ban();
  std::int64_t ip_ban_until(SimMarket market) const;  // 0 when none was set

  // Stores an order as given, for history (id assigned when 0; times default to now): no
  // funds move, no stream events. An open one rests in the book like a placed one.
  std::int64_t add_order(SimOrder order);
  // The same for an order placed from another client of the account (the exchange's own site,
  // another program): an open one's NEW is reported on the account streams as well.
  std::int64_t add_order_placed_elsewhere(SimOrder order);

  // --- Streams ---------------------------------------------------------------------------
  std::vector<std::string> listen_keys(SimMarket market) const;  // live keys
  // The key lapses: connected streams get listenKeyExpired, keep-alives answer -1125.
  void expire_listen_key(const std::string& listen_key);
  void expire_all_listen_keys();
  // Silent: no data frames are sent and, for connections opened from now on, pings go
  // unanswered.
  void set_streams_silent(bool silent);
  // Half-open: silent as above, and the connections already open stop answering pings too,
  // while their TCP connections stay up; what the exchange sends meanwhile is lost. false
  // brings every connection back to normal.
  void set_streams_half_open(bool half_open);
  // Refuse: new stream connections are closed right after the handshake.
  void set_streams_refuse(bool refuse);
  // Every spot user data stream subscription ends: eventStreamTerminated on each (removing
  // an API key ends that key's subscriptions the same way).
  void terminate_user_subscriptions();
  std::size_t user_subscriptions() const;          // active ones
  void drop_stream_connections();                  // abrupt TCP close of every stream
  void close_stream_connections(int code = 1000);  // clean close frames
  std::size_t stream_connections() const;          // open stream connections

  struct State;  // internal

 private:
  std::int64_t add_order(SimOrder order, bool announce);

  std::shared_ptr<State> state_;
};

}  // namespace quorvel::testing
