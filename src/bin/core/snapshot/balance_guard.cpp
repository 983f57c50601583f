#include "bin/core/snapshot/balance_guard.hpp"

namespace quorvel::core {

BalanceDecision guard_balance(double total_margin_balance, double total_wallet_balance,
                              double last_valid) {
  BalanceDecision d;
  const double n = total_margin_balance > 0   ? total_margin_balance
                   : total_wallet_balance > 0 ? total_wallet_balance
                                              : 0.0;
  d.candidate = n;
  if (n > 0) {
    d.rejected = (n < kBalanceReferenceMin && last_valid >= kBalanceReferenceMin) ||
                 (last_valid > 0 && n < kBalanceDropRatio * last_valid);
    if (!d.rejected) {
      d.reported = n;
      if (n >= kBalanceReferenceMin) d.store = n;
    }
  } else {
    d.rejected = last_valid > 0;
  }
  if (d.rejected) d.reported = last_valid;
  return d;
}

}  // namespace quorvel::core
