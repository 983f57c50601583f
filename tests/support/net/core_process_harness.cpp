#include "support/net/core_process_harness.hpp"

#include <cstdlib>

#include <signal.h>

#include "paper_trading/account.hpp"
#include "support/eventually.hpp"

namespace quorvel::testing {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void register_core(const CoreIdentity& identity, ExchangeSim& exchange, CloudSim& cloud) {
  if (!identity.api_key.empty()) exchange.add_api_key(identity.api_key, identity.secret_key);
  cloud.add_user(identity.user, identity.token);
  cloud.add_device(identity.device, identity.device_secret, identity.user);
}

void use_offline_public_feeds(ProcessOptions& options) {
  for (const char* name : {"QUORVEL_ONCHAIN_FEAR_GREED_URL", "QUORVEL_ONCHAIN_CHAIN_STATS_URL",
                           "QUORVEL_ONCHAIN_DEFI_TVL_URL", "QUORVEL_ONCHAIN_ETH_RPC_URL_1",
                           "QUORVEL_ONCHAIN_ETH_RPC_URL_2", "QUORVEL_ONCHAIN_ETH_RPC_URL_3"})
    options.env[name] = "https://127.0.0.1:9";
}

ProcessOptions core_process_options(const fs::path& dir, const CoreIdentity& identity, const ExchangeSim& exchange,
                                    const CloudSim& cloud, const std::vector<std::string>& extra_args) {
  for (const char* sub : {"home", "data", "work"}) fs::create_directories(dir / sub);
  ProcessOptions options;
  options.env["PATH"] = "/usr/bin:/bin";
  options.env["HOME"] = (dir / "home").string();
  options.env["XDG_DATA_HOME"] = (dir / "data").string();
  options.env["QUORVEL_SECRET_SERVICE"] = "off";
  options.env["AUTH_TOKEN"] = identity.token;
  options.env["DEVICE_SECRET"] = identity.device_secret;
  if (!identity.api_key.empty()) {
    options.env["BINANCE_API_KEY"] = identity.api_key;
    options.env["BINANCE_SECRET_KEY"] = identity.secret_key;
  }
  for (const auto& [name, value] : exchange.client_environment()) options.env[name] = value;
  for (const auto& [name, value] : cloud.client_environment()) options.env[name] = value;
  use_offline_public_feeds(options);
  options.cwd = (dir / "work").string();
  options.args = {"--user-code", identity.user, "--device-id", identity.device,
                  "--port", std::to_string(free_loopback_port())};
  options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
  return options;
}

std::string core_program() {
  const char* chosen = std::getenv("QUORVEL_TEST_CORE_PROGRAM");
  if (chosen && *chosen) return chosen;
  return built_program("src/bin/core/quorvel-core");
}

std::unique_ptr<ChildProcess> launch_core(const ProcessOptions& options) {
  return std::make_unique<ChildProcess>(core_program(), options);
}

std::uint16_t core_port_of(const ProcessOptions& options) {
  for (std::size_t i = 0; i + 1 < options.args.size(); ++i)
    if (options.args[i] == "--port") return static_cast<std::uint16_t>(std::stoi(options.args[i + 1]));
  return 0;
}

std::unique_ptr<ChildProcess> launch_core_listening(const std::string& program, ProcessOptions& options,
                                                    const std::function<bool(ChildProcess&)>& up,
                                                    std::chrono::milliseconds timeout, bool may_move_port) {
  for (int attempt = 1;; ++attempt) {
    auto core = std::make_unique<ChildProcess>(program, options);
    bool taken = false;
    const bool settled = eventually(
        [&] {
          if (up(*core)) return true;
          taken = core->err_so_far().find(kCorePortTaken) != std::string::npos ||
                  core->out_so_far().find(kCorePortTaken) != std::string::npos;
          return taken;
        },
        timeout);
    if (settled && taken && may_move_port && attempt < 3) {
      core->wait(10s);
      const std::string port = std::to_string(free_loopback_port());
      for (std::size_t i = 0; i + 1 < options.args.size(); ++i)
        if (options.args[i] == "--port") options.args[i + 1] = port;
      if (options.env.count("QUORVEL_PORT")) options.env["QUORVEL_PORT"] = port;
      continue;
    }
    EXPECT_TRUE(settled && !taken) << core->out_so_far() << core->err_so_far();
    return core;
  }
}

std::optional<json> wait_for_ack(const CloudSim& cloud, const std::string& device, const std::string& id,
                                 std::chrono::milliseconds timeout) {
  std::optional<json> found;
  eventually([&] {
    auto acks = cloud.command_acks(device);
    auto it = acks.find(id);
    if (it == acks.end()) return false;
    found = it->second;
    return true;
  }, timeout);
  return found;
}

void queue_at_cloud(runtime::Runtime& rt, net::HttpClient& client, const CloudSim& cloud, const std::string& device,
                    const json& commands) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = cloud.base_url() + "/control/commands?deviceId=" + device + "&source=core";
  request.headers = {{"X-Control-Token", cloud.control_token()}, {"Content-Type", "application/json"}};
  request.body = commands.dump();
  auto answer = rt.block_on(client.send(std::move(request)));
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->status, 200) << answer->body;
}

void stop_core(ChildProcess& core) {
  core.send_signal(SIGTERM);
  ProcessResult result = core.wait(60s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

void CoreProcessTest::TearDown() {
  if (!core_ || stopped_) return;
  stop_core(*core_);
}

void CoreProcessTest::start_core(const CoreIdentity& identity, const std::vector<std::string>& extra_args) {
  device_ = identity.device;
  ProcessOptions options = core_process_options(dir_.path(), identity, exchange_, cloud_, extra_args);
  core_ = launch_core_listening(
      core_program(), options,
      [](ChildProcess& core) { return core.out_so_far().find(kCoreReady) != std::string::npos; }, 60s);
  core_port_ = std::to_string(core_port_of(options));
  ASSERT_NE(core_->out_so_far().find(kCoreReady), std::string::npos) << core_->out_so_far();

  net::HttpClientOptions client_options;
  client_options.ca_file = cloud_.ca_file().string();
  auto client = net::HttpClient::create(rt_.executor(), client_options);
  ASSERT_TRUE(client) << client.error();
  client_ = std::make_unique<net::HttpClient>(std::move(*client));
}

std::filesystem::path CoreProcessTest::paper_state_file(const std::string& user) const {
  const std::filesystem::path folder = dir_ / "data" / "QUORVEL";
  std::filesystem::create_directories(folder);
  return folder / paper_trading::paper_state_file_name(user);
}

void CoreProcessTest::queue(const json& commands) { queue_at_cloud(rt_, *client_, cloud_, device_, commands); }

}  // namespace quorvel::testing
