// The user's account through the core link, as real processes and real stand-ins: orders,
// positions and balance asked of this user's core first and of the exchange otherwise, the
// IP-restriction event, the key hand-over, two launches at once, the balance cache, the
// safe-uninstall preflight's sources and warnings, and the safe uninstall with an
// uninstaller that records how it was started.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "core_client/local_core.hpp"
#include "core_client/routed.hpp"
#include "core_client/uninstall.hpp"
#include "credential_manager.hpp"
#include "ipc_auth/folders.hpp"
#include "integration/core_link_support.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/scoped_env.hpp"

namespace quorvel::testing {
namespace core_link_accounts_process_test {

using namespace core_link_rig;
namespace cc = core_client;

// This process talks to cores too (the in-process cases): its shared local secret is the rig's.
const bool kSecretSet = (::setenv("CORE_IPC_SECRET", kIpcSecret, 1), true);

class CoreLinkAccounts : public CoreLinkRig {
 protected:
  void SetUp() override {
    CoreLinkRig::SetUp();
    SimOrder order;
    order.symbol = "BTCUSDT";
    order.side = "BUY";
    order.position_side = "BOTH";
    order.type = "LIMIT";
    order.time_in_force = "GTC";
    order.price = 20000;
    order.orig_qty = 0.01;
    order.status = "NEW";
    order_id_ = exchange_.add_order(order);
    exchange_.set_futures_position("BTCUSDT", "BOTH", 0.5, 30000);
  }

  void save_keys() {
    EXPECT_EQ(answer_of("save_user_api_credentials", {{"userCode", kUser}, {"apiKey", kApiKey}, {"secretKey", kSecretKey}}),
              "User API credentials saved");
  }

  double btc_position() {
    auto p = exchange_.position("BTCUSDT");
    return p ? p->amount : 0.0;
  }

  bool order_open() {
    auto o = exchange_.order(SimMarket::futures, order_id_);
    return o && o->is_open();
  }

  // The same environment in this process, for the cases that call the core client directly.
  void use_rig_env(ScopedEnv& scoped) {
    for (const auto& [n, v] : env()) scoped.set(n, v);
    for (const auto& [n, v] : data_env(data_)) scoped.set(n, v);
  }

  cc::CoreLink link(std::shared_ptr<runtime::Clock> clock = runtime::system_clock()) {
    cc::CoreLink l;
    l.port = port_;
    l.clock = std::move(clock);
    return l;
  }

  cc::CorePlaces places() {
    cc::CorePlaces p;
    p.program_dir = app_;
    p.local_app_data = data_ / "data";
    p.data_lock_file = data_ / "data" / "QUORVEL" / "core.lock";
    return p;
  }

  std::int64_t order_id_ = 0;
};

TEST_F(CoreLinkAccounts, OrdersAndPositionsComeFromThisUsersCoreElseFromTheExchange) {
  save_keys();
  // No core: the exchange, with the user's own keys.
  json orders = answer_of("get_futures_orders", {{"userCode", kUser}});
  ASSERT_EQ(orders.size(), 1u) << orders;
  EXPECT_EQ(orders[0]["orderId"], order_id_);
  json positions = answer_of("get_futures_positions", {{"userCode", kUser}});
  json btc;
  for (const json& p : positions)
    if (p["symbol"] == "BTCUSDT") btc = p;
  EXPECT_EQ(btc["long_qty"], 0.5) << positions;
  EXPECT_TRUE(answer_of("get_futures_account_balance_summary", {{"userCode", kUser}}).contains("total_wallet_balance"));

  // Another user's core is never asked for this user's account, nor handed its keys.
  auto other = start_core(kOtherUser, kOtherDevice, {"--paper"});
  orders = answer_of("get_futures_orders", {{"userCode", kUser}, {"symbol", "BTCUSDT"}});
  EXPECT_EQ(orders.size(), 1u) << orders;
  save_keys();
  EXPECT_EQ(core_status()["isPaperTrading"], true);
  EXPECT_EQ(answer_of("cancel_futures_order", {{"userCode", kUser}, {"symbol", "BTCUSDT"}, {"orderId", order_id_}})["status"],
            "CANCELED");
  EXPECT_FALSE(order_open());
  end_cores();

  // This user's paper core answers for the user: its own (paper) lists, not the exchange's.
  SimOrder again;
  again.symbol = "ETHUSDT";
  again.side = "SELL";
  again.position_side = "BOTH";
  again.type = "LIMIT";
  again.time_in_force = "GTC";
  again.price = 5000;
  again.orig_qty = 0.1;
  again.status = "NEW";
  const std::int64_t eth_order = exchange_.add_order(again);
  auto own = start_core(kUser, kDevice, {"--paper"});
  EXPECT_EQ(answer_of("get_futures_orders", {{"userCode", "usr38"}, {"marketType", "spot"}}), json::array());
  EXPECT_EQ(answer_of("get_futures_positions", {{"userCode", kUser}}), json::array());
  // The paper core does not know the exchange's order (404): the exchange cancels it.
  const json cancelled = answer_of("cancel_futures_order", {{"userCode", kUser}, {"symbol", "ETHUSDT"}, {"orderId", eth_order}});
  EXPECT_EQ(cancelled["status"], "CANCELED") << cancelled;
  EXPECT_FALSE(exchange_.order(SimMarket::futures, eth_order)->is_open());
  // The keys go to this user's core, which trades live with them from now on.
  save_keys();
  EXPECT_EQ(core_status()["isPaperTrading"], false);
}

TEST_F(CoreLinkAccounts, TheKeyFormKeepsWhatItIsNotGivenAndRefusesWhatItCannotComplete) {
  const std::string mask = [] {
    std::string m;
    for (int i = 0; i < 32; ++i) m += "\u2022";
    return m;
  }();
  const auto line = [](const json& args) { return "save_user_api_credentials " + args.dump(); };
  ProcessResult raw;
  const std::vector<json> answers = script(
      {line({{"userCode", "   "}, {"apiKey", kApiKey}, {"secretKey", kSecretKey}}),
       line({{"userCode", kUser}, {"apiKey", "NEWKEY0123456789abcdef"}, {"secretKey", "__KEEP_EXISTING__"}}),
       line({{"userCode", kUser}, {"apiKey", std::string(" ") + kApiKey + " "}, {"secretKey", std::string(kSecretKey) + "\t"}}),
       line({{"userCode", kUser}, {"apiKey", "NEWKEY0123456789abcdef"}, {"secretKey", "  __KEEP_EXISTING__ "}}),
       line({{"userCode", kUser}, {"apiKey", ""}, {"secretKey", mask}}),
       line({{"userCode", kUser}})},
      &raw);
  ASSERT_EQ(answers.size(), 6u) << raw.err;
  EXPECT_EQ(answers[0], json({{"error", "userCode cannot be empty"}}));
  EXPECT_EQ(answers[1], json({{"error", "API Key and Secret Key cannot be empty"}}));
  for (std::size_t i = 2; i < 6; ++i) EXPECT_EQ(answers[i], json({{"ok", "User API credentials saved"}})) << i;
  // The stored pair: the new API key with the secret kept from before, both trimmed.
  ScopedEnv scoped;
  use_rig_env(scoped);
  auto stored = credential_manager::load_user_credentials(kUser);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->api_key, "NEWKEY0123456789abcdef");
  EXPECT_EQ((*stored)->secret_key, kSecretKey);
  EXPECT_EQ(raw.err.find(kSecretKey), std::string::npos);
}

// A user code may hold a dot: "ab.c" and "abc" are two users, each with keys of their own,
// while the file of a code without a dot keeps its name.
TEST_F(CoreLinkAccounts, UserCodesThatDifferOnlyByADotNeverShareKeys) {
  const auto save = [](const char* user, const char* key) {
    return "save_user_api_credentials " + json{{"userCode", user}, {"apiKey", key}, {"secretKey", kSecretKey}}.dump();
  };
  const auto load = [](const char* user) { return "load_user_api_credentials " + json{{"userCode", user}}.dump(); };
  const std::string dotted_key = "DOTTEDKEY0123456789abc";
  const std::string plain_key = "PLAINKEY0123456789abcd";
  ProcessResult raw;
  const std::vector<json> answers =
      script({save("abc", plain_key.c_str()), save("ab.c", dotted_key.c_str()), load("abc"), load("AB.C"),
              load("a.bc"), "delete_user_api_credentials " + json{{"userCode", "ab.c"}}.dump(), load("abc"),
              load("ab.c")},
             &raw);
  ASSERT_EQ(answers.size(), 8u) << raw.err;
  EXPECT_EQ(answers[0], json({{"ok", "User API credentials saved"}}));
  EXPECT_EQ(answers[1], json({{"ok", "User API credentials saved"}}));
  EXPECT_EQ(answers[2]["ok"]["apiKey"], plain_key) << answers[2];
  EXPECT_EQ(answers[3]["ok"]["apiKey"], dotted_key) << answers[3];
  EXPECT_EQ(answers[4], json({{"ok", nullptr}}));
  EXPECT_EQ(answers[5], json({{"ok", "User API credentials deleted"}}));
  EXPECT_EQ(answers[6]["ok"]["apiKey"], plain_key) << answers[6];
  EXPECT_EQ(answers[7], json({{"ok", nullptr}}));
  ScopedEnv scoped;
  use_rig_env(scoped);
  auto dir = ipc_auth::storage_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(fs::exists(*dir / "ABC_credentials.enc"));
  EXPECT_FALSE(fs::exists(*dir / "AB.C_credentials.enc"));
}

TEST_F(CoreLinkAccounts, AnIpRestrictedKeyRaisesTheEventBesideTheError) {
  save_keys();
  exchange_.set_api_key_ip_restricted(kApiKey, true);
  ProcessResult r = invoke("get_futures_positions", {{"userCode", kUser}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Failed to get futures positions: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-2015"), std::string::npos);
  const auto event_at = r.err.find("event ip-restriction-detected ");
  ASSERT_NE(event_at, std::string::npos) << r.err;
  const json payload = json::parse(r.err.substr(event_at + 30, r.err.find('\n', event_at) - event_at - 30));
  EXPECT_NE(payload["error"].get<std::string>().find("-2015"), std::string::npos);
  EXPECT_GT(payload["timestamp"].get<std::int64_t>(), 0);
  // The orders' error is the exchange's own, and raises no event.
  ProcessResult orders = invoke("get_futures_orders", {{"userCode", kUser}});
  EXPECT_EQ(orders.exit_code, 1);
  EXPECT_NE(orders.err.find("Failed to get futures orders: "), std::string::npos);
  EXPECT_EQ(orders.err.find("event ip-restriction-detected"), std::string::npos);
}

// Spot holdings are read from the spot balances; when those cannot be read the desk is told
// so, as for futures, never shown an account that holds nothing.
TEST_F(CoreLinkAccounts, SpotHoldingsThatCannotBeReadAreAnErrorNotAnEmptyAccount) {
  save_keys();
  exchange_.set_spot_balance("SOL", 2.5, 0.5);
  const json held = answer_of("get_futures_positions", {{"userCode", kUser}, {"marketType", "spot"}});
  json sol;
  for (const json& p : held)
    if (p["symbol"] == "SOLUSDT") sol = p;
  EXPECT_EQ(sol["long_qty"], 3.0) << held;
  EXPECT_EQ(sol["margin_type"], "spot") << held;

  exchange_.set_api_key_ip_restricted(kApiKey, true);
  ProcessResult r = invoke("get_futures_positions", {{"userCode", kUser}, {"marketType", "spot"}});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.err.find("Failed to get futures positions: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-2015"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("event ip-restriction-detected "), std::string::npos) << r.err;
  exchange_.set_api_key_ip_restricted(kApiKey, false);
  exchange_.set_spot_balance("SOL", 0, 0);
}

// The core trades futures only: a cancel that names the spot market goes past this user's
// core to the exchange's spot market; one that names futures still asks the core first.
TEST_F(CoreLinkAccounts, ACancelNamingSpotGoesPastThisUsersCoreToTheSpotMarket) {
  save_keys();
  SimOrder spot;
  spot.market = SimMarket::spot;
  spot.symbol = "BTCUSDT";
  spot.side = "BUY";
  spot.type = "LIMIT";
  spot.time_in_force = "GTC";
  spot.price = 100;
  spot.orig_qty = 1;
  spot.status = "NEW";
  const std::int64_t spot_order = exchange_.add_order(spot);
  auto own = start_core(kUser, kDevice, {"--paper"});
  exchange_.rest_server().clear_requests();

  const json cancelled = answer_of("cancel_futures_order",
                                   {{"userCode", kUser}, {"symbol", "BTCUSDT"}, {"orderId", spot_order}, {"marketType", "spot"}});
  EXPECT_EQ(cancelled["status"], "CANCELED") << cancelled;
  EXPECT_FALSE(exchange_.order(SimMarket::spot, spot_order)->is_open());
  EXPECT_TRUE(order_open());
  std::size_t spot_deletes = 0, futures_deletes = 0;
  for (const RecordedRequest& r : exchange_.requests()) {
    if (r.method != "DELETE") continue;
    if (r.path == "/api/v3/order") ++spot_deletes;
    if (r.path == "/fapi/v1/order") ++futures_deletes;
  }
  EXPECT_EQ(spot_deletes, 1u);
  EXPECT_EQ(futures_deletes, 0u);

  // Futures named: the paper core is asked first, does not know the order (404), and the
  // exchange's futures market cancels it.
  const json futures = answer_of("cancel_futures_order",
                                 {{"userCode", kUser}, {"symbol", "BTCUSDT"}, {"orderId", order_id_}, {"marketType", "futures"}});
  EXPECT_EQ(futures["status"], "CANCELED") << futures;
  EXPECT_FALSE(order_open());
}

TEST_F(CoreLinkAccounts, BulkCancelReportsEachFailureAndNoKeysIsTheOnlyWholeFailure) {
  ProcessResult none = invoke("cancel_futures_orders_bulk", {{"userCode", kUser}, {"orders", json::array()}});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("API credentials not found for user: USR38. Please set your API keys first."),
            std::string::npos)
      << none.err;
  save_keys();
  const json result = answer_of(
      "cancel_futures_orders_bulk",
      {{"userCode", kUser},
       // One item in each of the two forms a record may take: its two values, or an object.
       {"orders", json::array({json::array({"BTCUSDT", order_id_}), {{"symbol", "BTCUSDT"}, {"orderId", 999999}}})}});
  EXPECT_EQ(result["deletedCount"], 1);
  EXPECT_EQ(result["total"], 2);
  ASSERT_EQ(result["failures"].size(), 1u);
  EXPECT_EQ(result["failures"][0]["orderId"], 999999);
  EXPECT_EQ(result["failures"][0]["symbol"], "BTCUSDT");
  EXPECT_FALSE(result["failures"][0]["error"].get<std::string>().empty());
  EXPECT_FALSE(order_open());
  // Refused before the command runs: a negative or fractional order id.
  for (const json& bad : {json(-5), json(1.5)}) {
    ProcessResult r = invoke("cancel_futures_order", {{"userCode", kUser}, {"symbol", "BTCUSDT"}, {"orderId", bad}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("invalid args `orderId` for command `cancel_futures_order`"), std::string::npos) << r.err;
  }
}

TEST_F(CoreLinkAccounts, TheBalanceCacheServesTheSameUserAndMarketForThreeSeconds) {
  ScopedEnv scoped;
  use_rig_env(scoped);
  ASSERT_TRUE(credential_manager::save_user_credentials(kUser, kApiKey, kSecretKey));
  auto clock = std::make_shared<runtime::ManualClock>();
  auto cache = std::make_shared<cc::BalanceSummaryCache>();
  cc::ExchangeAccess access;
  const auto balance = [&](const std::string& user, std::optional<std::string> market) {
    return rt_.block_on(cc::get_futures_account_balance_summary(link(clock), access, user, std::move(market), cache));
  };
  const auto account_reads = [&] { return exchange_.request_count("/fapi/v2/account"); };

  ASSERT_TRUE(balance(kUser, std::nullopt));
  const std::size_t first = account_reads();
  ASSERT_GE(first, 1u);
  clock->advance(std::chrono::milliseconds(2999));
  ASSERT_TRUE(balance(" usr38 ", std::string("futures")));
  EXPECT_EQ(account_reads(), first);  // 2,999 ms: the cached summary
  // Keyed by user and market: another user's request is never answered from it.
  Result<json> other = balance(kOtherUser, std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "API credentials not found for user: USR77. Please set your API keys first.");
  const std::size_t spot_reads = exchange_.request_count("/api/v3/account");
  (void)balance(kUser, std::string("spot"));
  EXPECT_GT(exchange_.request_count("/api/v3/account") + exchange_.request_count("/sapi/v1/asset/wallet/balance"),
            spot_reads);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(balance(kUser, std::nullopt));
  EXPECT_GT(account_reads(), first);  // 3,000 ms: stale, the exchange again
}

TEST_F(CoreLinkAccounts, TwoLaunchesAtOnceStartOneCore) {
  ScopedEnv scoped;
  use_rig_env(scoped);
  cc::LaunchRequest request;
  request.user_code = kUser;
  request.device_id = kDevice;
  request.is_paper = true;
  std::future<Result<std::string>> first = std::async(std::launch::async, [&] {
    return rt_.block_on(cc::start_local_core(link(), request, places()));
  });
  std::future<Result<std::string>> second = std::async(std::launch::async, [&] {
    return rt_.block_on(cc::start_local_core(link(), request, places()));
  });
  std::multiset<std::string> answers;
  for (auto* f : {&first, &second}) {
    Result<std::string> r = f->get();
    ASSERT_TRUE(r) << r.error();
    answers.insert(*r);
  }
  EXPECT_EQ(answers, (std::multiset<std::string>{"resumed", "started"}));
  EXPECT_EQ(cores_on(port_).size(), 1u);
  EXPECT_EQ(rt_.block_on(cc::stop_local_core(link(), std::string(kUser), places())), "stopped");
  EXPECT_TRUE(cores_on(port_).empty());
}

// --- the safe-uninstall preflight ---------------------------------------------------------------

TEST_F(CoreLinkAccounts, ThePreflightTakesTheBestSourceAndSaysWhatIsNotVerified) {
  ScopedEnv scoped;
  use_rig_env(scoped);
  const json open_order = json::array({{{"symbol", "solusdt"}, {"orderId", 5}, {"status", "NEW"}, {"side", "buy"}}});
  struct Case {
    const char* name;
    std::optional<std::string> user;
    std::optional<std::string> device;
    bool keys;
    bool ip_restricted;
    std::optional<json> engine;    // the cloud's engine status for the user
    std::optional<json> snapshot;  // the cloud's state snapshot of the device
    const char* source;
    bool verified;
    std::optional<std::string> warning_start;  // none: null
    std::size_t positions;
    std::size_t orders;
    bool remote;
    bool orders_refused;  // the exchange refuses the open-order read
  };
  const std::string not_verified =
      "Binance hesabı canlı olarak doğrulanamadı. Açık emir veya pozisyonunuz varsa kaldırmadan önce kontrol ediniz.";
  const std::string cache_warning =
      "Canlı Binance bağlantısı kurulamadı; veriler son bulut senkronizasyon kaydından gösteriliyor.";
  const std::string no_keys = "Lokal API anahtarı bulunamadı; merkezi önbellek kontrol ediliyor.";
  const json vds_active = json{{"active", true}, {"hostType", "VDS"}, {"version", "12.1.4"}};
  const Case cases[] = {
      {"nothing known", std::nullopt, std::nullopt, false, false, std::nullopt, std::nullopt, "none", false,
       not_verified, 0, 0, false, false},
      {"no keys, no device", kUser, std::nullopt, false, false, std::nullopt, std::nullopt, "none", false, no_keys, 0, 0,
       false, false},
      {"no keys, the cloud's last snapshot", kUser, kDevice, false, false, std::nullopt,
       json{{"miniState", {{"openOrders", open_order}}}}, "cloud_sync_cache", false, cache_warning, 0, 1, false, false},
      {"the exchange itself", kUser, kDevice, true, false, std::nullopt, std::nullopt, "direct_binance", true,
       std::nullopt, 1, 1, false, false},
      {"the exchange refusing the key", kUser, std::nullopt, true, true, std::nullopt, std::nullopt, "none", false,
       std::string("Binance API doğrulanamadı ("), 0, 0, false, false},
      {"the remote engine's live snapshot", kUser, kDevice, false, false, vds_active,
       json{{"data", {{"portfolioHoldings", json::array({{{"symbol", "X"}, {"positionAmt", 1}}})}}}}, "remote_core_sync",
       true, std::nullopt, 1, 0, true, false},
      {"an empty snapshot verifies nothing", kUser, kDevice, true, false, vds_active, json{{"data", nullptr}},
       "direct_binance", true, std::nullopt, 1, 1, true, false},
      {"a paper snapshot verifies nothing", kUser, kDevice, false, false, vds_active,
       json{{"data", {{"isPaperTrading", true}, {"openOrders", open_order}}}}, "cloud_sync_cache", false,
       cache_warning, 0, 1, true, false},
      {"lower-case vds counts when no core runs here", kUser, kDevice, true, false,
       json{{"active", true}, {"hostType", "vds"}}, std::nullopt, "direct_binance", true, std::nullopt, 1, 1, true, false},
      {"the exchange's open orders refused", kUser, std::nullopt, true, false, std::nullopt, std::nullopt, "none", false,
       std::string("Binance emirleri doğrulanamadı ("), 0, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.keys) {
      ASSERT_TRUE(credential_manager::save_user_credentials(kUser, kApiKey, kSecretKey));
    } else {
      ASSERT_TRUE(credential_manager::delete_user_credentials(kUser));
    }
    exchange_.set_api_key_ip_restricted(kApiKey, c.ip_restricted);
    if (c.orders_refused) exchange_.script_fault(SimFault::exchange_error(-1022).on("/fapi/v1/openOrders"));
    cloud_.set_engine_status(kUser, c.engine);
    cloud_.set_snapshot(kDevice, c.snapshot);
    cc::UninstallPlaces up;
    up.temp_dir = tmp_;
    Result<json> got = rt_.block_on(cc::get_uninstall_preflight_summary(link(), cc::ExchangeAccess{}, places(), up,
                                                                        c.user, c.device));
    ASSERT_TRUE(got) << got.error();
    const json& s = *got;
    EXPECT_EQ(s.size(), 16u) << s;
    EXPECT_EQ(s["verificationSource"], c.source) << s;
    EXPECT_EQ(s["exchangeVerified"], c.verified) << s;
    if (c.warning_start) {
      ASSERT_TRUE(s["verificationWarning"].is_string()) << s;
      EXPECT_EQ(s["verificationWarning"].get<std::string>().rfind(*c.warning_start, 0), 0u) << s;
    } else {
      EXPECT_TRUE(s["verificationWarning"].is_null()) << s;
    }
    EXPECT_EQ(s["positionsCount"], c.positions) << s;
    EXPECT_EQ(s["openOrdersCount"], c.orders) << s;
    EXPECT_EQ(s["remoteServiceActive"], c.remote) << s;
    EXPECT_EQ(s["localCoreResponsive"], false);
    EXPECT_EQ(s["userCode"], c.user.value_or(""));
  }
}

TEST_F(CoreLinkAccounts, ThisUsersLiveCoreVerifiesItsListsAPaperCoreNever) {
  // A core's first reads of its lists, just after its start or after the keys arrive, set up
  // what it reads from, and on a loaded machine took longer than the 4 s the summary gives the
  // core. A user opens the uninstall long after that: the test, too, waits until the core's own
  // preflight has its lists.
  const auto core_has_its_lists = [&] {
    return eventually(
        [&] {
          auto own = core_answer(port_, kIpcSecret, "/api/uninstall-preflight");
          if (!own || !own->ok()) return false;
          const json doc = json::parse(own->body, nullptr, false);
          return doc.is_object() && doc.value("verified", false);
        },
        60s);
  };
  // The summary gives the core's preflight 4 s, then falls back to the cloud's copy: on a
  // starved machine (two cores under the whole suite) the sanitized core, busy with its first
  // passes, once answered later than that. The user would open the summary again; so does the
  // test, for a while, and the answer it checks is one the core gave in time.
  const auto summary_from_the_core = [&] {
    json got;
    eventually(
        [&] {
          got = answer_of("get_uninstall_preflight_summary", {{"userCode", kUser}, {"deviceId", kDevice}});
          return got.value("verificationSource", "") != "cloud_sync_cache";
        },
        60s);
    return got;
  };
  auto core = start_core(kUser, kDevice, {"--paper"});
  ASSERT_TRUE(core_has_its_lists());
  const json s = summary_from_the_core();
  EXPECT_EQ(s["localCoreResponsive"], true);
  EXPECT_EQ(s["localCoreActive"], true);
  EXPECT_EQ(s["localCoreMode"], "local");
  EXPECT_EQ(s["isPaperTrading"], true);
  EXPECT_EQ(s["verificationSource"], "local_core_paper");
  EXPECT_EQ(s["exchangeVerified"], false);
  EXPECT_EQ(s["verificationWarning"], "Lokal API anahtarı bulunamadı; merkezi önbellek kontrol ediliyor.");

  // Handed the user's keys, the same core trades live: its lists are the exchange's, verified
  // (the one-way position comes out as its long leg).
  save_keys();
  ASSERT_EQ(core_status()["isPaperTrading"], false);
  ASSERT_TRUE(core_has_its_lists());
  const json live = summary_from_the_core();
  EXPECT_EQ(live["isPaperTrading"], false);
  EXPECT_EQ(live["verificationSource"], "local_core") << live;
  EXPECT_EQ(live["exchangeVerified"], true);
  EXPECT_TRUE(live["verificationWarning"].is_null());
  ASSERT_EQ(live["positionsCount"], 1) << live;
  EXPECT_EQ(live["positions"][0], json({{"entryPrice", 30000.0}, {"liqPrice", live["positions"][0]["liqPrice"]},
                                        {"qty", 0.5}, {"side", "LONG"}, {"symbol", "BTCUSDT"}}));
  ASSERT_EQ(live["openOrdersCount"], 1) << live;
  EXPECT_EQ(live["openOrders"][0]["orderId"], order_id_);
  EXPECT_EQ(live["openOrders"][0]["status"], "NEW");
}

// --- the safe uninstall ---------------------------------------------------------------------------

class SafeUninstall : public CoreLinkAccounts {
 protected:
  void SetUp() override {
    CoreLinkAccounts::SetUp();
    // The uninstaller records how it was started.
    std::ofstream(app_ / "uninstall") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / "uninstaller_args").string()
                                      << ".part' && mv '" << (dir_ / "uninstaller_args").string() << ".part' '"
                                      << (dir_ / "uninstaller_args").string() << "'\n";
    fs::permissions(app_ / "uninstall", fs::perms::owner_all);
  }
  fs::path receipt() const { return tmp_ / "quorvel_uninstall_receipt.json"; }
};

TEST_F(SafeUninstall, SettlesTheAccountStopsTheRemoteEngineAndHandsOverToTheUninstaller) {
  save_keys();
  cloud_.set_engine_status(kUser, json{{"active", true}, {"hostType", "VDS"}});
  const json args = {{"userCode", kUser}, {"deviceId", kDevice}, {"cancelOrders", true},
                     {"closePositions", true}, {"stopRemoteService", true}};
  ProcessResult r = invoke("execute_safe_uninstall", args);
  EXPECT_EQ(r.exit_code, 0) << r.err;  // the program ended itself after answering
  const json answer = json::parse(r.out);
  EXPECT_EQ(answer, json({{"handedOff", true}, {"uninstallerPath", (app_ / "uninstall").string()}}));
  EXPECT_TRUE(eventually([&] { return fs::exists(dir_ / "uninstaller_args"); }));
  EXPECT_EQ(read_text(dir_ / "uninstaller_args"), "/PREFLIGHT_DONE\n/CLEAN_ALL\n");

  // The account, settled directly on the exchange (no core ran).
  EXPECT_FALSE(order_open());
  EXPECT_EQ(btc_position(), 0.0);
  // The remote engine told, its state marked offline, the receipt issued.
  std::vector<std::string> commands;
  for (const json& c : cloud_.remote_commands(kDevice)) commands.push_back(c["cmd"]);
  EXPECT_EQ(commands, (std::vector<std::string>{"CANCEL_ALL_ORDERS", "PANIC_CLOSE_ALL", "STOP_SERVICE"}));
  ASSERT_FALSE(cloud_.pushes(kDevice).empty());
  EXPECT_EQ(cloud_.pushes(kDevice).back()["serviceStopped"], true);
  const auto prepared = cloud_.prepared_uninstalls();
  ASSERT_EQ(prepared.size(), 1u);
  const json receipt_doc = json::parse(read_text(receipt()));
  EXPECT_EQ(receipt_doc["receiptToken"], prepared[0]["receiptToken"]);
  EXPECT_EQ(receipt_doc["userCode"], kUser);
  EXPECT_EQ(receipt_doc["deviceId"], kDevice);
  EXPECT_EQ(receipt_doc["canceledOrders"], true);
  EXPECT_EQ(receipt_doc["stoppedRemote"], true);
  EXPECT_EQ(receipt_doc["keepRemoteActive"], false);
  EXPECT_EQ(receipt_doc["hedgeMode"], "one_way");
  EXPECT_EQ(receipt_doc["localCoreStop"], "not_running");
  ASSERT_EQ(receipt_doc["orderOutcomes"].size(), 1u);
  EXPECT_EQ(receipt_doc["orderOutcomes"][0]["orderId"], order_id_);
  EXPECT_EQ(receipt_doc["orderOutcomes"][0]["succeeded"], true);
  ASSERT_EQ(receipt_doc["positionOutcomes"].size(), 1u);
  EXPECT_EQ(receipt_doc["positionOutcomes"][0],
            json({{"error", nullptr}, {"positionSide", nullptr}, {"quantity", 0.5}, {"side", "SELL"}, {"succeeded", true},
                  {"symbol", "BTCUSDT"}}));
  // Written whole: compact, its keys in order, nothing left beside it.
  EXPECT_EQ(read_text(receipt()), receipt_doc.dump());
  // The temporary folder is every user's: the token and the identity are this user's alone.
  EXPECT_EQ(fs::status(receipt()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(tmp_)) files += entry.path().filename().string().find("receipt") != std::string::npos;
  EXPECT_EQ(files, 1u);
}

TEST_F(SafeUninstall, HandsBackToTheWaitingUninstallerAfterSettlingTheRealAccountBesideAPaperCore) {
  // The user's keys are stored, the core trades on paper all the same: its answers to the
  // cancel and the close are its paper account's, and the real account is settled directly.
  {
    ScopedEnv scoped;
    use_rig_env(scoped);
    ASSERT_TRUE(credential_manager::save_user_credentials(kUser, kApiKey, kSecretKey));
  }
  auto core = start_core(kUser, kDevice, {"--paper"});
  ASSERT_EQ(core_status()["isPaperTrading"], true);
  const json args = {{"userCode", kUser},      {"deviceId", kDevice},         {"cancelOrders", true},
                     {"closePositions", true}, {"fromNsisPreflight", true}};
  ProcessResult r = invoke("execute_safe_uninstall", args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), json({{"handedOff", true}, {"mode", "nsis_preflight_return"}}));
  EXPECT_TRUE(eventually([&] { return platform::process_ended(core->pid()); }));
  // The uninstaller that started the program waits for its hand-back and goes on itself: the
  // program starts none.
  EXPECT_FALSE(fs::exists(dir_ / "uninstaller_args"));
  EXPECT_TRUE(core->wait_for_output("[/api/cancel-all-orders]", 10s)) << core->out_so_far();
  EXPECT_TRUE(core->wait_for_output("[/api/panic-close]", 10s)) << core->out_so_far();
  const json receipt_doc = json::parse(read_text(receipt()));
  EXPECT_EQ(receipt_doc["canceledByCore"], false);
  EXPECT_EQ(receipt_doc["closedByCore"], false);
  EXPECT_EQ(receipt_doc["localCoreStop"], "stopped");
  ASSERT_EQ(receipt_doc["orderOutcomes"].size(), 1u) << receipt_doc;
  EXPECT_EQ(receipt_doc["orderOutcomes"][0]["succeeded"], true);
  ASSERT_EQ(receipt_doc["positionOutcomes"].size(), 1u) << receipt_doc;
  EXPECT_EQ(receipt_doc["positionOutcomes"][0]["succeeded"], true);
  EXPECT_FALSE(order_open());
  EXPECT_EQ(btc_position(), 0.0);
}

TEST_F(SafeUninstall, ALiveCoresRefusedCloseIsClosedDirectly) {
  save_keys();
  auto core = start_core(kUser, kDevice);
  ASSERT_EQ(core_status()["isPaperTrading"], false);
  // The core's close is refused once; it answers 200 with "success": false.
  exchange_.script_fault(SimFault::exchange_error(-2019).on("/fapi/v1/order", "POST"));
  const json args = {{"userCode", kUser}, {"deviceId", kDevice}, {"cancelOrders", true}, {"closePositions", true}};
  ProcessResult r = invoke("execute_safe_uninstall", args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(core->wait_for_error_output("[Real Panic] Close LONG failed for BTCUSDT", 10s)) << core->err_so_far();
  const json receipt_doc = json::parse(read_text(receipt()));
  EXPECT_EQ(receipt_doc["canceledByCore"], true);  // the live core's cancel succeeded
  EXPECT_EQ(receipt_doc["closedByCore"], false);
  EXPECT_TRUE(receipt_doc["orderOutcomes"].empty()) << receipt_doc;
  ASSERT_EQ(receipt_doc["positionOutcomes"].size(), 1u) << receipt_doc;
  EXPECT_EQ(receipt_doc["positionOutcomes"][0]["succeeded"], true);
  EXPECT_EQ(receipt_doc["localCoreStop"], "stopped");
  EXPECT_FALSE(order_open());
  EXPECT_EQ(btc_position(), 0.0);
}

TEST_F(SafeUninstall, WithoutAUserCodeItActsForTheCoresUserAsTheSummaryShowed) {
  save_keys();
  auto core = start_core(kUser, kDevice);
  ASSERT_EQ(core_status()["isPaperTrading"], false);
  // No sign-in token, no vds_state.json, and the dialog gives no user code.
  ProcessResult r = invoke("execute_safe_uninstall", {{"closePositions", true}}, {{"AUTH_TOKEN", ""}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), json({{"handedOff", true}, {"uninstallerPath", (app_ / "uninstall").string()}}));
  EXPECT_TRUE(eventually([&] { return platform::process_ended(core->pid()); }));
  EXPECT_TRUE(core->wait_for_output("[/api/panic-close]", 10s)) << core->out_so_far();
  const json receipt_doc = json::parse(read_text(receipt()));
  EXPECT_EQ(receipt_doc["userCode"], kUser);
  EXPECT_EQ(receipt_doc["deviceId"], kDevice);
  EXPECT_EQ(receipt_doc["closedByCore"], true);
  EXPECT_TRUE(receipt_doc["positionOutcomes"].empty()) << receipt_doc;
  EXPECT_EQ(receipt_doc["localCoreStop"], "stopped");  // its own shutdown, asked
  EXPECT_EQ(btc_position(), 0.0);
}

TEST_F(SafeUninstall, TheReceiptSaysWhatTheForcedStopDid) {
  // A core that no longer answers (stopped by SIGSTOP) is ended by signal when it is proven
  // this user's by its command line, and left as it is otherwise.
  struct Case {
    const char* name;
    const char* core_user;
    const char* core_device;
    const char* stop;
    bool ends;
  };
  const Case cases[] = {
      {"this user's core", kUser, kDevice, "force_stopped", true},
      {"another user's core", kOtherUser, kOtherDevice, "still_running", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = start_core(c.core_user, c.core_device, {"--paper"});
    core->send_signal(SIGSTOP);
    ProcessResult r = invoke("execute_safe_uninstall", {{"userCode", kUser}, {"deviceId", kDevice}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const json receipt_doc = json::parse(read_text(receipt()));
    EXPECT_EQ(receipt_doc["localCoreStop"], c.stop);
    EXPECT_EQ(platform::process_ended(core->pid()), c.ends);
    core->send_signal(SIGKILL);
    end_cores();
    fs::remove(receipt());
  }
}

TEST_F(SafeUninstall, AnotherUsersCoreIsLeftAloneAndWithoutAnUninstallerNothingIsHandedOver) {
  save_keys();
  fs::remove(app_ / "uninstall");
  auto other = start_core(kOtherUser, kOtherDevice, {"--paper"});
  const json args = {{"userCode", kUser}, {"deviceId", kDevice}, {"closePositions", true}};
  ProcessResult r = invoke("execute_safe_uninstall", args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), json({{"devModeNoUninstaller", true}, {"handedOff", false}}));
  EXPECT_FALSE(fs::exists(receipt()));
  EXPECT_EQ(core_status()["userCode"], kOtherUser);  // still running
  EXPECT_EQ(btc_position(), 0.0);  // closed on the exchange instead
}

TEST_F(SafeUninstall, AnUninstallerThatCannotStartIsTheErrorAndTheReceiptStays) {
  std::ofstream(app_ / "uninstall", std::ios::trunc) << "#!/nonexistent/interpreter\n";
  fs::permissions(app_ / "uninstall", fs::perms::owner_all);
  ProcessResult r = invoke("execute_safe_uninstall", {{"userCode", kUser}, {"deviceId", kDevice}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Failed to start uninstaller " + (app_ / "uninstall").string() + ": "), std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(receipt()));
}

}  // namespace core_link_accounts_process_test
}  // namespace quorvel::testing
