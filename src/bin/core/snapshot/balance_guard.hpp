#pragma once
// The balance guard of the fast snapshot: the account figures sometimes drop for a moment
// (a read during a transfer, a half-filled answer). A balance of 50 USDT or more that is
// not rejected becomes the last valid balance L; a new balance N is rejected when it falls
// below 50 while L is at least 50, below 0.3 x L, or to 0 while L is known. A rejected N
// reports L instead, with a warning.

#include <optional>

namespace quorvel::core {

inline constexpr double kBalanceReferenceMin = 50.0;
inline constexpr double kBalanceDropRatio = 0.3;

struct BalanceDecision {
  double reported = 0;                 // R
  std::optional<double> store;         // the new last valid balance, when one is stored
  bool rejected = false;
  double candidate = 0;                // N
};

// N = total_margin_balance when above 0, else total_wallet_balance when above 0, else 0;
// `last_valid` is L (not above 0: none known).
BalanceDecision guard_balance(double total_margin_balance, double total_wallet_balance,
                              double last_valid);

}  // namespace quorvel::core
