#pragma once
// BinanceCredentials: the user's exchange key pair as the sealed credential files hold it
// once unsealed. The desktop program writes it; the core only reads it at start-up. The key
// values are secrets: they appear in no log line and no error text of ours.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// The same rules on an already parsed value (a command's `credentials` argument); errors
// carry no position.
Result<BinanceCredentials> read_binance_credentials(const nlohmann::json& value);

// The written form: compact text, all four keys, apiSecret = secretKey, testnet false.
std::string serialize_binance_credentials(std::string_view api_key, std::string_view secret_key);
// The record as it is: compact text, the four keys in declared order, testnet null when not
// set. None (nothing stored) gives the text null.
std::string serialize_binance_credentials(const BinanceCredentials& credentials);
std::string serialize_binance_credentials(const std::optional<BinanceCredentials>& credentials);

}  // namespace quorvel::records
