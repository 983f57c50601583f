#include "bin/core/account/account_slots.hpp"

#include <algorithm>

namespace quorvel::core {

namespace {
constexpr double kValidBalanceFloor = 50.0;
}  // namespace

runtime::Task<AccountSlotCopies> remove_open_order_and_copy(std::shared_ptr<CoreState> state,
                                                             std::uint64_t order_id) {
  AccountSlotCopies out;
  {
    auto config = co_await lock_slot<&CoreState::config>(*state);
    out.user_code = config->user_code;
    out.device_id = config->device_id;
    out.paper = config->paper;
  }
  auto orders = co_await lock_slot<&CoreState::open_orders>(*state);
  if (order_id != 0) {
    std::erase_if(*orders, [&](const records::FuturesOrder& o) { return o.orderId == order_id; });
  }
  out.open_orders = *orders;
  auto positions = co_await lock_slot_after<&CoreState::positions>(*state, orders);
  out.positions = *positions;
  co_return out;
}

runtime::Task<void> apply_wallet_balance(std::shared_ptr<CoreState> state, double wallet_balance) {
  auto summary = co_await lock_slot<&CoreState::balance_summary>(*state);
  const double old_wallet = summary->total_wallet_balance;
  const double margin = summary->total_margin_balance;
  summary->total_wallet_balance = wallet_balance;
  if (old_wallet > 0 && margin > 0) {
    const double moved = wallet_balance - old_wallet + margin;
    if (moved > 0) summary->total_margin_balance = moved;
  } else if (!(margin > 0)) {
    const double unrealized = summary->total_unrealized_profit;
    summary->total_margin_balance =
        unrealized != 0 && wallet_balance + unrealized > 0 ? wallet_balance + unrealized : wallet_balance;
  }
  if (summary->total_margin_balance >= kValidBalanceFloor) {
    auto last = co_await lock_slot_after<&CoreState::last_balance>(*state, summary);
    *last = summary->total_margin_balance;
  }
}

}  // namespace quorvel::core
