#include "records/account.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"

namespace quorvel::records {

namespace {

using json::Presence;

constexpr json::Field kUserFields[] = {
    {"user_code", Presence::required, "UserCode"},
    {"user_name", Presence::required, "UserName"},
    {"email", Presence::required, "Email"},
    {"binance_trx", Presence::defaulted, "BinanceTRX"},
    {"user_mode", Presence::defaulted, "UserMode"},
    {"is_api_key", Presence::defaulted, "IsApiKey", "isApiKey"},
    {"api_saved_at", Presence::defaulted, "ApiSavedAt"},
    {"created_at", Presence::defaulted, "CreatedAt"},
};
constexpr json::RecordSpec kUserSpec{"struct UserData", "struct UserData with 8 elements",
                                     kUserFields};

template <class Src>
bool read_user_field(Src& in, UserData& u, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, u.user_code);
    case 1: return json::read_value(in, u.user_name);
    case 2: return json::read_value(in, u.email);
    case 3: return json::read_value(in, u.binance_trx);
    case 4: return json::read_value(in, u.user_mode);
    case 5: return json::read_value(in, u.is_api_key);
    case 6: return json::read_value(in, u.api_saved_at);
    case 7: return json::read_value(in, u.created_at);
  }
  return false;
}

constexpr json::Field kLoginFields[] = {
    {"access_token"},
    {"refresh_token"},
    {"expires_in"},
    {"user"},
};
constexpr json::RecordSpec kLoginSpec{"struct LoginData", "struct LoginData with 4 elements",
                                      kLoginFields};

template <class Src>
bool read_login_field(Src& in, LoginData& l, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, l.access_token);
    case 1: return json::read_value(in, l.refresh_token);
    case 2: return json::read_value(in, l.expires_in);
    case 3: return read_value(in, l.user);
  }
  return false;
}

constexpr json::Field kRefreshDataFields[] = {
    {"access_token"},
    {"expires_in"},
};
constexpr json::RecordSpec kRefreshDataSpec{"struct RefreshData",
                                            "struct RefreshData with 2 elements",
                                            kRefreshDataFields};

template <class Src>
bool read_refresh_data_field(Src& in, RefreshData& d, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, d.access_token);
    case 1: return json::read_value(in, d.expires_in);
  }
  return false;
}

constexpr json::Field kRefreshFields[] = {
    {"success"},
    {"data", Presence::optional},
    {"error", Presence::optional},
    {"code", Presence::optional},
};
constexpr json::RecordSpec kRefreshSpec{"struct RefreshResponse",
                                        "struct RefreshResponse with 4 elements", kRefreshFields};

template <class Src>
bool read_refresh_field(Src& in, RefreshResponse& r, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, r.success);
    case 1: return json::read_value(in, r.data);
    case 2: return json::read_value(in, r.error);
    case 3: return json::read_value(in, r.code);
  }
  return false;
}

}  // namespace

bool read_value(json::TextReader& in, UserData& u) {
  return json::read_record(in, kUserSpec, u, read_user_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, UserData& u) {
  return json::read_record(in, kUserSpec, u, read_user_field<json::ValueReader>);
}
bool read_value(json::TextReader& in, LoginData& l) {
  return json::read_record(in, kLoginSpec, l, read_login_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, LoginData& l) {
  return json::read_record(in, kLoginSpec, l, read_login_field<json::ValueReader>);
}
bool read_value(json::TextReader& in, RefreshData& d) {
  return json::read_record(in, kRefreshDataSpec, d, read_refresh_data_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, RefreshData& d) {
  return json::read_record(in, kRefreshDataSpec, d, read_refresh_data_field<json::ValueReader>);
}
bool read_value(json::TextReader& in, RefreshResponse& r) {
  return json::read_record(in, kRefreshSpec, r, read_refresh_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, RefreshResponse& r) {
  return json::read_record(in, kRefreshSpec, r, read_refresh_field<json::ValueReader>);
}

Result<LoginData> deserialize_login_data(const nlohmann::json& value) {
  return json::from_value<LoginData>(value);
}

Result<LoginData> parse_login_data(std::string_view text) {
  return json::parse_text<LoginData>(text);
}

Result<RefreshResponse> parse_refresh_response(std::string_view text) {
  return json::parse_text<RefreshResponse>(text);
}

std::string serialize_user_record(const std::optional<UserRecord>& record) {
  if (!record) return "null";
  const UserRecord& r = *record;
  const auto time_text = [](const std::optional<UtcInstant>& t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    return format_rfc3339(*t);
  };
  json::TextWriter w;
  w.begin_object();
  w.member("user_code", r.user_code);
  w.member("user_name", r.user_name);
  w.member("password_hash", r.password_hash);
  w.member("email", r.email);
  w.member("binance_trx", r.binance_trx);
  w.member("created_at", time_text(r.created_at));
  w.member("updated_at", time_text(r.updated_at));
  w.member("is_active", r.is_active);
  w.member("is_api_key", r.is_api_key);
  w.member("is_allowed", r.is_allowed);
  w.member("is_user", r.is_user);
  w.member("version", r.version);
  w.member("ref_kod", r.ref_kod);
  w.end_object();
  return w.take();
}

}  // namespace quorvel::records
