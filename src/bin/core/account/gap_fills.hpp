#pragma once
// Fills the account stream never told: when the stream comes back from a gap, the exchange's
// events of the gap are gone, and an order that filled meanwhile would get no fill record, no
// P_last and no counter order. The loop keeps the open orders it knew when the stream was
// lost; after the reconnect's re-read, every one of them (and of the cached list) that is no
// longer open is read from the exchange, and each one found filled is published on the core's
// channel as the fill event the stream would have sent, so the loop books it as any other.
// A fill is booked once: the loop claims each live fill's order id, so a fill read back and
// its late event (or two read-backs) never count twice.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/core/core_state.hpp"
#include "records/futures_order.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

// Booked order ids kept for the once-only test.
inline constexpr std::size_t kBookedFillsKept = 4096;
// The payload flag of a fill read back after a gap.
inline constexpr std::string_view kGapFillKey = "gapFill";

// Adds the orders (by order id; id 0 is no order) to those to look after at the next resync.
void watch_orders_for_gap(CoreState& state, const std::vector<records::FuturesOrder>& orders);
// The orders looked after, emptied.
std::vector<records::FuturesOrder> take_watched_orders(CoreState& state);

// True the first time an order id is claimed (0 always claims): the caller books the fill.
bool claim_fill_booking(CoreState& state, std::uint64_t order_id);

// The known orders (each id once, id 0 skipped) that are not among the open ones now.
std::vector<records::FuturesOrder> orders_gone_from(const std::vector<records::FuturesOrder>& known,
                                                    const std::vector<records::FuturesOrder>& open_now);

// The fill event's payload for an order object of the exchange that is FILLED, in the
// stream's own keys ("s", "S", "i", "c", "X", "ap", "z", "T", "ps", ...) and kGapFillKey;
// none for any other order.
std::optional<nlohmann::json> gap_fill_payload(const nlohmann::json& order);

// Reads each gone order from the exchange and publishes "backend-order-filled" for each one
// found filled. A read that fails is printed and the order left (its fill, if any, is then
// only in the trade history).
runtime::Task<void> book_gap_fills(std::shared_ptr<CoreState> state, std::vector<records::FuturesOrder> gone);

}  // namespace quorvel::core
