#include "bin/desktop/dispatch/record_kinds.hpp"

#include <fmt/format.h>

#include "records/binance_credentials.hpp"
#include "records/token_data.hpp"

namespace quorvel::desktop {

namespace {

// Until their readers exist, the grid and server records are taken as any JSON object;
// their commands read the fields themselves.
Status require_object(const nlohmann::json& value, std::string_view record) {
  if (value.is_object()) return {};
  const char* found = value.is_array() ? "sequence" : value.type_name();
  if (value.is_string()) found = "string";
  if (value.is_number()) found = "number";
  return Error(fmt::format("invalid type: {}, expected struct {}", found, record));
}

}  // namespace

Status check_record_kind(ArgKind kind, const nlohmann::json& value) {
  switch (kind) {
    case ArgKind::TokenData: {
      auto read = records::parse_token_data(value.dump());
      if (!read) return Error(read.error());
      return {};
    }
    case ArgKind::BinanceCredentials: {
      auto read = records::parse_binance_credentials(value.dump());
      if (!read) return Error(read.error());
      return {};
    }
    case ArgKind::GridBotParams:
      return require_object(value, "GridBotParams");
    case ArgKind::RemoteServerConfig:
      return require_object(value, "RemoteServerConfig");
    default:
      return Error(fmt::format("{} is not a record kind", arg_kind_name(kind)));
  }
}

}  // namespace quorvel::desktop
