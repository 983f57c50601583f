#pragma once
// quorvel-core as a real process for the integration tests: the exchange simulator and the
// cloud stand-in as its peers, the core started with an environment pointing at them, commands
// queued at the stand-in's control route, acknowledgements read back from it, and the core
// stopped with SIGTERM at the end.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {

// The line the core writes once every background task runs.
inline constexpr const char* kCoreReady = "🚀 All engine background tasks successfully running.";

// Milliseconds since the epoch, the way commands are dated.
std::int64_t wall_ms();

// Who the core runs as, and the exchange keys it is handed (none when api_key is empty).
struct CoreIdentity {
  std::string user;
  std::string device;
  std::string token;
  std::string device_secret;
  std::string api_key{};
  std::string secret_key{};
};

// Makes the user and the device known to the cloud stand-in and, when the identity has keys,
// the keys known to the exchange simulator.
void register_core(const CoreIdentity& identity, ExchangeSim& exchange, CloudSim& cloud);

// The core's options: home, data and work folders under dir (created here), the credentials,
// both peers' client environment, the identity's flags, a free port, and extra_args after them.
// Points the on-chain analyzer's public services at a closed loopback port, so its feeds
// fail at once and no test run reaches out to the internet.
void use_offline_public_feeds(ProcessOptions& options);

ProcessOptions core_process_options(const std::filesystem::path& dir, const CoreIdentity& identity,
                                    const ExchangeSim& exchange, const CloudSim& cloud,
                                    const std::vector<std::string>& extra_args = {});

// The built quorvel-core started with the options (not yet waited for).
// The core program the process tests start: QUORVEL_TEST_CORE_PROGRAM when set (to measure
// a release build against the stand-ins), else the one built beside the tests.
std::string core_program();
std::unique_ptr<ChildProcess> launch_core(const ProcessOptions& options);

// What the core writes (to its error output) before it ends when its port is taken.
inline constexpr const char* kCorePortTaken = "is already in use by another running instance";

// The port the options start the core on (--port), or 0.
std::uint16_t core_port_of(const ProcessOptions& options);

// Starts `program` with the options and waits until `up` holds for it. The port in the
// options was free when it was chosen; on a busy machine another process may take it before
// the core listens, and the core then ends at once saying so. Where `may_move_port`, the core
// is started again on another free port (up to three tries) and the options' --port and
// QUORVEL_PORT follow it; a port the test names itself is never moved. A core that never came
// up is a test failure that shows its output.
std::unique_ptr<ChildProcess> launch_core_listening(const std::string& program, ProcessOptions& options,
                                                    const std::function<bool(ChildProcess&)>& up,
                                                    std::chrono::milliseconds timeout, bool may_move_port = true);

// The acknowledgement of the command id once the stand-in holds it; nothing at the time-out.
std::optional<nlohmann::json> wait_for_ack(const CloudSim& cloud, const std::string& device, const std::string& id,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Queues the commands for the device the way the panel's side does it: the stand-in's control
// route, through a client that trusts the stand-in's CA.
void queue_at_cloud(runtime::Runtime& rt, net::HttpClient& client, const CloudSim& cloud, const std::string& device,
                    const nlohmann::json& commands);

// Ends the core with SIGTERM and expects status 0.
void stop_core(ChildProcess& core);

// A fixture with the core running against both peers and a client of the stand-in's control
// routes. A test's SetUp registers the identity (register_core), prepares the peers, then
// calls start_core.
class CoreProcessTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Starts the core as the identity with extra_args and waits for it to be ready.
  void start_core(const CoreIdentity& identity, const std::vector<std::string>& extra_args = {});

  void queue(const nlohmann::json& commands);

  // The paper account's state file of `user` in this test's data folder (the folder made), for
  // an account seeded before the core starts.
  std::filesystem::path paper_state_file(const std::string& user) const;

  std::map<std::string, nlohmann::json> acks() const { return cloud_.command_acks(device_); }

  TempDir dir_;
  ExchangeSim exchange_;
  CloudSim cloud_;
  runtime::Runtime rt_{2};
  std::unique_ptr<net::HttpClient> client_;
  std::unique_ptr<ChildProcess> core_;
  std::string device_;
  std::string core_port_;  // the port of the core's local interface, once start_core ran
  bool stopped_ = false;  // the test ended the core itself
};

}  // namespace quorvel::testing
