#pragma once
// BinanceCredentials: the user's exchange key pair as the sealed credential files hold it
// once unsealed. The desktop program writes it; the core only reads it at start-up. The key
// values are secrets: they appear in no log line and no error text of ours.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::records {

struct BinanceCredentials {
  std::string apiKey;
  std::string secretKey;
  std::string apiSecret;  // the secret again; writers store exactly secretKey
  std::optional<bool> testnet;

  bool operator==(const BinanceCredentials&) const = default;
};

// The unsealed file content: one object (or a four-element array) and only whitespace
// after it. Errors end with " at line {} column {}".
Result<BinanceCredentials> parse_binance_credentials(std::string_view text);

// The written form: compact text, all four keys, apiSecret = secretKey, testnet false.
std::string serialize_binance_credentials(std::string_view api_key, std::string_view secret_key);

}  // namespace quorvel::records
