// The engine control jobs through the dispatcher with the core's own jobs, against the
// exchange simulator and the cloud stand-in: the resume's restore of balance, positions and
// orders (paper account and exchange) with its "engine_resumed" acknowledgement, the user's
// explicit missing-order check while the bot is paused, the account stream after new keys,
// the market stream after new symbol lists, the engine cycles after mode and algorithm
// changes. Also the core's lock order: its table, its debug check, and the engine-state
// restore beside the account event loop's two-lock steps.

#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <thread>

#include "bin/core/remote/jobs/engine_jobs.hpp"
#include "bin/core/services/assets_sync.hpp"
#include "bin/core/account/account_slots.hpp"
#include "bin/core/startup/startup_phases.hpp"
#include "binance/market/tickers.hpp"
#include "binance/streams/account_stream.hpp"
#include "binance/streams/market_stream.hpp"
#include "core_remote_arms_sim_support.hpp"
#include "paper_trading/margin.hpp"
#include "records/engine_settings.hpp"
#include "safe_order/registry.hpp"
#include "settings.hpp"
#include "support/net/held_request.hpp"
#include "support/net/cloud_sim.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::core::local_api::test {
namespace core_remote_engine_jobs_test {

using json = nlohmann::json;
using namespace std::chrono_literals;
using core_seams::CheckTrigger;
using testing::eventually;
using testing::SimFault;
using testing::SimMarket;
using testing::SimOrder;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- The lock order ---------------------------------------------------------------------------

TEST(CoreLockOrder, ASecondLockMustRankAboveTheHeldOne) {
  struct Case {
    SlotRank held;
    SlotRank next;
    bool allowed;
  } cases[] = {
      {SlotRank::open_orders, SlotRank::positions, true},
      {SlotRank::positions, SlotRank::open_orders, false},
      {SlotRank::balance_summary, SlotRank::last_balance, true},
      {SlotRank::last_balance, SlotRank::balance_summary, false},
      {SlotRank::positions, SlotRank::balance_summary, true},
      {SlotRank::config, SlotRank::open_orders, true},
      {SlotRank::open_orders, SlotRank::config, false},
      {SlotRank::command_ids_seen, SlotRank::command_acks, true},
      {SlotRank::command_acks, SlotRank::config, true},
      {SlotRank::assets, SlotRank::config, true},
      {SlotRank::assets, SlotRank::tracked_symbols, true},
      {SlotRank::open_orders, SlotRank::open_orders, false},
      {SlotRank::unranked, SlotRank::positions, false},
      {SlotRank::positions, SlotRank::unranked, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lock_order_allows(c.held, c.next), c.allowed)
        << slot_rank_name(c.held) << " then " << slot_rank_name(c.next);
  }
  static_assert(kSlotRank<&CoreState::open_orders> < kSlotRank<&CoreState::positions>);
  static_assert(kSlotRank<&CoreState::balance_summary> < kSlotRank<&CoreState::last_balance>);
}

std::shared_ptr<CoreState> bare_state() {
  auto clock = std::make_shared<runtime::ManualClock>();
  CoreStateParts parts(binance::create_binance_client(binance::make_exchange_shared({clock, std::nullopt})));
  parts.clock = clock;
  return make_core_state(std::move(parts));
}

TEST(CoreLockOrderDeathTest, WaitingForALowerSlotWhileHoldingAHigherOneAbortsInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "the order check runs in debug builds";
#else
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  auto state = bare_state();
  // The positions before the open orders: the order the account event loop and the restore
  // once took the other way round.
  EXPECT_DEATH(
      {
        RankedGuard<std::vector<records::FuturesSymbolPosition>> held(state->positions, state->positions->try_lock(),
                                                                      SlotRank::positions);
        auto next = lock_slot_after<&CoreState::open_orders>(*state, held);
        (void)next;
      },
      "lock order violated: waiting for open_orders while holding positions");
  // A guard that holds nothing is no proof of the order either.
  EXPECT_DEATH(
      {
        RankedGuard<std::vector<records::FuturesOrder>> empty;
        auto next = lock_slot_after<&CoreState::positions>(*state, empty);
        (void)next;
      },
      "a guard that holds nothing");
#endif
}

// ---- The jobs through the dispatcher ------------------------------------------------------------

class RemoteEngineJobsTest : public RemoteArmsSimTest {
 protected:
  RemoteEngineJobsTest() { use_core_jobs = true; }


  std::string dispatch_out(std::string cmd, std::optional<json> payload, std::optional<std::string> id = std::nullopt) {
    ::testing::internal::CaptureStdout();
    dispatch(std::move(cmd), std::move(payload), std::move(id));
    return ::testing::internal::GetCapturedStdout();
  }

  std::vector<testing::FakeTradingEngine::MissingCheck> checks() { return engine->seam->missing_checks(); }
  // The checks so far as symbol and trigger.
  std::vector<std::pair<std::string, CheckTrigger>> checked() {
    std::vector<std::pair<std::string, CheckTrigger>> out;
    for (const auto& c : checks()) out.emplace_back(c.symbol, c.trigger);
    return out;
  }

  // A fast snapshot (the restore's last step) reached the cloud.
  bool snapshot_pushed() {
    for (const json& doc : cloud.pushes(kArmsDevice))
      if (doc.contains("coreLive")) return true;
    return false;
  }

  // The symbol's row of the positions slot (the exchange lists every symbol's leverage).
  std::optional<records::FuturesSymbolPosition> position_of(const std::string& symbol) {
    for (auto& p : read(state->positions))
      if (p.symbol == symbol) return p;
    return std::nullopt;
  }

  // The exchange's account a live read finds: `wallet` USDT, a long of 0.5 ETH and a resting buy,
  // whose id is returned; the core's slots empty and its last valid balance 7.
  std::int64_t seed_exchange_account(double wallet) {
    sim().reset_accounts();
    sim().set_futures_balance("USDT", wallet);
    sim().set_price("ETHUSDT", 3000);
    sim().set_futures_position("ETHUSDT", "BOTH", 0.5, 3000);
    const std::int64_t order_id = rest_order("ETHUSDT", "BUY", 2500, 0.01);
    write(state->last_balance, 7.0);
    write(state->open_orders, std::vector<records::FuturesOrder>{});
    write(state->positions, std::vector<records::FuturesSymbolPosition>{});
    return order_id;
  }

  std::int64_t rest_order(const std::string& symbol, const std::string& side, double price, double qty) {
    SimOrder o;
    o.symbol = symbol;
    o.side = side;
    o.position_side = "BOTH";
    o.type = "LIMIT";
    o.time_in_force = "GTC";
    o.price = price;
    o.orig_qty = qty;
    o.status = "NEW";
    return sim().add_order(o);
  }
};

TEST_F(RemoteEngineJobsTest, AResumeInPaperModeRestoresThePaperAccountAndAcknowledgesTheResume) {
  make_paper_state(true);
  engine->set_tracked({"BTCUSDT", "ETHUSDT"});
  auto placed = rt.block_on(paper_trading::create_paper_order(account, "BTCUSDT", "BUY", 60000, 0.01, std::nullopt,
                                                              std::nullopt));
  ASSERT_TRUE(placed) << placed.error();
  state->bot_active->store(false);

  const std::string out = dispatch_out("RESUME_BOT", std::nullopt, "resume-1");
  EXPECT_TRUE(contains(out, "🚀 [Core] FORCE_RESUME_AND_REFRESH command received!")) << out;

  auto ack = cloud_ack("resume-1");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->size(), 4u) << ack->dump();
  EXPECT_EQ((*ack)["action"], "engine_resumed");
  EXPECT_EQ((*ack)["ok"], true);
  EXPECT_EQ((*ack)["success"], true);
  EXPECT_TRUE((*ack)["at"].is_number_integer());
  EXPECT_EQ(cached_ack("resume-1"), ack);
  // Its own document: the acknowledgement, and the bot shown running in the mini state.
  bool found = false;
  for (const json& doc : cloud.pushes(kArmsDevice)) {
    if (!doc.contains("commandAcks") || !doc["commandAcks"].contains("resume-1") || doc.contains("coreLive")) continue;
    found = true;
    EXPECT_EQ(doc["miniState"]["botActive"], true) << doc.dump();
    EXPECT_EQ(doc["miniState"]["botStatus"], "RUNNING") << doc.dump();
    EXPECT_EQ(doc["miniState"]["commandAcks"]["resume-1"], *ack) << doc.dump();
    EXPECT_TRUE(doc["timestamp"].is_number_integer()) << doc.dump();
  }
  EXPECT_TRUE(found);

  // The restore: the paper order, the paper balance and the checks of both tracked symbols,
  // as the engine's own (automatic) passes; then the snapshot.
  ASSERT_TRUE(eventually([&] { return checks().size() == 2 && snapshot_pushed(); }));
  EXPECT_EQ(checked(), (std::vector<std::pair<std::string, CheckTrigger>>{{"BTCUSDT", CheckTrigger::automatic},
                                                                          {"ETHUSDT", CheckTrigger::automatic}}));
  auto orders = read(state->open_orders);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].orderId, placed->orderId);
  EXPECT_EQ(orders[0].symbol, "BTCUSDT");
  const auto summary = read(state->balance_summary);
  EXPECT_NEAR(summary.total_wallet_balance, 1000.0, 1e-9);
  EXPECT_NEAR(read(state->last_balance), summary.total_margin_balance, 1e-9);
}

TEST_F(RemoteEngineJobsTest, AResumeInPaperModeValuesAPositionTheMarketStreamDoesNotFollow) {
  make_paper_state(true);
  ASSERT_TRUE(rt.block_on(paper_trading::execute_paper_market_order(account, "SOLUSDT", "BUY", 2, 150, std::nullopt,
                                                                     false, std::nullopt)));
  const double wallet = rt.block_on(paper_trading::get_paper_account_summary(account, std::nullopt)).total_wallet_balance;
  ASSERT_TRUE(sim().set_price("SOLUSDT", 100));
  // The stream keeps its own symbol current, so the cache passes for the whole market.
  records::TickerSnapshot btc;
  btc.symbol = "BTCUSDT";
  btc.price = 65000;
  btc.timestamp = binance::ticker_time_now(client);
  client->ticker_cache.with([&](auto& cache) { cache.insert_or_assign("BTCUSDT", btc); });

  (void)dispatch_out("RESUME_BOT", std::nullopt, "resume-sol");
  ASSERT_TRUE(eventually([&] { return snapshot_pushed(); }));
  const auto summary = read(state->balance_summary);
  EXPECT_NEAR(summary.total_wallet_balance, wallet, 1e-9);
  EXPECT_NEAR(summary.total_margin_balance, wallet - 100.0, 1e-9);
  EXPECT_NEAR(read(state->last_balance), wallet - 100.0, 1e-9);
}

TEST_F(RemoteEngineJobsTest, AResumeInRealModeReadsTheExchangeAndKeepsTheLastValidBalanceFromFifty) {
  struct Case {
    double wallet;
    double last_valid_after;  // from 7 before
  } cases[] = {{49.99, 7.0}, {50.0, 50.0}, {1234.5, 1234.5}};
  make_paper_state(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wallet);
    const std::int64_t order_id = seed_exchange_account(c.wallet);
    cloud.reset();
    cloud.add_user("U1", kToken);
    cloud.add_device(kArmsDevice, kDeviceSecret, "U1");

    // Without a command id: the restore runs, no acknowledgement is made.
    const std::string out = dispatch_out("START_BOT", json::object());
    ASSERT_TRUE(eventually([&] { return snapshot_pushed(); })) << out;
    EXPECT_TRUE(cloud.command_acks(kArmsDevice).empty());
    const auto summary = read(state->balance_summary);
    EXPECT_NEAR(summary.total_wallet_balance, c.wallet, 1e-9);
    EXPECT_NEAR(read(state->last_balance), c.last_valid_after, 1e-9);
    const auto eth = position_of("ETHUSDT");
    ASSERT_TRUE(eth);
    EXPECT_NEAR(eth->long_qty, 0.5, 1e-12);
    auto orders = read(state->open_orders);
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(static_cast<std::int64_t>(orders[0].orderId), order_id);
    clock->advance(60s);
  }
}

TEST_F(RemoteEngineJobsTest, AFailedBalanceReadInRealModePrintsNothingAndStillRefreshesPositionsAndOrders) {
  make_paper_state(false);
  sim().set_price("ETHUSDT", 3000);
  sim().set_futures_position("ETHUSDT", "BOTH", -0.2, 3000);
  rest_order("ETHUSDT", "SELL", 3500, 0.01);
  records::FuturesAccountBalanceSummary kept;
  kept.total_wallet_balance = 321;
  write(state->balance_summary, kept);
  write(state->last_balance, 321.0);
  sim().script_fault(SimFault::exchange_error(-1000).on("/fapi/v2/account"));

  ::testing::internal::CaptureStdout();
  dispatch("RESTART_ENGINE", std::nullopt, "restart-1");
  ASSERT_TRUE(eventually([&] { return snapshot_pushed() && read(state->open_orders).size() == 1; }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(contains(out, "[Core Recovery]")) << out;
  EXPECT_NEAR(read(state->balance_summary).total_wallet_balance, 321, 1e-9);
  EXPECT_NEAR(read(state->last_balance), 321, 1e-9);
  const auto eth = position_of("ETHUSDT");
  ASSERT_TRUE(eth);
  EXPECT_NEAR(eth->short_qty, 0.2, 1e-12);
  EXPECT_EQ(cloud_ack("restart-1").value_or(json())["action"], "engine_resumed");
}

TEST_F(RemoteEngineJobsTest, TheExplicitMissingOrderCheckRunsAsTheUsersRequestForOneSymbolOrEveryTrackedOne) {
  make_paper_state(true);
  engine->set_tracked({"SOLUSDT", "ETHUSDT"});
  state->bot_active->store(false);
  struct Case {
    const char* cmd;
    std::optional<json> payload;
    std::vector<std::string> checked;
  } cases[] = {
      {"CHECK_MISSING_ORDERS", json{{"symbol", " btcusdt"}}, {"BTCUSDT"}},
      {"check_missing_orders", json{{"symbol", "eth"}}, {"ETHUSDT"}},
      {"RUN_MISSING_ORDER_CHECK", json{{"symbol", 5}}, {"SOLUSDT", "ETHUSDT"}},
      {"CHECK_MISSING_ORDERS", std::nullopt, {"SOLUSDT", "ETHUSDT"}},
      // Not a symbol once normalised: refused before any check.
      {"CHECK_MISSING_ORDERS", json{{"symbol", ""}}, {}},
      {"CHECK_MISSING_ORDERS", json{{"symbol", "BTC/USDT?x=1"}}, {}},
  };
  std::size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload ? c.payload->dump() : "no payload");
    ::testing::internal::CaptureStderr();
    dispatch(c.cmd, c.payload);
    if (c.checked.empty()) {
      EXPECT_TRUE(eventually([&] {
        return contains(::testing::internal::GetCapturedStderr(), "⚠️ [Core] Missing order check refused: invalid symbol '");
      }));
    } else {
      ASSERT_TRUE(eventually([&] { return checks().size() == before + c.checked.size(); }));
      (void)::testing::internal::GetCapturedStderr();
    }
    auto all = checks();
    ASSERT_EQ(all.size(), before + c.checked.size());
    for (std::size_t i = 0; i < c.checked.size(); ++i) {
      EXPECT_EQ(all[before + i].symbol, c.checked[i]);
      EXPECT_EQ(all[before + i].trigger, CheckTrigger::explicit_request);
      EXPECT_EQ(all[before + i].fill_price, std::nullopt);
    }
    before = all.size();
  }
}

TEST_F(RemoteEngineJobsTest, TheExplicitCheckPlacesTheGridOnTheExchangeWhileTheBotIsPaused) {
  sim().set_price("BTCUSDT", 65000);
  make_paper_state(false);
  // The real engine: paused, automatic orders and the algorithm off (the core's start-up
  // settings), so nothing of the engine's own would place an order.
  trading_engine::Engine real = trading_engine::new_trading_engine(client, records::startup_trading_engine_config(false));
  real->order_registry = std::make_shared<safe_order::OrderCooldownRegistry>(clock);
  real->is_hydrated = true;
  real->running = false;
  rt.block_on(trading_engine::set_tracked_symbols(real, {"BTCUSDT"}));
  engine->real_seam = trading_engine::make_trading_engine_seam(real);
  state->bot_active->store(false);

  dispatch("CHECK_MISSING_ORDERS", json{{"symbol", "btc"}}, "check-1");
  const bool placed = eventually(
      [&] {
        clock->advance_to_next_deadline();  // the trade history walk pauses between pages
        return sim().open_orders(SimMarket::futures, "BTCUSDT").size() == 2;
      },
      30s);
  EXPECT_TRUE(placed);
}

// A sealed UPDATE_CREDENTIALS payload as the panel sends it: AES-256-GCM under the key the
// device secret derives.
std::string digest(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), size);
}
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(size));
  return out;
}
json sealed_payload(const json& plain) {
  const std::string nonce("nonce-12byte", 12);
  const std::string text = plain.dump();
  const std::string key = digest(std::string(kDeviceSecret) + settings::e2ee_key_suffix());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string sealed(text.size() + 16, '\0');
  int size = 0;
  int final_size = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &size,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(sealed.data()) + size, &final_size);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + size + final_size);
  EVP_CIPHER_CTX_free(ctx);
  sealed.resize(static_cast<std::size_t>(size + final_size) + 16);
  return {{"e2ee", "aes256gcm_v1"}, {"nonce", base64(nonce)}, {"ciphertext", base64(sealed)}};
}

TEST_F(RemoteEngineJobsTest, NewCredentialsWithTheSwitchToRealRestartTheAccountStreamAndRunOneCycle) {
  make_paper_state(true);
  binance::set_credentials(client, testing::test_credentials("", ""));
  const json keys = {{"apiKey", kArmsSimApiKey}, {"secretKey", kArmsSimSecret}};

  // Without the switch the core stays paper: no stream, no cycle.
  json stay = keys;
  stay["switchToReal"] = false;
  dispatch("UPDATE_CREDENTIALS", sealed_payload(stay), "cred-1");
  ASSERT_TRUE(cloud_ack("cred-1"));
  EXPECT_TRUE(sim().listen_keys(SimMarket::futures).empty());
  EXPECT_EQ(engine->seam->cycles(), 0u);

  json real = keys;
  real["switchToReal"] = true;
  ::testing::internal::CaptureStdout();
  dispatch("UPDATE_CREDENTIALS", sealed_payload(real), "cred-2");
  ASSERT_TRUE(eventually([&] { return !sim().listen_keys(SimMarket::futures).empty(); }));
  EXPECT_TRUE(eventually([&] { return engine->seam->cycles() == 1; }));
  EXPECT_TRUE(eventually([&] { return sim().stream_connections() >= 1; }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(contains(out, "🔄 [Core] Switched mode from Paper Trading to REAL Trading!")) << out;
  EXPECT_TRUE(contains(out, "✅ [Core] Account WebSocket connected with new credentials!")) << out;
  EXPECT_FALSE(paper_flag());
  Status stopped = rt.block_on(binance::stop_account_stream(client));
  EXPECT_TRUE(stopped);
}

TEST_F(RemoteEngineJobsTest, TheAccountStreamRestartPrintsItsFailureWithoutKeys) {
  // A client that never held keys.
  auto keyless = binance::create_binance_client(binance::make_exchange_shared({clock, std::nullopt}));
  ::testing::internal::CaptureStderr();
  rt.block_on(remote::restart_account_stream_job(keyless));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(contains(err, "⚠️ [Core] Account WebSocket connection error: API credentials not set\n")) << err;
}

TEST_F(RemoteEngineJobsTest, NewSymbolListsRestartTheMarketStreamWithTheListAndRunACycleWithChecks) {
  make_paper_state(true);
  const json assets = {{"checked", {{"futures", {"ETHUSDT", "solusdt"}}, {"spot", json::array()}}},
                       {"nonchecked", {{"futures", {"xrp", 5, "ETHUSDT", nullptr, "xrpusdt"}}, {"spot", json::array()}}},
                       {"traded", {{"futures", json::array()}, {"spot", json::array()}}}};
  dispatch("UPDATE_ASSETS", json{{"assets", assets}}, "assets-1");
  ASSERT_TRUE(cloud_ack("assets-1"));

  // Tracked first, then the nonchecked texts not already in, then BTC and BNB.
  const std::string expected =
      "/market/stream?streams=ethusdt@ticker/solusdt@ticker/xrpusdt@ticker/btcusdt@ticker/bnbusdt@ticker/"
      "ethusdt@kline_15m/solusdt@kline_15m/xrpusdt@kline_15m/btcusdt@kline_15m/bnbusdt@kline_15m";
  std::string seen;
  EXPECT_TRUE(eventually([&] {
    for (const auto& peer : sim().stream_server(SimMarket::futures).ws_peers()) {
      seen = peer->target();
      if (seen == expected && peer->is_open()) return true;
    }
    return false;
  })) << seen;
  EXPECT_TRUE(eventually([&] { return engine->seam->cycles() == 1 && checks().size() == 2; }));
  EXPECT_EQ(checked(), (std::vector<std::pair<std::string, CheckTrigger>>{{"ETHUSDT", CheckTrigger::automatic},
                                                                          {"SOLUSDT", CheckTrigger::automatic}}));
  Status stopped = rt.block_on(binance::disconnect_market_websocket(client));
  EXPECT_TRUE(stopped);
}

TEST_F(RemoteEngineJobsTest, ModeAndAlgorithmCommandsRunOneCycleOnlyWhenTheyTurnSomethingOn) {
  make_paper_state(true);
  engine->set_tracked({"BNBUSDT"});
  struct Case {
    const char* cmd;
    json payload;
    std::size_t cycles;
    std::size_t checks;
  } cases[] = {
      // Neither true nor false: the arm changes nothing.
      {"SET_PAPER_TRADING", json{{"isPaperTrading", "yes"}}, 0, 0},
      {"SET_PAPER_TRADING", json{{"isPaperTrading", false}}, 0, 0},
      {"SET_PAPER_TRADING", json{{"isPaperTrading", true}}, 1, 0},
      {"RESET_PAPER_TRADING", json::object(), 1, 0},
      {"UPDATE_ALGO_SETTINGS", json{{"algoActive", false}}, 0, 0},
      // The cycle, then the symbols the engine tracks after it.
      {"UPDATE_ALGO_SETTINGS", json{{"algoActive", true}}, 1, 1},
  };
  std::size_t cycles = 0;
  std::size_t checks_so_far = 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.payload.dump());
    const std::string id = "mode-" + std::to_string(++n);
    dispatch(c.cmd, c.payload, id);
    cycles += c.cycles;
    checks_so_far += c.checks;
    EXPECT_TRUE(eventually([&] { return engine->seam->cycles() == cycles && checks().size() == checks_so_far; }));
    // Nothing more arrives later.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(engine->seam->cycles(), cycles);
  }
  ASSERT_EQ(checks().size(), 1u);
  EXPECT_EQ(checks()[0].symbol, "BNBUSDT");
  EXPECT_EQ(checks()[0].trigger, CheckTrigger::automatic);
}

// ---- The lock order under load -------------------------------------------------------------

// The restore (open orders, then positions, then the account figures and the last valid
// balance, all held together) beside the account event loop's steps (an order leaving the
// book: open orders, then positions; a wallet balance: account figures, then the last valid
// balance), many times at once on the runtime's threads: every one of them finishes.
TEST_F(RemoteEngineJobsTest, TheRestoreAndTheAccountEventLoopNeverWaitForEachOtherInACircle) {
  make_paper_state(true);
  auto placed = rt.block_on(paper_trading::create_paper_order(account, "BTCUSDT", "BUY", 60000, 0.01, std::nullopt,
                                                              std::nullopt));
  ASSERT_TRUE(placed) << placed.error();
  constexpr int kRounds = 200;
  auto done = std::make_shared<std::atomic<int>>(0);
  auto restore = [](std::shared_ptr<CoreState> s, std::shared_ptr<std::atomic<int>> n) -> runtime::Task<void> {
    co_await remote::restore_engine_state(s, true);
    ++*n;
  };
  auto order_left = [](std::shared_ptr<CoreState> s, std::shared_ptr<std::atomic<int>> n,
                       std::uint64_t id) -> runtime::Task<void> {
    AccountSlotCopies copies = co_await remove_open_order_and_copy(s, id);
    (void)copies;
    co_await apply_wallet_balance(s, 900.0 + static_cast<double>(id % 7));
    ++*n;
  };
  for (int i = 0; i < kRounds; ++i) {
    runtime::spawn(rt.executor(), restore(state, done), "restore");
    runtime::spawn(rt.executor(), order_left(state, done, static_cast<std::uint64_t>(i) + 1), "order left");
  }
  EXPECT_TRUE(eventually([&] { return done->load() == 2 * kRounds; }, 60s)) << done->load() << " of " << 2 * kRounds;
}

// The circle itself, forced: the test holds the positions so that the restore and the
// event loop's order step both stop at their second lock, one of them holding the open
// orders; once the positions go free both finish. Had the restore taken the positions before
// the open orders, it would wait for the loop's open orders while the loop waits for its
// positions, and neither would end.
TEST_F(RemoteEngineJobsTest, TheRestoreAndTheOrderStepBothFinishWhenTheyMeetAtTheSecondLock) {
  make_paper_state(true);
  auto held = [](auto& slot) { return !slot->try_lock().owns_lock(); };
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const bool restore_first = round % 2 == 0;
    auto done = std::make_shared<std::atomic<int>>(0);
    auto restore = [](std::shared_ptr<CoreState> s, std::shared_ptr<std::atomic<int>> n) -> runtime::Task<void> {
      co_await remote::restore_engine_state(s, true);
      ++*n;
    };
    auto order_left = [](std::shared_ptr<CoreState> s, std::shared_ptr<std::atomic<int>> n) -> runtime::Task<void> {
      AccountSlotCopies copies = co_await remove_open_order_and_copy(s, 42);
      (void)copies;
      ++*n;
    };
    auto positions = state->positions->try_lock();
    ASSERT_TRUE(positions.owns_lock());
    if (restore_first) {
      runtime::spawn(rt.executor(), restore(state, done), "restore");
      // The restore has read the paper account and holds its first slot.
      ASSERT_TRUE(eventually([&] { return held(state->open_orders) || held(state->balance_summary); }));
      runtime::spawn(rt.executor(), order_left(state, done), "order left");
      std::this_thread::sleep_for(50ms);
    } else {
      runtime::spawn(rt.executor(), order_left(state, done), "order left");
      ASSERT_TRUE(eventually([&] { return held(state->open_orders); }));
      runtime::spawn(rt.executor(), restore(state, done), "restore");
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(done->load(), 0);
    positions = runtime::AsyncLocked<std::vector<records::FuturesSymbolPosition>>::Guard();
    ASSERT_TRUE(eventually([&] { return done->load() == 2; }, 20s)) << (restore_first ? "restore first" : "loop first");
  }
}

TEST_F(RemoteEngineJobsTest, TheAccountEventLoopStepsCopyAtOneMomentAndKeepTheLastValidBalanceFromFifty) {
  make_paper_state(true);
  records::FuturesOrder a;
  a.orderId = 1;
  a.symbol = "BTCUSDT";
  records::FuturesOrder b = a;
  b.orderId = 2;
  write(state->open_orders, std::vector<records::FuturesOrder>{a, b, a});
  records::FuturesSymbolPosition p;
  p.symbol = "BTCUSDT";
  p.long_qty = 1;
  write(state->positions, std::vector<records::FuturesSymbolPosition>{p});

  AccountSlotCopies copies = rt.block_on(remove_open_order_and_copy(state, 1));
  EXPECT_EQ(copies.user_code, "U1");
  EXPECT_EQ(copies.device_id, kArmsDevice);
  EXPECT_TRUE(copies.paper);
  ASSERT_EQ(copies.open_orders.size(), 1u);
  EXPECT_EQ(copies.open_orders[0].orderId, 2u);
  ASSERT_EQ(copies.positions.size(), 1u);
  EXPECT_EQ(read(state->open_orders).size(), 1u);

  struct Case {
    double wallet_before;
    double margin_before;
    double unrealized;
    double wallet;
    double margin_after;
    double last_after;  // from 10
  } cases[] = {
      {100, 120, 20, 110, 130, 130},  // both known: the margin moves with the wallet
      {100, 120, 20, 10, 30, 10},     // below 50: the last valid balance stays
      {0, 0, 5, 60, 65, 65},          // neither known: wallet plus unrealized profit
      {0, 0, 0, 49.99, 49.99, 10},
      {0, 80, 0, 55, 80, 80},         // only the margin known: it stays
  };
  for (const Case& c : cases) {
    records::FuturesAccountBalanceSummary s;
    s.total_wallet_balance = c.wallet_before;
    s.total_margin_balance = c.margin_before;
    s.total_unrealized_profit = c.unrealized;
    write(state->balance_summary, s);
    write(state->last_balance, 10.0);
    rt.block_on(apply_wallet_balance(state, c.wallet));
    const auto after = read(state->balance_summary);
    EXPECT_NEAR(after.total_wallet_balance, c.wallet, 1e-9);
    EXPECT_NEAR(after.total_margin_balance, c.margin_after, 1e-9) << c.wallet;
    EXPECT_NEAR(read(state->last_balance), c.last_after, 1e-9) << c.wallet;
  }
}

// ---- Passes overtaken by a switch between paper and live trading ------------------------------

class SwitchOvertakesTest : public RemoteEngineJobsTest {
 protected:
  // A paper long of 0.01 BTC and a resting paper sell in the paper account (the state made in
  // paper mode, its cached tickers aged so that a pass reads them again).
  struct PaperSeed {
    std::uint64_t order_id = 0;
    double wallet = 0;
  };
  PaperSeed seed_paper_account() {
    sim().set_price("BTCUSDT", 60000);
    make_paper_state(true);
    engine->set_tracked({"BTCUSDT"});
    PaperSeed seed;
    auto filled = rt.block_on(paper_trading::execute_paper_market_order(account, "BTCUSDT", "BUY", 0.01, 60000,
                                                                        std::optional<std::string>("LONG"), false,
                                                                        std::nullopt));
    EXPECT_TRUE(filled) << filled.error();
    auto placed = rt.block_on(paper_trading::create_paper_order(account, "BTCUSDT", "SELL", 70000, 0.01, std::nullopt,
                                                                std::nullopt));
    EXPECT_TRUE(placed) << placed.error();
    if (placed) seed.order_id = placed->orderId;
    seed.wallet = rt.block_on(paper_trading::get_paper_account_summary(account, std::nullopt)).total_wallet_balance;
    clock->advance(600s);
    return seed;
  }
  // The slots hold nothing of that paper account.
  void expect_no_paper_account_in_slots(const PaperSeed& seed, const std::string& out) {
    for (const auto& order : read(state->open_orders)) EXPECT_NE(order.orderId, seed.order_id) << out;
    for (const auto& position : read(state->positions)) EXPECT_FALSE(is_live_position(position)) << position.symbol;
    EXPECT_NE(read(state->balance_summary).total_wallet_balance, seed.wallet) << out;
  }

  // A state made in live mode with the exchange's account below at 1,234.5 USDT.
  std::int64_t seed_live_state() {
    make_paper_state(false);
    engine->set_tracked({"ETHUSDT"});
    return seed_exchange_account(kExchangeWallet);
  }
  // The slots hold nothing of that exchange account.
  void expect_no_exchange_account_in_slots(std::int64_t order_id, const std::string& out) {
    for (const auto& order : read(state->open_orders))
      EXPECT_NE(static_cast<std::int64_t>(order.orderId), order_id) << out;
    const auto eth = position_of("ETHUSDT");
    EXPECT_FALSE(eth && is_live_position(*eth)) << out;
    EXPECT_NE(read(state->balance_summary).total_wallet_balance, kExchangeWallet) << out;
    EXPECT_NE(read(state->last_balance), kExchangeWallet) << out;
  }

  // Runs `pass` while the simulator answers `path` 1.5 s late, and the switch to `paper` through
  // the dispatcher once that request has come; the pass's standard output, none when the request
  // never came or the switch did not happen.
  std::optional<std::string> run_overtaken(const std::string& path, const std::function<void()>& pass, bool paper) {
    ::testing::internal::CaptureStdout();
    const bool arrived = testing::run_while_request_held(
        sim(), SimFault::delayed(std::chrono::milliseconds(1500)).on(path, "GET"), pass,
        [&] { dispatch("SET_PAPER_TRADING", json{{"isPaperTrading", paper}}, "switch"); });
    std::string out = ::testing::internal::GetCapturedStdout();
    if (!arrived || read(state->config).paper != paper) {
      ADD_FAILURE() << path << (arrived ? ": the switch did not happen" : ": the request never came") << "\n" << out;
      return std::nullopt;
    }
    return out;
  }

  static constexpr double kExchangeWallet = 1234.5;
  static constexpr const char* kRestoreAborted =
      "⚠️ [Core Recovery] Trading mode changed during the engine state restore. Aborting restore.";
};

// A resume in paper mode waits on the exchange's tickers; the user switches to live trading
// meanwhile, which empties the slots of the paper account's records. The restore then stores
// none of the paper account's orders, positions or balance over the live account's, and runs
// no missing-order check of the pass it began in paper mode on the engine that is live now.
TEST_F(SwitchOvertakesTest, APaperRestoreOvertakenByTheSwitchToLiveStoresNothingAndChecksNothing) {
  const PaperSeed seed = seed_paper_account();
  // The flag the resume hands over: the mode when the command arrived.
  const std::optional<std::string> ran = run_overtaken(
      "/fapi/v1/ticker/24hr", [&] { rt.block_on(remote::restore_engine_state(state, true)); }, false);
  ASSERT_TRUE(ran);
  const std::string& out = *ran;
  expect_no_paper_account_in_slots(seed, out);
  EXPECT_FALSE(contains(out, "Fresh paper balance hydrated")) << out;
  EXPECT_TRUE(contains(out, kRestoreAborted)) << out;
  EXPECT_TRUE(checks().empty());
  // Nothing reached the exchange's book.
  EXPECT_TRUE(sim().open_orders(SimMarket::futures).empty());
  EXPECT_TRUE(sim().positions().empty());
}

// The mirror: a resume in live mode waits on the exchange's balance read; the user switches to
// paper trading meanwhile. The slots are the paper account's then: the restore stores none of
// the exchange's balance, positions or orders over them, and checks nothing.
TEST_F(SwitchOvertakesTest, ALiveRestoreOvertakenByTheSwitchToPaperStoresNothingAndChecksNothing) {
  const std::int64_t order_id = seed_live_state();
  const std::optional<std::string> ran = run_overtaken(
      "/fapi/v2/account", [&] { rt.block_on(remote::restore_engine_state(state, false)); }, true);
  ASSERT_TRUE(ran);
  const std::string& out = *ran;
  expect_no_exchange_account_in_slots(order_id, out);
  EXPECT_FALSE(contains(out, "Fresh balance hydrated from Binance REST")) << out;
  EXPECT_TRUE(contains(out, kRestoreAborted)) << out;
  EXPECT_TRUE(checks().empty());
  // The exchange's book is as it was: the order rests, the position stands.
  EXPECT_EQ(sim().open_orders(SimMarket::futures).size(), 1u);
}

// The start-up's reads of the exchange run while the local API already serves: a switch to
// paper trading during them (here while the balance read is answered late) has put the paper
// account in the slots, and the exchange's answers stay out of them.
TEST_F(SwitchOvertakesTest, AStartUpReadOvertakenByTheSwitchToPaperLeavesThePaperAccountsSlots) {
  const std::int64_t order_id = seed_live_state();
  const std::optional<std::string> ran =
      run_overtaken("/fapi/v2/account", [&] { rt.block_on(hydrate_state(state, true)); }, true);
  ASSERT_TRUE(ran);
  const std::string& out = *ran;
  expect_no_exchange_account_in_slots(order_id, out);
  EXPECT_FALSE(contains(out, "Initial balance populated")) << out;
  EXPECT_TRUE(contains(out, "⚠️ [Core] Trading mode changed during the start-up reads: the exchange's account was "
                            "not stored over the paper account's"))
      << out;
}

// The mirror at the start-up: a core started in paper trading reads the exchange's symbol rules
// before it fills the slots with the paper account; the user switches to live trading meanwhile.
// The paper account's orders, positions and balance stay out of the live slots (the live
// managers would act on a paper position there).
TEST_F(SwitchOvertakesTest, APaperStartUpOvertakenByTheSwitchToLiveLeavesTheLiveSlots) {
  const PaperSeed seed = seed_paper_account();
  const std::optional<std::string> ran =
      run_overtaken("/fapi/v1/exchangeInfo", [&] { rt.block_on(hydrate_state(state, false)); }, false);
  ASSERT_TRUE(ran);
  const std::string& out = *ran;
  expect_no_paper_account_in_slots(seed, out);
  // Nor the paper long's fill among the executed orders.
  EXPECT_TRUE(read(state->trades_by_symbol)["BTCUSDT"].empty()) << out;
  EXPECT_FALSE(contains(out, "(Paper) Initial orders populated")) << out;
  EXPECT_TRUE(contains(out, "⚠️ [Core] Trading mode changed during the start-up reads: the paper account was not "
                            "stored over the exchange's"))
      << out;
}

}  // namespace core_remote_engine_jobs_test
}  // namespace quorvel::core::local_api::test
