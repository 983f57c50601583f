// The desktop program's exchange side through quorvel-invoke as a real process, against the
// exchange simulator over TLS: the request queue (an answered fetch and its trades in the
// event, duplicates, bad symbols refused before any request, a ban from the exchange dropping
// what waits), the queue's figures, the ban commands and the HTTP health check.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "order_manager/request_queue.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace desktop_exchange_invoke_process_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kApiKey = "qKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefg";
constexpr const char* kSecret = "qSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abc";
constexpr const char* kBannedStart = "🚫 SYSTEM BANNED! Remaining time: ";
// Bounds for a broken run only: every wait below ends on an answer, an event or the exit.
constexpr auto kRunBound = 90s;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<json> answers_of(const std::string& out) {
  std::vector<json> answers;
  for (const std::string& line : lines_of(out)) answers.push_back(json::parse(line, nullptr, false));
  return answers;
}

// The payloads of the event lines "event <name> <payload JSON>" of one name, in order.
std::vector<json> events_of(const std::string& err, const std::string& name) {
  const std::string prefix = "event " + name + " ";
  std::vector<json> events;
  for (const std::string& line : lines_of(err))
    if (line.rfind(prefix, 0) == 0) events.push_back(json::parse(line.substr(prefix.size()), nullptr, false));
  return events;
}

std::string line(const std::string& command, const json& args = json::object()) {
  return command + " " + args.dump() + "\n";
}

class ExchangeInvokeProcess : public ::testing::Test {
 protected:
  void SetUp() override { sim_.add_api_key(kApiKey, kSecret); }

  ProcessOptions options(const std::vector<std::string>& args) const {
    ProcessOptions o;
    o.env["PATH"] = "/usr/bin:/bin";
    o.env["QUORVEL_SECRET_SERVICE"] = "off";
    o.env["QUORVEL_PROXY"] = "";
    for (const auto& [name, value] : sim_.client_environment()) o.env[name] = value;
    o.cwd = dir_.path().string();
    o.args = {"--data-dir", (dir_ / "data").string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.timeout = kRunBound;
    return o;
  }

  // The lines as one script file; the run ends once the script has and its queue settled.
  ProcessResult run_script(const std::string& text) {
    const fs::path file = dir_ / "script.txt";
    std::ofstream(file, std::ios::trunc) << text;
    return run_process(built_program("tests/quorvel-invoke"), options({"--script", file.string()}));
  }

  static std::string give_keys() {
    return line("set_binance_credentials",
                {{"credentials", {{"apiKey", kApiKey}, {"secretKey", kSecret}, {"apiSecret", kSecret}}}});
  }

  void seed_trades(const std::string& symbol, int count) {
    for (int i = 0; i < count; ++i) {
      SimTrade t;
      t.market = SimMarket::futures;
      t.symbol = symbol;
      t.side = i % 2 ? "SELL" : "BUY";
      t.price = 100 + i;
      t.qty = 1;
      t.time = sim_.now_ms() - 3'600'000 + i;
      sim_.add_trade(t);
    }
  }

  TempDir dir_;
  ExchangeSim sim_;
};

TEST_F(ExchangeInvokeProcess, QueuedFetchIsAnsweredWithItsIdAndItsTradesArriveBeforeTheRunEnds) {
  seed_trades("BTCUSDT", 3);
  seed_trades("ETHUSDT", 2);
  const ProcessResult r = run_script(give_keys() + line("queue_merged_trades_request", {{"symbol", "BTCUSDT"}}) +
                                     line("queue_merged_trades_request", {{"symbol", "BTCUSDT"}, {"limit", 500}}) +
                                     line("queue_merged_trades_request", {{"symbol", "ETHUSDT"}}) +
                                     line("start_request_queue"));
  // The script ended right after its last line; the run stayed until both fetches were in.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), 5u) << r.out;
  EXPECT_EQ(answers[0], (json{{"ok", "Binance credentials set successfully"}}));
  const std::string btc = answers[1]["ok"].get<std::string>();
  EXPECT_EQ(btc.rfind("merged_trades_BTCUSDT_", 0), 0u) << btc;
  EXPECT_EQ(answers[2]["ok"], btc) << "a symbol already queued is answered with the waiting request's id";
  const std::string eth = answers[3]["ok"].get<std::string>();
  EXPECT_EQ(eth.rfind("merged_trades_ETHUSDT_", 0), 0u) << eth;
  // The worker runs from the start, as under the program's set-up.
  EXPECT_EQ(answers[4], (json{{"ok", "Queue processor already running"}}));

  const std::vector<json> done = events_of(r.err, "queue-request-completed");
  ASSERT_EQ(done.size(), 2u) << r.err;
  EXPECT_TRUE(events_of(r.err, "queue-request-failed").empty()) << r.err;
  EXPECT_EQ(done[0]["id"], btc);  // first in, first out
  EXPECT_EQ(done[0]["symbol"], "BTCUSDT");
  ASSERT_EQ(done[0]["trades"].size(), 3u) << done[0];
  for (const json& t : done[0]["trades"]) EXPECT_EQ(t["symbol"], "BTCUSDT") << t;
  EXPECT_EQ(done[1]["id"], eth);
  EXPECT_EQ(done[1]["trades"].size(), 2u) << done[1];
  EXPECT_EQ(r.err.find(kSecret), std::string::npos);
}

TEST_F(ExchangeInvokeProcess, BadSymbolsAreRefusedBeforeAnyRequest) {
  const std::vector<std::string> symbols = {"btcusdt", " BTCUSDT", "BTC/USDT", "BTCUSDT\\u0000", ""};
  std::string script = give_keys();
  for (const std::string& symbol : symbols)
    script += "queue_merged_trades_request {\"symbol\":\"" + symbol + "\"}\n";
  script += line("get_queue_stats");
  const ProcessResult r = run_script(script);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), symbols.size() + 2) << r.out;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    SCOPED_TRACE(symbols[i]);
    const json& a = answers[i + 1];
    ASSERT_TRUE(a.contains("error")) << a;
    EXPECT_EQ(a["error"].get<std::string>().rfind("Invalid symbol: \"", 0), 0u) << a;
  }
  EXPECT_EQ(answers.back()["ok"]["queueSize"], 0);
  EXPECT_EQ(answers.back()["ok"]["banRemaining"], nullptr);
  EXPECT_EQ(sim_.requests().size(), 0u) << "nothing reached the exchange";
  EXPECT_TRUE(events_of(r.err, "queue-request-failed").empty()) << r.err;
}

// The exchange bans the address while requests wait: the one that meets the ban fails with
// it, the queue stops, and when the ban ends the rest are dropped, each with its event.
TEST_F(ExchangeInvokeProcess, ABanFromTheExchangeStopsTheQueueAndDropsWhatWaitedWhenItEnds) {
  ChildProcess tool(built_program("tests/quorvel-invoke"), [&] {
    ProcessOptions o = options({"--script", "-"});
    o.keep_stdin_open = true;
    return o;
  }());
  tool.write_input(give_keys());
  ASSERT_TRUE(tool.wait_for_output("Binance credentials set successfully", kRunBound)) << tool.err_so_far();

  // Long enough for the three lines and the worker's next turn; what is queued before it
  // ends waits for its end.
  const std::int64_t until = sim_.now_ms() + 5'000;
  sim_.set_ip_ban(SimMarket::futures, until);
  tool.write_input(line("queue_merged_trades_request", {{"symbol", "BTCUSDT"}}) +
                   line("queue_merged_trades_request", {{"symbol", "ETHUSDT"}}) +
                   line("queue_merged_trades_request", {{"symbol", "SOLUSDT"}}));
  ASSERT_TRUE(tool.wait_for_error_output("event queue-request-failed ", kRunBound)) << tool.err_so_far();
  // The ban reached the queue: it holds the other two and says how long it waits.
  tool.write_input(line("get_queue_stats"));
  ASSERT_TRUE(tool.wait_for_output("queueSize", kRunBound)) << tool.out_so_far();
  tool.close_input();
  const ProcessResult r = tool.wait(kRunBound);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::vector<json> answers = answers_of(r.out);
  ASSERT_EQ(answers.size(), 5u) << r.out;
  const json ids = {answers[1]["ok"], answers[2]["ok"], answers[3]["ok"]};
  const json stats = answers[4]["ok"];
  EXPECT_EQ(stats["queueSize"], 2) << stats;
  ASSERT_TRUE(stats["banRemaining"].is_number()) << stats;
  EXPECT_GT(stats["banRemaining"].get<std::int64_t>(), 0);
  EXPECT_LE(stats["banRemaining"].get<std::int64_t>(), 5'000);

  const std::vector<json> failed = events_of(r.err, "queue-request-failed");
  ASSERT_EQ(failed.size(), 3u) << r.err;
  EXPECT_EQ(failed[0]["id"], ids[0]);
  // The exchange's own refusal of the first page, with its end.
  EXPECT_EQ(failed[0]["error"].get<std::string>().rfind("API request failed: {\"code\":-1003,", 0), 0u) << failed[0];
  EXPECT_NE(failed[0]["error"].get<std::string>().find("banned until " + std::to_string(until)), std::string::npos)
      << failed[0];
  for (int i = 1; i < 3; ++i)
    EXPECT_EQ(failed[i], (json{{"id", ids[i]},
                               {"symbol", i == 1 ? "ETHUSDT" : "SOLUSDT"},
                               {"error", order_manager::kDroppedAfterBanText}}));
  EXPECT_TRUE(events_of(r.err, "queue-request-completed").empty()) << r.err;
  // The exchange client's ban event reached the queue through the shell's listener.
  const std::vector<json> detected = events_of(r.err, "ban-detected");
  ASSERT_FALSE(detected.empty()) << r.err;
  EXPECT_EQ(detected.back()["bannedUntil"], until);
  // Only the first page of the first request reached the exchange.
  EXPECT_EQ(sim_.request_count("/fapi/v1/userTrades"), 1u);
}

// What still waits when the settling bound passes is named, with status 1.
TEST_F(ExchangeInvokeProcess, RequestsStillQueuedAfterTheSettlingBoundEndTheRunWithStatusOne) {
  sim_.set_ip_ban(SimMarket::futures, sim_.now_ms() + 600'000);
  ChildProcess tool(built_program("tests/quorvel-invoke"), [&] {
    ProcessOptions o = options({"--settle-seconds", "1", "--script", "-"});
    o.keep_stdin_open = true;
    return o;
  }());
  tool.write_input(give_keys() + line("queue_merged_trades_request", {{"symbol", "BTCUSDT"}}));
  ASSERT_TRUE(tool.wait_for_error_output("event queue-request-failed ", kRunBound)) << tool.err_so_far();
  tool.write_input(line("queue_merged_trades_request", {{"symbol", "ETHUSDT"}}));
  const ProcessResult r = tool.wait(kRunBound);  // the input ends here
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(answers_of(r.out).size(), 3u) << r.out;
  EXPECT_NE(r.err.find("quorvel-invoke: 1 queued request(s) still unsettled after 1 s"), std::string::npos) << r.err;
  EXPECT_EQ(events_of(r.err, "queue-request-failed").size(), 1u) << r.err;
}

TEST_F(ExchangeInvokeProcess, BanCommandsAndTheHealthCheckThroughTheTool) {
  const std::int64_t now = sim_.now_ms();
  const std::int64_t interface_end = now + 90'000;
  const std::int64_t exchange_end = now + 120'000;
  const ProcessResult r = run_script(
      give_keys() + line("binance_http_health_check") + line("set_backend_ban_until", {{"banUntil", interface_end}}) +
      line("get_queue_stats") + line("binance_http_health_check") +
      line("sync_ban_from_binance", {{"banUntil", exchange_end}}) + line("set_backend_ban_until", {{"banUntil", nullptr}}) +
      line("get_queue_stats") + line("sync_ban_from_binance", {{"banUntil", nullptr}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> a = answers_of(r.out);
  ASSERT_EQ(a.size(), 9u) << r.out;

  // Before any ban the check reaches the exchange and answers its object.
  ASSERT_TRUE(a[1].contains("ok")) << a[1];
  EXPECT_EQ(a[1]["ok"]["httpOk"], true) << a[1];
  EXPECT_EQ(a[1]["ok"]["failedStage"], "") << a[1];
  const std::size_t checked = sim_.requests().size();
  EXPECT_GT(checked, 0u);

  // The interface's ban: stored, told, and held by the exchange client, whose gate refuses
  // the next check before it leaves the process.
  EXPECT_EQ(a[2], (json{{"ok", nullptr}}));
  const std::int64_t first_left = a[3]["ok"]["banRemaining"].get<std::int64_t>();
  EXPECT_GT(first_left, 80'000);
  EXPECT_LE(first_left, 90'000);
  ASSERT_TRUE(a[4].contains("error")) << a[4];
  EXPECT_EQ(a[4]["error"].get<std::string>().rfind(std::string("Binance HTTP health check failed: ") + kBannedStart, 0),
            0u)
      << a[4];
  EXPECT_EQ(sim_.requests().size(), checked);

  // The exchange's ban relayed by the interface outlasts the interface's "no ban".
  EXPECT_EQ(a[5], (json{{"ok", nullptr}}));
  EXPECT_EQ(a[6], (json{{"ok", nullptr}}));
  EXPECT_GT(a[7]["ok"]["banRemaining"].get<std::int64_t>(), 110'000) << a[7];
  ASSERT_TRUE(a[8].contains("error")) << a[8];
  EXPECT_EQ(a[8]["error"].get<std::string>().rfind("invalid args `banUntil` for command `sync_ban_from_binance`: ", 0),
            0u)
      << a[8];

  const std::vector<json> detected = events_of(r.err, "ban-detected");
  ASSERT_GE(detected.size(), 2u) << r.err;
  EXPECT_EQ(detected.front()["bannedUntil"], interface_end);
  EXPECT_EQ(detected.back()["bannedUntil"], exchange_end);
}

// A rate limit met in the middle of a queued walk: the request fails with the exchange's
// refusal, never "completed" with the trades read before it; a walk that met nothing
// completes with every trade the exchange holds.
TEST_F(ExchangeInvokeProcess, AWalkThatMetARateLimitMidwayFailsAndAWholeOneCompletes) {
  // 2,500 fills over 10 days: the latest page, then a page of every window reread from its
  // oldest fill, three pages at least.
  const std::int64_t first = sim_.now_ms() - 10LL * 86'400'000;
  for (int i = 0; i < 2500; ++i) {
    SimTrade t;
    t.market = SimMarket::futures;
    t.symbol = i % 2 ? "BTCUSDT" : "ETHUSDT";
    t.side = "BUY";
    t.price = 100;
    t.qty = 1;
    t.time = first + static_cast<std::int64_t>(i) * 600'000;
    sim_.add_trade(t);
  }
  {
    const ProcessResult r = run_script(give_keys() + line("queue_merged_trades_request", {{"symbol", "ETHUSDT"}}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<json> done = events_of(r.err, "queue-request-completed");
    ASSERT_EQ(done.size(), 1u) << r.err;
    EXPECT_EQ(done[0]["trades"].size(), sim_.trades(SimMarket::futures, "ETHUSDT").size());
  }
  // The second page of the walk is answered 429 (the exchange's Retry-After: 2 s).
  sim_.script_fault(SimFault::rate_limited(2).on("/fapi/v1/userTrades").after(1));
  const ProcessResult r = run_script(give_keys() + line("queue_merged_trades_request", {{"symbol", "BTCUSDT"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(events_of(r.err, "queue-request-completed").empty()) << r.err;
  const std::vector<json> failed = events_of(r.err, "queue-request-failed");
  ASSERT_EQ(failed.size(), 1u) << r.err;
  EXPECT_EQ(failed[0]["symbol"], "BTCUSDT");
  EXPECT_EQ(failed[0]["error"].get<std::string>().rfind("API request failed: {\"code\":-1003", 0), 0u) << failed[0];
  EXPECT_EQ(sim_.pending_faults(), 0u);
}

// One ban state: the interface's ban and its taking back are seen alike by the queue's
// figures, the commands' guard and the exchange client's gate; an end far beyond what the
// exchange ever gives is not taken from the interface and cut from the exchange.
TEST_F(ExchangeInvokeProcess, TheQueueTheCommandsAndTheGateReadOneBan) {
  for (int i = 0; i < 3; ++i) {
    SimTrade t;
    t.market = SimMarket::futures;
    t.symbol = "BTCUSDT";
    t.side = "BUY";
    t.price = 100;
    t.qty = 1;
    t.time = sim_.now_ms() - 3'600'000 + i;
    sim_.add_trade(t);
  }
  const std::int64_t now = sim_.now_ms();
  const std::int64_t page_end = now + 60'000;
  const std::int64_t micros = now * 1000;  // a time in microseconds: 57,000 years ahead in ms
  const ProcessResult r = run_script(
      give_keys() + line("set_backend_ban_until", {{"banUntil", page_end}}) + line("get_queue_stats") +
      line("binance_http_health_check") + line("set_backend_ban_until", {{"banUntil", nullptr}}) +
      line("get_queue_stats") + line("binance_http_health_check") +
      line("queue_merged_trades_request", {{"symbol", "BTCUSDT"}}) +
      line("set_backend_ban_until", {{"banUntil", micros}}) + line("get_queue_stats"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> a = answers_of(r.out);
  ASSERT_EQ(a.size(), 10u) << r.out;

  // The interface's ban: the queue and the gate both hold it.
  const std::int64_t left = a[2]["ok"]["banRemaining"].get<std::int64_t>();
  EXPECT_GT(left, 50'000);
  EXPECT_LE(left, 60'000);
  ASSERT_TRUE(a[3].contains("error")) << a[3];
  EXPECT_NE(a[3]["error"].get<std::string>().find(kBannedStart), std::string::npos) << a[3];

  // Taken back by the interface: gone for both (the queue waits out its post-ban cooldown).
  EXPECT_EQ(a[4], (json{{"ok", nullptr}}));
  ASSERT_TRUE(a[6].contains("ok")) << a[6] << " the gate let the check through";
  EXPECT_EQ(a[6]["ok"]["httpOk"], true) << a[6];
  // The queued walk is not refused with "SYSTEM BANNED": it runs once the cooldown is over.
  const std::vector<json> done = events_of(r.err, "queue-request-completed");
  ASSERT_EQ(done.size(), 1u) << r.err;
  EXPECT_EQ(done[0]["trades"].size(), 3u);
  EXPECT_TRUE(events_of(r.err, "queue-request-failed").empty()) << r.err;

  // 57,000 years from the interface: not taken, nothing banned.
  EXPECT_EQ(a[8], (json{{"ok", nullptr}}));
  const json stats = a[9]["ok"];
  EXPECT_TRUE(stats["banRemaining"].is_null() || stats["banRemaining"].get<std::int64_t>() <= 15'000) << stats;
  EXPECT_NE(r.err.find("not taken"), std::string::npos);
}

TEST_F(ExchangeInvokeProcess, AnExchangeBanEndIsCutToThreeDaysAndOutlastsTheInterfacesNull) {
  const std::int64_t now = sim_.now_ms();
  const std::int64_t ten_days = now + 10LL * 86'400'000;
  const ProcessResult r = run_script(give_keys() + line("sync_ban_from_binance", {{"banUntil", ten_days}}) +
                                     line("get_queue_stats") + line("set_backend_ban_until", {{"banUntil", nullptr}}) +
                                     line("get_queue_stats") + line("binance_http_health_check"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> a = answers_of(r.out);
  ASSERT_EQ(a.size(), 6u) << r.out;
  constexpr std::int64_t kThreeDays = 259'200'000;
  for (int i : {2, 4}) {
    const std::int64_t left = a[i]["ok"]["banRemaining"].get<std::int64_t>();
    EXPECT_GT(left, kThreeDays - 60'000) << a[i];
    EXPECT_LE(left, kThreeDays) << a[i];
  }
  ASSERT_TRUE(a[5].contains("error")) << a[5];
  EXPECT_NE(a[5]["error"].get<std::string>().find(kBannedStart), std::string::npos) << a[5];
  const std::vector<json> detected = events_of(r.err, "ban-detected");
  ASSERT_FALSE(detected.empty()) << r.err;
  EXPECT_LE(detected.back()["bannedUntil"].get<std::int64_t>(), now + kThreeDays + 60'000);
}

}  // namespace desktop_exchange_invoke_process_test
}  // namespace quorvel::testing
