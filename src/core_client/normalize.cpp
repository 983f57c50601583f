#include "core_client/normalize.hpp"

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "symbol_utils.hpp"

namespace quorvel::core_client {
namespace {

using Json = nlohmann::json;

constexpr double kOpenQuantity = 0.000001;

// The first alias present in the record decides, even when its value is of no use.
const Json* first_present(const Json& record, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = record.find(key);
    if (it != record.end()) return &*it;
  }
  return nullptr;
}

std::string upper_text(const Json* value, std::string fallback) {
  if (!value || !value->is_string()) return fallback;
  return symbol_utils::to_upper_unicode(symbol_utils::trim_unicode(value->get<std::string>()));
}

// A decimal number written exactly (no blanks around it; a sign, a point and an exponent
// allowed).
double decimal_text(const std::string& text) {
  if (text.empty()) return 0;
  const char first = text.front();
  if (!(first == '+' || first == '-' || first == '.' || (first >= '0' && first <= '9') || first == 'n' ||
        first == 'N' || first == 'i' || first == 'I'))
    return 0;
  if (text.find_first_of("xX") != std::string::npos) return 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return 0;
  return value;
}

// Orders: a JSON number, or a text holding a decimal number; anything else is 0.
double order_number(const Json* value) {
  if (!value) return 0;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return decimal_text(value->get<std::string>());
  return 0;
}

// Positions: a JSON number only.
double position_number(const Json* value) {
  if (!value || !value->is_number()) return 0;
  return value->get<double>();
}

Json number_value(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

std::uint64_t order_id(const Json* value) {
  if (!value) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return 0;
}

Json position(const std::string& symbol, std::string side, double qty, double entry, double liq) {
  Json out = Json::object();
  out["entryPrice"] = number_value(entry);
  out["liqPrice"] = number_value(liq);
  out["qty"] = number_value(qty);
  out["side"] = std::move(side);
  out["symbol"] = symbol;
  return out;
}

}  // namespace

Json normalize_core_order(const Json& list) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (const Json& record : list) {
    if (!record.is_object()) continue;
    const std::string symbol = upper_text(first_present(record, {"symbol"}), "");
    if (symbol.empty()) continue;
    const std::string status = upper_text(first_present(record, {"status"}), "NEW");
    if (!(status == "NEW" || status == "OPEN" || status == "PARTIALLY_FILLED" || status.empty())) continue;
    Json order = Json::object();
    order["orderId"] = order_id(first_present(record, {"order_id", "orderId"}));
    order["price"] = number_value(order_number(first_present(record, {"price"})));
    order["qty"] = number_value(order_number(first_present(record, {"orig_qty", "origQty", "qty"})));
    order["side"] = upper_text(first_present(record, {"side"}), "");
    order["status"] = status;
    order["symbol"] = symbol;
    order["type"] = upper_text(first_present(record, {"order_type", "type"}), "LIMIT");
    out.push_back(std::move(order));
  }
  return out;
}

Json normalize_core_position(const Json& list) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (const Json& record : list) {
    if (!record.is_object()) continue;
    const std::string symbol = upper_text(first_present(record, {"symbol"}), "");
    if (symbol.empty()) continue;
    const double long_qty = std::fabs(position_number(first_present(record, {"long_qty", "longQty"})));
    const double short_qty = std::fabs(position_number(first_present(record, {"short_qty", "shortQty"})));
    const double net = position_number(
        first_present(record, {"position_amt", "positionAmt", "amount", "qty", "netPos", "netPosition"}));
    const double liq = position_number(first_present(record, {"liquidation_price", "liquidationPrice"}));
    const bool has_long = long_qty > kOpenQuantity;
    const bool has_short = short_qty > kOpenQuantity;
    if (has_long) {
      out.push_back(position(symbol, "LONG", long_qty,
                             position_number(first_present(record, {"long_entry_price", "longEntryPrice", "entryPrice"})),
                             liq));
    }
    if (has_short) {
      out.push_back(position(
          symbol, "SHORT", short_qty,
          position_number(first_present(record, {"short_entry_price", "shortEntryPrice", "entryPrice"})), liq));
    }
    if (!has_long && !has_short && std::fabs(net) > kOpenQuantity) {
      const std::string side =
          upper_text(first_present(record, {"position_side", "positionSide", "side", "type"}), "LONG");
      out.push_back(position(symbol, side, std::fabs(net),
                             position_number(first_present(record, {"entry_price", "entryPrice"})), liq));
    }
  }
  return out;
}

}  // namespace quorvel::core_client
