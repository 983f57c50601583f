// The panic jobs: the selective panic action on the paper account or the exchange,
// close-everything in either mode, and the live cancel-everything. Exchange and paper calls
// run one after another; the shared slots are locked only to replace their contents, never
// across a request.

#include "bin/core/remote/jobs/panic_jobs.hpp"

#include <cmath>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/account/positions.hpp"
#include "binance/account/spot_account.hpp"
#include "binance/market/exchange_info.hpp"
#include "binance/market/tickers.hpp"
#include "binance/orders/market_orders.hpp"
#include "binance/orders/order_math.hpp"
#include "binance/orders/orders.hpp"
#include "bin/core/remote/acknowledge.hpp"
#include "bin/core/remote/jobs/core_jobs.hpp"
#include "core_seams/paper_mode.hpp"
#include "order_badges/client_order_id.hpp"
#include "paper_trading/orders.hpp"
#include "security/text.hpp"

namespace quorvel::core::remote {

using Json = nlohmann::json;

namespace {

// Position sizes at or below this are rounding dust for close-everything.
constexpr double kCloseAllDust = 0.000001;

// Symbols, sides and error texts come from the command or the exchange, so they pass through here
// on their way into a log line. The tally and the acknowledgement keep the raw text, so a new log
// line built from them has to escape it again.
std::string escaped(std::string_view text) { return log::escape_for_log(text); }

// Keeps an absent side apart from an empty one in the log: no side prints None, the side BUY
// prints Some("BUY").
std::string side_for_log(const std::optional<std::string>& side) {
  if (!side) return "None";
  return "Some(\"" + escaped(*side) + "\")";
}

// These spellings are more than log words: the closes send them as the order's position side, and
// the one-sided paper close passes them on too. Changing them for a nicer log line would change
// the orders.
const char* leg_name(PanicLeg leg) { return leg == PanicLeg::long_leg ? "LONG" : "SHORT"; }

// What one panic did: the items done, the items that failed (with the first failure's text)
// and the listings that could not be read.
struct PanicTally {
  // For live position closes this count is provisional: it goes up when the exchange takes the
  // order and down again if the leg is still open on the second reading.
  std::size_t done = 0;
  std::size_t failed = 0;
  // The first text is enough to explain a run of failures, and `failed` says how many there were.
  // Later texts are dropped.
  std::optional<std::string> first_failure;
  // Held apart from `failed` because a listing that could not be read has no item count. One entry
  // is enough to make `error()` non-empty, so an acknowledgement can say ok false with a
  // failedCount of 0. Refused commands and an unloaded paper account are reported this way too.
  std::vector<std::string> listing_errors;
  // The position legs still open when the panic ends (positions only; null when not read).
  std::optional<Json> remaining_positions;

  void fail(std::string error) {
    ++failed;
    if (!first_failure) first_failure = std::move(error);
  }
  // One cancel-all request stands for n orders of a symbol, so its failure counts n times under
  // one text. The zero check keeps a call with nothing to count from leaving a failure text
  // behind.
  void fail_many(std::size_t n, const std::string& error) {
    if (n == 0) return;
    failed += n;
    if (!first_failure) first_failure = error;
  }

  // None when everything asked for was done.
  std::optional<std::string> error() const {
    // Listing errors come first, then one sentence for the failed items, joined by "; ". With one
    // listing error A, 3 items done and 2 failed, the result is "A; Panic could not finish 2 of 5
    // items: " followed by the first failure.
    std::string out;
    for (const std::string& e : listing_errors) {
      if (!out.empty()) out += "; ";
      out += e;
    }
    if (failed > 0) {
      if (!out.empty()) out += "; ";
      out += fmt::format("Panic could not finish {} of {} items: {}", failed, done + failed,
                         first_failure.value_or(std::string()));
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
};

// "both" satisfies this test and the one for orders. An unknown word satisfies neither, which
// would give a panic that does nothing and reports success, so `refusal_of` has to run before the
// two are asked.
bool wants_positions(const PanicActionJob& job) {
  return job.action_type == "positions" || job.action_type == "both";
}
bool wants_orders(const PanicActionJob& job) { return job.action_type == "orders" || job.action_type == "both"; }

// The legs of the listed positions above `dust`, of one side or both:
// [{"positionSide": "LONG"|"SHORT", "quantity": q, "symbol": S}, ...].
Json open_legs(const std::vector<records::FuturesSymbolPosition>& positions, std::optional<PanicLeg> only, double dust) {
  // A symbol held on both sides gives two entries, long first. With long 0.5, short 0.2 and dust 0
  // the list has both; with `only` set to the short leg it has just the SHORT entry of 0.2. The
  // negated comparison also drops a size that is not a number.
  Json legs = Json::array();
  for (const records::FuturesSymbolPosition& position : positions) {
    for (PanicLeg leg : {PanicLeg::long_leg, PanicLeg::short_leg}) {
      const double size = leg == PanicLeg::long_leg ? position.long_qty : position.short_qty;
      if (!(size > dust) || (only && *only != leg)) continue;
      legs.push_back(Json{{"positionSide", leg == PanicLeg::long_leg ? "LONG" : "SHORT"}, {"quantity", size},
                          {"symbol", position.symbol}});
    }
  }
  return legs;
}

// The entry of `legs` (as `open_legs` lists them) for the symbol's leg, or none.
const Json* find_open_leg(const Json& legs, const std::string& symbol, PanicLeg leg) {
  // The pointer returned points into `legs`, so it holds just as long as that array lives
  // unchanged. An entry without one of the keys reads as an empty string and does not match.
  const char* name = leg == PanicLeg::long_leg ? "LONG" : "SHORT";
  for (const Json& open : legs)
    if (open.value("symbol", "") == symbol && open.value("positionSide", "") == name) return &open;
  return nullptr;
}

bool leg_still_open(const Json& legs, const std::string& symbol, PanicLeg leg) {
  return find_open_leg(legs, symbol, leg) != nullptr;
}

// A close the exchange refused or left unknown, judged once the positions are read again: a
// leg closed meanwhile (by a fill, the autonomous close) is no failure of the panic.
struct RefusedClose {
  std::string symbol;
  PanicLeg leg;
  // Put together at the refusal, while the exchange's answer is at hand. It reaches the tally or
  // the outcome later, if the leg proves to be still open or the positions cannot be read again.
  std::string error;
};

// A close the exchange took, judged the same way: a leg still open once the positions are read
// again was not closed (an order resting or cut short), whatever the order's answer said.
struct TakenClose {
  std::string symbol;
  PanicLeg leg;
};

// Zero stands for a leg that is not listed. The callers check that the leg is still open first, so
// the number they put in the failure text is a real remainder.
double open_quantity(const Json& legs, const std::string& symbol, PanicLeg leg) {
  const Json* open = find_open_leg(legs, symbol, leg);
  return open ? open->value("quantity", 0.0) : 0.0;
}

std::string still_open_text(const TakenClose& taken, double left) {
  return fmt::format("close {} {}: still open after the close ({} left)", leg_name(taken.leg), taken.symbol,
                     binance::display_number(left));
}

Json panic_ack(const PanicActionJob& job, const PanicTally& tally, std::int64_t at_ms) {
  // The error text is worked out once, and both ok and success follow from it, so the three cannot
  // disagree. `count` and `affectedCount` likewise carry the same number.
  const std::optional<std::string> error = tally.error();
  Json ack = Json::object();
  ack["actionType"] = job.action_type;
  ack["affectedCount"] = tally.done;
  ack["at"] = at_ms;
  ack["count"] = tally.done;
  ack["error"] = error ? Json(*error) : Json(nullptr);
  ack["failedCount"] = tally.failed;
  ack["ok"] = !error;
  // The key is there only when positions were asked for. Null means they were not read back, which
  // is a different answer from an empty list, where no leg of the wanted side is left.
  if (wants_positions(job)) ack["remainingPositions"] = tally.remaining_positions.value_or(Json(nullptr));
  ack["side"] = job.side ? Json(*job.side) : Json(nullptr);
  ack["success"] = !error;
  return ack;
}

// Caches the acknowledgement and pushes it for the job's device; the push's outcome is not
// examined (the cache carries the acknowledgement into the next snapshots).
runtime::Task<void> acknowledge_emergency(std::shared_ptr<CoreState> state, std::optional<std::string> command_id,
                                          std::string device_id, Json ack, bool paused) {
  // Without a command id there is nothing to file the acknowledgement under, so it is neither
  // cached nor pushed.
  if (!command_id) co_return;
  // Recorded before the gateway is looked at, so a core without a sync gateway still keeps the
  // acknowledgement.
  co_await record_command_ack(state, command_id, ack);
  if (!state->sync_gateway) co_return;
  // The paused state goes out only when the caller has run `pause_automatic_orders`. Refusals pass
  // false, as the bot was left as it was and the device must not be told otherwise.
  Json extra = paused ? paused_bot_state() : Json::object();
  Json document = job_ack_document(*command_id, ack, extra, std::nullopt, state->clock->now_ms());
  co_await push_command_acks(state->sync_gateway, std::move(device_id), std::move(document));
}

// Holds `job` by reference across its awaits, so it must be awaited by the job that owns it and
// not started as a task of its own. The same goes for the other helpers here that take the job or
// the tally by reference.
runtime::Task<void> acknowledge_panic(std::shared_ptr<CoreState> state, const PanicActionJob& job, Json ack,
                                      bool paused) {
  co_await acknowledge_emergency(std::move(state), job.command_id, job.device_id, std::move(ack), paused);
}

// The request itself, before any work: an action type or a side the core does not know
// does nothing and says so.
std::optional<std::string> refusal_of(const PanicActionJob& job) {
  // The action type must match exactly, while the side is trimmed and upper-cased by
  // `panic_leg_of`: "Orders" is refused, " buy " is accepted.
  const std::string& type = job.action_type;
  if (type != "orders" && type != "positions" && type != "both") {
    return "Unknown panic action type: " + type + " (expected orders, positions or both)";
  }
  // Later steps dereference `panic_leg_of(*job.side)` without a check and rely on this refusal
  // having come first. A missing side passes and means both legs.
  if (job.side && !panic_leg_of(*job.side)) {
    return "Unknown panic side: " + *job.side + " (expected BUY/LONG or SELL/SHORT)";
  }
  return std::nullopt;
}


// A refused panic: its line, and its acknowledgement with nothing counted.
runtime::Task<void> refuse_panic(std::shared_ptr<CoreState> state, const PanicActionJob& job, std::string error) {
  // Logged before the text is moved into the tally below. It goes in as a listing error, so the
  // acknowledgement carries the reason with done and failed both at 0.
  log::status_err("🛑 [Core] Panic action refused: " + escaped(error));
  PanicTally tally;
  tally.listing_errors.push_back(std::move(error));
  Json ack = panic_ack(job, tally, state->clock->now_ms());
  co_await acknowledge_panic(state, job, std::move(ack), false);
}

// The client keeps position lists for 2 s; a panic must act on, and report, what the
// exchange holds now.
void forget_cached_positions(const std::shared_ptr<CoreState>& state) {
  state->client->positions_cache.set(std::nullopt);
}

// When the listing fails, the slot keeps its earlier orders and the caller is not told: the
// cancels have been counted by then, and their result does not depend on this view.
runtime::Task<void> refresh_open_orders(std::shared_ptr<CoreState> state) {
  const std::optional<std::string> all_symbols;
  Result<std::vector<records::FuturesOrder>> listed = co_await binance::get_futures_orders(state->client, all_symbols);
  if (!listed) co_return;
  auto slot = co_await state->open_orders->lock();
  *slot = std::move(*listed);
}

// The positions read afresh into the core's slot; the listing, or why it failed.
runtime::Task<Result<std::vector<records::FuturesSymbolPosition>>> refresh_positions(std::shared_ptr<CoreState> state) {
  // The cache has to go before the request. A list kept from before the closes would show legs
  // that are already gone, and taken closes would then be counted as failures.
  forget_cached_positions(state);
  Result<std::vector<records::FuturesSymbolPosition>> listed = co_await binance::get_futures_positions(state->client);
  // On failure the slot keeps its old contents and the error goes back to the caller. On success
  // the list is copied into the slot, not moved, because the caller still needs it to judge the
  // closes.
  if (!listed) co_return listed;
  auto slot = co_await state->positions->lock();
  *slot = *listed;
  co_return listed;
}

// The client order id of a panic close: the close badge.
std::optional<std::string> close_order_id(const std::shared_ptr<CoreState>& state) {
  return order_badges::make_client_order_id("quor_close_", state->clock->now_ms());
}

// Hedge mode unless the account says one-way: a close that carries a position side on a
// one-way account is refused by the exchange, one without it on a hedge account could open
// the other side.
runtime::Task<bool> read_hedge_mode(std::shared_ptr<CoreState> state) {
  // The mode is kept for minutes; a panic asks the exchange.
  state->client->position_mode_cache.set(std::nullopt);
  Result<bool> mode = co_await binance::get_futures_position_mode(state->client);
  co_return mode ? *mode : true;
}

// ---- Real panic ------------------------------------------------------------------------------

runtime::Task<void> cancel_real_orders(std::shared_ptr<CoreState> state, const PanicActionJob& job,
                                       PanicTally& tally) {
  const std::optional<std::string> all_symbols;
  Result<std::vector<records::FuturesOrder>> listed = co_await binance::get_futures_orders(state->client, all_symbols);
  // Without the list there is nothing to cancel by, so the step ends here with no item counted.
  // The caller goes on to the positions if they were asked for.
  if (!listed) {
    tally.listing_errors.push_back("Failed to get orders for panic cancel: " + listed.error());
    co_return;
  }

  if (job.side) {
    // The dereference rests on `refusal_of`, which has already turned away a side word that names
    // no leg.
    const PanicLeg leg = *panic_leg_of(*job.side);
    const std::string side_upper = security::ascii_upper(security::trim(*job.side));
    for (const records::FuturesOrder& order : *listed) {
      // An order whose leg cannot be told gives an empty optional, which is unequal to either leg,
      // so a one-sided panic leaves it alone.
      if (order_leg_of(order) != leg) continue;
      if (order.orderId == 0) {
        // An id that did not read must never turn into a wider cancel.
        tally.fail("Invalid order id 0 for " + order.symbol);
        continue;
      }
      Result<Json> cancelled = co_await binance::cancel_futures_order(state->client, order.symbol, order.orderId);
      if (cancelled) {
        ++tally.done;
        log::status(fmt::format("✅ [Core] Panic cancelled {} order {} for {}", escaped(side_upper), order.orderId,
                                escaped(order.symbol)));
      } else {
        log::status_err(fmt::format("❌ [Core] Panic cancel order {} failed for {}: {}", order.orderId,
                                    escaped(order.symbol), escaped(cancelled.error())));
        tally.fail(fmt::format("cancel order {} for {}: {}", order.orderId, order.symbol, cancelled.error()));
      }
    }
  } else {
    // With no side given, one request clears a whole symbol. The number credited comes from this
    // listing and not from the exchange's answer: three listed orders on a symbol become three
    // done or three failed.
    std::map<std::string, std::size_t> per_symbol;
    for (const records::FuturesOrder& order : *listed) ++per_symbol[order.symbol];
    for (const auto& [symbol, count] : per_symbol) {
      Result<Json> cancelled = co_await binance::cancel_all_open_orders(state->client, symbol);
      if (cancelled) {
        tally.done += count;
        log::status("✅ [Core] Panic cancelled all open orders for " + escaped(symbol));
      } else {
        log::status_err(fmt::format("❌ [Core] Panic cancel all orders failed for {}: {}", escaped(symbol),
                                    escaped(cancelled.error())));
        tally.fail_many(count, fmt::format("cancel all orders for {}: {}", symbol, cancelled.error()));
      }
    }
  }
  // The number covers cancels alone because `panic_action_real_job` starts with a fresh tally and
  // runs this step before the closes.
  log::status(fmt::format("🧹 [Core] Panic orders processed (affected={})", tally.done));
  // Refreshed even after failed cancels, so the shared view shows the orders that are still
  // resting.
  co_await refresh_open_orders(state);
}

runtime::Task<void> close_real_positions(std::shared_ptr<CoreState> state, const PanicActionJob& job,
                                         PanicTally& tally) {
  // Read once for the whole run. It decides whether the closes below carry a position side.
  const bool hedge = co_await read_hedge_mode(state);
  forget_cached_positions(state);
  Result<std::vector<records::FuturesSymbolPosition>> listed = co_await binance::get_futures_positions(state->client);
  if (!listed) {
    tally.listing_errors.push_back("Failed to get positions for panic close: " + listed.error());
    co_return;
  }
  const std::optional<PanicLeg> only = job.side ? panic_leg_of(*job.side) : std::nullopt;

  std::vector<RefusedClose> refusals;
  std::vector<TakenClose> taken;
  for (const records::FuturesSymbolPosition& position : *listed) {
    for (PanicLeg leg : {PanicLeg::long_leg, PanicLeg::short_leg}) {
      const double size = leg == PanicLeg::long_leg ? position.long_qty : position.short_qty;
      // No dust limit here, unlike `close_everything_live`: a leg of 0.0000005 is still tried. The
      // negated test also skips a size that is not a number.
      if (!(size > 0)) continue;
      if (only && *only != leg) continue;
      double quantity = size;
      Result<binance::SymbolFilters> filters = co_await binance::get_symbol_filters(state->client, position.symbol);
      // Unreadable filters do not stop the close: the quantity then stays the size as it was
      // listed. Giving up here would leave the position open because of a failed lookup.
      if (filters) quantity = binance::round_to_step(size, filters->step_size);
      // The order's side is the opposite of the leg: a long is closed by selling, a short by
      // buying.
      const std::string side = leg == PanicLeg::long_leg ? "SELL" : "BUY";
      std::optional<std::string> position_side;
      if (hedge) position_side = leg_name(leg);
      std::optional<std::string> client_order_id = close_order_id(state);
      Result<Json> sent = co_await binance::create_futures_market_order(state->client, position.symbol, side, quantity,
                                                                        position_side, true, client_order_id);
      if (sent) {
        // Counted as done for now. The matching `taken` entry lets the second reading take it
        // back.
        ++tally.done;
        taken.push_back(TakenClose{position.symbol, leg});
        log::status(fmt::format("✅ [Core] Panic closed {} position for {} (qty={})", leg_name(leg),
                                escaped(position.symbol), binance::display_number(quantity)));
      } else {
        log::status_err(fmt::format("❌ [Core] Panic close {} failed for {}: {}", leg_name(leg),
                                    escaped(position.symbol), escaped(sent.error())));
        // Not counted as a failure yet: the refusal waits until the positions have been read
        // again.
        refusals.push_back(RefusedClose{position.symbol, leg,
                                        fmt::format("close {} {}: {}", leg_name(leg), position.symbol, sent.error())});
      }
    }
  }
  log::status(fmt::format("🚨 [Core] Panic positions processed (affected={})", tally.done));
  Result<std::vector<records::FuturesSymbolPosition>> after = co_await refresh_positions(state);
  if (!after) {
    tally.listing_errors.push_back("Failed to read positions after the panic close: " + after.error());
    // With no second reading the refusals cannot be weighed, so they all count as failed. The
    // taken closes stay counted as done, but the listing error above keeps the acknowledgement
    // from saying ok.
    for (RefusedClose& r : refusals) tally.fail(std::move(r.error));
    co_return;
  }
  // Filtered by the same side as the closes, so a panic on the long side does not report the short
  // legs it was told to leave.
  tally.remaining_positions = open_legs(*after, only, 0);
  for (RefusedClose& r : refusals)
    if (leg_still_open(*tally.remaining_positions, r.symbol, r.leg)) tally.fail(std::move(r.error));
  // Say two closes were taken and one refused, so done is 2. The second reading shows the refused
  // leg gone and one taken leg still open: done falls to 1, failed rises to 1, and the error
  // speaks of 1 of 2 items. The refused leg that vanished is counted on neither side.
  for (const TakenClose& t : taken) {
    if (!leg_still_open(*tally.remaining_positions, t.symbol, t.leg)) continue;
    // Cannot go below zero, since each entry of `taken` was added together with one increment of
    // `done`.
    --tally.done;
    tally.fail(still_open_text(t, open_quantity(*tally.remaining_positions, t.symbol, t.leg)));
  }
}

// ---- Paper panic -----------------------------------------------------------------------------

runtime::Task<void> cancel_paper_orders_for_panic(paper_trading::PaperAccount account, const PanicActionJob& job,
                                                  PanicTally& tally) {
  // Remembered so that the closing log line reports just the orders this step cancelled, whatever
  // the tally held before.
  const std::size_t before = tally.done;
  const std::optional<std::string> all_symbols;
  if (!job.side) {
    const std::optional<std::string> both_sides;
    // Both filters are empty: orders of any symbol and either side go in one call, which answers
    // with the number cancelled.
    Result<std::size_t> cancelled = co_await paper_trading::cancel_paper_orders(account, all_symbols, both_sides);
    if (!cancelled) {
      // A failed bulk cancel gives no number of orders, so it is recorded as a listing error and
      // not as failed items.
      tally.listing_errors.push_back("Failed to cancel paper orders for panic: " + cancelled.error());
      co_return;
    }
    tally.done += *cancelled;
  } else {
    // Order by order, so the leg rule is the live one (a paper order may carry a position side).
    const PanicLeg leg = *panic_leg_of(*job.side);
    std::vector<records::FuturesOrder> open = co_await paper_trading::get_paper_open_orders(account, all_symbols);
    for (const records::FuturesOrder& order : open) {
      if (order_leg_of(order) != leg) continue;
      // The list was taken before the loop, and other tasks may run while this one waits, so an
      // order can be gone by its turn. That is reported as a failure and not credited to the
      // panic.
      const bool cancelled = co_await paper_trading::cancel_paper_order(account, order.symbol, order.orderId);
      if (cancelled) {
        ++tally.done;
      } else {
        tally.fail(fmt::format("paper order {} for {} was no longer open", order.orderId, order.symbol));
      }
    }
  }
  log::status(fmt::format("🧹 [Core Paper] Panic cancelled {} paper orders", tally.done - before));
}

runtime::Task<void> close_paper_positions_for_panic(std::shared_ptr<CoreState> state,
                                                    paper_trading::PaperAccount account, const PanicActionJob& job,
                                                    PanicTally& tally) {
  std::vector<records::FuturesSymbolPosition> positions = co_await paper_trading::get_paper_positions(account);
  std::vector<std::string> priced_symbols = binance::position_symbols(positions);
  std::map<std::string, records::TickerSnapshot> tickers =
      co_await binance::get_tickers_for(state->client, std::move(priced_symbols));
  const std::optional<PanicLeg> only = job.side ? panic_leg_of(*job.side) : std::nullopt;

  for (const records::FuturesSymbolPosition& position : positions) {
    // A leg counts when it is open and on the side asked for. With long 1, short 0 and a panic on
    // the short side both tests are false, and the position is passed over without being counted
    // as failed.
    const bool long_open = position.long_qty > 0 && (!only || *only == PanicLeg::long_leg);
    const bool short_open = position.short_qty > 0 && (!only || *only == PanicLeg::short_leg);
    if (!long_open && !short_open) continue;

    // Zero marks a symbol without a ticker. The check below then covers that case together with
    // negative, infinite and not-a-number prices.
    double price = 0;
    if (auto ticker = tickers.find(position.symbol); ticker != tickers.end()) price = ticker->second.price;
    if (!(price > 0) || !std::isfinite(price)) {
      // Never a made-up price: the position stays open and the panic says so.
      const std::string error = "no market price for " + position.symbol + ", paper position left open";
      log::status_err("❌ [Core Paper] Panic close failed for " + escaped(position.symbol) + ": no market price");
      tally.fail(error);
      continue;
    }

    // A starting value that both branches below replace, so this text never reaches the tally.
    Result<double> closed = fail("not closed");
    if (only) {
      // One side asked for: that leg only, the other leg stays.
      const std::optional<std::string> position_side(leg_name(*only));
      // An empty quantity asks for the whole leg to be closed, not a part of it.
      const std::optional<double> whole;
      closed = co_await paper_trading::reduce_paper_position(account, position.symbol, position_side, whole, price);
    } else {
      closed = co_await paper_trading::close_paper_position(account, position.symbol, price);
    }
    if (closed) {
      // Counted per position, not per leg: with no side given, a symbol holding a long and a short
      // adds 1 here, while `close_everything_paper` adds 2 for it.
      ++tally.done;
      log::status("✅ [Core Paper] Panic closed position for " + escaped(position.symbol));
    } else {
      log::status_err("❌ [Core Paper] Panic close failed for " + escaped(position.symbol) + ": " +
                      escaped(closed.error()));
      tally.fail(fmt::format("close {}: {}", position.symbol, closed.error()));
    }
  }
}

// ---- Close-everything ------------------------------------------------------------------------

void refuse_one(CloseAllOutcome& out, std::size_t n, std::string error) {
  // n is the number of orders or legs one failed call stood for: a failed cancel-all over four
  // orders adds 4. The zero check keeps an empty group from setting the first refusal's text.
  if (n == 0) return;
  out.refused += n;
  if (!out.first_refusal) out.first_refusal = std::move(error);
}

// {"actionType": "close_all_positions", "cancelOrders", "paper", "canceledCount",
// "closedCount", "refusedCount", "count" and "affectedCount" (cancelled and closed together),
// "failedCount" (the refused, as the other panics name it), "error", "ok", "success", "at"}.
Json close_all_ack(const CloseAllOutcome& outcome, bool cancel_orders, bool paper, std::int64_t at_ms) {
  const std::optional<std::string> error = outcome.error();
  // Cancelled orders and closed legs are added together for the general counts and also given
  // apart. Three cancelled, two closed and one refused give a count of 5, a failedCount of 1 and
  // ok false.
  const std::size_t done = outcome.canceled + outcome.closed;
  Json ack = Json::object();
  ack["actionType"] = "close_all_positions";
  ack["affectedCount"] = done;
  ack["at"] = at_ms;
  ack["cancelOrders"] = cancel_orders;
  ack["canceledCount"] = outcome.canceled;
  ack["closedCount"] = outcome.closed;
  ack["count"] = done;
  ack["error"] = error ? Json(*error) : Json(nullptr);
  ack["failedCount"] = outcome.refused;
  ack["ok"] = !error;
  ack["paper"] = paper;
  ack["refusedCount"] = outcome.refused;
  // Null says the positions were not read back, as when the paper account is not loaded. An empty
  // array says they were read and no leg above the dust limit was left.
  ack["remainingPositions"] = outcome.remaining_positions.value_or(Json(nullptr));
  ack["success"] = !error;
  return ack;
}

}  // namespace

// Joins what went wrong in the order the run meets it: account, order listing, position listing,
// refused items. The total in the last part includes the refused ones, so three cancelled, two
// closed and one refused read as 1 of 6 items. None is what makes the acknowledgement say ok.
std::optional<std::string> CloseAllOutcome::error() const {
  std::string out;
  auto add = [&out](const std::string& part) {
    if (!out.empty()) out += "; ";
    out += part;
  };
  if (account_error) add(*account_error);
  if (orders_error) add("Failed to get orders for panic cancel: " + *orders_error);
  if (positions_error) add("Failed to get positions for panic close: " + *positions_error);
  if (refused > 0) {
    add(fmt::format("Panic could not finish {} of {} items: {}", refused, canceled + closed + refused,
                    first_refusal.value_or(std::string())));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

runtime::Task<CloseAllOutcome> close_everything_live(std::shared_ptr<CoreState> state, bool cancel_orders,
                                                     bool hedge) {
  CloseAllOutcome out;
  // A reference into `state`, which this coroutine holds by value, so it stays good across the
  // awaits below.
  const binance::BinanceClient& client = state->client;
  if (cancel_orders) {
    // Every symbol the listing names, not only those holding a position: a resting order on
    // any symbol could open a new one once the others are closed.
    const std::optional<std::string> all_symbols;
    Result<std::vector<records::FuturesOrder>> listed = co_await binance::get_futures_orders(client, all_symbols);
    if (!listed) {
      // Recorded without leaving the function: the positions are still closed when the orders
      // could not be listed.
      out.orders_error = listed.error();
      log::status_err("❌ [Real Panic] Open orders could not be listed: " + escaped(listed.error()));
    } else {
      std::map<std::string, std::size_t> per_symbol;
      for (const records::FuturesOrder& order : *listed) ++per_symbol[order.symbol];
      for (const auto& [symbol, count] : per_symbol) {
        Result<Json> cancelled = co_await binance::cancel_all_open_orders(client, symbol);
        if (cancelled) {
          out.canceled += count;
        } else {
          log::status_err(fmt::format("❌ [Real Panic] Cancel orders failed for {}: {}", escaped(symbol),
                                      escaped(cancelled.error())));
          refuse_one(out, count, fmt::format("cancel all orders for {}: {}", symbol, cancelled.error()));
        }
      }
    }
  }

  // Listed only after the cancels: a resting order that filled before its cancel has already
  // changed the position the close must match.
  forget_cached_positions(state);
  Result<std::vector<records::FuturesSymbolPosition>> positions = co_await binance::get_futures_positions(client);
  std::vector<RefusedClose> refusals;
  std::vector<TakenClose> taken;
  if (!positions) {
    out.positions_error = positions.error();
    log::status_err("❌ [Real Panic] Close-all failed: positions could not be listed: " + escaped(positions.error()));
  } else {
    for (const records::FuturesSymbolPosition& position : *positions) {
      for (PanicLeg leg : {PanicLeg::long_leg, PanicLeg::short_leg}) {
        const double size = leg == PanicLeg::long_leg ? position.long_qty : position.short_qty;
        // A strict comparison, so a leg of exactly 0.000001 counts as dust and is left alone.
        if (!(size > kCloseAllDust)) continue;
        const std::string side = leg == PanicLeg::long_leg ? "SELL" : "BUY";
        std::optional<std::string> position_side;
        if (hedge) position_side = leg_name(leg);
        std::optional<std::string> client_order_id = close_order_id(state);
        Result<Json> sent = co_await binance::create_futures_market_order(client, position.symbol, side, size,
                                                                          position_side, true, client_order_id);
        if (sent) {
          // Provisional, like the count in `close_real_positions`: the reading after the closes
          // may take it back.
          ++out.closed;
          taken.push_back(TakenClose{position.symbol, leg});
        } else {
          log::status_err(fmt::format("❌ [Real Panic] Close {} failed for {}: {}", leg_name(leg),
                                      escaped(position.symbol), escaped(sent.error())));
          refusals.push_back(RefusedClose{position.symbol, leg,
                                          fmt::format("close {} {}: {}", leg_name(leg), position.symbol, sent.error())});
        }
      }
    }
  }
  // Left out when no cancel was asked for or the first listing failed. In those runs the shared
  // order view stays as it was.
  if (cancel_orders && !out.orders_error) co_await refresh_open_orders(state);
  if (!out.positions_error) {
    // What is left, read again: a refused leg that closed meanwhile is no failure.
    Result<std::vector<records::FuturesSymbolPosition>> after = co_await refresh_positions(state);
    if (!after) {
      // Uses the same field as a failed first listing, so the prefix is what tells the two apart
      // in the final text. The refusals cannot be checked without this reading and are counted in
      // full.
      out.positions_error = "after the close: " + after.error();
      for (RefusedClose& r : refusals) refuse_one(out, 1, std::move(r.error));
    } else {
      const std::optional<PanicLeg> both;
      // The same dust limit as in the close loop. With a lower one, legs skipped there as dust
      // would be reported here as left open.
      out.remaining_positions = open_legs(*after, both, kCloseAllDust);
      for (RefusedClose& r : refusals)
        if (leg_still_open(*out.remaining_positions, r.symbol, r.leg)) refuse_one(out, 1, std::move(r.error));
      for (const TakenClose& t : taken) {
        if (!leg_still_open(*out.remaining_positions, t.symbol, t.leg)) continue;
        // Moves one leg from closed to refused and leaves the total unchanged: two closed and none
        // refused become one and one, which reads as 1 of 2 items.
        --out.closed;
        refuse_one(out, 1, still_open_text(t, open_quantity(*out.remaining_positions, t.symbol, t.leg)));
      }
    }
  }
  co_return out;
}

runtime::Task<CloseAllOutcome> close_everything_paper(std::shared_ptr<CoreState> state, bool cancel_orders) {
  CloseAllOutcome out;
  // A missing account seam and a seam without an engine end the same way: the run stops before any
  // cancel or close, with the account error as its answer.
  paper_trading::PaperAccount account = state->paper_account ? state->paper_account->paper_trading_engine() : nullptr;
  if (!account) {
    out.account_error = std::string(core_seams::kPaperAccountNotLoaded);
    co_return out;
  }
  if (cancel_orders) {
    const std::optional<std::string> all_symbols;
    const std::optional<std::string> both_sides;
    Result<std::size_t> cancelled = co_await paper_trading::cancel_paper_orders(account, all_symbols, both_sides);
    if (cancelled) {
      out.canceled = *cancelled;
    } else {
      // A failed cancel is noted and the closes still run, as in the live version.
      out.orders_error = cancelled.error();
    }
  }

  // Prices read after the cancels, right before the closes they price.
  std::vector<records::FuturesSymbolPosition> positions = co_await paper_trading::get_paper_positions(account);
  std::vector<std::string> priced_symbols = binance::position_symbols(positions);
  std::map<std::string, records::TickerSnapshot> tickers =
      co_await binance::get_tickers_for(state->client, std::move(priced_symbols));
  for (const records::FuturesSymbolPosition& position : positions) {
    // The paper close takes the whole position in one call, so its result stands for one or two
    // legs at once. A symbol with both sides open adds 2 to the closed or the refused count.
    const std::size_t legs = (position.long_qty > 0 ? 1u : 0u) + (position.short_qty > 0 ? 1u : 0u);
    if (legs == 0) continue;
    double price = 0;
    if (auto ticker = tickers.find(position.symbol); ticker != tickers.end()) price = ticker->second.price;
    if (!(price > 0) || !std::isfinite(price)) {
      // Never a made-up price: the position stays open and the answer says so.
      log::status_err("❌ [Paper Panic] Close failed for " + escaped(position.symbol) + ": no market price");
      refuse_one(out, legs, "no market price for " + position.symbol + ", paper position left open");
      continue;
    }
    Result<double> closed = co_await paper_trading::close_paper_position(account, position.symbol, price);
    if (closed) {
      out.closed += legs;
    } else {
      log::status_err("❌ [Paper Panic] Close failed for " + escaped(position.symbol) + ": " + escaped(closed.error()));
      refuse_one(out, legs, fmt::format("close {}: {}", position.symbol, closed.error()));
    }
  }
  // What is left, read back from the account, so the answer never claims a flat book.
  std::vector<records::FuturesSymbolPosition> after = co_await paper_trading::get_paper_positions(account);
  // Dust 0 matches the test in the loop above. A position passed over for want of a price
  // therefore appears here with its quantities.
  out.remaining_positions = open_legs(after, std::nullopt, 0);
  co_return out;
}

std::optional<PanicLeg> panic_leg_of(std::string_view side) {
  // The word names a leg and not the side of an order to send: " buy " becomes BUY and picks the
  // long leg, which is then closed with a SELL. Words not listed here give none, which
  // `refusal_of` turns into a refusal.
  const std::string word = security::ascii_upper(security::trim(side));
  if (word == "BUY" || word == "LONG" || word == "ALIŞ") return PanicLeg::long_leg;
  if (word == "SELL" || word == "SHORT" || word == "SATIŞ") return PanicLeg::short_leg;
  return std::nullopt;
}

std::optional<PanicLeg> order_leg_of(const records::FuturesOrder& order) {
  // The position side is asked first because in hedge mode the order's side alone misleads: a SELL
  // with position side LONG reduces a long, so it belongs to the long leg. Another position side,
  // such as BOTH on a one-way account, falls through to the order's side, where BUY counts as long
  // and SELL as short.
  if (order.positionSide) {
    if (security::ascii_iequals(*order.positionSide, "LONG")) return PanicLeg::long_leg;
    if (security::ascii_iequals(*order.positionSide, "SHORT")) return PanicLeg::short_leg;
  }
  if (security::ascii_iequals(order.side, "BUY")) return PanicLeg::long_leg;
  if (security::ascii_iequals(order.side, "SELL")) return PanicLeg::short_leg;
  return std::nullopt;
}

runtime::Task<void> pause_automatic_orders(std::shared_ptr<CoreState> state) {
  // The two flags drop before the first await, so they are already down while this task waits for
  // the engine's configuration. None of the jobs here raises them again, not even when the panic
  // ends with failures.
  state->bot_active->store(false);
  state->auto_order_enabled->store(false);
  if (state->engine) {
    // The lock lives to the end of this block, so the four settings change together and it is
    // released before the tray is touched.
    auto config = co_await state->engine->engine_config().lock();
    config->is_algo_active = false;
    config->manual_algo_override = false;
    config->is_auto_order_enabled = false;
    config->manual_auto_order_override = false;
  }
  if (state->tray) state->tray->set_tray_running(false);
  log::status("⏸️ [Core] Panic: automatic orders paused until the bot is resumed");
}

runtime::Task<void> panic_action_paper_job(std::shared_ptr<CoreState> state, PanicActionJob job) {
  log::status(fmt::format("🚨 [Core Paper] Processing panic action: actionType={}, side={}", escaped(job.action_type),
                          side_for_log(job.side)));
  // Judged before the pause: a command with an unknown action type or side must not stop the bot
  // as a side effect.
  if (std::optional<std::string> refusal = refusal_of(job)) {
    co_await refuse_panic(state, job, std::move(*refusal));
    co_return;
  }
  paper_trading::PaperAccount account = state->paper_account ? state->paper_account->paper_trading_engine() : nullptr;
  if (!account) {
    log::status_err(fmt::format("❌ [Core Paper] Panic action failed: {}", core_seams::kPaperAccountNotLoaded));
    PanicTally tally;
    tally.listing_errors.emplace_back(core_seams::kPaperAccountNotLoaded);
    Json ack = panic_ack(job, tally, state->clock->now_ms());
    // Acknowledged as not paused, because the account is looked up before automatic orders are
    // switched off.
    co_await acknowledge_panic(state, job, std::move(ack), false);
    co_return;
  }
  // Comes before the first cancel; otherwise the bot could place new orders while the panic is
  // clearing the old ones.
  co_await pause_automatic_orders(state);

  PanicTally tally;
  // Orders go before positions: an order still resting could fill after the closes and open a
  // position again. Both steps share one tally, so a "both" panic gives a single count and a
  // single error text.
  if (wants_orders(job)) co_await cancel_paper_orders_for_panic(account, job, tally);
  if (wants_positions(job)) co_await close_paper_positions_for_panic(state, account, job, tally);

  Json ack = panic_ack(job, tally, state->clock->now_ms());
  co_await acknowledge_panic(state, job, std::move(ack), true);
}

runtime::Task<void> panic_action_real_job(std::shared_ptr<CoreState> state, PanicActionJob job) {
  log::status(fmt::format("🚨 [Core] Processing panic action: actionType={}, side={}", escaped(job.action_type),
                          side_for_log(job.side)));
  if (std::optional<std::string> refusal = refusal_of(job)) {
    co_await refuse_panic(state, job, std::move(*refusal));
    co_return;
  }
  co_await pause_automatic_orders(state);

  PanicTally tally;
  if (wants_orders(job)) co_await cancel_real_orders(state, job, tally);
  if (wants_positions(job)) co_await close_real_positions(state, job, tally);
  // This only writes the log line. An incomplete panic still acknowledges below, with its counts
  // and the paused state.
  if (std::optional<std::string> error = tally.error()) {
    log::status_err("❌ [Core] Panic action incomplete: " + escaped(*error));
  }

  Json ack = panic_ack(job, tally, state->clock->now_ms());
  co_await acknowledge_panic(state, job, std::move(ack), true);
}

runtime::Task<void> close_all_positions_real(std::shared_ptr<CoreState> state, CloseAllPositionsJob job) {
  co_await pause_automatic_orders(state);
  const bool hedge = co_await read_hedge_mode(state);
  // The outcome carries its failures inside, so the job goes on to log and acknowledge whatever
  // happened. Both summary lines below are written after the second reading has corrected the
  // counts.
  const CloseAllOutcome outcome = co_await close_everything_live(state, job.cancel_orders, hedge);
  if (std::optional<std::string> error = outcome.error()) {
    log::status_err(fmt::format("❌ [Real Panic] Close-all incomplete (cancelOrders={}): {}", job.cancel_orders,
                                escaped(*error)));
  } else {
    log::status(fmt::format("🚨 [Real Panic] Sent market close orders for all futures positions (cancelOrders={})",
                            job.cancel_orders));
  }
  log::status(fmt::format("🚨 [Real Panic] Cancelled {} open orders, closed {} position legs, {} refused",
                          outcome.canceled, outcome.closed, outcome.refused));
  Json ack = close_all_ack(outcome, job.cancel_orders, false, state->clock->now_ms());
  co_await acknowledge_emergency(state, job.command_id, job.device_id, std::move(ack), true);
}

// Unlike the live job this one gets no command id or device. It hands the finished acknowledgement
// back, and delivering it is up to the caller.
runtime::Task<Json> close_all_positions_paper(std::shared_ptr<CoreState> state, bool cancel_orders) {
  co_await pause_automatic_orders(state);
  const CloseAllOutcome outcome = co_await close_everything_paper(state, cancel_orders);
  if (std::optional<std::string> error = outcome.error()) {
    log::status_err(fmt::format("❌ [Paper Panic] Close-all incomplete (cancelOrders={}): {}", cancel_orders,
                                escaped(*error)));
  } else {
    log::status(fmt::format("🚨 [Paper Panic] Canceled {} orders (cancelOrders={}) and closed all positions",
                            outcome.canceled, cancel_orders));
  }
  log::status(fmt::format("🚨 [Paper Panic] Cancelled {} open orders, closed {} position legs, {} refused",
                          outcome.canceled, outcome.closed, outcome.refused));
  co_return close_all_ack(outcome, cancel_orders, true, state->clock->now_ms());
}

// Fixed values, not read from the core. They are true only after `pause_automatic_orders` has run,
// so an acknowledgement should carry them only then.
Json paused_bot_state() {
  Json state = Json::object();
  state["botActive"] = false;
  state["botStatus"] = "PAUSED";
  return state;
}

// Does not pause automatic orders and takes no command id, so its outcome shows in the log and in
// the refreshed order view alone.
runtime::Task<void> cancel_all_orders_real(std::shared_ptr<CoreState> state) {
  const std::optional<std::string> all_symbols;
  Result<std::vector<records::FuturesOrder>> listed = co_await binance::get_futures_orders(state->client, all_symbols);
  if (!listed) {
    log::status_err("❌ [Real] Cancel-all failed: open orders could not be listed: " + escaped(listed.error()));
    co_return;
  }
  // A set, because one request clears a symbol however many orders it has. Nothing here needs the
  // number of orders.
  std::set<std::string> symbols;
  for (const records::FuturesOrder& order : *listed) symbols.insert(order.symbol);
  std::size_t failed = 0;
  for (const std::string& symbol : symbols) {
    Result<Json> cancelled = co_await binance::cancel_all_open_orders(state->client, symbol);
    if (!cancelled) {
      ++failed;
      log::status_err(fmt::format("❌ [Real] Cancel all orders failed for {}: {}", escaped(symbol),
                                  escaped(cancelled.error())));
    }
  }
  co_await refresh_open_orders(state);
  // An empty listing also ends here: no symbols, no requests, no failures. With five symbols and
  // two refused requests the other branch reports 2 of 5.
  if (failed == 0) {
    log::status("🧹 [Real] Canceled all futures open orders");
  } else {
    log::status_err(fmt::format("❌ [Real] Cancel-all incomplete: {} of {} symbols still hold open orders", failed,
                                symbols.size()));
  }
}

// ---- The job starter's methods -----------------------------------------------------------------

void CoreCommandJobs::panic_action_paper_job(PanicActionJob job) {
  // When `state()` gives nothing the command is dropped without an acknowledgement. The `remote::`
  // prefix is needed, as the bare name would find this member function and not the coroutine.
  // State and job are moved into the coroutine's own parameters, so they live as long as the task
  // does. The three starters below follow the same pattern.
  if (auto s = state()) start(remote::panic_action_paper_job(std::move(s), std::move(job)), "panic_action_paper_job");
}

void CoreCommandJobs::panic_action_real_job(PanicActionJob job) {
  if (auto s = state()) start(remote::panic_action_real_job(std::move(s), std::move(job)), "panic_action_real_job");
}

void CoreCommandJobs::close_all_positions_real(CloseAllPositionsJob job) {
  if (auto s = state()) start(remote::close_all_positions_real(std::move(s), std::move(job)), "close_all_positions_real");
}

void CoreCommandJobs::cancel_all_orders_real() {
  if (auto s = state()) start(remote::cancel_all_orders_real(std::move(s)), "cancel_all_orders_real");
}

}  // namespace quorvel::core::remote
