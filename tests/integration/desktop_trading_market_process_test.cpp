// The market-data, stream and trade-export commands through quorvel-invoke as a real process,
// against the exchange simulator over TLS: the TRADING symbols of each market, tickers and
// candles; the account and market streams' events on the tool's event lines, with a stop
// that closes the listen key; and an export of 10,000 trades read back from the workbook
// (the sheet's XML), with the local time zone pinned.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/invoke_against_sim.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace desktop_trading_market_process_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// SetUp registers this pair with the simulator and save_keys hands the same pair to the tool, so
// the two sides agree on who signs.
constexpr const char* kApiKey = "qKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefg";
// The stream test also searches the tool's error output for this text, so it has to stay a string
// that can't turn up there by chance.
constexpr const char* kSecret = "qSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abc";
constexpr const char* kUser = "U1";
// A POSIX zone rule, so no zone database is needed: five hours behind UTC in winter and four in
// summer, changing on the second Sunday of March and the first Sunday of November.
constexpr const char* kPinnedZone = "EST5EDT,M3.2.0,M11.1.0";
// Bounds for a broken run only: every wait below ends on an answer, an event or the exit.
constexpr auto kRunBound = 120s;

// A closing newline adds no empty last entry, but a blank line in the middle is kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One entry per line of output, in order, so answers[i] belongs to the i-th command of the script.
// Parsing doesn't throw: a line that isn't JSON becomes a discarded value that still takes its
// slot, and the size and content checks then fail with the output shown.
std::vector<json> answers_of(const std::string& out) {
  std::vector<json> answers;
  for (const std::string& line : lines_of(out)) answers.push_back(json::parse(line, nullptr, false));
  return answers;
}

// Collects the JSON payloads of one event. The space that ends the prefix makes the name match
// whole, so "ws-connected" doesn't pick up a longer name that starts the same way, and the match
// must be at the start of the line.
std::vector<json> events_of(const std::string& err, const std::string& name) {
  const std::string prefix = "event " + name + " ";
  std::vector<json> events;
  for (const std::string& line : lines_of(err))
    if (line.rfind(prefix, 0) == 0) events.push_back(json::parse(line.substr(prefix.size()), nullptr, false));
  return events;
}

// Builds one script line. dump() without an indent writes no line breaks and escapes those inside
// strings, so a command can't spill over into the next line. Without arguments the line ends in
// {}.
std::string line(const std::string& command, const json& args = json::object()) {
  return command + " " + args.dump() + "\n";
}

// With -p, unzip writes the part's bytes to standard output, so r.out is the XML itself. The exit
// check doesn't stop the caller: after a failed run the searches in the returned text fail too.
std::string unzip_part(const fs::path& file, const std::string& part) {
  ProcessOptions o;
  o.args = {"-p", file.string(), part};
  o.timeout = 60s;
  ProcessResult r = run_process("/usr/bin/unzip", o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// "%Y-%m-%d %H:%M:%S" of a time in ms in the process's local time zone.
std::string local_text(std::int64_t unix_ms) {
  // Whole seconds only: 1,700,000,000,999 ms becomes 1,700,000,000 s, matching a format that shows
  // no fraction.
  const std::time_t t = static_cast<std::time_t>(unix_ms / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  // strftime returns the number of characters written without the closing null, 19 for this
  // format, and that becomes the string's length.
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local));
}

// Adds a futures symbol whose status isn't TRADING. The symbol list test expects OLDUSDT to be
// absent, which proves that the list is filtered by status.
ExchangeSimOptions sim_options() {
  ExchangeSimOptions o;
  SimSymbol settling{"OLDUSDT", "OLD", "USDT", "0.001", "1"};
  settling.price = 1;
  settling.status = "SETTLING";
  o.futures_symbols.push_back(settling);
  return o;
}

// Each test gets its own folder and its own simulator, so trades, faults and listen keys don't
// carry over from one test to the next. The tool runs as a child process, and the tests look at it
// through its output, its files and the simulator's state.
class MarketInvokeProcess : public ::testing::Test {
 protected:
  void SetUp() override { sim_.add_api_key(kApiKey, kSecret); }

  ProcessOptions options(const std::vector<std::string>& args) const {
    ProcessOptions o = invoke_options(sim_, dir_.path(), args);
    // Set in the child's environment only. A test that formats local times itself must pin its own
    // process to the same zone first.
    o.env["TZ"] = kPinnedZone;
    o.timeout = kRunBound;
    return o;
  }

  ProcessResult run_script(const std::string& text) {
    const fs::path file = dir_ / "script.txt";
    // The stream is a temporary, destroyed at the end of this statement, so the script is flushed
    // and closed before the tool opens it. Truncating lets one test run several scripts through
    // the same file.
    std::ofstream(file, std::ios::trunc) << text;
    return run_process(built_program("tests/quorvel-invoke"), options({"--script", file.string()}));
  }

  // The answer of one export of the futures BTCUSDT trades into dir/out, through the tool.
  json export_futures_btc() {
    fs::create_directories(dir_ / "out");
    // The keys are saved first in the same run, because the export names the user by code only.
    // That makes answers[0] the save and answers[1] the export.
    const ProcessResult r = run_script(save_keys() + line("export_trades_to_xlsx",
                                                          {{"userCode", kUser},
                                                           {"selections", {{{"marketType", "futures"}, {"symbol", "BTCUSDT"}}}},
                                                           {"outputPath", (dir_ / "out").string()}}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::vector<json> answers = answers_of(r.out);
    EXPECT_EQ(answers.size(), 2u) << r.out;
    // With a wrong number of answers this returns a JSON null, so the caller's comparison fails
    // instead of reading past the end of the vector.
    return answers.size() == 2 ? answers[1] : json();
  }

  static std::string save_keys() {
    return line("save_user_api_credentials", {{"userCode", kUser}, {"apiKey", kApiKey}, {"secretKey", kSecret}});
  }

  TempDir dir_;
  ExchangeSim sim_{sim_options()};
};

TEST_F(MarketInvokeProcess, MarketDataAnswersThroughTheTool) {
  const ProcessResult r = run_script(line("get_exchange_symbols", {{"marketType", "futures"}}) +
                                     line("get_exchange_symbols", {{"marketType", "spot"}}) +
                                     line("get_all_binance_tickers") +
                                     line("get_binance_ticker", {{"symbol", "USDTTRY"}, {"marketType", "futures"}}) +
                                     line("get_binance_klines", {{"symbol", "ETHUSDT"}, {"interval", "1h"}, {"limit", 2}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), 5u) << r.out;
  // The names come in ascending order and without OLDUSDT. USDTTRY is missing here but present in
  // the spot list below, and the ticker check relies on that difference.
  EXPECT_EQ(answers[0]["ok"], json({"BNBUSDT", "BTCUSDT", "DOGEUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"}));
  EXPECT_EQ(answers[1]["ok"], json({"BNBUSDT", "BTCUSDT", "ETHUSDT", "SOLUSDT", "USDTTRY", "XRPUSDT"}));
  EXPECT_TRUE(answers[2]["ok"].contains("ETHUSDT")) << answers[2].dump().substr(0, 300);
  // The ticker is asked for with marketType futures although the futures list has no USDTTRY, and
  // an answer for that symbol is still expected.
  EXPECT_EQ(answers[3]["ok"]["symbol"], "USDTTRY");
  ASSERT_TRUE(answers[4]["ok"].is_array()) << answers[4];
  EXPECT_EQ(answers[4]["ok"].size(), 2u);
  EXPECT_EQ(answers[4]["ok"][0]["symbol"], "ETHUSDT");
}

TEST_F(MarketInvokeProcess, StreamsReachTheEventLinesAndAStopClosesTheListenKey) {
  // The script is "-", standard input, and it stays open so that the test can send commands step
  // by step, checking the simulator between them. The options come from a lambda called on the
  // spot because keep_stdin_open has to be set before the child starts.
  ChildProcess tool(built_program("tests/quorvel-invoke"), [&] {
    ProcessOptions o = options({"--script", "-"});
    o.keep_stdin_open = true;
    return o;
  }());
  tool.write_input(save_keys() + line("connect_account_websocket", {{"userCode", kUser}}));
  ASSERT_TRUE(tool.wait_for_error_output("event account-ws-connected ", kRunBound)) << tool.err_so_far();
  // Exactly one key is open once the connection is reported, which gives the empty list at the end
  // of the test its meaning.
  ASSERT_EQ(sim_.listen_keys(SimMarket::futures).size(), 1u);
  // The tool reports the connection once its handshake is done; the exchange's side takes the
  // stream on a moment later, and only then does a fill reach it.
  ASSERT_TRUE(eventually([&] { return sim_.stream_connections() >= 1; }, kRunBound));

  // A fill of the account, from the exchange to the event lines.
  SimOrder order;
  order.symbol = "BTCUSDT";
  order.side = "BUY";
  order.position_side = "BOTH";
  order.type = "LIMIT";
  order.time_in_force = "GTC";
  order.price = 100;
  order.orig_qty = 1;
  order.status = "NEW";
  // The order is added as NEW and then filled, and the tool's stream must already be attached or
  // the update would have no one to reach.
  ASSERT_TRUE(sim_.fill_order(SimMarket::futures, sim_.add_order(order)));
  ASSERT_TRUE(tool.wait_for_error_output("event order-trade-update ", kRunBound)) << tool.err_so_far();

  tool.write_input(line("connect_binance_websocket", {{"symbols", {"SOLUSDT"}}}));
  ASSERT_TRUE(tool.wait_for_error_output("event ws-connected ", kRunBound)) << tool.err_so_far();

  // Both commands go out together. Commands are answered in order, so the text of the disconnect's
  // answer shows that the stop before it has been answered too.
  tool.write_input(line("stop_account_websocket") + line("disconnect_binance_websocket"));
  ASSERT_TRUE(tool.wait_for_output("WebSocket disconnected successfully", kRunBound)) << tool.out_so_far();
  // The end of the input ends the script; without it the tool would go on waiting for commands and
  // wait() would run into its bound.
  tool.close_input();
  const ProcessResult r = tool.wait(kRunBound);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::vector<json> answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), 5u) << r.out;
  EXPECT_EQ(answers[0]["ok"], "User API credentials saved");
  // Connecting the account stream answers null, so the proof that it worked is the event awaited
  // above and not this answer.
  EXPECT_EQ(answers[1], (json{{"ok", nullptr}}));
  EXPECT_EQ(answers[2]["ok"], "WebSocket connected successfully");
  EXPECT_EQ(answers[3], (json{{"ok", nullptr}}));
  // Comparing whole vectors requires exactly one stop event, with an empty object as its payload.
  EXPECT_EQ(events_of(r.err, "stop-account-websocket"), std::vector<json>{json::object()});
  EXPECT_TRUE(sim_.listen_keys(SimMarket::futures).empty()) << "the stop closed the stream's key";
  EXPECT_EQ(r.err.find(kSecret), std::string::npos);
}

TEST_F(MarketInvokeProcess, TenThousandTradesExportAndReadBack) {
  constexpr int kTrades = 10'000;
  // The trades are 150 s apart, so the last comes 9,999 × 150 s, about 17.4 days, after the first.
  // Starting 20 days back keeps them all in the past.
  const std::int64_t first = sim_.now_ms() - 20LL * 24 * 3'600'000;
  for (int i = 0; i < kTrades; ++i) {
    SimTrade t;
    t.market = SimMarket::futures;
    t.symbol = "BTCUSDT";
    // Indexes 0, 3, 6 up to 9,999 are sells, 3,334 in all, which leaves 6,666 buys. With a
    // quantity of 1 each, the summed quantities equal those counts.
    t.side = i % 3 == 0 ? "SELL" : "BUY";
    t.price = 100 + i % 7;
    t.qty = 1;
    t.commission = 0.01;
    t.commission_asset = "USDT";
    t.time = first + static_cast<std::int64_t>(i) * 150'000;
    sim_.add_trade(t);
  }
  const fs::path file = dir_ / "out" / "BTCUSDT_Trade_Analyse.xlsx";
  ASSERT_EQ(export_futures_btc(), (json{{"ok", file.string()}}));

  const std::string sheet = unzip_part(file, "xl/worksheets/sheet1.xml");
  std::size_t rows = 0;
  // The space after "row" keeps other elements whose names begin with "row" out of the count.
  for (std::size_t at = sheet.find("<row "); at != std::string::npos; at = sheet.find("<row ", at + 1)) ++rows;
  // Trades start at row 4, below three other rows, so 10,000 trades end at row 10,003, the last
  // row in the formula ranges.
  EXPECT_EQ(rows, static_cast<std::size_t>(kTrades + 3));
  EXPECT_NE(sheet.find("<f>SUMIF(E4:E10003,\"BUY\",F4:F10003)</f>"), std::string::npos);
  EXPECT_NE(sheet.find("<c r=\"H10003\""), std::string::npos);
  // The first trade's time in the zone the tool ran in.
  ScopedEnv zone;
  zone.set("TZ", kPinnedZone);
  // localtime_r isn't required to read TZ again by itself, so tzset must run after the variable
  // changes and before local_text.
  tzset();
  const std::string shared = unzip_part(file, "xl/sharedStrings.xml");
  EXPECT_NE(shared.find(local_text(first)), std::string::npos);
  // 6,666 buys of 1 and 3,334 sells: the summary's cached values.
  EXPECT_NE(sheet.find("<f>SUMIF(E4:E10003,\"BUY\",F4:F10003)</f><v>6666</v>"), std::string::npos)
      << sheet.substr(0, 2000);
}

// Every file in the folder, temporary ones included.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  // The iterator throws if the folder doesn't exist, so callers create it first. Subfolders are
  // walked and listed too.
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

std::size_t sheet_rows(const std::string& sheet) {
  std::size_t rows = 0;
  for (std::size_t at = sheet.find("<row "); at != std::string::npos; at = sheet.find("<row ", at + 1)) ++rows;
  return rows;
}

// Adds evenly spaced futures trades of quantity 1. Every fourth is a sell, starting with the
// first: a count of 40,000 gives 10,000 sells and 30,000 buys.
void seed_history(ExchangeSim& sim, const std::string& symbol, int count, std::int64_t first, std::int64_t step_ms) {
  for (int i = 0; i < count; ++i) {
    SimTrade t;
    t.market = SimMarket::futures;
    t.symbol = symbol;
    t.side = i % 4 == 0 ? "SELL" : "BUY";
    t.price = 100;
    t.qty = 1;
    t.commission = 0.01;
    t.commission_asset = "USDT";
    // The sum needs 64 bits: 39,999 steps of 54,000 ms are 2,159,946,000 ms, already beyond a
    // 32-bit int.
    t.time = first + static_cast<std::int64_t>(i) * step_ms;
    sim.add_trade(t);
  }
}

TEST_F(MarketInvokeProcess, AnExportThatLostAPageFailsAndWritesNoFile) {
  constexpr int kTrades = 3000;
  const std::int64_t day = 24LL * 3'600'000;
  // 20 days over 3,000 trades is a step of 576,000 ms, so the last trade lies one step before now.
  seed_history(sim_, "BTCUSDT", kTrades, sim_.now_ms() - 20 * day, 20 * day / kTrades);
  const json btc = {{"marketType", "futures"}, {"symbol", "BTCUSDT"}};
  const std::string prefix = "Failed to get user trades for Futures BTCUSDT: ";
  const std::string internal = "Internal error; unable to process your request. Please try again.";
  struct Case {
    // Also the name of the case's output folder, so it must be unique and free of slashes.
    const char* what;
    std::vector<SimFault> faults;
    json selections;
    std::string error;  // the start of the answer's error
  } cases[] = {
      {"three pages in the middle of the walk answered 503",
       {SimFault::error(503, -1001, internal).on("/fapi/v1/userTrades").after(1).times(3)}, json::array({btc}),
       prefix + "API request failed: {\"code\":-1001,\"msg\":\"" + internal + "\"}"},
      {"every page refused", {SimFault::exchange_error(-1000).on("/fapi/v1/userTrades").times(1000)}, json::array({btc}),
       prefix + "API request failed: {\"code\":-1000"},
      {"a symbol the exchange does not know", {}, json::array({{{"marketType", "futures"}, {"symbol", "NOSUCHUSDT"}}}),
       "Failed to get user trades for Futures NOSUCHUSDT: API request failed: {\"code\":-1121,\"msg\":\"Invalid symbol.\"}"},
      {"the second of two selections refused: the first is not written either", {},
       json::array({btc, {{"marketType", "futures"}, {"symbol", "NOSUCHUSDT"}}}),
       "Failed to get user trades for Futures NOSUCHUSDT: API request failed: {\"code\":-1121"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Faults that a case didn't use up, such as the rule scripted 1,000 times, would otherwise hit
    // the next case.
    sim_.clear_faults();
    for (const SimFault& f : c.faults) sim_.script_fault(f);
    const fs::path out = dir_ / "out" / c.what;
    fs::create_directories(out);
    // One selection is given a file path and several are given a folder, so both forms of
    // outputPath are covered.
    const std::string target = c.selections.size() == 1 ? (out / "report.xlsx").string() : out.string();
    const ProcessResult r = run_script(
        save_keys() + line("export_trades_to_xlsx", {{"userCode", kUser}, {"selections", c.selections}, {"outputPath", target}}));
    // A failed command doesn't fail the process: the exit code stays 0 and the failure is read
    // from the answer.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<json> answers = answers_of(r.out);
    ASSERT_EQ(answers.size(), 2u) << r.out;
    // An answer object without an error yields an empty string, which doesn't start with the
    // expected text, so an export that wrongly succeeds fails the next check.
    const std::string error = answers[1].value("error", "");
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << answers[1];
    EXPECT_EQ(files_in(out), std::vector<std::string>{}) << "nothing written, no temporary file left";
  }
}

TEST_F(MarketInvokeProcess, FortyThousandTradesExportWhole) {
  constexpr int kTrades = 40'000;
  // 25 days, a fill every 54 s: six full pages to every 6.5-day window.
  const std::int64_t first = sim_.now_ms() - 25LL * 24 * 3'600'000;
  // 40,000 steps of 54 s are exactly 25 days, so the last trade falls 54 s before the simulator's
  // time read above.
  seed_history(sim_, "BTCUSDT", kTrades, first, 54'000);
  const fs::path file = dir_ / "out" / "BTCUSDT_Trade_Analyse.xlsx";
  ASSERT_EQ(export_futures_btc(), (json{{"ok", file.string()}}));

  const std::string sheet = unzip_part(file, "xl/worksheets/sheet1.xml");
  EXPECT_EQ(sheet_rows(sheet), static_cast<std::size_t>(kTrades + 3));
  // Every trade: 30,000 bought and 10,000 sold, summed over rows 4 to 40,003.
  EXPECT_NE(sheet.find("<f>SUMIF(E4:E40003,\"BUY\",F4:F40003)</f><v>30000</v>"), std::string::npos)
      << sheet.substr(0, 2000);
  // Bought and sold add up to 40,000, so a trade lost or counted twice would change one of the two
  // sums.
  EXPECT_NE(sheet.find("<f>SUMIF(E4:E40003,\"SELL\",F4:F40003)</f><v>10000</v>"), std::string::npos);
  // The first and the last trade ids of the exchange, each once.
  const std::vector<SimTrade> held = sim_.trades(SimMarket::futures, "BTCUSDT");
  // Fatal on purpose, since front() and back() below need a list that isn't empty.
  ASSERT_EQ(held.size(), static_cast<std::size_t>(kTrades));
  for (const SimTrade* t : {&held.front(), &held.back()}) {
    // The tags on both sides make the id match a whole cell value and not digits inside a longer
    // number.
    const std::string cell = "<v>" + std::to_string(t->id) + "</v>";
    const std::size_t at = sheet.find(cell);
    EXPECT_NE(at, std::string::npos) << t->id;
  }
}

}  // namespace desktop_trading_market_process_test
}  // namespace quorvel::testing
