#include "bin/desktop/dispatch/arguments.hpp"
#include "bin/desktop/commands/credential_commands.hpp"

#include "bin/desktop/dispatch/command_call.hpp"
#include "bin/desktop/shell/shell_host.hpp"
#include "records/binance_credentials.hpp"

namespace quorvel::desktop {

namespace credcmd = credential_commands;
using nlohmann::json;

namespace {

std::optional<std::uint16_t> port_arg(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  const auto v = it->get<std::int64_t>();
  if (v < 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

runtime::Task<Result<json>> ready(Result<json> value) { co_return value; }

}  // namespace

void register_credential_commands(credcmd::CredentialCommandDeps deps) {
  auto d = std::make_shared<const credcmd::CredentialCommandDeps>(std::move(deps));

  register_command("save_credentials", [d](CommandContext&, const json& args) {
    return credcmd::save_credentials(*d, text_arg(args, "apiKey").value_or(""), text_arg(args, "secretKey").value_or(""));
  });
  register_command("save_database_credentials", [d](CommandContext&, const json& args) {
    credential_manager::DatabaseSettings s;
    s.server = text_arg(args, "server").value_or("");
    s.database = text_arg(args, "database").value_or("");
    s.username = text_arg(args, "username").value_or("");
    s.password = text_arg(args, "password").value_or("");
    s.port = port_arg(args, "port");
    return credcmd::save_database_credentials(*d, std::move(s));
  });
  register_command("has_credentials", [d](CommandContext&, const json&) { return credcmd::has_credentials(*d); });
  register_command("load_credentials", [d](CommandContext&, const json&) { return credcmd::load_credentials(*d); });
  register_command("delete_credentials", [d](CommandContext&, const json&) { return credcmd::delete_credentials(*d); });
  register_command("load_user_api_credentials", [d](CommandContext&, const json& args) {
    return credcmd::load_user_api_credentials(*d, text_arg(args, "userCode"));
  });
  register_command("delete_user_api_credentials", [d](CommandContext&, const json& args) {
    return credcmd::delete_user_api_credentials(*d, text_arg(args, "userCode"));
  });
  register_command("migrate_legacy_credentials", [d](CommandContext&, const json& args) {
    return credcmd::migrate_legacy_credentials(*d, text_arg(args, "userCode").value_or(""));
  });
  register_command("set_binance_credentials", [d](CommandContext&, const json& args) -> runtime::Task<Result<json>> {
    const json value = args.is_object() && args.contains("credentials") ? args.at("credentials") : json();
    auto record = records::parse_binance_credentials(value.dump());
    if (!record) return ready(fail("invalid args `credentials` for command `set_binance_credentials`: " + record.error()));
    return credcmd::set_binance_credentials(*d, std::move(*record));
  });
  register_command("get_machine_id", [](CommandContext&, const json&) { return credcmd::get_machine_id(); });
  register_command("encrypt_remote_credentials_payload", [d](CommandContext&, const json& args) {
    credcmd::RemotePayloadArgs a;
    a.user_code = text_arg(args, "userCode");
    a.device_id = text_arg(args, "deviceId");
    a.api_key = text_arg(args, "apiKey");
    a.secret_key = text_arg(args, "secretKey");
    a.switch_to_real = bool_arg(args, "switchToReal");
    return credcmd::encrypt_remote_credentials_payload(*d, std::move(a));
  });
  register_command("get_device_secret_cmd", [](CommandContext&, const json& args) {
    return ready(credcmd::get_device_secret_cmd(text_arg(args, "deviceId").value_or("")));
  });
  register_command("save_device_secret_cmd", [](CommandContext&, const json& args) {
    return ready(credcmd::save_device_secret_cmd(text_arg(args, "deviceId").value_or(""), text_arg(args, "secret").value_or("")));
  });
}

void register_credential_commands() { register_credential_commands(credcmd::CredentialCommandDeps()); }

std::unique_ptr<net::HttpServer> start_terminal_credential_server(ShellHost& app, const credcmd::CredentialCommandDeps& deps,
                                                                  runtime::Executor executor) {
  terminal_credential_server::IntakeServices services;
  if (deps.update_api_key_status) {
    auto report = deps.update_api_key_status;
    services.mark_account_has_keys = [report](std::string user_code) {
      std::optional<std::string> no_trx;
      return report(std::move(user_code), true, std::move(no_trx));
    };
  }
  ShellHost* shell = &app;
  services.emit_event = [shell](std::string_view event, const json& payload) -> Status {
    shell->emit_event(event, payload);
    return {};
  };
  auto server = terminal_credential_server::run_terminal_credential_server(std::move(services), std::move(executor));
  if (!server) return nullptr;
  return std::move(*server);
}

}  // namespace quorvel::desktop
