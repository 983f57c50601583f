#pragma once
// The on-chain analyzer's alert rules: the side rules (whale, taker, long/short), the index,
// gas and low-taker rules with their memory, the hyper-whale alert of one large trade, and the
// alerts' random ids.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "onchain/index.hpp"
#include "records/onchain.hpp"

namespace quorvel::onchain {

inline constexpr std::int64_t kSideRuleWaitMs = 600'000;
inline constexpr std::int64_t kIndexGasWaitMs = 900'000;

// The gas price (gwei) the gas rule sees while no endpoint has answered and none was read
// before; the snapshot keeps none then.
inline constexpr double kEthGasPriceFallback = 0.05;

// The memory of the alert rules; everything starts absent or zero, and lives as long as the
// core runs (never stored).
struct OnChainAlarmState {
  enum class Side { above, below };
  std::optional<std::int64_t> last_index;
  std::optional<double> last_low_taker;
  std::optional<Side> whale_side;
  std::optional<Side> taker_side;
  std::optional<Side> ls_side;
  std::int64_t whale_alert_at = 0;
  std::int64_t taker_alert_at = 0;
  std::int64_t ls_alert_at = 0;
  std::int64_t index_alert_at = 0;
  std::int64_t gas_alert_at = 0;
  bool gas_alert_active = false;

  bool operator==(const OnChainAlarmState&) const = default;
};

// The new alerts, in rule order, for one analysis at `now_ms`; `state` is updated. None and no
// change at all when alerts are switched off.
std::vector<records::OnChainAlert> build_onchain_alerts(OnChainAlarmState& state,
                                                        const records::OnChainAlarmSettings& settings,
                                                        const OnChainIndexResult& index, double taker_share,
                                                        double taker_buy_avg, double long_share,
                                                        double long_ratio_avg, double gas_price,
                                                        std::int64_t now_ms);

// The alert of one large trade: alerts on, value at least alertWhaleValue, not a "wallet" flow.
std::optional<records::OnChainAlert> build_hyper_whale_alert(const records::WhaleTx& tx,
                                                             const records::OnChainAlarmSettings& settings);

// 12 lower-case hexadecimal digits from a per-thread generator.
std::string generate_alert_id();

// A number as fixed-point text with `decimals` digits.
std::string fixed_text(double x, int decimals);

}  // namespace quorvel::onchain
