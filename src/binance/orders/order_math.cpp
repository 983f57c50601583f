#include "binance/orders/order_math.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"

namespace quorvel::binance {
namespace {

// `x` with `decimals` digits after the point, correctly rounded from its exact binary value
// (an exact tie goes to the even digit).
std::string fixed(double x, int decimals) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return fmt::format("{:.{}f}", x, decimals);
  return std::string(buf, end);
}

std::string whole(double x) { return fixed(std::round(x), 0); }

constexpr int kMaxStepDecimals = 8;

// round(-log10(step)) half away from zero, at most 8: the decimals of a power-of-ten step.
int power_of_ten_decimals(double step) {
  double d = std::round(-std::log10(step));
  if (d > kMaxStepDecimals) return kMaxStepDecimals;
  if (!(d > 0)) return 0;  // also not-a-number
  return static_cast<int>(d);
}

// A positive number as digits x 10^exponent, from its shortest text that reads back to the
// same double: 0.05 is 5e-2, 1.15 is 115e-2, 16.75 is 1675e-2.
struct Decimal {
  std::uint64_t digits = 0;
  int exponent = 0;
};

std::optional<Decimal> shortest_decimal(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) return std::nullopt;
  Decimal out;
  int fraction_digits = 0;
  bool after_point = false;
  for (char c : text.substr(0, e)) {
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    out.digits = out.digits * 10 + static_cast<std::uint64_t>(c - '0');  // at most 17 digits
    if (after_point) ++fraction_digits;
  }
  std::string_view exponent_text = text.substr(e + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  auto [p, eec] = std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (eec != std::errc() || p != exponent_text.data() + exponent_text.size()) return std::nullopt;
  out.exponent = exponent - fraction_digits;
  return out;
}

// Steps the exchange writes as a power of ten (0.1, 0.001, 1e-8) or a whole number of units
// keep the arithmetic on doubles their results were always given by; any other step (0.05,
// 0.25, 0.5, 2.5) is rounded in exact decimal, since a double multiple of such a step can
// land a hair off it and then be written off the tick.
bool binary_arithmetic_step(double step) {
  if (!std::isfinite(step)) return true;
  if (step >= 1) return step == std::floor(step);
  const int d = static_cast<int>(std::round(-std::log10(step)));
  if (d <= 0) return false;
  const std::string power = "1e-" + std::to_string(d);
  double ten = 0;
  auto [end, ec] = std::from_chars(power.data(), power.data() + power.size(), ten);
  return ec == std::errc() && end == power.data() + power.size() && ten == step;
}

unsigned __int128 pow10_u128(int n) {
  unsigned __int128 out = 1;
  for (int i = 0; i < n; ++i) out *= 10;
  return out;
}

std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return std::string(out.rbegin(), out.rend());
}

// The value rounded (half away from zero) to a whole multiple of the step, in exact decimal
// on the two numbers' shortest texts, written with the step's own decimals. None when
// the numbers are too far apart in size for exact arithmetic.
std::optional<std::string> decimal_multiple_text(double value, double step) {
  std::optional<Decimal> v = shortest_decimal(value);
  std::optional<Decimal> s = shortest_decimal(step);
  if (!v || !s || s->digits == 0) return std::nullopt;
  // value / step = (v.digits x 10^(v.exp - e)) / (s.digits x 10^(s.exp - e)) with e the lower
  // exponent; 10^20 times 17 digits stays well inside 128 bits.
  const int e = std::min(v->exponent, s->exponent);
  const int v_shift = v->exponent - e;
  const int s_shift = s->exponent - e;
  if (s_shift > 20) return std::string("0");  // the value is far below half a step
  if (v_shift > 20) return std::nullopt;
  const unsigned __int128 a = static_cast<unsigned __int128>(v->digits) * pow10_u128(v_shift);
  const unsigned __int128 b = static_cast<unsigned __int128>(s->digits) * pow10_u128(s_shift);
  const unsigned __int128 steps = (2 * a + b) / (2 * b);
  unsigned __int128 scaled = 0;  // the multiple in units of 10^s.exponent
  if (__builtin_mul_overflow(steps, static_cast<unsigned __int128>(s->digits), &scaled)) return std::nullopt;

  // The step's own decimals, however many: fewer would move the multiple off the step.
  const int decimals = s->exponent < 0 ? -s->exponent : 0;
  std::string digits = u128_text(scaled);
  if (s->exponent > 0) return digits + std::string(static_cast<std::size_t>(s->exponent), '0');
  if (decimals == 0) return digits;
  if (digits.size() <= static_cast<std::size_t>(decimals))
    digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
  digits.insert(digits.size() - static_cast<std::size_t>(decimals), 1, '.');
  return digits;
}

}  // namespace

int step_decimals(double step) {
  if (binary_arithmetic_step(step)) return power_of_ten_decimals(step);
  // Any other step: as many decimals as its own text has (0.05: 2, 0.25: 2, 2.5: 1,
  // 2.5e-8: 9), so a multiple of it is written on it.
  std::optional<Decimal> s = shortest_decimal(step);
  if (!s || s->exponent >= 0) return 0;
  return -s->exponent;
}

double round_to_step(double value, double step) {
  if (!(value > 0) || !std::isfinite(value) || step <= 0) return value;
  const bool binary = binary_arithmetic_step(step);
  if (!binary) {
    if (std::optional<std::string> text = decimal_multiple_text(value, step)) {
      double back = 0;
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), back);
      if (ec == std::errc() && end == text->data() + text->size()) return back;
    }
  }
  double x = std::round(value / step) * step;
  if (step >= 1) return std::round(x);
  int decimals = binary ? power_of_ten_decimals(step) : step_decimals(step);
  if (std::isnan(step)) return x;  // not-a-number stays so
  if (decimals <= 0) return std::round(x);
  std::string text = fixed(x, decimals);
  double back = x;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
  if (ec != std::errc()) return x;
  return back;
}

std::string format_to_step(double value, double step) {
  if (!(value > 0) || !std::isfinite(value)) return "0";
  if (!(step > 0)) return whole(value);
  // Whole units for a step of 1 or more (unless it has a fraction, as 2.5 has) and for a
  // step without decimals.
  int decimals = step_decimals(step);
  if (decimals <= 0) return whole(value);
  std::string text = fixed(value, decimals);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text.empty() ? "0" : text;
}

double floor_to_step(double value, double step) {
  if (!(step > 0)) return value;
  const double factor = 1.0 / step;
  // A hair above the product keeps 0.29 on a 0.01 step at 0.29 (0.29 * 100 = 28.999...).
  return round_to_step(std::floor(value * factor + 1e-9) / factor, step);
}

double ensure_min_notional(std::string_view symbol, double price, double quantity, double step) {
  const double notional = quantity * price;
  if (notional >= kMinNotional) {
    log::info(kLogTarget, "📊 {} notional kontrolü: ${:.6f} >= $5 ✓", symbol, notional);
    return quantity;
  }
  if (!(price > 0) || !std::isfinite(price)) return quantity;  // callers check; nothing to raise to

  double raised = 0;
  if (step > 0 && std::isfinite(step)) {
    // The smallest multiple of the step whose value reaches 5. The division can land one
    // step off either way in floating point, so check the neighbours.
    auto quantity_of = [&](double steps) { return round_to_step(steps * step, step); };
    double steps = std::max(1.0, std::ceil(kMinNotional / price / step));
    raised = quantity_of(steps);
    if (steps > 1 && quantity_of(steps - 1) * price >= kMinNotional) {
      raised = quantity_of(steps - 1);
    } else {
      for (int i = 0; i < 8 && raised * price < kMinNotional; ++i) {
        steps += 1;
        raised = quantity_of(steps);
      }
    }
  } else {
    raised = std::ceil(kMinNotional / price);
  }
  log::warn(kLogTarget, "⚠️ {} notional düzeltmesi: ${:.6f} -> ${:.6f} (miktar: {} -> {})", symbol, notional,
            price * raised, quantity, raised);
  return raised;
}

bool check_server_dedupe(const BinanceClient& client, std::string_view key, double price) {
  const std::int64_t now = client.clock().now_ms();
  return client->server_dedupe_map->with([&](auto& map) {
    for (auto it = map.begin(); it != map.end();) {
      if (now - it->second.first > kDedupeWindowMs) {
        it = map.erase(it);
      } else {
        ++it;
      }
    }
    if (auto it = map.find(key); it != map.end()) {
      const auto [recorded_at, recorded_price] = it->second;
      if (now - recorded_at <= kDedupeWindowMs && recorded_price != 0 &&
          std::fabs(price - recorded_price) / std::max(std::fabs(recorded_price), 1e-12) <
              kDedupePriceTolerance)
        return true;  // left unchanged: a run of duplicates counts from the first order
    }
    map.insert_or_assign(std::string(key), std::make_pair(now, price));
    return false;
  });
}

}  // namespace quorvel::binance
