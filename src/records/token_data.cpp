#include "records/token_data.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"

namespace quorvel::records {

namespace {

using json::Presence;

// The token file is read with one level less nesting than the exchange records.
constexpr int kTokenMaxDepth = 127;

constexpr json::Field kTokenFields[] = {
    {"access_token"},
    {"refresh_token"},
    {"expires_at"},
    {"user_code"},
    {"user_name"},
    {"email"},
    {"binance_trx", Presence::optional},
    {"user_mode", Presence::optional},
    {"api_saved_at", Presence::optional},
    {"created_at", Presence::optional},
    {"is_allowed"},
    {"is_api_key", Presence::defaulted, "isApiKey", "IsApiKey"},
};
constexpr json::RecordSpec kTokenSpec{"struct TokenData", "struct TokenData with 12 elements", kTokenFields};

template <class Src>
bool read_expiry(Src& in, UtcInstant& out) {
  std::string text;
  if (!in.read_string(text, "an RFC 3339 date and time string")) return false;
  auto t = parse_rfc3339(text);
  if (!t.ok()) return in.fail_custom(t.error());
  out = *t;
  return true;
}

template <class Src>
bool read_token_data_field(Src& in, TokenData& t, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, t.access_token);
    case 1: return json::read_value(in, t.refresh_token);
    case 2: return read_expiry(in, t.expires_at);
    case 3: return json::read_value(in, t.user_code);
    case 4: return json::read_value(in, t.user_name);
    case 5: return json::read_value(in, t.email);
    case 6: return json::read_value(in, t.binance_trx);
    case 7: return json::read_value(in, t.user_mode);
    case 8: return json::read_value(in, t.api_saved_at);
    case 9: return json::read_value(in, t.created_at);
    case 10: return json::read_value(in, t.is_allowed);
    case 11: return json::read_value(in, t.is_api_key);
  }
  return false;
}

}  // namespace

Result<TokenData> parse_token_data(std::string_view bytes) {
  return json::parse_text_with<TokenData>(
      bytes,
      [](json::TextReader& in, TokenData& t) {
        return json::read_record(in, kTokenSpec, t, read_token_data_field<json::TextReader>);
      },
      kTokenMaxDepth);
}

Result<TokenData> token_data_from_value(const nlohmann::json& value) {
  return json::from_value_with<TokenData>(value, [](json::ValueReader& in, TokenData& t) {
    return json::read_record(in, kTokenSpec, t, read_token_data_field<json::ValueReader>);
  });
}

std::string serialize_token_data(const TokenData& t) {
  json::TextWriter w;
  w.begin_object();
  w.member("access_token", t.access_token);
  w.member("refresh_token", t.refresh_token);
  w.member("expires_at", format_rfc3339(t.expires_at));
  w.member("user_code", t.user_code);
  w.member("user_name", t.user_name);
  w.member("email", t.email);
  w.member("binance_trx", t.binance_trx);
  w.member("user_mode", t.user_mode);
  w.member("api_saved_at", t.api_saved_at);
  w.member("created_at", t.created_at);
  w.member("is_allowed", t.is_allowed);
  w.member("is_api_key", t.is_api_key);
  w.end_object();
  return w.take();
}

}  // namespace quorvel::records
