#pragma once
// Building in-memory JSON values (nlohmann::json) from records.
//
// An in-memory object keeps its members sorted by the bytes of their keys, so text printed
// from it (json::to_text) lists them in that order, not in the record's declared order.
// A float that is not finite has no JSON number form: it becomes null.
//
//   nlohmann::json v = nlohmann::json::object();
//   v["symbol"] = order.symbol;
//   v["mark_price"] = json::float_value(p.mark_price);      // null for NaN / infinity
//   v["avgPrice"] = json::optional_value(order.avgPrice);   // null when absent
//   std::string text = json::to_text(v);                    // keys in byte order

#include <cmath>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "json/writer.hpp"

namespace quorvel::json {

inline nlohmann::json float_value(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

template <class T>
nlohmann::json optional_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_floating_point_v<T>) {
    return float_value(*v);
  } else {
    return nlohmann::json(*v);
  }
}

}  // namespace quorvel::json
