#pragma once
// The exchange credentials the start-up looks for, in order: the user's own files, the
// general file, then BINANCE_API_KEY and BINANCE_SECRET_KEY.

#include <optional>
#include <string_view>

#include "records/binance_credentials.hpp"

namespace quorvel::core {

// Both variables set, valid UTF-8 and not blank: a record of the trimmed values.
std::optional<records::BinanceCredentials> credentials_from_environment();

// The first source that yields a usable key pair. A general file whose key or secret is
// blank counts as not found, like a user's file.
std::optional<records::BinanceCredentials> find_startup_credentials(std::string_view user_code);

}  // namespace quorvel::core
