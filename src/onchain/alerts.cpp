/*
 * Turns on-chain indicators and single large transfers into alert records. The periodic builder
 * compares each reading with limits and with the OnChainAlarmState of earlier calls, so that a
 * lasting condition does not alert every time; the caller must pass the same state again. It
 * updates that state as it goes, and the order of its rules matters because some share a wait
 * timestamp. The transfer builder keeps no state and judges each transaction alone.
 */
#include "onchain/alerts.hpp"

#include <cctype>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "onchain/feeds.hpp"

namespace quorvel::onchain {

namespace {

using Side = OnChainAlarmState::Side;

// Title and message are keys built from name: "gas_high" gives "onchain_alert_gas_high_title" and
// "onchain_alert_gas_high_msg". params are positional, so their order has to match the texts
// behind those keys.
records::OnChainAlert make_alert(const std::string& time, const char* type, const char* category, const char* name,
                                 std::vector<std::string> params) {
  records::OnChainAlert a;
  a.id = generate_alert_id();
  a.time = time;
  a.type = type;
  a.category = category;
  a.title = std::string("onchain_alert_") + name + "_title";
  a.message = std::string("onchain_alert_") + name + "_msg";
  a.params = std::move(params);
  return a;
}

// One side rule: the alert's side, or none when the rule does nothing this time.
std::optional<Side> side_change(double value, double threshold, std::optional<Side>& stored, std::int64_t& last_at,
                                std::int64_t now_ms) {
  std::optional<Side> current;
  if (value > threshold) current = Side::above;
  else if (value < -threshold) current = Side::below;
  if (!current) return std::nullopt;
  if (!stored) {
    stored = current;
    return std::nullopt;
  }
  if (*stored == *current) return std::nullopt;
  // Within the wait the old side stays stored, so the change fires once the wait is over.
  if (now_ms - last_at < kSideRuleWaitMs) return std::nullopt;
  stored = current;
  last_at = now_ms;
  return current;
}

}  // namespace

std::string fixed_text(double x, int decimals) { return fmt::format("{:.{}f}", x, decimals); }

std::string generate_alert_id() {
  // One generator per thread, so no lock is needed. Each character takes the top four bits of a
  // 32-bit draw; twelve of them make 48 random bits, with no check for duplicates.
  thread_local std::mt19937 generator(std::random_device{}());
  static const char* kHex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 12; ++i) id.push_back(kHex[(generator() >> 28) & 0xF]);
  return id;
}

std::vector<records::OnChainAlert> build_onchain_alerts(OnChainAlarmState& state,
                                                        const records::OnChainAlarmSettings& settings,
                                                        const OnChainIndexResult& index, double taker_share,
                                                        double taker_buy_avg, double long_share,
                                                        double long_ratio_avg, double gas_price,
                                                        std::int64_t now_ms) {
  std::vector<records::OnChainAlert> out;
  // Leaves state untouched, so after re-enabling, the rules compare with the sides and times from
  // before.
  if (!settings.alertsEnabled) return out;
  const std::string time = utc_clock_text(now_ms).value_or("");

  if (auto side = side_change(index.whale_trend, 4.5, state.whale_side, state.whale_alert_at, now_ms)) {
    if (*side == Side::above) {
      out.push_back(make_alert(time, "whale", "buy", "whale_bullish",
                               {fixed_text(index.whale_share_100, 0), fixed_text(index.whale_share_400, 0)}));
    } else {
      // Bearish alerts show the opposite share: a whale_share_100 of 38 is reported as "62".
      out.push_back(make_alert(time, "whale", "sell", "whale_bearish", {fixed_text(100 - index.whale_share_100, 0)}));
    }
  }
  if (auto side = side_change(index.taker_diff, 0.35, state.taker_side, state.taker_alert_at, now_ms)) {
    if (*side == Side::above) {
      out.push_back(make_alert(time, "taker", "buy", "taker_bullish",
                               {fixed_text(taker_share, 2), fixed_text(taker_buy_avg, 2)}));
    } else {
      out.push_back(make_alert(time, "taker", "sell", "taker_bearish", {fixed_text(100 - taker_share, 2)}));
    }
  }
  if (auto side = side_change(index.ls_diff, 0.25, state.ls_side, state.ls_alert_at, now_ms)) {
    if (*side == Side::above) {
      out.push_back(
          make_alert(time, "ls", "buy", "ls_bullish", {fixed_text(long_share, 2), fixed_text(long_ratio_avg, 2)}));
    } else {
      out.push_back(make_alert(time, "ls", "sell", "ls_bearish", {fixed_text(100 - long_share, 2)}));
    }
  }

  const std::int64_t i = index.unified_index;
  // An index of zero or below is skipped entirely and does not replace last_index.
  if (i > 0) {
    const bool waited = now_ms - state.index_alert_at >= kIndexGasWaitMs;
    if (i > settings.alertMinFng) {
      // Fires on crossing the limit, and a first reading counts as a crossing. With a limit of 75,
      // 70 then 80 fires and a following 82 does not. Both index alerts share index_alert_at, so
      // either one delays the other.
      if (i >= settings.alertMaxFng && (!state.last_index || *state.last_index < settings.alertMaxFng) && waited) {
        out.push_back(make_alert(time, "greed", "sell", "index_high",
                                 {std::to_string(settings.alertMaxFng), std::to_string(i)}));
        state.index_alert_at = now_ms;
      }
    } else if ((!state.last_index || *state.last_index > settings.alertMinFng) && waited) {
      out.push_back(
          make_alert(time, "fear", "buy", "index_low", {std::to_string(settings.alertMinFng), std::to_string(i)}));
      state.index_alert_at = now_ms;
    }
    // Stored even when the wait held an alert back, so a crossing during the wait is not made up
    // for later, unlike in side_change.
    state.last_index = i;
  }

  // Negated so that NaN also counts as not high. One alert is sent per high phase; if the wait
  // holds it back, the flag stays false and a later call can still send it.
  if (!(gas_price >= settings.alertMaxGas)) {
    state.gas_alert_active = false;
  } else if (!state.gas_alert_active && now_ms - state.gas_alert_at >= kIndexGasWaitMs) {
    out.push_back(make_alert(time, "gas", "sell", "gas_high",
                             {fixed_text(gas_price, 2), fixed_text(settings.alertMaxGas, 2)}));
    state.gas_alert_active = true;
    state.gas_alert_at = now_ms;
  }

  if (!(taker_share < settings.alertMinTakerBuy)) {
    state.last_low_taker.reset();
  } else if ((!state.last_low_taker || !(*state.last_low_taker < settings.alertMinTakerBuy)) &&
             now_ms - state.taker_alert_at >= kSideRuleWaitMs) {
    out.push_back(make_alert(time, "taker", "sell", "taker_low",
                             {fixed_text(taker_share, 2), fixed_text(settings.alertMinTakerBuy, 1)}));
    state.last_low_taker = taker_share;
    state.taker_alert_at = now_ms;
  }
  return out;
}

std::optional<records::OnChainAlert> build_hyper_whale_alert(const records::WhaleTx& tx,
                                                             const records::OnChainAlarmSettings& settings) {
  // The negated comparison also turns away a NaN value.
  if (!settings.alertsEnabled || !(tx.valueUsd >= settings.alertWhaleValue) || tx.flowType == "wallet")
    return std::nullopt;
  std::string chain = tx.blockchain;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : chain) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Amounts from 100 up lose their decimals. The value is given in millions: 2,500,000 becomes
  // "2.5" and 450,000 becomes "0.45".
  std::vector<std::string> params{chain, fixed_text(tx.amount, tx.amount >= 100 ? 0 : 2), tx.token,
                                  fixed_text(tx.valueUsd / 1'000'000, tx.valueUsd >= 1'000'000 ? 1 : 2)};
  // Inflow is labelled sell and every other remaining flow type buy. The alert carries the
  // transaction's own time.
  records::OnChainAlert a = make_alert(tx.time, "whale", tx.flowType == "inflow" ? "sell" : "buy", "hyper_whale",
                                       std::move(params));
  return a;
}

}  // namespace quorvel::onchain
