// The market-data, stream, listen-key and trade-export commands through the real dispatcher
// against the exchange simulator over TLS: the ticker cache's 2 s, the market each ticker
// command asks, candles, the TRADING symbols of each market, the market stream's names and
// restarts, the listen keys by hand, the account stream (one at a time, its keep-alive, its
// events, a stop that closes its key), and the trade workbooks read back from the file (the
// sheet's XML: formulas, merges, the hidden column, frozen rows, typed cells, local time)
// with the output-path rules on temporary folders.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bin/desktop/app_state.hpp"
#include "bin/desktop/commands/trading/market_commands.hpp"
#include "bin/desktop/commands/trading/trade_export.hpp"
#include "bin/desktop/commands/trading/trade_sheet.hpp"
#include "bin/desktop/dispatch/dispatcher.hpp"
#include "binance/streams/account_stream.hpp"
#include "binance/transport/call_scope.hpp"
#include "credential_manager.hpp"
#include "desktop_shell_double.hpp"
#include "order_manager/ban_state.hpp"
#include "runtime/runtime.hpp"
#include "support/binance_doubles.hpp"
#include "support/desktop_window_shell.hpp"
#include "support/eventually.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_client.hpp"
#include "support/net/exchange_sim_suite.hpp"
#include "support/process.hpp"
#include "support/secret_home.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::desktop {
namespace desktop_trading_market_test {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvel::testing::ExchangeSim;
using quorvel::testing::ExchangeSimSuite;
using quorvel::testing::SimMarket;
using namespace std::chrono_literals;

constexpr const char* kApiKey = "qKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefg";
constexpr const char* kSecret = "qSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abc";
constexpr const char* kUser = "U1";
// Eastern time with its daylight saving rule, written out so no zone database is needed.
constexpr const char* kPinnedZone = "EST5EDT,M3.2.0,M11.1.0";

quorvel::testing::ExchangeSimOptions sim_options() {
  quorvel::testing::ExchangeSimOptions o;
  o.threads = 1;
  quorvel::testing::SimSymbol settling{"OLDUSDT", "OLD", "USDT", "0.001", "1"};
  settling.price = 1;
  settling.status = "SETTLING";
  o.futures_symbols.push_back(settling);
  quorvel::testing::SimSymbol halted{"DEADBTC", "DEAD", "BTC", "0.00000001", "1"};
  halted.price = 0.0001;
  halted.status = "BREAK";
  o.spot_symbols.push_back(halted);
  return o;
}

// ---- reading a workbook back ---------------------------------------------------------------

std::string unzip_part(const fs::path& file, const std::string& part) {
  quorvel::testing::ProcessOptions o;
  o.args = {"-p", file.string(), part};
  o.timeout = 60s;
  quorvel::testing::ProcessResult r = quorvel::testing::run_process("/usr/bin/unzip", o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

struct Workbook {
  std::string sheet;    // xl/worksheets/sheet1.xml
  std::string book;     // xl/workbook.xml
  std::string styles;   // xl/styles.xml
  std::vector<std::string> strings;  // xl/sharedStrings.xml, in index order

  explicit Workbook(const fs::path& file)
      : sheet(unzip_part(file, "xl/worksheets/sheet1.xml")),
        book(unzip_part(file, "xl/workbook.xml")),
        styles(unzip_part(file, "xl/styles.xml")) {
    const std::string shared = unzip_part(file, "xl/sharedStrings.xml");
    static const std::regex item("<si><t[^>]*>([^<]*)</t></si>");
    for (auto it = std::sregex_iterator(shared.begin(), shared.end(), item); it != std::sregex_iterator(); ++it)
      strings.push_back((*it)[1].str());
  }

  // The cell element of `ref`; empty when the sheet has none.
  std::string cell(const std::string& ref) const {
    const std::string open = "<c r=\"" + ref + "\"";
    const std::size_t at = sheet.find(open);
    if (at == std::string::npos) return {};
    const std::size_t tag_end = sheet.find('>', at);
    if (sheet[tag_end - 1] == '/') return sheet.substr(at, tag_end + 1 - at);
    return sheet.substr(at, sheet.find("</c>", at) + 4 - at);
  }
  static std::string inner(const std::string& cell, const std::string& tag) {
    const std::size_t a = cell.find("<" + tag + ">");
    if (a == std::string::npos) return {};
    const std::size_t b = cell.find("</" + tag + ">", a);
    return cell.substr(a + tag.size() + 2, b - a - tag.size() - 2);
  }
  std::string formula(const std::string& ref) const { return inner(cell(ref), "f"); }
  std::string value(const std::string& ref) const { return inner(cell(ref), "v"); }
  // A text cell's text; empty for any other kind.
  std::string text(const std::string& ref) const {
    const std::string c = cell(ref);
    if (c.find("t=\"s\"") == std::string::npos) return {};
    return strings.at(std::stoul(value(ref)));
  }
  bool is_number(const std::string& ref) const {
    const std::string c = cell(ref);
    return !c.empty() && c.find(" t=\"") == std::string::npos && c.find("<f>") == std::string::npos &&
           !value(ref).empty();
  }
  std::size_t rows() const {
    std::size_t n = 0;
    for (std::size_t at = sheet.find("<row "); at != std::string::npos; at = sheet.find("<row ", at + 1)) ++n;
    return n;
  }
};

class MarketCommandsTest : public quorvel::testing::SecretHome {
 protected:
  static void SetUpTestSuite() { suite_ = new ExchangeSimSuite(sim_options(), kApiKey, kSecret); }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    SecretHome::SetUp();
    suite_->reset(clock_->now_ms());
    sim().reset_accounts();
    sim().expire_all_listen_keys();
    auto shared = binance::make_exchange_shared({clock_, quorvel::testing::trusting_http_options(sim().ca_file())});
    client_ = std::make_shared<DesktopExchangeClient>(binance::create_binance_client(shared));
    auto http = net::HttpClient::create(rt_.executor());
    ASSERT_TRUE(http);
    state_ = make_app_state(client_, std::make_shared<EmailService>(), http.value(), clock_);
    set_command_executor(rt_.executor());
    register_trading_market_commands();
    rt_.block_on(client_->set_app_handle(shell_));
    ASSERT_TRUE(credential_manager::save_user_credentials(kUser, kApiKey, kSecret));
  }

  void TearDown() override {
    // No stream outlives its test.
    (void)call("stop_account_websocket");
    (void)call("disconnect_binance_websocket");
    SecretHome::TearDown();
  }

  static ExchangeSim& sim() { return suite_->sim; }

  // One call through the dispatcher as the main window's own page makes it, moving the
  // manual clock (and the exchange's with it) to every deadline the call sleeps for.
  Result<json> call(std::string name, json args = json::object()) {
    testing::PendingAnswer answer;
    CommandCall c{std::move(name), std::move(args), testing::local_origin(), answer.channel()};
    EXPECT_TRUE(invoke_handler(*shell_, state_, std::move(c)));
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!answer.answered_now() && std::chrono::steady_clock::now() < until) {
      if (auto next = clock_->next_deadline(); next && clock_->sleepers() > 0 && driving_) {
        const auto step = std::max(*next - clock_->monotonic(), runtime::Clock::duration::zero());
        sim().set_time(clock_->now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
        clock_->advance(step);
      } else {
        std::this_thread::sleep_for(200us);
      }
    }
    std::optional<Result<json>> r = answer.wait(1s);
    if (!r) return fail("no answer");
    return std::move(*r);
  }
  json ok(std::string name, json args = json::object()) {
    Result<json> r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    return r ? *r : json();
  }
  std::string error(std::string name, json args = json::object()) {
    Result<json> r = call(name, std::move(args));
    EXPECT_FALSE(r) << name << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }

  // The account connection waits 100 ms on the client's clock before it reads: let it pass.
  void settle_connection() {
    ASSERT_TRUE(quorvel::testing::eventually([&] {
      auto next = clock_->next_deadline();
      return next && *next - clock_->monotonic() <= binance::kAccountSettleDelay;
    }));
    advance(binance::kAccountSettleDelay);
  }

  void advance(std::chrono::milliseconds by) {
    clock_->advance(by);
    sim().set_time(clock_->now_ms());
  }

  std::vector<json> events(const std::string& name) {
    std::vector<json> out;
    std::lock_guard lock(shell_->mutex);
    for (const auto& [event, payload] : shell_->events)
      if (event == name) out.push_back(payload);
    return out;
  }
  bool wait_for_events(const std::string& name, std::size_t count) {
    return quorvel::testing::eventually([&] { return events(name).size() >= count; }, 30s);
  }

  std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : sim().requests())
      if (r.path == path) ++n;
    return n;
  }

  std::vector<std::string> open_stream_targets(SimMarket market) {
    std::vector<std::string> out;
    for (const auto& peer : sim().stream_server(market).ws_peers())
      if (peer->is_open()) out.push_back(peer->target());
    return out;
  }

  void seed_trade(SimMarket market, const std::string& symbol, const std::string& side, double price, double qty,
                  std::int64_t time, bool maker = false) {
    quorvel::testing::SimTrade t;
    t.market = market;
    t.symbol = symbol;
    t.side = side;
    t.price = price;
    t.qty = qty;
    t.commission = 0.0125;
    t.commission_asset = "USDT";
    t.maker = maker;
    t.time = time;
    sim().add_trade(t);
  }

  inline static ExchangeSimSuite* suite_ = nullptr;
  runtime::Runtime rt_{2};
  std::shared_ptr<runtime::ManualClock> clock_ =
      std::make_shared<runtime::ManualClock>(quorvel::testing::local_now_ms());
  std::shared_ptr<WindowRecordingShell> shell_ = std::make_shared<WindowRecordingShell>();
  std::shared_ptr<DesktopExchangeClient> client_;
  std::shared_ptr<AppState> state_;
  bool driving_ = true;
  quorvel::testing::TempDir out_;
};

// ---- tickers -------------------------------------------------------------------------------

TEST_F(MarketCommandsTest, TickersAreTakenFromTheCacheForAtMostTwoSeconds) {
  const json first = ok("get_all_binance_tickers");
  ASSERT_TRUE(first.contains("BTCUSDT")) << first.dump().substr(0, 300);
  EXPECT_GT(first["BTCUSDT"]["price"].get<double>(), 0);
  EXPECT_EQ(first["BTCUSDT"]["symbol"], "BTCUSDT");
  EXPECT_EQ(requests_to("/fapi/v1/ticker/24hr"), 1u);

  advance(2000ms);  // exactly 2 s old: still served
  EXPECT_EQ(ok("get_all_binance_tickers"), first);
  EXPECT_EQ(requests_to("/fapi/v1/ticker/24hr"), 1u);

  advance(1ms);  // older than 2 s: asked again, stamped now
  const json second = ok("get_all_binance_tickers");
  EXPECT_EQ(requests_to("/fapi/v1/ticker/24hr"), 2u);
  EXPECT_NE(second["BTCUSDT"]["timestamp"], first["BTCUSDT"]["timestamp"]);

  // One symbol on the shared client: the same cache, the same 2 s.
  sim().rest_server().clear_requests();
  EXPECT_EQ(ok("get_futures_ticker", {{"symbol", "BTCUSDT"}})["timestamp"], second["BTCUSDT"]["timestamp"]);
  EXPECT_EQ(requests_to("/fapi/v1/ticker/24hr"), 0u);
  advance(2001ms);
  EXPECT_NE(ok("get_futures_ticker", {{"symbol", "BTCUSDT"}})["timestamp"], second["BTCUSDT"]["timestamp"]);
  EXPECT_EQ(requests_to("/fapi/v1/ticker/24hr"), 1u);
}

TEST_F(MarketCommandsTest, EachTickerCommandAsksItsMarket) {
  struct Case {
    const char* command;
    json args;
    const char* shared_market;  // the shared client's market meanwhile
    const char* path;
  } cases[] = {
      {"get_binance_ticker", {{"symbol", "BTCUSDT"}}, "futures", "/fapi/v1/ticker/24hr"},
      {"get_binance_ticker", {{"symbol", "BTCUSDT"}, {"marketType", "spot"}}, "futures", "/api/v3/ticker/24hr"},
      {"get_binance_ticker", {{"symbol", "USDTTRY"}, {"marketType", "futures"}}, "futures", "/api/v3/ticker/24hr"},
      {"get_binance_futures_ticker", {{"symbol", "ETHUSDT"}, {"marketType", "spot"}}, "futures", "/api/v3/ticker/24hr"},
      {"get_binance_futures_ticker", {{"symbol", "ETHUSDT"}, {"marketType", nullptr}}, "spot", "/fapi/v1/ticker/24hr"},
      {"get_futures_ticker", {{"symbol", "ETHUSDT"}}, "spot", "/api/v3/ticker/24hr"},
      {"get_all_futures_tickers", json::object(), "spot", "/fapi/v1/ticker/24hr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump() + " on " + c.shared_market);
    binance::set_client_market_type(client_->client, c.shared_market);
    client_->client->ticker_cache.set({});
    sim().rest_server().clear_requests();
    const json answer = ok(c.command, c.args);
    const std::vector<quorvel::testing::RecordedRequest> requests = sim().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, c.path);
    EXPECT_EQ(requests[0].header("X-MBX-APIKEY"), std::nullopt) << "market data is never signed";
    if (std::string(c.command) == "get_all_futures_tickers") {
      EXPECT_TRUE(answer.contains("BTCUSDT"));
      EXPECT_FALSE(answer.contains("USDTTRY"));
    } else {
      EXPECT_EQ(answer["symbol"], c.args["symbol"]);
      EXPECT_GT(answer["price"].get<double>(), 0);
    }
  }

  // A symbol the exchange does not list: the prefix, then the exchange's status and body.
  const std::string refused = error("get_binance_ticker", {{"symbol", "NOPEUSDT"}});
  EXPECT_EQ(refused.rfind("Failed to get ticker: Ticker API request failed: 400 Bad Request ", 0), 0u) << refused;
  EXPECT_NE(refused.find("-1121"), std::string::npos) << refused;
}

// ---- candles and symbols -------------------------------------------------------------------

TEST_F(MarketCommandsTest, KlinesAreTheFuturesCandlesWhateverTheSharedMarket) {
  binance::set_client_market_type(client_->client, "spot");
  const json candles = ok("get_binance_klines", {{"symbol", "BTCUSDT"}, {"interval", "15m"}, {"limit", 3}});
  ASSERT_TRUE(candles.is_array());
  ASSERT_FALSE(candles.empty());
  EXPECT_LE(candles.size(), 3u);
  for (const json& k : candles) {
    EXPECT_EQ(k["symbol"], "BTCUSDT");
    EXPECT_LT(k["openTime"].get<std::int64_t>(), k["closeTime"].get<std::int64_t>());
    EXPECT_GT(k["close"].get<double>(), 0);
  }
  const std::vector<quorvel::testing::RecordedRequest> requests = sim().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/fapi/v1/klines?symbol=BTCUSDT&interval=15m&limit=3");

  // Refused by the argument intake before any request; refused by the exchange with its text.
  EXPECT_EQ(error("get_binance_klines", {{"symbol", "BTCUSDT"}, {"interval", "15m"}, {"limit", -1}})
                .rfind("invalid args `limit` for command `get_binance_klines`", 0),
            0u);
  EXPECT_EQ(sim().requests().size(), 1u);
  const std::string refused = error("get_binance_klines", {{"symbol", "BTCUSDT"}, {"interval", "7x"}, {"limit", 3}});
  EXPECT_EQ(refused.rfind("Failed to get klines: Klines API request failed: 400 Bad Request ", 0), 0u) << refused;
}

TEST_F(MarketCommandsTest, ExchangeSymbolsAreTheTradingOnesOfTheAskedMarket) {
  const json futures = ok("get_exchange_symbols", {{"marketType", "futures"}});
  const json spot = ok("get_exchange_symbols", {{"marketType", "spot"}});
  // Each market its own document, even within the hour.
  EXPECT_EQ(futures, json({"BNBUSDT", "BTCUSDT", "DOGEUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"}));
  EXPECT_EQ(spot, json({"BNBUSDT", "BTCUSDT", "ETHUSDT", "SOLUSDT", "USDTTRY", "XRPUSDT"}));
  EXPECT_EQ(requests_to("/fapi/v1/exchangeInfo"), 1u);
  EXPECT_EQ(requests_to("/api/v3/exchangeInfo"), 1u);
  // Any other text is futures, answered from the futures document kept for the hour.
  EXPECT_EQ(ok("get_exchange_symbols", {{"marketType", "Spot"}}), futures);
  EXPECT_EQ(requests_to("/fapi/v1/exchangeInfo"), 1u);
}

TEST_F(MarketCommandsTest, AnExchangeBanReachesMarketDataThroughTheClient) {
  const json futures = ok("get_exchange_symbols", {{"marketType", "futures"}});
  ASSERT_FALSE(futures.empty());
  sim().set_ip_ban(clock_->now_ms() + 600'000);
  // The first refusal records the ban for every client of the process.
  const std::string refused = error("get_all_futures_tickers");
  EXPECT_EQ(refused.rfind("Failed to get futures tickers: Futures tickers API request failed: 418 ", 0), 0u) << refused;
  sim().rest_server().clear_requests();
  // Refused before any request, even with the document kept for the hour.
  const std::string symbols = error("get_exchange_symbols", {{"marketType", "futures"}});
  EXPECT_EQ(symbols.rfind("🚫 SYSTEM BANNED! Remaining time: ", 0), 0u) << symbols;
  EXPECT_EQ(error("get_binance_klines", {{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"limit", 1}})
                .rfind("Failed to get klines: 🚫 SYSTEM BANNED! Remaining time: ", 0),
            0u);
  // The all-ticker command never fails: with nothing cached it answers an empty map.
  EXPECT_EQ(ok("get_all_binance_tickers"), json::object());
  EXPECT_TRUE(sim().requests().empty());
}

// ---- market stream -------------------------------------------------------------------------

TEST_F(MarketCommandsTest, MarketStreamNamesSkipTryOnFuturesAndAlwaysCarryTheThreeMajors) {
  EXPECT_EQ(ok("connect_binance_websocket", {{"symbols", {"btcusdt", "XYZTRY", "SOLUSDT"}}, {"interval", "1H"}}),
            "WebSocket connected successfully");
  ASSERT_TRUE(wait_for_events("ws-connected", 1));
  // The client reports the connection once its handshake is done; the server takes it on a
  // moment later.
  ASSERT_TRUE(quorvel::testing::eventually([&] { return open_stream_targets(SimMarket::futures).size() == 1; }));
  std::vector<std::string> targets = open_stream_targets(SimMarket::futures);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0],
            "/market/stream?streams=btcusdt@ticker/solusdt@ticker/ethusdt@ticker/bnbusdt@ticker/"
            "btcusdt@kline_1H/solusdt@kline_1H/ethusdt@kline_1H/bnbusdt@kline_1H");
  const std::uint64_t first_id = events("ws-connected")[0]["connectionId"].get<std::uint64_t>();

  // A second connect stops the first stream and starts one with the next id.
  EXPECT_EQ(ok("connect_binance_websocket", {{"symbols", json::array()}}), "WebSocket connected successfully");
  ASSERT_TRUE(wait_for_events("ws-connected", 2));
  EXPECT_EQ(events("ws-connected")[1]["connectionId"].get<std::uint64_t>(), first_id + 1);
  // The server may still list the first stream a moment after the client ended it: wait
  // until the one open stream is the new one.
  const std::string second =
      "/market/stream?streams=btcusdt@ticker/ethusdt@ticker/bnbusdt@ticker/"
      "btcusdt@kline_15m/ethusdt@kline_15m/bnbusdt@kline_15m";
  EXPECT_TRUE(quorvel::testing::eventually([&] {
    const std::vector<std::string> open = open_stream_targets(SimMarket::futures);
    return open.size() == 1 && open[0] == second;
  })) << ::testing::PrintToString(open_stream_targets(SimMarket::futures));

  EXPECT_EQ(ok("disconnect_binance_websocket"), "WebSocket disconnected successfully");
  EXPECT_TRUE(quorvel::testing::eventually([&] { return open_stream_targets(SimMarket::futures).empty(); }));
  // With no stream running the disconnect still answers its text.
  EXPECT_EQ(ok("disconnect_binance_websocket"), "WebSocket disconnected successfully");

  // On spot the TRY pair is streamed, from the spot stream host.
  binance::set_client_market_type(client_->client, "spot");
  ok("connect_binance_websocket", {{"symbols", {"USDTTRY"}}});
  ASSERT_TRUE(quorvel::testing::eventually([&] { return open_stream_targets(SimMarket::spot).size() == 1; }));
  EXPECT_EQ(open_stream_targets(SimMarket::spot)[0],
            "/stream?streams=usdttry@ticker/btcusdt@ticker/ethusdt@ticker/bnbusdt@ticker/"
            "usdttry@kline_15m/btcusdt@kline_15m/ethusdt@kline_15m/bnbusdt@kline_15m");
  // Its data reaches the interface.
  sim().push_market_update(SimMarket::spot, "USDTTRY");
  EXPECT_TRUE(quorvel::testing::eventually([&] {
    for (const json& e : events("market-ticker"))
      if (e.dump().find("USDTTRY") != std::string::npos) return true;
    return false;
  }, 30s));
}

// ---- listen keys ---------------------------------------------------------------------------

TEST_F(MarketCommandsTest, ListenKeysByHandUseTheFuturesFormWithTheUsersKeys) {
  binance::set_client_market_type(client_->client, "spot");  // the interface on spot: still futures
  const json key = ok("create_binance_listen_key", {{"userCode", kUser}});
  ASSERT_TRUE(key.is_string());
  EXPECT_EQ(sim().listen_keys(SimMarket::futures), std::vector<std::string>{key.get<std::string>()});
  EXPECT_TRUE(events("listen-key-created").empty()) << "a key asked for by hand is no account stream's";
  EXPECT_EQ(ok("keepalive_binance_listen_key", {{"userCode", kUser}, {"listenKey", key}}), nullptr);
  EXPECT_EQ(ok("close_binance_listen_key", {{"userCode", kUser}, {"listenKey", key}}), nullptr);
  EXPECT_TRUE(sim().listen_keys(SimMarket::futures).empty());
  for (const auto& r : sim().requests()) {
    EXPECT_EQ(r.path, "/fapi/v1/listenKey");
    EXPECT_EQ(r.query.find("recvWindow"), std::string::npos) << r.query;
  }

  // A key the exchange does not know: its refusal, the prefix twice.
  const std::string renewal = error("keepalive_binance_listen_key", {{"userCode", kUser}, {"listenKey", "nope"}});
  EXPECT_EQ(renewal.rfind("Failed to keep alive listen key: Failed to keep alive listen key: 400 ", 0), 0u) << renewal;

  // A user without keys, before any request.
  sim().rest_server().clear_requests();
  for (const char* command : {"create_binance_listen_key", "keepalive_binance_listen_key", "close_binance_listen_key"})
    EXPECT_EQ(error(command, {{"userCode", "NOBODY"}, {"listenKey", "k"}}), "API credentials not set") << command;
  EXPECT_TRUE(sim().requests().empty());

  // The ban refuses create and renew by the request queue's guard; close has no guard of its
  // own, and the exchange client's gate, which reads the same ban, keeps it from going out.
  {
    auto manager = rt_.block_on(state_->order_manager->lock());
    order_manager::record_ban_until(*manager, clock_->now_ms() + 61'000);
  }
  EXPECT_EQ(error("create_binance_listen_key", {{"userCode", kUser}}),
            "API ban aktif. 1 dakika 1 saniye sonra tekrar deneyin.");
  EXPECT_EQ(error("keepalive_binance_listen_key", {{"userCode", kUser}, {"listenKey", "k"}}),
            "API ban aktif. 1 dakika 1 saniye sonra tekrar deneyin.");
  sim().rest_server().clear_requests();
  EXPECT_EQ(error("close_binance_listen_key", {{"userCode", kUser}, {"listenKey", "k"}}),
            "Failed to close listen key: 🚫 SYSTEM BANNED! Remaining time: 61 seconds. Request cancelled.");
  EXPECT_TRUE(sim().requests().empty());
  // Once the ban is over the close goes out again.
  advance(61s);
  const std::string closing = error("close_binance_listen_key", {{"userCode", kUser}, {"listenKey", "k"}});
  EXPECT_EQ(closing.rfind("Failed to close listen key: Failed to close listen key: 400 ", 0), 0u) << closing;
}

// ---- account stream ------------------------------------------------------------------------

TEST_F(MarketCommandsTest, AccountStreamRunsOnceWithItsKeepAliveAndAStopClosesItsKey) {
  driving_ = false;  // the stream's waits stay put; only the keep-alive's first renewal runs

  EXPECT_EQ(error("connect_account_websocket", {{"userCode", "NOBODY"}}), "API key bilgisi yok");
  EXPECT_TRUE(events("account-ws-connected").empty());

  EXPECT_EQ(ok("connect_account_websocket", {{"userCode", kUser}}), nullptr);
  ASSERT_TRUE(wait_for_events("account-ws-connected", 1));
  settle_connection();
  ASSERT_EQ(sim().listen_keys(SimMarket::futures).size(), 1u);
  const std::string first_key = sim().listen_keys(SimMarket::futures)[0];
  // A first connect's key gets its keep-alive too (its first renewal at once).
  EXPECT_TRUE(quorvel::testing::eventually([&] { return sim().counters().listen_key_keepalives >= 1; }));

  // The account's own events, from the exchange to the interface.
  sim().set_futures_balance("USDT", 12'345);
  quorvel::testing::SimOrder order;
  order.symbol = "BTCUSDT";
  order.side = "BUY";
  order.type = "LIMIT";
  order.price = 10;
  order.orig_qty = 1;
  order.status = "NEW";
  order.time_in_force = "GTC";
  const std::int64_t id = sim().add_order(order);
  ASSERT_TRUE(sim().fill_order(SimMarket::futures, id));
  EXPECT_TRUE(wait_for_events("order-trade-update", 1));

  // A connect while it runs replaces it: one connection, one key, one keep-alive.
  const auto renewals_before = sim().counters().listen_key_keepalives;
  EXPECT_EQ(ok("connect_account_websocket", {{"userCode", kUser}}), nullptr);
  ASSERT_TRUE(wait_for_events("account-ws-connected", 2));
  settle_connection();
  EXPECT_TRUE(quorvel::testing::eventually([&] { return open_stream_targets(SimMarket::futures).size() == 1; }));
  EXPECT_EQ(sim().listen_keys(SimMarket::futures).size(), 1u);
  EXPECT_TRUE(quorvel::testing::eventually(
      [&] { return sim().counters().listen_key_keepalives >= renewals_before + 1; }));
  // What waits on the clock now: the connection's ping and one keep-alive, the earlier
  // stream's having ended with it.
  EXPECT_TRUE(quorvel::testing::eventually([&] { return clock_->sleepers() == 2; })) << clock_->sleepers();

  // The stop ends the stream and closes its key on the exchange, in the futures form even
  // with the interface switched to spot meanwhile.
  binance::set_client_market_type(client_->client, "spot");
  EXPECT_EQ(ok("stop_account_websocket"), nullptr);
  EXPECT_TRUE(sim().listen_keys(SimMarket::futures).empty());
  EXPECT_TRUE(quorvel::testing::eventually([&] { return open_stream_targets(SimMarket::futures).empty(); }));
  EXPECT_FALSE(client_->client->listen_key.get().has_value());
  ASSERT_EQ(events("stop-account-websocket").size(), 1u);
  EXPECT_EQ(events("stop-account-websocket")[0], json::object());
  std::size_t deletes = 0;
  for (const auto& r : sim().requests())
    if (r.method == "DELETE" && r.path == "/fapi/v1/listenKey") ++deletes;
  EXPECT_EQ(deletes, 1u);
  // Nothing is left waiting to renew after the stop: no keep-alive outlives its stream.
  EXPECT_TRUE(quorvel::testing::eventually([&] { return clock_->sleepers() == 0; })) << clock_->sleepers();
  const auto renewals_at_stop = sim().counters().listen_key_keepalives;
  advance(std::chrono::minutes(21));
  EXPECT_EQ(sim().counters().listen_key_keepalives, renewals_at_stop);

  // With no stream: nothing to close, the event all the same.
  EXPECT_EQ(ok("stop_account_websocket"), nullptr);
  EXPECT_EQ(events("stop-account-websocket").size(), 2u);
  EXPECT_NE(first_key, "");
}

// ---- trade export --------------------------------------------------------------------------

class TradeExportTest : public MarketCommandsTest {
 protected:
  void SetUp() override {
    MarketCommandsTest::SetUp();
    env_.set("TZ", kPinnedZone);
    tzset();
  }
  void TearDown() override {
    MarketCommandsTest::TearDown();
    tzset();
  }

  json selection(const std::string& market, const std::string& symbol) {
    return {{"marketType", market}, {"symbol", symbol}};
  }
  Result<json> export_to(const fs::path& output, json selections) {
    return call("export_trades_to_xlsx",
                {{"userCode", kUser}, {"selections", std::move(selections)}, {"outputPath", output.string()}});
  }
  std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) names.push_back(e.path().string());
    return names;
  }
};

TEST_F(TradeExportTest, OneTradeSheetReadsBackWithItsFormulasStylesAndLocalTime) {
  // 2023-07-22 04:26:40 UTC, in summer time: 00:26:40 local.
  const std::int64_t summer = 1'690'000'000'000;
  seed_trade(SimMarket::futures, "BTCUSDT", "BUY", 101.5, 2, clock_->now_ms() - 3'600'000, true);
  const fs::path file = out_ / "report.xlsx";
  const Result<json> answer = export_to(file, json::array({selection(" futures ", " btcusdt ")}));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, file.string());
  EXPECT_TRUE(leftovers(out_.path()).empty());

  const Workbook wb(file);
  EXPECT_NE(wb.book.find("<sheet name=\"Futures_BTCUSDT\""), std::string::npos) << wb.book;
  // The spreadsheet program computes the formulas again when it opens the file.
  EXPECT_NE(wb.book.find("fullCalcOnLoad=\"1\""), std::string::npos) << wb.book;
  // Summary: labels, formulas over rows 4..4 with their values, the merged labels.
  EXPECT_EQ(wb.text("A1"), "Net Pos.");
  EXPECT_EQ(wb.text("B1"), "Tot.BUY Qty.");
  EXPECT_EQ(wb.formula("C1"), "SUMIF(E4:E4,\"BUY\",F4:F4)");
  EXPECT_EQ(wb.value("C1"), "2");
  EXPECT_EQ(wb.formula("E1"), "IF(C1&gt;0,I1/C1,0)");
  EXPECT_EQ(wb.value("E1"), "101.5");
  EXPECT_EQ(wb.text("F1"), "Total BUY Volume");
  EXPECT_EQ(wb.formula("I1"), "SUMIF(E4:E4,\"BUY\",H4:H4)");
  EXPECT_EQ(wb.value("I1"), "203");
  EXPECT_EQ(wb.formula("K1"), "IF(A2&lt;&gt;0,(I1-I2)/A2,0)");
  EXPECT_EQ(wb.value("K1"), "101.5");
  EXPECT_EQ(wb.formula("A2"), "C1-C2");
  EXPECT_EQ(wb.formula("C2"), "SUMIF(E4:E4,\"SELL\",F4:F4)");
  EXPECT_EQ(wb.formula("I2"), "SUMIF(E4:E4,\"SELL\",H4:H4)");
  EXPECT_EQ(wb.formula("K2"), "(E2-E1)*MIN(C1,C2)");
  EXPECT_EQ(wb.text("J2"), "Current PnL($)");
  EXPECT_TRUE(wb.cell("H1").empty());
  EXPECT_NE(wb.sheet.find("<mergeCell ref=\"F1:G1\"/>"), std::string::npos);
  EXPECT_NE(wb.sheet.find("<mergeCell ref=\"F2:G2\"/>"), std::string::npos);
  // Headers and the trade row: typed cells.
  EXPECT_EQ(wb.text("A3"), "Market");
  EXPECT_EQ(wb.text("H3"), "Volume");
  EXPECT_EQ(wb.text("K3"), "Commission Amount");
  EXPECT_EQ(wb.text("A4"), "Futures");
  EXPECT_EQ(wb.text("B4"), "BTCUSDT");
  EXPECT_TRUE(wb.is_number("C4")) << wb.cell("C4");
  EXPECT_EQ(wb.value("C4"), std::to_string(sim().trades(SimMarket::futures, "BTCUSDT")[0].id));
  EXPECT_EQ(wb.text("D4"), trade_sheet::local_time_text(sim().trades(SimMarket::futures, "BTCUSDT")[0].time));
  EXPECT_EQ(wb.text("E4"), "BUY");
  EXPECT_TRUE(wb.is_number("F4"));
  EXPECT_EQ(wb.value("F4"), "2");
  EXPECT_EQ(wb.value("G4"), "101.5");
  EXPECT_EQ(wb.formula("H4"), "F4*G4");
  EXPECT_EQ(wb.text("I4"), "MAKER");
  EXPECT_EQ(wb.text("J4"), "USDT");
  EXPECT_TRUE(wb.is_number("K4"));
  // Columns, the hidden volume, the frozen rows, the grey label fill and the formats.
  EXPECT_NE(wb.sheet.find("<col min=\"8\" max=\"8\" width=\"16.7109375\" hidden=\"1\" customWidth=\"1\"/>"),
            std::string::npos)
      << wb.sheet.substr(0, 1200);
  EXPECT_NE(wb.sheet.find("<col min=\"1\" max=\"1\" width=\"14.7109375\" customWidth=\"1\"/>"), std::string::npos);
  EXPECT_NE(wb.sheet.find("<pane ySplit=\"3\" topLeftCell=\"A4\" activePane=\"bottomLeft\" state=\"frozen\"/>"),
            std::string::npos);
  EXPECT_NE(wb.styles.find("<fgColor rgb=\"FFD9D9D9\"/>"), std::string::npos);
  for (const char* code : {"#,##0.00", "0.00000", "0.00000000"})
    EXPECT_NE(wb.styles.find(std::string("formatCode=\"") + code + "\""), std::string::npos) << code;
  EXPECT_NE(wb.styles.find("<left style=\"thin\">"), std::string::npos);

  // The local time, pinned: summer and winter of the zone's rule, and no calendar date.
  EXPECT_EQ(trade_sheet::local_time_text(summer), "2023-07-22 00:26:40");
  EXPECT_EQ(trade_sheet::local_time_text(1'700'000'000'999), "2023-11-14 17:13:20");
  EXPECT_EQ(trade_sheet::local_time_text(-1), "1969-12-31 18:59:59");
  EXPECT_EQ(trade_sheet::local_time_text(INT64_MAX), std::to_string(INT64_MAX));
}

TEST_F(TradeExportTest, NoTradesStillGiveTheWholeSheet) {
  const Result<json> answer = export_to(out_.path(), json::array({selection("spot", "SOLUSDT")}));
  ASSERT_TRUE(answer) << answer.error();
  const fs::path file = out_ / "SOLUSDT_Spot_Trade_Analyse.xlsx";
  EXPECT_EQ(*answer, file.string());
  const Workbook wb(file);
  EXPECT_NE(wb.book.find("<sheet name=\"Spot_SOLUSDT\""), std::string::npos);
  EXPECT_EQ(wb.formula("C1"), "SUMIF(E4:E4,\"BUY\",F4:F4)");
  EXPECT_EQ(wb.formula("I2"), "SUMIF(E4:E4,\"SELL\",H4:H4)");
  for (const char* ref : {"C1", "E1", "E2", "K1", "K2", "A2"}) EXPECT_EQ(wb.value(ref), "0") << ref;
  EXPECT_EQ(wb.rows(), 3u);
  EXPECT_TRUE(wb.cell("A4").empty());
  EXPECT_NE(wb.sheet.find("hidden=\"1\""), std::string::npos);
}

TEST_F(TradeExportTest, TenThousandTradesFillRowsFourToTenThousandThree) {
  std::vector<records::UserTrade> trades;
  for (int i = 0; i < 10'000; ++i) {
    records::UserTrade t;
    t.symbol = "ETHUSDT";
    t.id = 9'000'000'000ULL + static_cast<std::uint64_t>(i);
    t.side = i % 4 == 0 ? std::optional<std::string>("sell") : std::nullopt;
    t.is_buyer = i % 4 != 0;
    t.qty = i == 17 ? "n/a" : "0.5";
    t.price = "2000";
    t.commission = "0.01";
    t.commissionAsset = "BNB";
    t.time = 1'700'000'000'000ULL + static_cast<std::uint64_t>(i) * 1000;
    trades.push_back(t);
  }
  trade_export::PreparedSelection s = *trade_export::prepare_selection({"futures", "ETHUSDT"});
  const fs::path file = out_ / s.file_name;
  ASSERT_TRUE(trade_export::write_workbook_file(file, s, trades));
  const Workbook wb(file);
  EXPECT_EQ(wb.rows(), 10'003u);
  EXPECT_EQ(wb.formula("C1"), "SUMIF(E4:E10003,\"BUY\",F4:F10003)");
  EXPECT_EQ(wb.formula("H10003"), "F10003*G10003");
  EXPECT_EQ(wb.value("C10003"), "9000009999");
  EXPECT_EQ(wb.text("E4"), "SELL");
  EXPECT_EQ(wb.text("E5"), "BUY");
  EXPECT_EQ(wb.value("F21"), "0");  // the 18th trade's quantity is no number
  EXPECT_EQ(wb.text("I4"), "TAKER");
  // 7,500 buys of 0.5 (one of them 0), 2,500 sells of 0.5.
  EXPECT_EQ(wb.value("C1"), "3749.5");
  EXPECT_EQ(wb.value("C2"), "1250");
  EXPECT_EQ(wb.value("E1"), "2000");
  EXPECT_EQ(wb.text("D10003"), trade_sheet::local_time_text(1'700'000'000'000 + 9'999'000));
}

TEST_F(TradeExportTest, TypedTextSetterAndSheetNames) {
  struct Typed {
    const char* text;
    trade_sheet::TypedValue value;
  } typed[] = {
      {"5000000001", 5000000001.0}, {"-2.5", -2.5}, {"1e-8", 1e-8}, {"TRUE", true}, {"false", false},
      {"NaN", std::string("NaN")}, {"inf", std::string("inf")}, {"12 ", std::string("12 ")},
      {"2023-07-22 00:26:40", std::string("2023-07-22 00:26:40")}, {"", std::string("")},
  };
  for (const Typed& t : typed) EXPECT_EQ(trade_sheet::typed_value(t.text), t.value) << t.text;

  EXPECT_EQ(trade_sheet::sheet_name("Futures", "BTC:USD?[1]"), "Futures_BTC_USD__1_");
  EXPECT_EQ(trade_sheet::sheet_name("Futures", std::string(40, 'A')), "Futures_" + std::string(23, 'A'));
  // A cut inside a two-byte character keeps the name whole characters.
  const std::string cut = trade_sheet::sheet_name("Futures", std::string(22, 'A') + "ÇÇ");
  EXPECT_EQ(cut, "Futures_" + std::string(22, 'A'));
}

TEST_F(TradeExportTest, OutputPathRulesOnTemporaryFolders) {
  fs::create_directories(out_ / "exports");
  fs::create_directories(out_ / "exp.2024");
  const std::string base = out_.path().string();
  struct Case {
    std::string output;
    std::vector<std::pair<std::string, std::string>> selections;  // (market, symbol)
    std::string answer;
    std::vector<std::string> files;
  } cases[] = {
      {base + "/report.xlsx", {{"futures", "BTCUSDT"}}, base + "/report.xlsx", {"report.xlsx"}},
      {base + "/REPORT2.XLSX", {{"futures", "BTCUSDT"}}, base + "/REPORT2.XLSX", {"REPORT2.XLSX"}},
      // An existing folder receives the file.
      {base + "/exports", {{"futures", "BTCUSDT"}}, base + "/exports/BTCUSDT_Trade_Analyse.xlsx",
       {"exports/BTCUSDT_Trade_Analyse.xlsx"}},
      {base + "/exports/report.csv", {{"USDM", "ETHUSDT"}}, base + "/exports/ETHUSDT_Trade_Analyse.xlsx",
       {"exports/ETHUSDT_Trade_Analyse.xlsx"}},
      // Spot and futures of one symbol never share a name.
      {base + "/exports/trades.xlsx", {{"futures", "BTCUSDT"}, {" Spot ", "btcusdt"}},
       "2 files created in " + base + "/exports: " + base + "/exports/BTCUSDT_Trade_Analyse.xlsx, " + base +
           "/exports/BTCUSDT_Spot_Trade_Analyse.xlsx",
       {"exports/BTCUSDT_Trade_Analyse.xlsx", "exports/BTCUSDT_Spot_Trade_Analyse.xlsx"}},
      {base + "/exp.2024", {{"futures", "SOLUSDT"}, {"futures", "XRPUSDT"}},
       "2 files created in " + base + "/exp.2024: " + base + "/exp.2024/SOLUSDT_Trade_Analyse.xlsx, " + base +
           "/exp.2024/XRPUSDT_Trade_Analyse.xlsx",
       {"exp.2024/SOLUSDT_Trade_Analyse.xlsx", "exp.2024/XRPUSDT_Trade_Analyse.xlsx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    json selections = json::array();
    for (const auto& [market, symbol] : c.selections) selections.push_back(selection(market, symbol));
    const Result<json> answer = export_to(c.output, selections);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.answer);
    for (const std::string& f : c.files) EXPECT_TRUE(fs::is_regular_file(out_ / f)) << f;
  }
  EXPECT_TRUE(leftovers(out_.path()).empty());

  // A folder that is not there is not created: the write fails and leaves nothing.
  const Result<json> missing = export_to(out_ / "nofolder", json::array({selection("futures", "BTCUSDT"),
                                                                           selection("futures", "ETHUSDT")}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("XLSX write failed for BTCUSDT: ", 0), 0u) << missing.error();
  EXPECT_FALSE(fs::exists(out_ / "nofolder"));
  // A target that cannot be replaced: the written temporary file is removed again.
  fs::create_directories(out_ / "exports" / "DOGEUSDT_Trade_Analyse.xlsx" / "inside");
  const Result<json> blocked = export_to(out_ / "exports", json::array({selection("futures", "SOLUSDT"),
                                                                         selection("futures", "DOGEUSDT")}));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("XLSX write failed for DOGEUSDT: cannot rename ", 0), 0u) << blocked.error();
  // The answer still names the file written before the failure.
  EXPECT_NE(blocked.error().find("(files written before the failure: " + base + "/exports/SOLUSDT_Trade_Analyse.xlsx)"),
            std::string::npos)
      << blocked.error();
  EXPECT_TRUE(leftovers(out_.path()).empty());
}

TEST_F(TradeExportTest, RefusalsComeBeforeAnyRequestOrFile) {
  struct Case {
    json selections;
    std::string error;
  } cases[] = {
      {json::array(), "No selections provided"},
      {json::array({{{"marketType", "futures"}, {"symbol", "../../etc/passwd"}}}), "Invalid symbol: \"../../etc/passwd\""},
      {json::array({{{"marketType", "futures"}, {"symbol", "BTCUSDT"}}, {{"marketType", "spot"}, {"symbol", "BTC\\USDT"}}}),
       "Invalid symbol: \"BTC\\USDT\""},
      {json::array({{{"marketType", "futures"}, {"symbol", "   "}}}), "Invalid symbol: \"   \""},
      {json::array({{{"marketType", "futures"}, {"symbol", "..."}}}), "Invalid symbol: \"...\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selections.dump());
    const Result<json> answer = export_to(out_ / "x.xlsx", c.selections);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_TRUE(sim().requests().empty());
  EXPECT_TRUE(fs::is_empty(out_.path()));

  // Empty selections are refused even during a ban; others meet the ban guard, then the keys.
  {
    auto manager = rt_.block_on(state_->order_manager->lock());
    order_manager::record_ban_until(*manager, clock_->now_ms() + 999);
  }
  EXPECT_EQ(export_to(out_ / "x.xlsx", json::array()).error(), "No selections provided");
  EXPECT_EQ(export_to(out_ / "x.xlsx", json::array({selection("futures", "BTCUSDT")})).error(),
            "API ban aktif. 0 dakika 0 saniye sonra tekrar deneyin.");
  advance(1000ms);
  EXPECT_EQ(call("export_trades_to_xlsx", {{"userCode", "NOBODY"},
                                           {"selections", json::array({selection("futures", "BTCUSDT")})},
                                           {"outputPath", (out_ / "x.xlsx").string()}})
                .error(),
            "API credentials not found. Please set your API keys first.");
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

TEST_F(TradeExportTest, AFailedFetchEndsTheExportAndWritesNoneOfItsWorkbooks) {
  seed_trade(SimMarket::futures, "BTCUSDT", "SELL", 100, 1, clock_->now_ms() - 60'000);
  sim().script_fault(quorvel::testing::SimFault::exchange_error(-2015).on("/api/v3/myTrades"));
  const Result<json> answer =
      export_to(out_.path(), json::array({selection("futures", "BTCUSDT"), selection("spot", "ETHUSDT"),
                                          selection("futures", "SOLUSDT")}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("Failed to get user trades for Spot ETHUSDT: ", 0), 0u) << answer.error();
  EXPECT_NE(answer.error().find("-2015"), std::string::npos);
  EXPECT_EQ(answer.error().find("files written"), std::string::npos) << answer.error();
  // The first selection was read whole and written under a temporary name; the failure of the
  // second leaves neither it nor its temporary file behind, and the third is never read.
  EXPECT_TRUE(fs::is_empty(out_.path()));
  EXPECT_GT(requests_to("/fapi/v1/userTrades"), 0u);
  for (const auto& r : sim().requests()) EXPECT_EQ(r.query.find("SOLUSDT"), std::string::npos) << r.target;
}

}  // namespace desktop_trading_market_test
}  // namespace quorvel::desktop
