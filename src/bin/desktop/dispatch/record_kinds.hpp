#pragma once
// The record-valued argument kinds (TokenData, BinanceCredentials, GridBotParams,
// RemoteServerConfig): one place where the dispatcher asks each record's reader whether a
// command argument is that record.

#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "bin/desktop/dispatch/command_table.hpp"

namespace quorvel::desktop {

// Ok when `value` reads as the record of `kind`; else the reader's description of the
// problem. Only for the four record kinds.
Status check_record_kind(ArgKind kind, const nlohmann::json& value);

}  // namespace quorvel::desktop
