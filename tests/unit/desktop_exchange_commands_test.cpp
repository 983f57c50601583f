// The exchange command family through the real dispatcher, with the set-up hook's queue
// worker and listeners as the program runs them, against the exchange simulator over TLS:
// the request queue on the manual clock (FIFO with deduplication, the window of 800 a minute,
// a ban that drops the queue, the 15 s cooldown and the ban met again), the ban-end table
// of the interface's and the exchange's reports, the keys handed over by
// set_binance_credentials, and the connectivity check.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "bin/desktop/app_state.hpp"
#include "bin/desktop/commands/credential_commands.hpp"
#include "bin/desktop/commands/exchange/exchange_commands.hpp"
#include "bin/desktop/dispatch/dispatcher.hpp"
#include "bin/desktop/startup/setup_app.hpp"
#include "binance/transport/rate_gate.hpp"
#include "desktop_shell_double.hpp"
#include "order_manager/request_queue.hpp"
#include "platform/system_awake.hpp"
#include "runtime/runtime.hpp"
#include "support/binance_doubles.hpp"
#include "support/desktop_window_shell.hpp"
#include "support/eventually.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_client.hpp"
#include "support/net/exchange_sim_suite.hpp"

namespace quorvel::desktop {
namespace {

using nlohmann::json;
using quorvel::testing::ExchangeSim;
using quorvel::testing::ExchangeSimSuite;
using quorvel::testing::SimMarket;
using namespace std::chrono_literals;

constexpr const char* kApiKey = "qKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefg";
constexpr const char* kSecret = "qSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abc";

class ExchangeCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_ = new ExchangeSimSuite(quorvel::testing::ExchangeSimOptions(), kApiKey, kSecret); }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    suite_->reset(clock_->now_ms());
    sim().reset_accounts();
    auto shared = binance::make_exchange_shared({clock_, quorvel::testing::trusting_http_options(sim().ca_file())});
    client_ = std::make_shared<DesktopExchangeClient>(binance::create_binance_client(shared));
    auto http = net::HttpClient::create(rt_.executor());
    ASSERT_TRUE(http);
    state_ = make_app_state(client_, std::make_shared<EmailService>(), http.value(), clock_);

    // The program's registrations: the exchange family, and the credential commands handing
    // the keys to the exchange client.
    set_command_executor(rt_.executor());
    register_exchange_commands();
    credential_commands::CredentialCommandDeps deps;
    deps.set_exchange_credentials = exchange_credentials_sink(client_);
    register_credential_commands(deps);

    // The set-up hook as the program runs it; its own timers on a clock nobody moves.
    platform::set_system_awake_backend([](bool) { return true; });
    SetupServices services;
    services.executor = rt_.executor();
    services.clock = idle_clock_;
    services.exit_process = [](int) {};
    setup_app(shell_, state_, services);
    ASSERT_TRUE(quorvel::testing::eventually([&] {
      auto m = state_->order_manager->try_lock();
      return m && m->processor_running->get() && m->app_handle->get() && client_->client->app_handle.get();
    }));
    ASSERT_TRUE(clock_->wait_for_sleepers(1));  // the worker waits for its first turn
  }

  void TearDown() override { platform::set_system_awake_backend(nullptr); }

  static ExchangeSim& sim() { return suite_->sim; }

  // One call through the dispatcher as the main window's own page makes it.
  Result<json> call(std::string name, json args = json::object()) {
    testing::PendingAnswer answer;
    CommandCall c{std::move(name), std::move(args), testing::local_origin(), answer.channel()};
    EXPECT_TRUE(invoke_handler(*shell_, state_, std::move(c)));
    std::optional<Result<json>> r = answer.wait();
    if (!r) return fail("no answer");
    return std::move(*r);
  }
  json ok(std::string name, json args = json::object()) {
    Result<json> r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    return r ? *r : json();
  }

  std::vector<json> events(const std::string& name) {
    std::vector<json> out;
    std::lock_guard lock(shell_->mutex);
    for (const auto& [event, payload] : shell_->events)
      if (event == name) out.push_back(payload);
    return out;
  }

  // Moves the queue's clock and the exchange's together, deadline by deadline, until `done`
  // holds; false when it did not within `limit` of simulated time.
  bool drive_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10min) {
    const auto start = clock_->monotonic();
    const auto real_limit = std::chrono::steady_clock::now() + 120s;
    while (!done()) {
      if (clock_->monotonic() - start > limit || std::chrono::steady_clock::now() > real_limit) return false;
      if (auto next = clock_->next_deadline(); next && clock_->sleepers() > 0) {
        const auto step = std::max(*next - clock_->monotonic(), runtime::Clock::duration::zero());
        sim().set_time(clock_->now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
        clock_->advance(step);
      } else {
        std::this_thread::sleep_for(200us);  // a request on its way: nothing to move yet
      }
    }
    return true;
  }

  // Whole worker turns with nothing else sleeping.
  void turns(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(clock_->wait_for_sleepers(1));
      sim().set_time(clock_->now_ms() + 500);
      clock_->advance(500ms);
    }
  }

  void seed_trades(const std::string& symbol, int count) {
    for (int i = 0; i < count; ++i) {
      quorvel::testing::SimTrade t;
      t.market = SimMarket::futures;
      t.symbol = symbol;
      t.side = "BUY";
      t.price = 100;
      t.qty = 1;
      t.time = clock_->now_ms() - 3'600'000 + i;
      sim().add_trade(t);
    }
  }

  json stats() { return ok("get_queue_stats"); }
  order_manager::OrderManager manager() {
    auto m = rt_.block_on(state_->order_manager->lock());
    return *m;
  }

  void give_keys() {
    json creds = {{"apiKey", kApiKey}, {"secretKey", kSecret}, {"apiSecret", kSecret}};
    EXPECT_EQ(ok("set_binance_credentials", json{{"credentials", creds}}), "Binance credentials set successfully");
  }

  inline static ExchangeSimSuite* suite_ = nullptr;
  runtime::Runtime rt_{2};
  std::shared_ptr<runtime::ManualClock> clock_ =
      std::make_shared<runtime::ManualClock>(quorvel::testing::local_now_ms());
  std::shared_ptr<runtime::ManualClock> idle_clock_ = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<WindowRecordingShell> shell_ = std::make_shared<WindowRecordingShell>();
  std::shared_ptr<DesktopExchangeClient> client_;
  std::shared_ptr<AppState> state_;
};

TEST_F(ExchangeCommandsTest, QueueRunsFirstInFirstOutWithDuplicatesAnsweredByTheirRequest) {
  give_keys();
  ASSERT_TRUE(binance::get_credentials(client_->client));
  seed_trades("BTCUSDT", 3);
  seed_trades("ETHUSDT", 2);
  const std::string now = std::to_string(clock_->now_ms());

  const json btc = ok("queue_merged_trades_request", {{"symbol", "BTCUSDT"}, {"limit", 10}});
  EXPECT_EQ(btc, "merged_trades_BTCUSDT_" + now);
  const json eth = ok("queue_merged_trades_request", {{"symbol", "ETHUSDT"}, {"limit", nullptr}});
  EXPECT_EQ(ok("queue_merged_trades_request", {{"symbol", "BTCUSDT"}, {"limit", 500}}), btc);
  EXPECT_EQ(stats(), (json{{"queueSize", 2}, {"remainingRequests", 800}, {"banRemaining", nullptr}}));
  EXPECT_EQ(ok("start_request_queue"), "Queue processor already running");

  // Refused before anything is queued: by the command (a symbol the exchange would refuse,
  // taken as given) or by the dispatcher (a limit outside 0..4294967295).
  struct Refusal {
    json args;
    std::string error;
  } refusals[] = {
      {{{"symbol", "btcusdt"}}, "Invalid symbol: \"btcusdt\""},
      {{{"symbol", ""}}, "Invalid symbol: \"\""},
      {{{"symbol", "BTCUSDT&limit=5"}}, "Invalid symbol: \"BTCUSDT&limit=5\""},
      {{{"symbol", "BTCUSDT"}, {"limit", -1}}, "invalid args `limit` for command `queue_merged_trades_request`: "},
      {{{"symbol", "BTCUSDT"}, {"limit", 4294967296}}, "invalid args `limit` for command `queue_merged_trades_request`: "},
      {json::object(), "command queue_merged_trades_request missing required key symbol"},
  };
  for (const Refusal& r : refusals) {
    Result<json> answer = call("queue_merged_trades_request", r.args);
    ASSERT_FALSE(answer) << r.args.dump();
    EXPECT_EQ(answer.error().rfind(r.error, 0), 0u) << answer.error();
  }
  EXPECT_EQ(stats()["queueSize"], 2);

  ASSERT_TRUE(drive_until([&] { return events("queue-request-completed").size() == 2; }));
  const auto done = events("queue-request-completed");
  EXPECT_EQ(done[0]["id"], btc);
  EXPECT_EQ(done[0]["symbol"], "BTCUSDT");
  EXPECT_EQ(done[0]["trades"].size(), 3u);
  EXPECT_EQ(done[1]["id"], eth);
  EXPECT_EQ(done[1]["trades"].size(), 2u);
  for (const json& t : done[1]["trades"]) EXPECT_EQ(t["symbol"], "ETHUSDT");
  EXPECT_TRUE(events("queue-request-failed").empty());
  EXPECT_EQ(stats()["queueSize"], 0);

  // A request for a symbol the worker is running now is answered with that request's id.
  seed_trades("SOLUSDT", 1);
  const json sol = ok("queue_merged_trades_request", {{"symbol", "SOLUSDT"}});
  ASSERT_TRUE(drive_until([&] { return manager().running->get().has_value() && clock_->sleepers() > 0; }));
  EXPECT_EQ(ok("queue_merged_trades_request", {{"symbol", "SOLUSDT"}, {"limit", 3}}), sol);
  EXPECT_EQ(stats()["queueSize"], 0);
  ASSERT_TRUE(drive_until([&] { return events("queue-request-completed").size() == 3; }));
  EXPECT_EQ(events("queue-request-completed")[2]["id"], sol);
}

TEST_F(ExchangeCommandsTest, AnIdleMinuteLeavesSixHundredEightyOfTheWindow) {
  turns(120);  // turns at 0.5 s .. 60 s: each takes its slot though nothing is queued
  EXPECT_EQ(stats()["remainingRequests"], 680);
  turns(1);  // the slot of 0.5 s is 60 s old now and leaves as the new one enters
  EXPECT_EQ(stats()["remainingRequests"], 680);
}

TEST_F(ExchangeCommandsTest, ABanDropsTheQueueWithEventsThenCoolsDownThenMeetsTheBanAgain) {
  give_keys();
  const std::int64_t t0 = clock_->now_ms();
  EXPECT_EQ(ok("set_backend_ban_until", {{"banUntil", t0 + 20'000}}), nullptr);
  ASSERT_EQ(events("ban-detected").size(), 1u);
  EXPECT_EQ(events("ban-detected")[0], (json{{"bannedUntil", t0 + 20'000}, {"timestamp", t0 / 1000}}));
  EXPECT_EQ(client_->client.shared().global_ban_until_ms.load(), t0 + 20'000);

  const json btc = ok("queue_merged_trades_request", {{"symbol", "BTCUSDT"}});
  const json eth = ok("queue_merged_trades_request", {{"symbol", "ETHUSDT"}});
  EXPECT_EQ(stats()["banRemaining"], 20'000);

  // The worker pauses through the ban; when it ends the queue is dropped, each request
  // reported failed, and nothing was ever sent.
  ASSERT_TRUE(drive_until([&] { return events("queue-request-failed").size() == 2; }));
  const auto dropped = events("queue-request-failed");
  EXPECT_EQ(dropped[0], (json{{"id", btc}, {"symbol", "BTCUSDT"}, {"error", order_manager::kDroppedAfterBanText}}));
  EXPECT_EQ(dropped[1]["id"], eth);
  EXPECT_EQ(sim().request_count("/fapi/v1/userTrades"), 0u);
  EXPECT_GE(clock_->now_ms(), t0 + 20'000);

  // The 15 s cooldown: the remaining time is the cooldown's, and nothing runs through it.
  const json cooling = stats()["banRemaining"];
  ASSERT_TRUE(cooling.is_number()) << cooling;
  EXPECT_GT(cooling.get<std::int64_t>(), 14'000);
  EXPECT_LE(cooling.get<std::int64_t>(), 15'000);
  const std::int64_t cooldown_end = clock_->now_ms() + cooling.get<std::int64_t>();

  // The exchange still bans this address: the first request after the cooldown meets it.
  const std::int64_t until = cooldown_end + 120'000;
  sim().set_ip_ban(SimMarket::futures, until);
  const json sol = ok("queue_merged_trades_request", {{"symbol", "SOLUSDT"}});
  ASSERT_TRUE(drive_until([&] { return events("queue-request-failed").size() == 3; }));
  EXPECT_GE(clock_->now_ms(), cooldown_end);
  const json failed = events("queue-request-failed")[2];
  EXPECT_EQ(failed["id"], sol);
  // Said either as the exchange's own refusal (the first page's answer) or as the local ban
  // refusal of the pages after it, depending on which the walk reports first.
  const std::string said = failed["error"].get<std::string>();
  EXPECT_TRUE(said.rfind("🚫 SYSTEM BANNED! Remaining time: ", 0) == 0 ||
              said.find("banned until " + std::to_string(until)) != std::string::npos)
      << failed;
  // The exchange client's ban reached the queue through the set-up hook's listener.
  ASSERT_TRUE(quorvel::testing::eventually([&] { return order_manager::ban_end(manager()) == until; }));
  EXPECT_EQ(binance::get_ban_ends(*manager().ban_until).exchange_ms, until);
  const auto detected = events("ban-detected");
  ASSERT_GE(detected.size(), 2u);
  EXPECT_EQ(detected.back()["bannedUntil"], until);
  EXPECT_EQ(sim().request_count("/fapi/v1/userTrades"), 1u);  // the first page; the rest refused here

  // The interface, not knowing of it yet, says "no ban": the exchange's ban stays.
  EXPECT_EQ(ok("set_backend_ban_until", {{"banUntil", nullptr}}), nullptr);
  EXPECT_EQ(order_manager::ban_end(manager()), until);
  EXPECT_TRUE(client_->client.shared().global_ban_active.load());
  EXPECT_GT(stats()["banRemaining"].get<std::int64_t>(), 100'000);

  // What waits through that ban is dropped in turn when it ends.
  sim().clear_ip_ban();
  const json xrp = ok("queue_merged_trades_request", {{"symbol", "XRPUSDT"}});
  ASSERT_TRUE(drive_until([&] { return events("queue-request-failed").size() == 4; }));
  EXPECT_EQ(events("queue-request-failed")[3]["id"], xrp);
  EXPECT_GE(clock_->now_ms(), until);
}

TEST_F(ExchangeCommandsTest, BanEndsFromTheInterfaceAndFromTheExchange) {
  const std::int64_t now = clock_->now_ms();
  const binance::ExchangeShared& shared = client_->client.shared();
  auto listener = [&](json payload) { shell_->emit_event("sync-ban-from-binance", payload); };
  // One state: what the queue and the commands read is what the gate reads.
  struct Step {
    const char* what;
    std::function<void()> act;
    std::int64_t exchange;  // the exchange's end; 0: none
    std::int64_t page;      // the interface's end; 0: none
  };
  const std::int64_t s60 = (now + 60'000) / 1000;
  const std::int64_t s100 = (now + 100'000) / 1000;
  std::vector<Step> steps = {
      {"the interface in seconds", [&] { ok("set_backend_ban_until", {{"banUntil", s60}}); }, 0, s60 * 1000},
      {"the interface in ms, later", [&] { ok("set_backend_ban_until", {{"banUntil", now + 90'000}}); }, 0,
       now + 90'000},
      {"a smaller value keeps the end", [&] { ok("set_backend_ban_until", {{"banUntil", now + 30'000}}); }, 0,
       now + 90'000},
      // The page takes back the ban it set: gone for the queue and for the gate alike.
      {"null from the page", [&] { ok("set_backend_ban_until", {{"banUntil", nullptr}}); }, 0, 0},
      {"the exchange's, relayed by the page", [&] { ok("sync_ban_from_binance", {{"banUntil", now + 90'000}}); },
       now + 90'000, 0},
      {"the exchange client's event, in seconds", [&] { listener({{"banUntil", s100}, {"unit", "s"}}); }, s100 * 1000,
       0},
      {"the page's own end beside it", [&] { ok("set_backend_ban_until", {{"banUntil", now + 200'000}}); }, s100 * 1000,
       now + 200'000},
      {"null from the page leaves the exchange's", [&] { ok("set_backend_ban_until", {{"banUntil", nullptr}}); },
       s100 * 1000, 0},
      {"an end in microseconds from the page is not taken",
       [&] { ok("set_backend_ban_until", {{"banUntil", (now + 300'000) * 1000}}); }, s100 * 1000, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    ASSERT_TRUE(quorvel::testing::eventually([&] {
      const binance::BanEnds ends = binance::get_ban_ends(shared);
      return ends.exchange_ms == s.exchange && ends.page_ms == s.page;
    }));
    const std::int64_t in_force = std::max(s.exchange, s.page);
    EXPECT_EQ(shared.global_ban_active.load(), in_force != 0);
    EXPECT_EQ(shared.global_ban_until_ms.load(), in_force);
    const std::optional<std::int64_t> left = order_manager::get_ban_remaining_ms(manager());
    EXPECT_EQ(left, in_force > now ? std::optional<std::int64_t>(in_force - now) : std::nullopt);
  }
  Result<json> missing = call("sync_ban_from_binance", {{"banUntil", nullptr}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("invalid args `banUntil` for command `sync_ban_from_binance`: ", 0), 0u);
  // Once the bans are over the page's null clears everything.
  clock_->advance(101s);
  ok("set_backend_ban_until", {{"banUntil", nullptr}});
  EXPECT_FALSE(order_manager::ban_end(manager()));
  EXPECT_FALSE(shared.global_ban_active.load());
}

TEST_F(ExchangeCommandsTest, HealthCheckAnswersItsObjectOrTheBanBehindItsPrefix) {
  ok("set_backend_ban_until", {{"banUntil", clock_->now_ms() + 90'000}});
  Result<json> refused = call("binance_http_health_check");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Binance HTTP health check failed: 🚫 SYSTEM BANNED! Remaining time: 90 seconds. Request cancelled.");
  EXPECT_EQ(sim().requests().size(), 0u);
  // Its end passes with the flag still set: the check clears it and runs.
  clock_->advance(91s);
  ASSERT_TRUE(client_->client.shared().global_ban_active.load());
  const json r = ok("binance_http_health_check");
  EXPECT_FALSE(client_->client.shared().global_ban_active.load());
  EXPECT_EQ(r["httpOk"], true) << r.dump();
  EXPECT_EQ(r["failedStage"], "");
}

}  // namespace
}  // namespace quorvel::desktop
