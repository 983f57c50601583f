#include "records/remote_server.hpp"

#include "json/record.hpp"

namespace quorvel::records {

namespace {

using json::Presence;

// Only host is required: an array may end after any later value.
constexpr json::Field kConfigFields[] = {
    {"host"},
    {"port", Presence::defaulted},
    {"username", Presence::defaulted},
    {"password", Presence::defaulted},
    {"privateKeyPath", Presence::defaulted},
    {"privateKeyContent", Presence::defaulted},
};
constexpr json::RecordSpec kConfigSpec{"struct RemoteServerConfig",
                                       "struct RemoteServerConfig with 6 elements", kConfigFields};

template <class Src>
bool read_config_field(Src& in, RemoteServerConfig& c, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, c.host);
    case 1: return json::read_value(in, c.port);
    case 2: return json::read_value(in, c.username);
    case 3: return json::read_value(in, c.password);
    case 4: return json::read_value(in, c.privateKeyPath);
    case 5: return json::read_value(in, c.privateKeyContent);
  }
  return false;
}

std::optional<std::string> text_at(const nlohmann::json& answer, const char* key) {
  const auto it = answer.find(key);
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool read_value(json::TextReader& in, RemoteServerConfig& c) {
  return json::read_record(in, kConfigSpec, c, read_config_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, RemoteServerConfig& c) {
  return json::read_record(in, kConfigSpec, c, read_config_field<json::ValueReader>);
}
Result<RemoteServerConfig> read_remote_server_config(const nlohmann::json& value) {
  return json::from_value<RemoteServerConfig>(value);
}
Result<RemoteServerConfig> parse_remote_server_config(std::string_view text) {
  return json::parse_text<RemoteServerConfig>(text);
}

HostStatus host_status_from_engine_status(const nlohmann::json& answer,
                                          std::optional<std::string> user_code) {
  HostStatus s;
  s.userCode = std::move(user_code);
  if (!answer.is_object()) return s;
  const auto active = answer.find("active");
  s.isOnline = active != answer.end() && active->is_boolean() && active->get<bool>();
  // platform stands in only when hostType is missing altogether, not when it is no text.
  s.hostType = answer.contains("hostType") ? text_at(answer, "hostType")
                                           : text_at(answer, "platform");
  s.version = text_at(answer, "version");
  const auto uptime = answer.find("uptimeSeconds");
  if (uptime != answer.end() && uptime->is_number_unsigned()) {
    s.uptimeSeconds = uptime->get<std::uint64_t>();
  } else if (uptime != answer.end() && uptime->is_number_integer() &&
             uptime->get<std::int64_t>() >= 0) {
    s.uptimeSeconds = static_cast<std::uint64_t>(uptime->get<std::int64_t>());
  }
  return s;
}

std::string serialize_host_status(const HostStatus& s) {
  json::TextWriter w;
  w.begin_object();
  w.member("isOnline", s.isOnline);
  w.member("hostType", s.hostType);
  w.member("userCode", s.userCode);
  w.member("version", s.version);
  w.member("uptimeSeconds", s.uptimeSeconds);
  w.end_object();
  return w.take();
}

std::string serialize_provision_progress(const ProvisionProgress& p) {
  json::TextWriter w;
  w.begin_object();
  w.member("step", p.step);
  w.member("totalSteps", p.totalSteps);
  w.member("stepName", p.stepName);
  w.member("status", p.status);
  w.member("message", p.message);
  if (p.runId) w.member("runId", *p.runId);
  w.end_object();
  return w.take();
}

std::string serialize_provision_result(const ProvisionResult& r) {
  json::TextWriter w;
  w.begin_object();
  w.member("success", r.success);
  w.member("message", r.message);
  w.member("stepsCompleted", r.stepsCompleted);
  w.member("errorStep", r.errorStep);
  w.end_object();
  return w.take();
}

std::string serialize_remote_stop_result(const RemoteStopResult& r) {
  json::TextWriter w;
  w.begin_object();
  w.member("success", r.success);
  w.member("message", r.message);
  w.member("isActive", r.isActive);
  w.end_object();
  return w.take();
}

}  // namespace quorvel::records
