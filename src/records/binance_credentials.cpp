#include "records/binance_credentials.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"

namespace quorvel::records {

namespace {

using json::Presence;

constexpr json::Field kCredentialsFields[] = {
    {"apiKey"},
    {"secretKey"},
    {"apiSecret"},
    {"testnet", Presence::optional},
};
constexpr json::RecordSpec kCredentialsSpec{"struct BinanceCredentials",
                                 "struct BinanceCredentials with 4 elements", kCredentialsFields};

template <class Src>
bool read_binance_credentials_field(Src& in, BinanceCredentials& c, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, c.apiKey);
    case 1: return json::read_value(in, c.secretKey);
    case 2: return json::read_value(in, c.apiSecret);
    case 3: return json::read_value(in, c.testnet);
  }
  return false;
}

}  // namespace

Result<BinanceCredentials> parse_binance_credentials(std::string_view text) {
  return json::parse_text_with<BinanceCredentials>(
      text, [](json::TextReader& in, BinanceCredentials& c) {
        return json::read_record(in, kCredentialsSpec, c, read_binance_credentials_field<json::TextReader>);
      });
}

Result<BinanceCredentials> read_binance_credentials(const nlohmann::json& value) {
  return json::from_value_with<BinanceCredentials>(
      value, [](json::ValueReader& in, BinanceCredentials& c) {
        return json::read_record(in, kCredentialsSpec, c, read_binance_credentials_field<json::ValueReader>);
      });
}

std::string serialize_binance_credentials(const BinanceCredentials& c) {
  json::TextWriter w;
  w.begin_object();
  w.member("apiKey", c.apiKey);
  w.member("secretKey", c.secretKey);
  w.member("apiSecret", c.apiSecret);
  w.member("testnet", c.testnet);
  w.end_object();
  return w.take();
}

std::string serialize_binance_credentials(const std::optional<BinanceCredentials>& c) {
  if (!c) return "null";
  return serialize_binance_credentials(*c);
}

std::string serialize_binance_credentials(std::string_view api_key, std::string_view secret_key) {
  json::TextWriter w;
  w.begin_object();
  w.member("apiKey", api_key);
  w.member("secretKey", secret_key);
  w.member("apiSecret", secret_key);
  w.member("testnet", false);
  w.end_object();
  return w.take();
}

}  // namespace quorvel::records
