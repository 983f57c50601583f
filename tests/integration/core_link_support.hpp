#pragma once
// The rig of the core link's process tests: the desktop program's commands run through
// quorvel-invoke from a program folder of their own (quorvel-invoke and quorvel-core side by
// side there, as an installation has them), against the exchange simulator and the cloud
// stand-in, with the local core's port a free one; cores the test starts itself run on the
// same user data; every core of the rig is ended when a test ends.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "platform/core_process.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/core_process_harness.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {

namespace core_link_rig {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kUser = "USR38";
inline constexpr const char* kDevice = "QV0038";
inline constexpr const char* kToken = "core-link-token-usr38-0123456789";
inline constexpr const char* kDeviceSecret = "core-link-device-secret-qv0038-01";
inline constexpr const char* kOtherUser = "USR77";
inline constexpr const char* kOtherDevice = "QV0077";
inline constexpr const char* kApiKey = "CORELINKAPIKEY0123456789abcdef";
inline constexpr const char* kSecretKey = "CORELINKSECRET0123456789abcdef";
inline constexpr const char* kIpcSecret = "core-link-ipc-secret-0123456789abcdef0123";

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The user data of one machine: the folders quorvel-invoke --data-dir makes.
inline std::map<std::string, std::string> data_env(const fs::path& data) {
  return {{"HOME", (data / "home").string()},           {"XDG_DATA_HOME", (data / "data").string()},
          {"XDG_CONFIG_HOME", (data / "config").string()}, {"XDG_CACHE_HOME", (data / "cache").string()},
          {"XDG_STATE_HOME", (data / "state").string()}};
}

// A program file of the build put into a folder: a hard link (a copy across file systems).
inline void place_program(const fs::path& built, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code ec;
  fs::create_hard_link(built, to, ec);
  if (ec) fs::copy_file(built, to, fs::copy_options::overwrite_existing);
}

class CoreLinkRig : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.add_user(kUser, kToken);
    cloud_.add_device(kDevice, kDeviceSecret, kUser);
    cloud_.add_user(kOtherUser, "core-link-token-usr77-0123456789");
    cloud_.add_device(kOtherDevice, "core-link-device-secret-qv0077-01", kOtherUser);
    exchange_.add_api_key(kApiKey, kSecretKey);
    place_program(built_program("tests/quorvel-invoke"), app_ / "quorvel-invoke");
    place_program(core_program(), app_ / "quorvel-core");
    fs::create_directories(tmp_);
    fs::create_directories(work_);
    for (const auto& [name, path] : data_env(data_)) fs::create_directories(path);
    port_ = free_loopback_port();
    ports_.insert(port_);
    net::HttpClientOptions o;
    o.total_timeout = 5s;
    client_ = std::make_unique<net::HttpClient>(net::HttpClient::create(rt_.executor(), o).value());
  }

  void TearDown() override { end_cores(); }

  // The environment the desktop program runs with: the stand-ins, the local core's port,
  // the shared local secret, the user's sign-in and device secret, a temporary folder.
  std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> e;
    e["PATH"] = "/usr/bin:/bin";
    e["QUORVEL_SECRET_SERVICE"] = "off";
    e["QUORVEL_PORT"] = std::to_string(port_);
    e["CORE_IPC_SECRET"] = kIpcSecret;
    e["AUTH_TOKEN"] = kToken;
    e["DEVICE_SECRET"] = kDeviceSecret;
    e["TMPDIR"] = tmp_.string();
    e["QUORVEL_SERVER_ENV_FILE"] = (dir_ / "no-server.env").string();
    for (const auto& [n, v] : cloud_.client_environment()) e[n] = v;
    e["VDS_API_BASE"] = cloud_.base_url();
    for (const auto& [n, v] : exchange_.client_environment()) e[n] = v;
    ProcessOptions feeds;
    use_offline_public_feeds(feeds);
    for (const auto& [n, v] : feeds.env) e[n] = v;
    for (const auto& [n, v] : extra) e[n] = v;
    return e;
  }

  ProcessOptions invoke_options(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& extra_env = {}) const {
    ProcessOptions o;
    o.env = env(extra_env);
    o.cwd = work_.string();
    o.args = {"--data-dir", data_.string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.timeout = 120s;
    return o;
  }

  // One command through quorvel-invoke run from the program folder.
  ProcessResult invoke(const std::string& command, const json& args = json::object(),
                       const std::map<std::string, std::string>& extra_env = {}) {
    return run_process((app_ / "quorvel-invoke").string(), invoke_options({command, args.dump()}, extra_env));
  }

  // The answer of a call that must succeed.
  json answer_of(const std::string& command, const json& args = json::object(),
                 const std::map<std::string, std::string>& extra_env = {}) {
    ProcessResult r = invoke(command, args, extra_env);
    EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.err;
    json out = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << command << ": " << r.out << "\n" << r.err;
    return out;
  }

  // The lines as one script in one process: {"ok":…} or {"error":…} per line.
  std::vector<json> script(const std::vector<std::string>& lines, ProcessResult* raw = nullptr,
                           const std::map<std::string, std::string>& extra_env = {}) {
    const fs::path file = dir_ / "script.txt";
    {
      std::ofstream out(file, std::ios::trunc);
      for (const auto& line : lines) out << line << "\n";
    }
    ProcessResult r = run_process((app_ / "quorvel-invoke").string(), invoke_options({"--script", file.string()}, extra_env));
    std::vector<json> answers;
    for (const auto& line : lines_of(r.out)) answers.push_back(json::parse(line, nullptr, false));
    if (raw) *raw = std::move(r);
    return answers;
  }

  // A core the test starts itself, as this user's machine runs it (the same user data).
  std::unique_ptr<ChildProcess> start_core(const std::string& user, const std::string& device,
                                           const std::vector<std::string>& extra_args = {},
                                           const std::map<std::string, std::string>& extra_env = {},
                                           std::optional<std::uint16_t> port = std::nullopt,
                                           std::optional<fs::path> data = std::nullopt) {
    const std::uint16_t on = port.value_or(port_);
    ports_.insert(on);
    ProcessOptions o;
    o.env = env(extra_env);
    for (const auto& [n, v] : data_env(data.value_or(data_))) o.env[n] = v;
    o.env["QUORVEL_PORT"] = std::to_string(on);
    o.cwd = work_.string();
    o.args = {"--mode", "local", "--user-code", user, "--device-id", device, "--port", std::to_string(on)};
    o.args.insert(o.args.end(), extra_args.begin(), extra_args.end());
    // A port the test names stays; the fixture's own moves when another process took it.
    auto core = launch_core_listening(
        (app_ / "quorvel-core").string(), o,
        [&](ChildProcess&) { return core_answer(core_port_of(o), o.env["CORE_IPC_SECRET"]).has_value(); }, 60s,
        !port.has_value());
    if (!port) {
      port_ = core_port_of(o);
      ports_.insert(port_);
    }
    return core;
  }

  // The core's /api/status answer on the port (any status), or none.
  std::optional<net::HttpResponse> core_answer(std::uint16_t port, const std::string& secret = kIpcSecret,
                                               const std::string& route = "/api/status") {
    net::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + route;
    request.headers.emplace_back("X-Core-Secret", secret);
    request.timeout = 3s;
    auto answer = rt_.block_on(client_->send(std::move(request)));
    if (!answer) return std::nullopt;
    return std::move(*answer);
  }

  json core_status(std::uint16_t port = 0) {
    auto answer = core_answer(port ? port : port_);
    if (!answer || !answer->ok()) return json();
    return json::parse(answer->body, nullptr, false);
  }

  // Our core program's processes on the port.
  std::vector<pid_t> cores_on(std::uint16_t port) {
    std::vector<pid_t> out;
    for (pid_t pid : platform::processes_listening_on(port))
      if (platform::runs_program(pid, {app_ / "quorvel-core"})) out.push_back(pid);
    return out;
  }

  bool all_ended(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids)
      if (!platform::process_ended(pid)) return false;
    return true;
  }

  // Every core of the rig's ports and user data, ended.
  void end_cores() {
    // A core a command launched may still be starting on a loaded machine, neither serving a
    // port nor holding the data folder's lock yet: every live process of the rig's core
    // program counts, and the sweep goes on until none is left.
    for (int round = 0; round < 5; ++round) {
      std::set<pid_t> pids;
      for (std::uint16_t port : ports_)
        for (pid_t pid : cores_on(port)) pids.insert(pid);
      for (pid_t pid : platform::processes_locking(data_ / "data" / "QUORVEL" / "core.lock"))
        if (platform::runs_program(pid, {app_ / "quorvel-core"})) pids.insert(pid);
      for (pid_t pid : running_cores()) pids.insert(pid);
      if (pids.empty()) return;
      for (pid_t pid : pids) platform::kill_process(pid);
      eventually([&] { return all_ended({pids.begin(), pids.end()}); }, 20s);
    }
    ADD_FAILURE() << "cores of the rig still running after five sweeps";
  }

  // Every live process started from this rig's core program. By the path it was started from
  // only: the rigs of tests running beside this one link the same program file, so its file
  // alone would name their cores too.
  std::vector<pid_t> running_cores() {
    std::vector<pid_t> out;
    const std::string program = (app_ / "quorvel-core").lexically_normal().string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_ec;
      std::string exe = fs::read_symlink(entry.path() / "exe", link_ec).string();
      if (link_ec) continue;
      if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - std::string_view(" (deleted)").size());
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (exe == program && !platform::process_ended(pid)) out.push_back(pid);
    }
    return out;
  }

  TempDir dir_;
  ExchangeSim exchange_;
  CloudSim cloud_;
  fs::path app_ = dir_ / "app";
  fs::path data_ = dir_ / "data";
  fs::path tmp_ = dir_ / "tmp";
  fs::path work_ = dir_ / "work";
  std::uint16_t port_ = 0;
  std::set<std::uint16_t> ports_;
  runtime::Runtime rt_{2};
  std::unique_ptr<net::HttpClient> client_;
};

}  // namespace core_link_rig
}  // namespace quorvel::testing
