#include "bin/desktop/dispatch/arguments.hpp"
#include "bin/desktop/commands/cloud/cloud_commands.hpp"

#include "auth/cloud_http.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/dispatch/command_call.hpp"
#include "email_service/email_service.hpp"
#include "grid/registry.hpp"
#include "grid_proxy/device_sync.hpp"
#include "grid_proxy/user_data.hpp"
#include "records/grid.hpp"
#include "security/text.hpp"

namespace quorvel::desktop {
namespace {

using nlohmann::json;
using Ctx = std::shared_ptr<const auth::AccountContext>;
using Answer = runtime::Task<Result<json>>;

std::string cloud_text(const json& args, const char* key) { return text_arg(args, key).value_or(""); }
Result<json> as_text(Result<std::string> r) {
  if (!r) return r.take_error();
  return json(std::move(*r));
}

net::HttpClient proxy_of(const Ctx& ctx) {
  if (ctx->proxy_client) return *ctx->proxy_client;
  return net::http_client_or_default(auth::create_http_client());
}

// --- user data -----------------------------------------------------------------------------

Answer load_assets(Ctx ctx, json a) {
  co_return as_text(co_await grid_proxy::load_quor_assets(proxy_of(ctx), cloud_text(a, "userCode"), cloud_text(a, "token")));
}

Answer save_data(Ctx ctx, grid_proxy::DataSet set, const char* key, json a) {
  co_return as_text(co_await grid_proxy::save_user_data(proxy_of(ctx), set, cloud_text(a, "userCode"), cloud_text(a, "token"),
                                                        cloud_text(a, key)));
}

Answer load_settings(Ctx ctx, json a, bool trimmed) {
  std::string user = cloud_text(a, "userCode");
  if (trimmed) {
    user = std::string(security::trim(user));
    if (user.empty()) co_return Error("UserCode required");
  }
  co_return as_text(co_await grid_proxy::fetch_user_settings(proxy_of(ctx), std::move(user), text_arg(a, "token")));
}

// --- grid sessions -------------------------------------------------------------------------

json session_json(const records::GridSession& s) { return json::parse(records::serialize_grid_session(s)); }

using State = std::shared_ptr<AppState>;

// Both locks, the registry's first, held for the whole of each operation.
struct SessionLocks {
  runtime::AsyncLocked<GridManager>::Guard registry;
  std::shared_ptr<runtime::AsyncLocked<grid::SessionMap>> map;
  runtime::AsyncLocked<grid::SessionMap>::Guard sessions;
};

runtime::Task<Result<SessionLocks>> lock_sessions(State state) {
  if (!state || !state->grid_manager) co_return Error("Application state is not available");
  SessionLocks locks;
  locks.registry = co_await state->grid_manager->lock();
  locks.map = locks.registry->sessions;
  locks.sessions = co_await locks.map->lock();
  co_return locks;
}

Answer create_session(Ctx ctx, State state, json a) {
  const json& given = a.is_object() && a.contains("params") ? a["params"] : json();
  auto params = records::read_grid_bot_params(given);
  if (!params) co_return Error("Failed to create grid session: " + params.error());
  auto locks = co_await lock_sessions(std::move(state));
  if (!locks) co_return locks.take_error();
  auto made = grid::create_grid_session(*locks->sessions, *params, *ctx->clock);
  if (!made) co_return made.take_error();
  co_return session_json(*made);
}

Answer get_session(State state, json a) {
  const std::string id = cloud_text(a, "sessionId");
  auto locks = co_await lock_sessions(std::move(state));
  if (!locks) co_return locks.take_error();
  auto found = grid::get_grid_session(*locks->sessions, id);
  co_return found ? session_json(*found) : json(nullptr);
}

Answer get_all_sessions(State state) {
  auto locks = co_await lock_sessions(std::move(state));
  if (!locks) co_return locks.take_error();
  co_return json::parse(records::serialize_grid_sessions(grid::get_all_grid_sessions(*locks->sessions)));
}

using StatusOp = Result<std::string> (*)(grid::SessionMap&, const std::string&, const runtime::Clock&);

Answer change_session(Ctx ctx, State state, StatusOp op, json a) {
  const std::string id = cloud_text(a, "sessionId");
  auto locks = co_await lock_sessions(std::move(state));
  if (!locks) co_return locks.take_error();
  co_return as_text(op(*locks->sessions, id, *ctx->clock));
}

// --- device identity and sync --------------------------------------------------------------

Answer get_device_id(Ctx ctx, json a) {
  auto id = co_await grid_proxy::get_device_id(proxy_of(ctx), cloud_text(a, "userCode"));
  if (!id) co_return id.take_error();
  co_return *id ? json(**id) : json(nullptr);
}

Answer push(Ctx ctx, std::string op, std::string device, std::string body, std::string prefix) {
  co_return as_text(co_await grid_proxy::push(proxy_of(ctx), std::move(op), std::move(device), std::move(body),
                                              std::move(prefix)));
}

Answer ui_heartbeat(Ctx ctx, State state, json a) {
  std::int64_t stamp = 0;
  if (auto ms = integer_arg(a, "timestampMs")) {
    stamp = *ms;
  } else if (auto t = integer_arg(a, "timestamp")) {
    stamp = *t;
  } else {
    stamp = ctx->clock->now_ms();
  }
  if (stamp < 1) stamp = 0;
  // The interface watchdog reads it; a plain store, an older stamp may replace a newer one.
  if (state && state->last_ui_heartbeat_ms) state->last_ui_heartbeat_ms->store(static_cast<std::uint64_t>(stamp));
  co_return json(nullptr);
}

// --- e-mail --------------------------------------------------------------------------------

constexpr const char* kNotConfigured = "Email service not configured (SMTP settings missing)";
constexpr const char* kNotConfiguredApi =
    "Email service not configured. Backend API connection must be checked. Check API_URL environment variable.";

Answer send_alert(State state, json a) {
  auto service = state ? state->email_sender : nullptr;
  if (!service) co_return Error(kNotConfigured);
  auto sent = co_await email_service::send_email_request(*service, cloud_text(a, "toEmail"), cloud_text(a, "subject"),
                                                         cloud_text(a, "message"));
  if (!sent) co_return Error("Email sending error: " + sent.error());
  co_return json("Email sent successfully");
}

Answer send_to_admin(State state, json a) {
  auto service = state ? state->email_sender : nullptr;
  if (!service) co_return Error(kNotConfigured);
  auto sent = co_await email_service::send_admin_email(*service, cloud_text(a, "subject"), cloud_text(a, "message"));
  if (!sent) co_return Error("Admin email sending error: " + sent.error());
  co_return json("Admin email sent successfully");
}

Answer send_with_attachments(Ctx ctx, State state, json a, bool two) {
  auto service = state ? state->email_sender : nullptr;
  if (!service) co_return Error(kNotConfiguredApi);
  std::vector<email_service::Attachment> files;
  if (two) {
    files.push_back({cloud_text(a, "attachment1Name"), cloud_text(a, "attachment1Base64")});
    files.push_back({cloud_text(a, "attachment2Name"), cloud_text(a, "attachment2Base64")});
  } else {
    files.push_back({cloud_text(a, "attachmentName"), cloud_text(a, "attachmentBase64")});
  }
  auto sent = co_await email_service::send_attachment_mail(*service, cloud_text(a, "toEmail"), cloud_text(a, "subject"),
                                                           cloud_text(a, "message"), std::move(files), ctx->clock);
  if (!sent) co_return Error("Email sending error: " + sent.error());
  co_return json(two ? "Email sent successfully (with 2 attachments)" : "Email sent successfully");
}

template <class F>
void add_cloud_command(std::string_view name, Ctx ctx, F body) {
  register_command(name, [ctx, body](CommandContext& cc, const json& args) { return body(ctx, cc, args); });
}

}  // namespace

void register_cloud_commands(Ctx ctx) {
  using grid_proxy::DataSet;
  add_cloud_command("load_quor_assets_proxy", ctx, [](Ctx c, CommandContext&, const json& a) { return load_assets(c, a); });
  add_cloud_command("save_quor_assets_proxy", ctx,
      [](Ctx c, CommandContext&, const json& a) { return save_data(c, DataSet::assets, "assetsJson", a); });
  add_cloud_command("save_user_settings_proxy", ctx,
      [](Ctx c, CommandContext&, const json& a) { return save_data(c, DataSet::settings, "settingsJson", a); });
  add_cloud_command("save_grid_sessions_proxy", ctx,
      [](Ctx c, CommandContext&, const json& a) { return save_data(c, DataSet::sessions, "sessionsJson", a); });
  add_cloud_command("load_user_settings", ctx, [](Ctx c, CommandContext&, const json& a) { return load_settings(c, a, true); });
  add_cloud_command("load_user_settings_proxy", ctx,
      [](Ctx c, CommandContext&, const json& a) { return load_settings(c, a, false); });

  add_cloud_command("create_grid_session", ctx, [](Ctx c, CommandContext& cc, const json& a) { return create_session(c, cc.state, a); });
  add_cloud_command("get_grid_session", ctx, [](Ctx, CommandContext& cc, const json& a) { return get_session(cc.state, a); });
  add_cloud_command("get_all_grid_sessions", ctx, [](Ctx, CommandContext& cc, const json&) { return get_all_sessions(cc.state); });
  add_cloud_command("start_grid_session", ctx, [](Ctx c, CommandContext& cc, const json& a) {
    return change_session(c, cc.state, &grid::start_grid_session, a);
  });
  add_cloud_command("pause_grid_session", ctx, [](Ctx c, CommandContext& cc, const json& a) {
    return change_session(c, cc.state, &grid::pause_grid_session, a);
  });
  add_cloud_command("stop_grid_session", ctx, [](Ctx c, CommandContext& cc, const json& a) {
    return change_session(c, cc.state, &grid::stop_grid_session, a);
  });

  add_cloud_command("vds_sync_get_device_id_proxy", ctx, [](Ctx c, CommandContext&, const json& a) { return get_device_id(c, a); });
  add_cloud_command("set_controller_proxy", ctx, [](Ctx, CommandContext&, json a) -> Answer {
    co_return as_text(co_await grid_proxy::set_controller(cloud_text(a, "userCode"), cloud_text(a, "controller"),
                                                          cloud_text(a, "deviceId")));
  });
  add_cloud_command("ensure_device_id_proxy", ctx, [](Ctx, CommandContext&, json a) -> Answer {
    co_return as_text(co_await grid_proxy::ensure_device_id(text_arg(a, "userCode"), text_arg(a, "deviceId"),
                                                            text_arg(a, "language")));
  });
  add_cloud_command("regenerate_device_id_proxy", ctx, [](Ctx, CommandContext&, json a) -> Answer {
    co_return as_text(
        co_await grid_proxy::regenerate_device_id(text_arg(a, "userCode"), text_arg(a, "newDeviceId")));
  });
  add_cloud_command("ui_heartbeat", ctx, [](Ctx c, CommandContext& cc, const json& a) { return ui_heartbeat(c, cc.state, a); });

  add_cloud_command("vds_sync_poll_commands_proxy", ctx, [](Ctx c, CommandContext&, json a) -> Answer {
    co_return as_text(co_await grid_proxy::poll_commands(proxy_of(c), cloud_text(a, "deviceId")));
  });
  add_cloud_command("vds_sync_push_proxy", ctx, [](Ctx c, CommandContext&, const json& a) {
    return push(c, "push", cloud_text(a, "deviceId"), cloud_text(a, "bodyJson"), "Proxy push failed: ");
  });
  add_cloud_command("vds_sync_custom_push_proxy", ctx, [](Ctx c, CommandContext&, const json& a) {
    return push(c, cloud_text(a, "op"), cloud_text(a, "deviceId"), cloud_text(a, "bodyJson"), "Proxy custom push failed: ");
  });
  add_cloud_command("vds_sync_migrate_proxy", ctx, [](Ctx c, CommandContext&, const json& a) {
    return push(c, "migrateUserDevice", cloud_text(a, "deviceId"), cloud_text(a, "bodyJson"), "Proxy migration failed: ");
  });
  add_cloud_command("vds_sync_delete_proxy", ctx, [](Ctx, CommandContext&, json a) -> Answer {
    co_return json(grid_proxy::preserve_device_record(cloud_text(a, "deviceId"), text_arg(a, "userCode")));
  });

  add_cloud_command("send_email_alert", ctx, [](Ctx, CommandContext& cc, const json& a) { return send_alert(cc.state, a); });
  add_cloud_command("send_email_to_admin", ctx, [](Ctx, CommandContext& cc, const json& a) { return send_to_admin(cc.state, a); });
  add_cloud_command("send_email_with_attachment", ctx,
      [](Ctx c, CommandContext& cc, const json& a) { return send_with_attachments(c, cc.state, a, false); });
  add_cloud_command("send_email_with_two_attachments", ctx,
      [](Ctx c, CommandContext& cc, const json& a) { return send_with_attachments(c, cc.state, a, true); });
}

}  // namespace quorvel::desktop
