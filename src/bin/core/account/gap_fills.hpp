#pragma once
// Fills the account stream never told: when the stream comes back from a gap, the exchange's
// events of the gap are gone, and an order that filled meanwhile would get no fill record, no
// P_last and no counter order. The loop keeps the open orders it knew when the stream was
// lost; an order placed and filled inside the gap it never knew, so after the reconnect's
// re-read the trades of every tracked symbol since the gap began are read too (one page
// each, from the gap's start). Every order that is no longer open, known before the gap or
// found in those trades, is read from the exchange, and each one found filled is published on
// the core's channel as the fill event the stream would have sent (with the commission its
// trades carry), so the loop books it as any other.
// A fill is booked once: the loop claims each live fill's order id, so a fill read back and
// its late event (or two read-backs) never count twice, and an order already booked is not
// read again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/core/core_state.hpp"
#include "records/futures_order.hpp"
#include "records/trade.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

// Booked order ids kept for the once-only test.
inline constexpr std::size_t kBookedFillsKept = 4096;
// The gap's trades are read from this long before its start: a fill the exchange stamped a
// little before the last frame heard (the clocks apart) is still found; one booked already
// is skipped by its order id.
inline constexpr std::int64_t kGapTradesOverlapMs = 60'000;
// Trades read per tracked symbol after a gap (one page).
inline constexpr std::uint32_t kGapTradesPage = 1000;
// The payload flag of a fill read back after a gap.
inline constexpr std::string_view kGapFillKey = "gapFill";

// Adds the orders (by order id; id 0 is no order) to those to look after at the next resync.
void watch_orders_for_gap(CoreState& state, const std::vector<records::FuturesOrder>& orders);
// The orders looked after, emptied.
std::vector<records::FuturesOrder> take_watched_orders(CoreState& state);

// True the first time an order id is claimed (0 always claims): the caller books the fill.
bool claim_fill_booking(CoreState& state, std::uint64_t order_id);
// Whether the order's fill has been claimed already (0: never).
bool fill_booked(CoreState& state, std::uint64_t order_id);

// An order to look at after a gap, with its fills in the gap's trades when they were read.
struct GapOrder {
  std::string symbol;
  std::uint64_t order_id = 0;
  std::optional<records::MergedTrade> fills;
};

// The known orders (each id once, id 0 skipped) that are not among the open ones now.
std::vector<records::FuturesOrder> orders_gone_from(const std::vector<records::FuturesOrder>& known,
                                                    const std::vector<records::FuturesOrder>& open_now);

// The fill event's payload for an order object of the exchange that is FILLED, in the
// stream's own keys ("s", "S", "i", "c", "X", "ap", "z", "T", "ps", ...) and kGapFillKey, with
// the commission ("n", "N") and the maker flag ("m") of its fills when they are given; none
// for any other order.
std::optional<nlohmann::json> gap_fill_payload(const nlohmann::json& order,
                                               const std::optional<records::MergedTrade>& fills = std::nullopt);

// The orders to read after a gap, each id once (id 0 skipped): the known ones gone from the
// open list, then those the gap's trades show (merged per order) that are not open now; an
// order whose fill is booked already is left out.
std::vector<GapOrder> gap_orders_to_read(CoreState& state, const std::vector<records::FuturesOrder>& gone,
                                         const std::vector<records::MergedTrade>& gap_trades,
                                         const std::vector<records::FuturesOrder>& open_now);

// The trades of each symbol (as the exchange spells it) from `since_ms` on, one page each,
// merged per order; a symbol whose read fails is printed and left out.
runtime::Task<std::vector<records::MergedTrade>> read_gap_trades(std::shared_ptr<CoreState> state,
                                                                 std::vector<std::string> symbols,
                                                                 std::uint64_t since_ms);

// Reads each order from the exchange and publishes "backend-order-filled" for each one found
// filled. A read that fails is printed and the order left (its fill, if any, is then only in
// the trade history).
runtime::Task<void> book_gap_fills(std::shared_ptr<CoreState> state, std::vector<GapOrder> orders);

}  // namespace quorvel::core
