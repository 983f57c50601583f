#pragma once
// Order badges: what a client order id says about who placed the order. The engine keeps its
// own bot orders apart from orders a person placed by hand ('M'), orders that close a
// position ('C') and orders of the autonomous position management; it leaves the latter out
// of aging and repricing, cancels its own 'C' orders only after their time limit and never
// cancels a user's 'M' order in a purge.
//
// Every test looks at the id trimmed (Unicode white space) and lower-cased; an order without
// an id has no badge. A test holds when the id begins with one of its prefixes or is its
// single letter:
//
//   manual ('M')   quor_man_, manual_, quor_rev_, m_, man_        or exactly m
//   close ('C')    c_, c-, quor_close_                             or exactly c
//   autonomous     a_h_, a_r_, a_tp_, a_sl_, quor_tp_, quor_sl_, h_, harvest_, quor_harvest_,
//                  replenish_, quor_replenish_, tp_, t_            or exactly t
//
// Header-only and pure: the order guards and the paper account (which the engine itself
// links) use these tests too, so it sits below all three.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/futures_order.hpp"
#include "security/text.hpp"

namespace quorvel::order_badges {

inline constexpr std::uint64_t kCloseOrderTtlMs = 10'800'000;  // 3 h

namespace badge_detail {
template <std::size_t N>
bool matches(std::string_view client_order_id, const std::array<std::string_view, N>& prefixes,
             std::string_view letter) {
  const std::string id = security::ascii_lower(security::trim(client_order_id));
  if (id == letter) return true;
  for (std::string_view p : prefixes)
    if (id.compare(0, p.size(), p) == 0) return true;
  return false;
}
}  // namespace badge_detail

// ---- On a client order id -------------------------------------------------------------

inline bool is_manual_order(std::string_view client_order_id) {
  static constexpr std::array<std::string_view, 5> kPrefixes{"quor_man_", "manual_", "quor_rev_", "m_", "man_"};
  return badge_detail::matches(client_order_id, kPrefixes, "m");
}
inline bool is_close_order(std::string_view client_order_id) {
  static constexpr std::array<std::string_view, 3> kPrefixes{"c_", "c-", "quor_close_"};
  return badge_detail::matches(client_order_id, kPrefixes, "c");
}
inline bool is_autonomous_order(std::string_view client_order_id) {
  static constexpr std::array<std::string_view, 13> kPrefixes{
      "a_h_",     "a_r_",     "a_tp_",          "a_sl_",      "quor_tp_", "quor_sl_", "h_",
      "harvest_", "quor_harvest_", "replenish_", "quor_replenish_", "tp_", "t_"};
  return badge_detail::matches(client_order_id, kPrefixes, "t");
}

inline bool is_manual_order(const std::string& id) { return is_manual_order(std::string_view(id)); }
inline bool is_close_order(const std::string& id) { return is_close_order(std::string_view(id)); }
inline bool is_autonomous_order(const std::string& id) { return is_autonomous_order(std::string_view(id)); }
inline bool is_manual_order(const char* id) { return is_manual_order(std::string_view(id)); }
inline bool is_close_order(const char* id) { return is_close_order(std::string_view(id)); }
inline bool is_autonomous_order(const char* id) { return is_autonomous_order(std::string_view(id)); }

inline bool is_manual_order(const std::optional<std::string>& id) { return id && is_manual_order(std::string_view(*id)); }
inline bool is_close_order(const std::optional<std::string>& id) { return id && is_close_order(std::string_view(*id)); }
inline bool is_autonomous_order(const std::optional<std::string>& id) {
  return id && is_autonomous_order(std::string_view(*id));
}
// The account event loop's name for the autonomous test: fills of these orders get no
// counter order, and the paper account books them for the trade guard alone.
inline bool is_bot_order_id(std::string_view id) { return is_autonomous_order(id); }
inline bool is_bot_order_id(const std::optional<std::string>& id) { return is_autonomous_order(id); }

// ---- On an order ----------------------------------------------------------------------

inline bool is_manual_order(const records::FuturesOrder& order) { return is_manual_order(order.clientOrderId); }
inline bool is_close_order(const records::FuturesOrder& order) { return is_close_order(order.clientOrderId); }
inline bool is_autonomous_order(const records::FuturesOrder& order) { return is_autonomous_order(order.clientOrderId); }
// Manual, close or autonomous: not one of the engine's own bot orders.
inline bool has_special_badge(const records::FuturesOrder& order) {
  return is_manual_order(order) || is_close_order(order) || is_autonomous_order(order);
}

// The order time in Unix ms: `time` when set, else the first piece of the client order id
// (split at '_' and '-') that is a 13-digit millisecond or a 10-digit second count; 0 when
// none is found.
inline std::uint64_t get_order_time_ms(const records::FuturesOrder& order) {
  if (order.time != 0) return order.time;
  if (!order.clientOrderId) return 0;
  const std::string_view id = *order.clientOrderId;
  std::size_t start = 0;
  while (start <= id.size()) {
    std::size_t end = id.find_first_of("_-", start);
    if (end == std::string_view::npos) end = id.size();
    std::string_view piece = id.substr(start, end - start);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint64_t n = 0;
    if (!piece.empty() && piece.find_first_not_of("0123456789") == std::string_view::npos) {
      const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
      if (ec == std::errc() && ptr == piece.data() + piece.size()) {
        if (n >= 1'000'000'000'000ULL && n < 10'000'000'000'000ULL) return n;
        if (n >= 1'000'000'000ULL && n < 10'000'000'000ULL) return n * 1000;
      }
    }
    start = end + 1;
  }
  return 0;
}

// A 'C' order at least 3 h old; an order time in the future (or none) never expires. A
// user's 'M' order has no time limit: only the user cancels it.
inline bool is_badge_expired(const records::FuturesOrder& order, std::uint64_t now_ms) {
  if (!is_close_order(order)) return false;
  const std::uint64_t t = get_order_time_ms(order);
  if (t == 0 || now_ms <= t) return false;
  return now_ms - t >= kCloseOrderTtlMs;
}

// A decimal text as the engine's rules read it; none when it is no number.
inline std::optional<double> parse_order_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  const char* first = text.data();
  if (*first == '+') ++first;
  const auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}
// The engine's price of an order: a text that is no number counts as 0.
inline double order_price(const records::FuturesOrder& order) { return parse_order_number(order.price).value_or(0.0); }

// The lowest price of the manual SELL orders; +infinity when there is none.
inline double lowest_manual_sell_price(const std::vector<records::FuturesOrder>& orders) {
  double lowest = std::numeric_limits<double>::infinity();
  for (const auto& o : orders) {
    if (security::ascii_upper(o.side) != "SELL" || !is_manual_order(o)) continue;
    if (std::optional<double> p = parse_order_number(o.price)) lowest = std::min(lowest, *p);
  }
  return lowest;
}

// The smallest |price - reference| / reference of the open orders (status exactly NEW or
// PARTIALLY_FILLED) of `side` (ASCII case ignored) priced above 0; +infinity when none.
inline double nearest_open_order_distance(const std::vector<records::FuturesOrder>& orders, std::string_view side,
                                          double reference) {
  double nearest = std::numeric_limits<double>::infinity();
  for (const auto& o : orders) {
    if (!security::ascii_iequals(o.side, side)) continue;
    if (o.status != "NEW" && o.status != "PARTIALLY_FILLED") continue;
    const std::optional<double> p = parse_order_number(o.price);
    if (!p || !(*p > 0)) continue;
    nearest = std::min(nearest, std::fabs(*p - reference) / reference);
  }
  return nearest;
}

}  // namespace quorvel::order_badges
