#pragma once
// What a client order id says about an order's origin. The prefixes are lower-case; every
// test looks at the id trimmed and lower-cased (ASCII letters), so "QUOR_MAN_1" is manual.
//
//   manual (the 'M' badge)   quor_man_, manual_, quor_rev_, m_, man_, or exactly m
//   close order ('C')        c_, c-, quor_close_, or exactly c
//   engine-managed (bot)     h_, t_, tp_, a_h_, a_r_, a_tp_, a_sl_, quor_tp_, quor_sl_, harvest_,
//                            quor_harvest_, replenish_, quor_replenish_, or exactly t
//
// The order gate skips manual orders in its cap guard; the paper fill matcher flags its trades
// with these tests and sends engine-managed fills to the trade guard alone.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "security/text.hpp"

namespace quorvel::core_seams {

namespace detail {
inline bool starts_with_any(std::string_view id, const std::string_view* prefixes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (id.substr(0, prefixes[i].size()) == prefixes[i]) return true;
  return false;
}
inline std::string badge_form(std::string_view id) { return security::ascii_lower(security::trim(id)); }
}  // namespace detail

inline bool is_manual_order(std::string_view client_order_id) {
  static constexpr std::array<std::string_view, 5> kPrefixes{"quor_man_", "manual_", "quor_rev_", "m_", "man_"};
  const std::string id = detail::badge_form(client_order_id);
  return id == "m" || detail::starts_with_any(id, kPrefixes.data(), kPrefixes.size());
}

inline bool is_close_order(std::string_view client_order_id) {
  static constexpr std::array<std::string_view, 3> kPrefixes{"c_", "c-", "quor_close_"};
  const std::string id = detail::badge_form(client_order_id);
  return id == "c" || detail::starts_with_any(id, kPrefixes.data(), kPrefixes.size());
}

inline bool is_bot_order_id(std::string_view client_order_id) {
  static constexpr std::array<std::string_view, 13> kPrefixes{
      "h_",       "t_",           "tp_",        "a_h_",           "a_r_", "a_tp_", "a_sl_", "quor_tp_",
      "quor_sl_", "quor_harvest_", "harvest_", "quor_replenish_", "replenish_"};
  const std::string id = detail::badge_form(client_order_id);
  return id == "t" || detail::starts_with_any(id, kPrefixes.data(), kPrefixes.size());
}
// An absent id is no bot order.
inline bool is_bot_order_id(const std::optional<std::string>& client_order_id) {
  return client_order_id && is_bot_order_id(std::string_view(*client_order_id));
}

}  // namespace quorvel::core_seams
