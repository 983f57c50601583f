// quorvel-core as a real process against the loopback exchange simulator and cloud stand-in:
// once the engine is armed the supervisor's first pass runs at once and scales the volume
// limits of the user's settings to the account's balance, in paper mode (the paper account's
// balance, with the paper balance history file in the data folder) and in live mode (the
// exchange's balance); a switch to the mode already active keeps the history the core holds.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/net/core_process_harness.hpp"

namespace quorvel::testing {
namespace core_supervisor_process_test {
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kUser = "USR500031";
constexpr const char* kDevice = "QV5031";
constexpr const char* kToken = "core-supervisor-token-0123456789";
constexpr const char* kDeviceSecret = "core-supervisor-device-secret-01";
constexpr const char* kApiKey = "supervisorApiKey0123456789";
constexpr const char* kSecretKey = "supervisorSecretKey0123456789";

// Base values that differ from the current limits at any balance, so the first pass writes.
const json kVolumeSettings = {{"upperVolumeLimitPerOrder", 50},  {"upperVolumeLimitPerBuyOrder", 50},
                              {"volumeBaseSell", 50},            {"volumeBaseBuy", 40},
                              {"volumeBaseMax", 100},            {"volumeBaseMin", 15}};

bool file_named_under(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == name && fs::file_size(it->path(), ec) > 2) return true;
  }
  return false;
}

// The points of a balance history file, when it holds a JSON array.
std::optional<json> history_points(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  json points = json::parse(text.str(), nullptr, false);
  if (points.is_discarded() || !points.is_array()) return std::nullopt;
  return points;
}

class CoreSupervisorProcess : public CoreProcessTest {};

TEST_F(CoreSupervisorProcess, PaperModeTheFirstPassScalesTheLimitsAndKeepsTheHistory) {
  const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret};
  register_core(identity, exchange_, cloud_);
  cloud_.set_settings(kUser, kVolumeSettings);
  start_core(identity, {"--paper"});
  // A fresh paper account holds 1000: ceiling 100, delta 0, the base values themselves.
  ASSERT_TRUE(core_->wait_for_output(
      "📈 [Core] In-Memory Volume Limit Scaled: balance=1000.00 (tbRound=1000), SPO=50.00, BPO=40.00 "
      "(Base: 50/100, 40/100, delta=0)",
      30s))
      << core_->out_so_far();
  const std::string history = fmt::format("balance_history_paper_{}.json", kUser);
  EXPECT_TRUE(eventually([&] { return file_named_under(dir_.path() / "data", history); }, 10s));
}

TEST_F(CoreSupervisorProcess, ASwitchToTheModeAlreadyActiveKeepsTheHistoryInMemory) {
  const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret};
  register_core(identity, exchange_, cloud_);
  start_core(identity, {"--paper"});
  const fs::path file = dir_.path() / "data" / "QUORVEL" / fmt::format("balance_history_paper_{}.json", kUser);
  std::optional<json> first;
  ASSERT_TRUE(eventually([&] { return (first = history_points(file)) && !first->empty(); }, 30s)) << core_->out_so_far();
  const json held = first->back();

  // The file without the newest point: its save is still on the way when the switch comes.
  json without = *first;
  without.erase(without.end() - 1);
  {
    std::ofstream out(file, std::ios::trunc);
    out << without.dump();
  }
  queue(json::array({{{"cmd", "setPaperMode"},
                      {"cmdId", "same-mode-1"},
                      {"timestamp", wall_ms()},
                      {"payload", {{"isPaperTrading", true}}}}}));
  const std::optional<json> ack = wait_for_ack(cloud_, kDevice, "same-mode-1", 30s);
  ASSERT_TRUE(ack) << core_->out_so_far();
  EXPECT_EQ((*ack)["isPaperTrading"], true) << ack->dump();

  // The next point joins the history the core held, and its save writes both.
  std::optional<json> after;
  ASSERT_TRUE(eventually([&] { return (after = history_points(file)) && after->size() > without.size() + 1; }, 60s))
      << (after ? after->dump() : "no file") << "\n" << core_->out_so_far();
  EXPECT_EQ((*after)[without.size()], held) << after->dump();
}

TEST_F(CoreSupervisorProcess, LiveModeTheFirstPassScalesTheLimitsToTheExchangeBalance) {
  const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret, kApiKey, kSecretKey};
  register_core(identity, exchange_, cloud_);
  exchange_.set_futures_balance("USDT", 2345.67);
  cloud_.set_settings(kUser, kVolumeSettings);
  start_core(identity);
  // 2345.67: tbRound 2300, ceiling 230, delta 130, floor 145.
  ASSERT_TRUE(core_->wait_for_output(
      "📈 [Core] In-Memory Volume Limit Scaled: balance=2345.67 (tbRound=2300), SPO=180.00, BPO=170.00 "
      "(Base: 50/100, 40/100, delta=130)",
      30s))
      << core_->out_so_far();
}

}  // namespace core_supervisor_process_test
}  // namespace quorvel::testing
