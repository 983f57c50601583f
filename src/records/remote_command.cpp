#include "records/remote_command.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace quorvel::records {

namespace {

using json::Presence;

constexpr json::Field kCommandFields[] = {
    {"cmd", Presence::required, "type", "command"},
    {"payload", Presence::optional},
    {"cmdId", Presence::optional},
    {"timestamp", Presence::optional},
};
constexpr json::RecordSpec kCommandSpec{"struct RemoteCommand", "struct RemoteCommand with 4 elements",
                                 kCommandFields};

template <class Src>
bool read_remote_command_field(Src& in, RemoteCommand& c, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, c.cmd);
    case 1: return json::read_value(in, c.payload);
    case 2: return json::read_value(in, c.cmdId);
    case 3: return json::read_value(in, c.timestamp);
  }
  return false;
}

// The skipped element as it is reported: its payload may hold the user's exchange keys (a key
// update that came unsealed), and the fault is always in the record's own fields, never in
// the payload, which takes any value.
std::string reported_item(const nlohmann::json& item) {
  nlohmann::json shown = item;
  if (shown.is_object()) {
    if (auto it = shown.find("payload"); it != shown.end() && !it->is_null()) *it = "(withheld)";
  } else if (shown.is_array() && shown.size() > 1 && !shown[1].is_null()) {
    shown[1] = "(withheld)";
  }
  return json::to_text(shown);
}

}  // namespace

bool read_value(json::ValueReader& in, RemoteCommand& command) {
  return json::read_record(in, kCommandSpec, command, read_remote_command_field<json::ValueReader>);
}

bool read_value(json::TextReader& in, RemoteCommand& command) {
  return json::read_record(in, kCommandSpec, command, read_remote_command_field<json::TextReader>);
}

Result<RemoteCommand> read_remote_command(const nlohmann::json& value) {
  return json::from_value<RemoteCommand>(value);
}

std::vector<RemoteCommand> parse_remote_commands(const nlohmann::json& commands) {
  std::vector<RemoteCommand> out;
  if (!commands.is_array()) return out;
  out.reserve(commands.size());
  for (const auto& item : commands) {
    auto command = read_remote_command(item);
    if (!command.ok()) {
      log::status_err(fmt::format("⚠️ [SyncGateway] Skipping malformed remote command item: {} ({})",
                                  log::escape_for_log(command.error()), reported_item(item)));
      continue;
    }
    out.push_back(std::move(command).value());
  }
  return out;
}

}  // namespace quorvel::records
