#pragma once
// RemoteCommand: one command queued in the cloud for this device (by the mobile panel, the
// desktop program or another client), read from the "commands" list of a poll answer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "json/reader.hpp"

namespace quorvel::records {

struct RemoteCommand {
  std::string cmd;                        // also read from "type" and "command"
  std::optional<nlohmann::json> payload;  // kept exactly as received
  std::optional<std::string> cmdId;
  std::optional<std::int64_t> timestamp;  // ms since the Unix epoch

  bool operator==(const RemoteCommand&) const = default;
};

bool read_value(json::ValueReader& in, RemoteCommand& command);
bool read_value(json::TextReader& in, RemoteCommand& command);
Result<RemoteCommand> read_remote_command(const nlohmann::json& value);

// The value under "commands": anything but an array gives no commands. An element that
// does not read is reported on the error output and left out; the others are kept in order.
// The poll answer is outside text: read it with json::parse_document, whose nesting limit
// keeps a hostile payload from becoming a value too deep to copy, print or free.
std::vector<RemoteCommand> parse_remote_commands(const nlohmann::json& commands);

}  // namespace quorvel::records
