#include "core_client/heartbeat.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "core_client/cloud_calls.hpp"
#include "json/record.hpp"
#include "security/text.hpp"

namespace quorvel::core_client {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string shown(const std::optional<std::int64_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

const Json* heartbeat_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The local core when it is this user's and runs: its status object marked active and LOCAL.
runtime::Task<std::optional<Json>> users_running_core(CoreLink link, std::string code) {
  auto client = create_http_client();
  if (!client) co_return std::nullopt;
  Result<net::HttpResponse> answer = co_await send_to_core(link, *client, "GET", "/api/status", 2500ms);
  if (!answer || !answer->ok()) co_return std::nullopt;
  Result<Json> parsed = json::parse_value(answer->body);
  if (!parsed) co_return std::nullopt;
  Json status = std::move(*parsed);
  const std::string core_user = normalized_code(text_member(status, "userCode"));
  const std::string core_name = normalized_code(text_member(status, "userName"));
  const std::string state = security::ascii_lower(security::trim(text_member(status, "status")));
  const bool runs = state == "ok" || state == "running" || state == "online";
  if (core_user.empty()) co_return std::nullopt;
  bool users = core_user == code || (!core_name.empty() && core_name == code);
  if (!users) {
    // The cloud knows the user's name and code: either may be what the core reports.
    CloudCall lookup;
    lookup.url = cloud_url("/api/user", {{"userCode", code}});
    lookup.limit = 1500ms;
    auto clock = link.clock ? link.clock : runtime::system_clock();
    Result<net::HttpResponse> found = co_await send_cloud(*client, *clock, std::move(lookup));
    if (found) {
      Result<Json> doc = json::parse_value(found->body);
      if (doc) {
        users = same_identity(text_member(*doc, "userCode"), core_user) ||
                same_identity(text_member(*doc, "userName"), core_user);
      }
    }
  }
  if (!users || !runs || !status.is_object()) co_return std::nullopt;
  status["active"] = true;
  status["hostType"] = "LOCAL";
  co_return status;
}

}  // namespace

EngineDecision decide_remote_engine(Json answer, const std::string& code, std::int64_t now_ms) {
  EngineDecision out;
  if (answer.is_null()) answer = Json::object();
  if (!answer.is_object()) {
    // Neither an object nor null: nothing to read or set; handed on as it came.
    out.result = std::move(answer);
    return out;
  }
  const Json* host_value = heartbeat_member(answer, "hostType");
  if (!host_value) host_value = heartbeat_member(answer, "platform");
  const std::string host =
      host_value && host_value->is_string() ? normalized_code(host_value->get<std::string>()) : std::string();
  if (host.empty() || host == "LOCAL" || host == "LOCAL_PC") {
    answer["active"] = false;
    answer["status"] = "STOPPED";
    out.result = std::move(answer);
    return out;
  }
  const std::string state = normalized_code(text_member(answer, "status"));
  const Json* stopped = heartbeat_member(answer, "serviceStopped");
  if (state == "STOPPED" || state == "OFFLINE" || (stopped && stopped->is_boolean() && stopped->get<bool>())) {
    answer["active"] = false;
    out.result = std::move(answer);
    return out;
  }
  const std::optional<std::int64_t> ago = json_as_i64(heartbeat_member(answer, "agoSeconds"));
  const std::optional<std::int64_t> last_ping = json_as_i64(heartbeat_member(answer, "lastPing"));
  bool stale = false;
  if (ago) stale = *ago > kHeartbeatStaleSeconds;
  // Compared on the side that cannot overflow: the cloud's number may be anything.
  else if (last_ping) stale = *last_ping < now_ms - kHeartbeatStaleSeconds * 1000;
  if (stale) {
    out.warning = fmt::format(
        "⚠️ Remote engine for user '{}' on {} has stale heartbeat (ago: {}, lastPing: {}). Overriding active to false!",
        code, host, shown(ago), shown(last_ping));
    answer["active"] = false;
    answer["status"] = "EXPIRED";
  }
  out.result = std::move(answer);
  return out;
}

runtime::Task<Result<std::string>> check_engine_heartbeat(CoreLink link, std::string user_code) {
  using Out = Result<std::string>;
  const std::string code = normalized_code(user_code);
  if (code.empty()) {
    Json none = Json::object();
    none["active"] = false;
    none["status"] = "NO_USER";
    co_return json_text(none);
  }
  std::optional<Json> local = co_await users_running_core(link, code);
  if (local) co_return json_text(*local);

  auto client = create_http_client();
  if (!client) co_return Out(client.take_error());
  CloudCall status;
  status.url = cloud_url("/api/sync", {{"op", "engineStatus"}, {"userCode", code}});
  status.limit = 10s;
  auto clock = link.clock ? link.clock : runtime::system_clock();
  Result<net::HttpResponse> answer = co_await send_cloud(*client, *clock, std::move(status));
  if (!answer) co_return Out(answer.take_error());
  if (answer->body_error) co_return Out(fail(*answer->body_error));
  Result<Json> parsed = json::parse_value(answer->body);
  // An answer that is not JSON says nothing about the engine: an error, never a result.
  if (!parsed) co_return Out(fail("Engine status answer is not JSON: " + parsed.error()));
  EngineDecision decided = decide_remote_engine(std::move(*parsed), code, clock->now_ms());
  if (decided.warning) log::warn(kLogTarget, "{}", log::escape_for_log(*decided.warning));
  co_return json_text(decided.result);
}

}  // namespace quorvel::core_client
