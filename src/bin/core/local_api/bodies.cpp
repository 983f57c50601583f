#include "bin/core/local_api/bodies.hpp"

#include <array>

#include "bin/core/local_api/request.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "security/text.hpp"

namespace quorvel::core::local_api {

namespace {

constexpr std::array<std::string_view, 5> kStopReasons{"app_uninstall", "explicit_stop", "pwa_stop_modal",
                                                       "user_stop_service", "pwa_user_stop_service"};

}  // namespace

std::optional<nlohmann::json> read_json_body(std::string_view body) {
  auto parsed = json::parse_value(security::trim(body));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

const nlohmann::json* first_present(const nlohmann::json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return nullptr;
  for (std::string_view key : keys) {
    auto it = object.find(key);
    if (it != object.end()) return &*it;
  }
  return nullptr;
}

std::optional<std::string> text_field(const nlohmann::json& object, std::initializer_list<std::string_view> keys) {
  const nlohmann::json* v = first_present(object, keys);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> bool_field(const nlohmann::json& object, std::initializer_list<std::string_view> keys) {
  const nlohmann::json* v = first_present(object, keys);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> target_user_of(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  const nlohmann::json* v = first_present(body, {"userCode", "user_code"});
  if (!v) {
    auto payload = body.find("payload");
    if (payload != body.end()) v = first_present(*payload, {"userCode", "user_code"});
  }
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool is_user_mismatch(const std::optional<std::string>& target_user, std::string_view core_user) {
  if (!target_user) return false;
  std::string_view target = security::trim(*target_user);
  std::string_view core = security::trim(core_user);
  if (target.empty() || core.empty()) return false;
  return !security::ascii_iequals(target, core);
}

CommandRequest read_command_request(const nlohmann::json& body) {
  CommandRequest out;
  out.target_user = target_user_of(body);
  out.cmd = text_field(body, {"cmd", "command"}).value_or(std::string());
  out.cmd_id = text_field(body, {"cmdId"});
  if (body.is_object()) {
    if (auto it = body.find("payload"); it != body.end()) out.payload = *it;
  }
  if (!out.payload) {
    const std::string lowered = security::ascii_lower(out.cmd);
    if (lowered == "set_language" || lowered == "setlanguage") {
      if (auto language = text_field(body, {"language", "lang"})) {
        nlohmann::json payload = nlohmann::json::object();
        payload["language"] = *language;
        payload["lang"] = *language;
        out.payload = std::move(payload);
      }
    }
  }
  return out;
}

CredentialsRequest read_credentials_request(const nlohmann::json& body) {
  CredentialsRequest out;
  out.api_key = std::string(security::trim(text_field(body, {"apiKey", "api_key"}).value_or(std::string())));
  out.secret_key = std::string(security::trim(text_field(body, {"secretKey", "secret_key"}).value_or(std::string())));
  out.switch_to_real = bool_field(body, {"switchToReal"});
  return out;
}

bool contains_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

StopRequest read_stop_request(const std::optional<nlohmann::json>& body) {
  StopRequest out;
  if (!body) return out;
  out.target_user = target_user_of(*body);
  if (bool_field(*body, {"force"}) == std::optional<bool>(true)) {
    out.confirmed = true;
  } else if (auto reason = text_field(*body, {"reason"})) {
    for (std::string_view accepted : kStopReasons)
      if (*reason == accepted) out.confirmed = true;
  }
  return out;
}

bool read_cancel_orders_flag(const nlohmann::json& body) {
  return bool_field(body, {"cancelOrders", "cancel_orders"}).value_or(true);
}

MissingOrdersRequest read_missing_orders_request(const nlohmann::json& body) {
  MissingOrdersRequest out;
  out.paper = bool_field(body, {"isPaper", "isPaperTrading", "paperTradingMode"});
  if (auto symbol = text_field(body, {"symbol"}); symbol && !security::trim(*symbol).empty()) out.symbol = symbol;
  return out;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

DeleteOrderQuery read_delete_order_query(std::string_view path) {
  std::optional<std::string> symbol;
  std::optional<std::string> order_id;
  for (auto& [key, value] : query_pairs(path)) {
    if (key == "symbol") symbol = value;
    if (key == "orderId") order_id = value;
  }
  DeleteOrderQuery out;
  if (symbol && !symbol->empty()) out.symbol = std::move(symbol);
  if (order_id) {
    auto id = parse_decimal_u64(*order_id);
    if (id && *id > 0) out.order_id = id;
  }
  return out;
}

std::vector<std::string> read_refresh_symbols(std::string_view path) {
  std::vector<std::string> out;
  for (auto& [key, value] : query_pairs(path)) {
    if (key == "symbols") {
      std::size_t start = 0;
      while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        out.push_back(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
    } else if (key == "symbol") {
      out.push_back(value);
    }
  }
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::quote_for_error(items[i]);
  }
  out += "]";
  return out;
}

}  // namespace quorvel::core::local_api
