#include "binance/order_math.hpp"

#include <charconv>
#include <cmath>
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

}  // namespace

int step_decimals(double step) {
  double d = std::round(-std::log10(step));
  if (d > 8) return 8;
  if (!(d > 0)) return 0;  // also not-a-number
  return static_cast<int>(d);
}

double round_to_step(double value, double step) {
  if (!(value > 0) || !std::isfinite(value) || step <= 0) return value;
  double x = std::round(value / step) * step;
  if (step >= 1) return std::round(x);
  int decimals = step_decimals(step);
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
  if (!(step > 0) || step >= 1) return whole(value);
  int decimals = step_decimals(step);
  if (decimals <= 0) return whole(value);
  std::string text = fixed(value, decimals);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text.empty() ? "0" : text;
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
  return client->server_dedupe_map.with([&](auto& map) {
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
