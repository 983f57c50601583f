// The position mode commands, the connection test and the deposit address through
// quorvel-invoke as a real process, against the exchange simulator over TLS: the keys saved by
// the key form's command for two users, each user's switch, read and deposit address signed
// with that user's keys, a named user without keys refused, and the connection test during
// an exchange ban answering the ban without a probe.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/net/exchange_sim.hpp"
#include "support/net/invoke_against_sim.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace desktop_trading_mode_process_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The two users' keys differ, so a request signed for the wrong user shows up in the lists that
// keys_sent_to returns.
constexpr const char* kKeyA = "aKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefg";
constexpr const char* kSecretA = "aSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abc";
constexpr const char* kKeyB = "bKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdefg";
constexpr const char* kSecretB = "bSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abc";
// The same path serves the switch (POST) and the read (GET), so checks on it have to name the
// method as well.
constexpr const char* kDual = "/fapi/v1/positionSide/dual";
constexpr const char* kDeposit = "/sapi/v1/capital/deposit/address";
// Bound for a broken run only: the run ends when its script has.
constexpr auto kRunBound = 90s;

// A line that isn't JSON keeps its place as a discarded value, so later answers don't move to a
// wrong index.
std::vector<json> answers_of(const std::string& out) {
  std::vector<json> answers;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) answers.push_back(json::parse(line, nullptr, false));
  return answers;
}

std::string line(const std::string& command, const json& args = json::object()) {
  return command + " " + args.dump() + "\n";
}

// The user code here is what later commands pass as userCode to choose whose keys they sign with.
std::string save_keys(const std::string& user, const std::string& key, const std::string& secret) {
  return line("save_user_api_credentials", {{"userCode", user}, {"apiKey", key}, {"secretKey", secret}});
}

class TradingModeProcess : public ::testing::Test {
 protected:
  // Both accounts exist at the exchange from the start, so a refusal for a missing user comes from
  // the tool's own saved keys.
  void SetUp() override {
    sim_.add_api_key(kKeyA, kSecretA);
    sim_.add_api_key(kKeyB, kSecretB);
  }

  ProcessResult run_script(const std::string& text) {
    ProcessOptions o = invoke_options(sim_, dir_.path());
    // Points the connectivity probe at the simulator, so the connection test doesn't depend on the
    // machine's own network.
    o.env["QUORVEL_CONNECTIVITY_PROBE_URL"] = sim_.rest_url() + "/site";
    o.timeout = kRunBound;
    return run_invoke_script(std::move(o), dir_.path(), text);
  }

  // Lists the API key of each matching request in the order the simulator recorded them. A request
  // without the header gives an empty string instead of being skipped, so an unsigned call still
  // breaks the comparison.
  std::vector<std::string> keys_sent_to(const std::string& path, const std::string& method) {
    std::vector<std::string> keys;
    for (const auto& r : sim_.requests())
      if (r.path == path && r.method == method) keys.push_back(r.header("X-MBX-APIKEY").value_or(""));
    return keys;
  }

  TempDir dir_;
  ExchangeSim sim_;
};

TEST_F(TradingModeProcess, EachUsersCommandsSignWithThatUsersKeys) {
  // The order matters: alice's switch comes before her read, which is to be served from the stored
  // mode, and before bob's switch, which is to find hedge mode already on.
  const ProcessResult r = run_script(
      save_keys("alice", kKeyA, kSecretA) + save_keys("bob", kKeyB, kSecretB) +
      line("set_futures_position_mode", {{"userCode", "alice"}, {"dual", true}}) +
      line("get_futures_position_mode", {{"userCode", "alice"}}) +
      line("set_futures_position_mode", {{"userCode", "bob"}, {"dual", true}}) +
      line("fetch_binance_trc20_deposit_address", {{"userCode", "alice"}}) +
      line("fetch_binance_trc20_deposit_address", {{"userCode", "bob"}}) +
      line("fetch_binance_trc20_deposit_address", {{"userCode", "carol"}}) + line("debug_position_mode") +
      line("test_binance_connection"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> a = answers_of(r.out);
  // Two saves, three position mode commands, three deposit addresses, the debug command and the
  // connection test make ten. The check is fatal because the lines below index up to a[9].
  ASSERT_EQ(a.size(), 10u) << r.out;
  EXPECT_EQ(a[0], (json{{"ok", "User API credentials saved"}}));
  EXPECT_EQ(a[1], (json{{"ok", "User API credentials saved"}}));
  EXPECT_EQ(a[2], (json{{"ok", true}}));
  EXPECT_EQ(a[3], (json{{"ok", true}})) << "read from the mode the switch stored";
  EXPECT_EQ(a[4], (json{{"ok", true}})) << "already in hedge mode: the exchange's -4059 is success";
  EXPECT_EQ(a[5], (json{{"ok", sim_deposit_address(kKeyA, "USDT", "TRX")}}));
  EXPECT_EQ(a[6], (json{{"ok", sim_deposit_address(kKeyB, "USDT", "TRX")}}));
  // Carol never saved keys. The tool must refuse her by name and not fall back on another user's
  // keys; the deposit requests counted below contain only alice's and bob's.
  EXPECT_EQ(a[7], (json{{"error", "no exchange keys saved for carol"}}));
  EXPECT_EQ(a[8], (json{{"error", "Failed to load credentials"}}));
  EXPECT_EQ(a[9], (json{{"ok", true}}));

  // Bob's switch changed nothing, yet it must still have reached the exchange under his own key,
  // after alice's.
  EXPECT_EQ(keys_sent_to(kDual, "POST"), (std::vector<std::string>{kKeyA, kKeyB}));
  // No GET at all shows that alice's read was answered without asking the exchange.
  EXPECT_TRUE(keys_sent_to(kDual, "GET").empty());
  EXPECT_EQ(keys_sent_to(kDeposit, "GET"), (std::vector<std::string>{kKeyA, kKeyB}));
  // The connection test sends a single ping, and no other command in the script adds one.
  EXPECT_EQ(sim_.request_count("/fapi/v1/ping"), 1u);
  EXPECT_EQ(r.err.find(kSecretA), std::string::npos);
  EXPECT_EQ(r.err.find(kSecretB), std::string::npos);
}

TEST_F(TradingModeProcess, DuringAnExchangeBanTheConnectionTestAnswersTrueAndSendsNothing) {
  // The ban ends 600,000 ms, ten minutes, after the simulator's present time. That is well beyond
  // the 90 s run bound, so it can't lapse while the script runs.
  sim_.set_ip_ban(SimMarket::futures, sim_.now_ms() + 600'000);
  // The position mode read goes first so that the tool meets the ban in this same run, before the
  // connection test has to answer.
  const ProcessResult r = run_script(save_keys("alice", kKeyA, kSecretA) +
                                     line("get_futures_position_mode", {{"userCode", "alice"}}) +
                                     line("test_binance_connection"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<json> a = answers_of(r.out);
  ASSERT_EQ(a.size(), 3u) << r.out;
  // Fatal, because a[1] is const and indexing a const JSON object with a missing key is undefined
  // behaviour.
  ASSERT_TRUE(a[1].contains("error")) << a[1];
  EXPECT_NE(a[1]["error"].get<std::string>().find("banned until"), std::string::npos) << a[1];
  // The ban proves the machine online: the page hears true, and no probe goes out.
  EXPECT_EQ(a[2], (json{{"ok", true}})) << a[2];
  // Checked for the futures and the spot ping path, so a probe moved to the other market would be
  // noticed too.
  EXPECT_EQ(sim_.request_count("/fapi/v1/ping"), 0u);
  EXPECT_EQ(sim_.request_count("/api/v3/ping"), 0u);
}

}  // namespace desktop_trading_mode_process_test
}  // namespace quorvel::testing
