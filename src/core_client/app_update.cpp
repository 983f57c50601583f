#include "core_client/app_update.hpp"

#include "base/log.hpp"
#include "ipc_auth/api_base_url.hpp"
#include "json/record.hpp"
#include "settings.hpp"
#include "version_updater/update_install.hpp"
#include "version_updater/version_check.hpp"
#include "version_updater/version_updater.hpp"

namespace quorvel::core_client {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace vu = version_updater;

bool newer(std::string_view a, std::string_view b) { return vu::compare_versions(a, b) > 0; }

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_or(const Json& object, const char* key, std::string fallback) {
  const Json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::move(fallback);
}

std::string website_url() { return settings::update_site_url(); }

Json full_answer(std::string status, std::string update_type, const std::string& latest, const std::string& min,
                 const std::string& current, bool mandatory, std::uint32_t countdown, bool timer,
                 const std::optional<std::string>& result, bool display) {
  Json out = Json::object();
  out["countdown"] = countdown;
  out["currentVersion"] = current;
  out["isMandatory"] = mandatory;
  out["minVersion"] = min;
  out["should_display"] = display;
  out["status"] = std::move(status);
  out["targetVersion"] = latest;
  out["timerActive"] = timer;
  out["updateResult"] = result ? Json(*result) : Json(nullptr);
  out["updateType"] = std::move(update_type);
  out["websiteUrl"] = website_url();
  return out;
}

}  // namespace

Json version_answer_from_core(const Json& core, std::string_view own_version) {
  const std::string current = text_or(core, "currentVersion", std::string(own_version));
  const std::string latest = text_or(core, "latestVersion", current);
  const std::string min = text_or(core, "minVersion", current);
  const std::string announced = text_or(core, "updateType", "none");
  const bool mandatory = announced == "mandatory" || newer(min, current);
  const bool available = !mandatory && (announced == "optional" || newer(latest, current));
  std::uint32_t countdown = 0;
  bool timer = false;
  if (!mandatory) {
    if (const Json* c = member(core, "countdown"); c && c->is_number_unsigned())
      countdown = static_cast<std::uint32_t>(c->get<std::uint64_t>());
    else if (c && c->is_number_integer() && c->get<std::int64_t>() >= 0)
      countdown = static_cast<std::uint32_t>(c->get<std::int64_t>());
    if (const Json* t = member(core, "timerActive"); t && t->is_boolean()) timer = t->get<bool>();
  }
  std::optional<std::string> result;
  if (const Json* r = member(core, "updateResult"); r && r->is_string()) result = r->get<std::string>();
  std::string status = "up_to_date";
  if (mandatory) {
    status = "mandatory";
  } else if (available) {
    status = result && (*result == "file_not_found_on_website" || *result == "manual_update_required")
                 ? "manual_update_required"
                 : "optional";
  }
  const std::string type = mandatory ? "mandatory" : available ? "optional" : "none";
  return full_answer(status, type, latest, min, current, mandatory, countdown, timer, result, mandatory || available);
}

bool core_version_checked(const Json& core) {
  const Json* at = member(core, "lastCheckAt");
  if (!at || !at->is_number_integer() || at->get<std::int64_t>() <= 0) return false;
  const Json* error = member(core, "lastCheckError");
  return !error || error->is_null() || (error->is_string() && error->get_ref<const std::string&>().empty());
}

Json version_answer_from_feed(const records::VersionStatus& checked, std::string_view own_version) {
  const std::string current = checked.currentVersion.empty() ? std::string(own_version) : checked.currentVersion;
  if (newer(checked.minVersion, current)) {
    return full_answer("mandatory", "mandatory", checked.latestVersion, checked.minVersion, current, true, 0, false,
                       checked.updateResult, true);
  }
  if (newer(checked.latestVersion, current)) {
    return full_answer("optional", "optional", checked.latestVersion, checked.minVersion, current, false, 0, false,
                       std::nullopt, true);
  }
  Json out = Json::object();
  out["currentVersion"] = current;
  out["should_display"] = false;
  out["status"] = "up_to_date";
  return out;
}

Json version_unknown_answer(std::string_view own_version, std::string_view error) {
  Json out = Json::object();
  out["currentVersion"] = own_version;
  out["error"] = error;
  out["should_display"] = false;
  out["status"] = "unknown";
  return out;
}

runtime::Task<Json> run_app_version_check(CoreLink link, std::optional<std::string> user_code) {
  const std::string own(vu::kOwnVersion);
  std::optional<std::string> code;
  if (user_code && !trimmed(*user_code).empty()) code = trimmed(*user_code);
  // The core keeps the system's version status.
  {
    auto built = create_http_client_with_timeout(1500ms);
    net::HttpClient client = net::http_client_or_default(std::move(built));
    std::string route = "/api/version/status";
    if (code) route += "?userCode=" + query_value(*code);
    Result<net::HttpResponse> answer = co_await send_to_core(link, client, "GET", std::move(route), 1500ms);
    if (answer && answer->ok()) {
      Result<Json> parsed = json::parse_value(answer->body);
      if (parsed && core_version_checked(*parsed)) co_return version_answer_from_core(*parsed, own);
    }
  }
  // No core, or a core whose own check is still to come or failed last: its versions say
  // nothing of a mandatory update, so the feed is asked here.
  // The vendor's version feed, through an updater of this call's own.
  vu::VersionUpdaterOptions options;
  options.base_url = ipc_auth::get_api_base_url();
  options.clock = link.clock;
  std::shared_ptr<vu::VersionUpdater> updater = vu::create_version_updater(std::move(options));
  updater->user_code = code;
  Result<records::VersionStatus> checked = co_await vu::check_version(updater);
  if (checked) co_return version_answer_from_feed(*checked, own);
  if (std::optional<Json> pending = vu::read_update_result()) co_return std::move(*pending);
  co_return version_unknown_answer(own, checked.error());
}

bool is_valid_update_version(std::string_view version) { return vu::is_plain_version(version); }

runtime::Task<Result<Json>> trigger_app_update(std::string version, std::function<void(int)> exit_process) {
  using Out = Result<Json>;
  if (!is_valid_update_version(version)) co_return Out(fail("Invalid update version: only digits and dots are allowed"));
  vu::VersionUpdaterOptions options;
  options.base_url = ipc_auth::get_api_base_url();
  options.restart_hooks.exit_process = std::move(exit_process);
  std::shared_ptr<vu::VersionUpdater> updater = vu::create_version_updater(std::move(options));
  Status done = co_await vu::perform_update(updater, std::move(version), true);
  if (!done) co_return Out(done.take_error());
  co_return Json(nullptr);
}

Json get_update_result() {
  std::optional<Json> pending = vu::read_update_result();
  return pending ? std::move(*pending) : Json(nullptr);
}

runtime::Task<Result<bool>> check_update_file_exists(std::string version) {
  using Out = Result<bool>;
  auto client = create_http_client();
  if (!client) co_return Out(client.take_error());
  if (!is_valid_update_version(version)) {
    log::warn(kLogTarget, "Installer probe refused: the version is not digits and dots");
    co_return false;
  }
  const std::string file = vu::installer_file_name(version);
  const std::vector<std::string> folders = {settings::update_api_url(), settings::update_site_url()};
  for (std::string folder : folders) {
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    const std::string url = folder + "/downloads/" + file;
    const bool served = co_await vu::probe_download_url(*client, url);
    if (served) co_return true;
  }
  co_return false;
}

}  // namespace quorvel::core_client
