#include "core_client/data_queries.hpp"

#include "base/files.hpp"
#include "json/record.hpp"
#include "security/text.hpp"

namespace quorvel::core_client {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The core's 2xx JSON answer, or none.
runtime::Task<std::optional<Json>> core_json_or_none(CoreLink link, std::string route,
                                                     std::chrono::milliseconds limit) {
  auto client = create_http_client();
  if (!client) co_return std::nullopt;
  Result<net::HttpResponse> answer = co_await send_to_core(std::move(link), *client, "GET", std::move(route), limit);
  if (!answer || !answer->ok()) co_return std::nullopt;
  Result<Json> parsed = json::parse_value(answer->body);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

// A saved result beside the program: UTF-8 JSON text; none when missing or damaged.
std::optional<Json> saved_result(const std::optional<std::filesystem::path>& program_dir, std::string_view name) {
  if (!program_dir) return std::nullopt;
  Result<std::string> text = files::read_all(*program_dir / std::string(name));
  if (!text || !security::is_valid_utf8(*text)) return std::nullopt;
  Result<Json> parsed = json::parse_value(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

runtime::Task<Result<Json>> get_core_market_data(CoreLink link) {
  co_return co_await fetch_core_json(std::move(link), "/api/market-data", 2s,
                                     "Core not running or market-data unavailable");
}

runtime::Task<Result<Json>> get_core_orders(CoreLink link) {
  co_return co_await fetch_core_json(std::move(link), "/api/orders", 2s, "Core not running or orders unavailable");
}

runtime::Task<Result<Json>> get_core_balance(CoreLink link) {
  co_return co_await fetch_core_json(std::move(link), "/api/balance", 2s, "Core not running or balance unavailable");
}

runtime::Task<Json> get_core_opportunities(CoreLink link, std::optional<std::filesystem::path> program_dir) {
  auto clock = link.clock ? link.clock : runtime::system_clock();
  std::optional<Json> core = co_await core_json_or_none(link, "/api/opportunities", 1s);
  if (core) co_return std::move(*core);
  Json out = Json::object();
  out["occasionThresholdLevel"] = 8;
  if (std::optional<Json> saved = saved_result(program_dir, kOpportunityFile)) {
    out["occasionOpportunities"] = std::move(*saved);
    out["occasionLastScanTime"] = clock->now_ms();
  } else {
    out["occasionOpportunities"] = Json::array();
    out["occasionLastScanTime"] = 0;
  }
  co_return out;
}

runtime::Task<Json> get_core_onchain(CoreLink link, std::optional<std::filesystem::path> program_dir) {
  std::optional<Json> core = co_await core_json_or_none(link, "/api/onchain", 1500ms);
  if (core) co_return std::move(*core);
  if (std::optional<Json> saved = saved_result(program_dir, kOnchainFile)) co_return std::move(*saved);
  Json waiting = Json::object();
  waiting["data"] = nullptr;
  waiting["status"] = "waiting";
  co_return waiting;
}

}  // namespace quorvel::core_client
