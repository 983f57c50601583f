#pragma once
// The account event loop's steps that hold two of the core's account slots at once, written
// with the checked lock order of core_state.hpp: the trading state first and alone, then
// the open orders before the positions, the account figures before the last valid balance.
// The engine-state restore of the remote jobs takes the same slots in the same order, so
// the two never wait for each other in a circle.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bin/core/core_state.hpp"
#include "records/futures_order.hpp"
#include "records/position.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

// What an order that left the book hands to the symbol lists' reconciliation: the identity
// and paper flag, and the open orders and positions as they stood at one moment.
struct AccountSlotCopies {
  std::string user_code;
  std::string device_id;
  bool paper = false;
  std::vector<records::FuturesOrder> open_orders;
  std::vector<records::FuturesSymbolPosition> positions;
};

// A cancelled or expired order: every open order with the id goes (none for id 0), and the
// open orders after the removal and the positions are copied while the open orders are
// still held. The identity is read before, on its own.
runtime::Task<AccountSlotCopies> remove_open_order_and_copy(std::shared_ptr<CoreState> state,
                                                             std::uint64_t order_id);

// A futures wallet balance from the account stream: the account figures take the new wallet
// balance (the margin balance moves by the same step when both were known; else the wallet
// balance plus the unrealized profit when that is above 0, else the wallet balance), and a
// margin balance of 50 or more becomes the last valid balance, under the figures' lock.
// The caller has applied the drop guard.
runtime::Task<void> apply_wallet_balance(std::shared_ptr<CoreState> state, double wallet_balance);

}  // namespace quorvel::core
