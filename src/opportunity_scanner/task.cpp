#include "opportunity_scanner/task.hpp"

#include <cctype>

#include <fmt/format.h>

#include "base/log.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "net/http_client.hpp"
#include "security/text.hpp"
#include "sync_gateway/cloud_http.hpp"

namespace quorvel::opportunity_scanner {
namespace {

using namespace std::chrono_literals;

constexpr auto kLookupTimeout = 4s;
constexpr const char* kTaskTag = "[Core Opportunity Scanner] ";

ScanInputs scan_inputs_of(const ScannerTaskInputs& task, const std::string& device_id) {
  ScanInputs inputs(task.client);
  inputs.device_id = device_id;
  inputs.cloud_base = task.cloud_base;
  inputs.user_code = task.user_code;
  inputs.opportunities = task.opportunities;
  inputs.last_scan_time = task.last_scan_time;
  inputs.gateway = task.gateway;
  inputs.clock = task.clock;
  return inputs;
}

bool is_running(const ScannerTaskInputs& inputs) { return inputs.running && inputs.running->load(); }

}  // namespace

std::int64_t seconds_until_minute_two(std::int64_t now_ms) {
  std::int64_t seconds = now_ms / 1000;
  if (now_ms < 0 && now_ms % 1000 != 0) --seconds;
  const std::int64_t m = ((seconds / 60) % 60 + 60) % 60;
  const std::int64_t s = (seconds % 60 + 60) % 60;
  const std::int64_t wait = ((m < 2 ? 2 : 62) - m) * 60 - s;
  return wait < 61 ? 60 : wait;
}

runtime::Task<std::optional<std::string>> discover_device_id(std::string cloud_base, std::string user_code) {
  while (!cloud_base.empty() && cloud_base.back() == '/') cloud_base.pop_back();
  std::string url = cloud_base + "/api/sync";
  sync_gateway::append_query(url, "op", "getDeviceIdByUser");
  sync_gateway::append_query(url, "userCode", security::trim(user_code));
  net::HttpClient client =
      sync_gateway::build_cloud_client_or_default(sync_gateway::cloud_client_options(kLookupTimeout));
  net::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  ipc_auth::apply_auth_headers(request);
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::nullopt;
  auto parsed = sync_gateway::parse_cloud_json(answer->body);
  if (!parsed || !parsed->is_object()) co_return std::nullopt;
  auto it = parsed->find("deviceId");
  if (it == parsed->end() || !it->is_string()) co_return std::nullopt;
  std::string id;
  for (char c : it->get_ref<const std::string&>()) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::isalnum(u)) id.push_back(static_cast<char>(std::toupper(u)));
  }
  if (id.size() != 6) co_return std::nullopt;
  log::status(std::string("✅ ") + kTaskTag + "Discovered DeviceID: " + id);
  co_return id;
}

runtime::Task<void> run_opportunity_scanner(ScannerTaskInputs inputs) {
  if (!inputs.clock) inputs.clock = runtime::system_clock();
  if (!inputs.gate) inputs.gate = std::make_shared<ScanGate>();
  std::shared_ptr<runtime::Clock> clock = inputs.clock;
  log::status(std::string("🚀 ") + kTaskTag + "Autonomous hourly scanner initialized.");
  std::string device_id = inputs.device_id;

  co_await clock->sleep_for(kFirstScanDelay);
  if (device_id.empty() && !inputs.user_code.empty()) {
    auto found = co_await discover_device_id(inputs.cloud_base, inputs.user_code);
    if (found) device_id = *found;
  }
  if (is_running(inputs) && !device_id.empty()) {
    log::status(std::string("🔍 ") + kTaskTag + "Executing startup opportunity scan...");
    auto outcome = co_await inputs.gate->run(scan_inputs_of(inputs, device_id));
    (void)outcome;
  }

  for (;;) {
    if (!is_running(inputs)) break;
    const std::int64_t wait = seconds_until_minute_two(clock->now_ms());
    log::status(fmt::format("⏳ {}Next hourly scan scheduled in {} minutes (at :02).", kTaskTag, wait / 60));
    co_await clock->sleep_for(std::chrono::seconds(wait));
    if (!is_running(inputs)) break;
    if (device_id.empty()) {
      if (!inputs.user_code.empty()) {
        auto found = co_await discover_device_id(inputs.cloud_base, inputs.user_code);
        if (found) device_id = *found;
      }
      if (device_id.empty()) {
        log::status(std::string("ℹ️ ") + kTaskTag + "Scan skipped: DeviceID is not set.");
        continue;
      }
    }
    log::status(std::string("🔍 ") + kTaskTag + "Executing scheduled hourly opportunity scan (:02)...");
    auto outcome = co_await inputs.gate->run(scan_inputs_of(inputs, device_id));
    (void)outcome;
  }
  log::status(std::string("🛑 ") + kTaskTag + "Scanner loop terminated.");
}

void start_opportunity_scanner(const runtime::Executor& executor, ScannerTaskInputs inputs) {
  runtime::spawn(executor, run_opportunity_scanner(std::move(inputs)), "opportunity scanner");
}

}  // namespace quorvel::opportunity_scanner
