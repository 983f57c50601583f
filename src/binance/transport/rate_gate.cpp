/*
 * Keeps the running weight estimate and the ban state that requests are checked against, and feeds
 * both from the exchange's answers. A request passes wait_for_rate_limit, or check_ban alone,
 * before it is sent; its answer then comes back through record_used_weight and
 * handle_ban_response. The two ban ends are guarded by ban_mutex and are the source of truth,
 * while global_ban_active and global_ban_until_ms are atomics derived from them by
 * publish_ban_locked so that readers can look without the lock. Code that changes an end must
 * therefore publish before it releases the mutex. Helpers ending in _locked expect the caller to
 * hold that mutex and would deadlock if they took it themselves.
 */
#include "binance/transport/rate_gate.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "binance/transport/signing.hpp"
#include "records/market_data.hpp"
#include "security/text.hpp"

namespace quorvel::binance {
namespace {

using namespace std::chrono_literals;

// Present-day times tell the two units apart: 1,700,000,000 in seconds lies below this limit, the
// same moment in ms (1,700,000,000,000) above it. Read as ms, the limit itself falls in 1973, so
// no current ms time is mistaken for seconds.
constexpr std::int64_t kSecondsFormLimit = 99'999'999'999;
constexpr std::int64_t kDefaultBanMs = 300'000;

// An overflowing sum sticks at the limit instead of wrapping. The sign of `b` tells the direction,
// because a sum can only overflow upwards when `b` is positive. A wrapped ban end would be
// negative and read as already over.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Same idea for the scaling: above 9,223,372,036,854,775 seconds the product no longer fits and
// becomes the largest value, which bounded_exchange_end later cuts to 72 h.
std::int64_t seconds_to_ms_saturating(std::int64_t seconds) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &out))
    return seconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Decimal digits at the start of `s` as a signed 64-bit number; none when there are no
// digits or they overflow. `digits` receives how many there were.
std::optional<std::int64_t> leading_number(std::string_view s, std::size_t* digits = nullptr) {
  std::size_t n = 0;
  while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
  // Written before the early returns, so the count is right even when no number comes back.
  if (digits) *digits = n;
  if (n == 0) return std::nullopt;
  std::int64_t v = 0;
  // The range ends after the counted digits, so text that follows, as in "1700000000000. Please",
  // does not disturb the parse. A leading minus is no digit and gives none.
  auto [end, ec] = std::from_chars(s.data(), s.data() + n, v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// For log lines only. A time outside the range gives an empty text, so a wild ban end still gets
// logged with its number.
std::string rfc3339_of_ms(std::int64_t ms) {
  // system_clock counts nanoseconds in 64 bits: beyond about 2262 it cannot hold the time.
  if (ms < 0 || ms > 9'000'000'000'000) return {};
  auto tp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds(ms)));
  return records::format_rfc3339_utc(tp);
}

// Reads an absolute end from the answer's text. An end that is not after `now` counts as not
// found, which lets handle_ban_response try the next source instead of recording a ban that is
// already over.
std::optional<std::int64_t> ban_end_from_body_until(std::string_view body, std::int64_t now) {
  constexpr std::string_view marker = "banned until ";
  auto pos = body.find(marker);
  if (pos == std::string_view::npos) return std::nullopt;
  std::size_t digits = 0;
  std::optional<std::int64_t> n = leading_number(body.substr(pos + marker.size()), &digits);
  if (!n) return std::nullopt;
  std::int64_t end = normalize_ban_end_ms(*n);
  // The two differ only when the number was taken as seconds and scaled.
  if (end != *n) log::info(kLogTarget, "📅 Ban timestamp saniye formatında: {} → ms'e çevriliyor", *n);
  if (end <= now) return std::nullopt;
  if (end - now <= kLongestBanMs) {
    log::info(kLogTarget, "✅ Binance ban bitiş zamanı (response body): {} ms → {}", end, rfc3339_of_ms(end));
  } else {
    // Cut where it is stored (store_exchange_ban_end).
    log::warn(kLogTarget, "⚠️ Ban timestamp 72 saatin ötesinde ({}), 72 saate indiriliyor", end);
  }
  return end;
}

// Reads a duration in seconds and adds it to `now`: "Remaining time: 120 seconds" gives now +
// 120,000. This is also the wording of banned_error_text, so a refusal text made here can be read
// back into an end.
std::optional<std::int64_t> ban_end_from_remaining(std::string_view body, std::int64_t now) {
  constexpr std::string_view marker = "Remaining time:";
  auto pos = body.find(marker);
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view rest = body.substr(pos + marker.size());
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  std::optional<std::int64_t> n = leading_number(rest);
  if (!n || *n < 1) return std::nullopt;
  // Both steps saturate, so an absurdly large count becomes a far end to be cut later, not a
  // negative one.
  std::int64_t end = saturating_add(now, seconds_to_ms_saturating(*n));
  log::info(kLogTarget, "✅ Ban süresi 'Remaining time' formatından: {} saniye → bitiş: {}", *n, end);
  return end;
}

std::optional<std::int64_t> ban_end_from_retry_after(const net::HttpHeaders& headers, std::int64_t now) {
  std::optional<std::string> value = net::header_value(headers, "Retry-After");
  if (!value) return std::nullopt;
  // A value with control or non-ASCII bytes is rejected whole; only the tab is let through, and
  // the trim below deals with it at the edges.
  for (char ch : *value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  std::string text(security::trim_ascii(*value));
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus, so it is removed first. "+120" and "120" both
  // give now + 120,000, while "+-5" parses as -5 and fails the lower bound.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t n = 0;
  auto [end_ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A date form (or anything else that is not a whole number) yields nothing.
  if (digits.empty() || ec != std::errc() || end_ptr != digits.data() + digits.size() || n < 1)
    return std::nullopt;
  std::int64_t end = saturating_add(now, seconds_to_ms_saturating(n));
  log::info(kLogTarget, "✅ Ban süresi Retry-After header'ından: {} saniye → bitiş: {}", n, end);
  return end;
}

// The ban in force from the two ends; the caller holds ban_mutex. The end is stored before
// the flag is set, the flag cleared before the end is zeroed.
void publish_ban_locked(ExchangeShared& shared) {
  // The later end wins: with the exchange's end at now + 60 s and the page's at now + 300 s, the
  // ban runs for 300 s.
  const std::int64_t end = std::max(shared.exchange_ban_until_ms, shared.page_ban_until_ms);
  if (end > 0) {
    // Readers such as ban_remaining_seconds test the flag first and load the end second, without
    // the lock. Storing the end first means that a reader who sees a new ban's flag also finds its
    // end, not the old zero.
    shared.global_ban_until_ms.store(end);
    shared.global_ban_active.store(true);
  } else {
    shared.global_ban_active.store(false);
    shared.global_ban_until_ms.store(0);
  }
}

// Drops both ends and, through the publish, the flag. The weight estimate stays, unlike in
// clear_ban_locked.
void forget_ban_locked(ExchangeShared& shared) {
  shared.exchange_ban_until_ms = 0;
  shared.page_ban_until_ms = 0;
  publish_ban_locked(shared);
}

// Clears the ban state and the weight estimate; the caller holds ban_mutex.
void clear_ban_locked(const BinanceClient& client) {
  ExchangeShared& shared = client.shared();
  forget_ban_locked(shared);
  // With the estimate at 0 the gate adds no delay until an answer reports a weight again.
  shared.used_weight.store(0);
  log::info(kLogTarget, "✅ GLOBAL BAN CLEARED");
}

// No ban lasts longer than the exchange's longest: an end further ahead is cut to it.
std::int64_t bounded_exchange_end(std::int64_t end, std::int64_t now) {
  // With now = 1,700,000,000,000 the latest end is 1,700,259,200,000. The sum saturates, so the
  // comparison holds for any clock value.
  const std::int64_t latest = saturating_add(now, kLongestBanMs);
  if (end <= latest) return end;
  log::warn(kLogTarget, "⚠️ Ban end {} ms lies more than 72 h ahead: cut to {} ms", end, latest);
  return latest;
}

// The caller holds ban_mutex. 0 means that neither end is set; a positive result may already have
// passed, so callers compare it with their own time.
std::int64_t stored_end_locked(const ExchangeShared& shared) {
  return std::max(shared.exchange_ban_until_ms, shared.page_ban_until_ms);
}

}  // namespace

// --- weight estimate --------------------------------------------------------------------------

std::uint64_t get_current_weight(const BinanceClient& client) {
  // Works out the decayed weight from the last reported value and the time since the window
  // started. The decayed figure is returned but not stored: the next call starts again from the
  // reported value, and storing it would apply the decay twice.
  ExchangeShared& shared = client.shared();
  std::unique_lock<std::mutex> lock(shared.weight_window_mutex, std::try_to_lock);
  // When another thread holds the window the undecayed value is returned instead of waiting. It
  // can only be too high for the time passed, so the gate errs towards slowing down.
  if (!lock.owns_lock()) return shared.used_weight.load();
  const auto now = client.clock().monotonic();
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - shared.weight_window_start).count();
  // The clock was read before the window start, and a negative span would raise the estimate above
  // the reported weight.
  if (elapsed < 0) elapsed = 0;
  // A full minute without a report empties the estimate. The window restarts here too, so that
  // later calls measure from this moment.
  if (elapsed >= 60) {
    shared.used_weight.store(0);
    shared.weight_window_start = now;
    return 0;
  }
  std::uint64_t used = shared.used_weight.load();
  if (elapsed == 0 || used == 0) return used;
  // For example, 2000 reported 15 s ago gives 45 * 2000 / 60 = 1500. The fraction is dropped by
  // the conversion.
  double decayed = static_cast<double>(60 - elapsed) * static_cast<double>(used) / 60.0;
  return static_cast<std::uint64_t>(std::max(0.0, decayed));
}

// The reported weight replaces the estimate and is not added to it, since the exchange's figure
// already covers earlier requests.
void record_used_weight(const BinanceClient& client, std::uint64_t weight) {
  ExchangeShared& shared = client.shared();
  shared.used_weight.store(weight);
  {
    std::lock_guard<std::mutex> lock(shared.weight_window_mutex);
    // Each report restarts the decay, so the minute counts from the latest answer and not from the
    // first.
    shared.weight_window_start = client.clock().monotonic();
  }
  if (weight <= kWeightWarning) return;
  log::warn(kLogTarget, "⚠️ HIGH API WEIGHT USAGE: {} / {}", weight, kWeightLimit);
  // Only when the handle slot is free right now: recording a weight never waits.
  std::optional<AppHandlePtr> handle = client->app_handle.try_get();
  if (!handle || !*handle) return;
  nlohmann::json payload = nlohmann::json::object();
  payload["weight"] = weight;
  payload["limit"] = kWeightLimit;
  payload["percent"] = static_cast<double>(weight) / static_cast<double>(kWeightLimit) * 100.0;
  // The event only informs the interface; the weight is already stored, so a failed emit changes
  // nothing.
  Status st = (*handle)->emit("api-weight-warning", payload);
  (void)st;
}

// --- the gate ---------------------------------------------------------------------------------

runtime::Task<Status> wait_for_rate_limit(const BinanceClient& client) {
  // Runs in three stages: wait while the weight is critical, pause once by level, then check the
  // ban. The monotonic clock measures the wait, so a change of the wall clock neither shortens nor
  // extends it.
  runtime::Clock& clock = client.clock();
  const auto started = clock.monotonic();
  std::uint64_t weight = get_current_weight(client);

  // A fresh report of 1900 shows how the loop ends: after 2 s the estimate is 1836, after 4 s it
  // is 1773, and the request goes on to the 1 s pause below. A single report of 2400 is down to
  // 1800 after 15 s, so waits over 30 s usually mean that other answers keep renewing the
  // estimate.
  while (weight > 1800) {
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic() - started).count();
    // Whole seconds are compared, so exactly 30 s still waits. With steps of 2 s the rejection
    // comes at about 32 s.
    if (waited > 30) {
      std::string text = fmt::format(
          "🛑 API Weight Critical ({}/{}) for over 30s. Request rejected for safety.", weight, kWeightLimit);
      log::warn(kLogTarget, "{}", text);
      nlohmann::json payload = nlohmann::json::object();
      payload["level"] = "critical";
      payload["message"] = "API Weight Critical. Paused temporarily for rate decay.";
      payload["weight"] = weight;
      emit_to_app(client, "api-weight-warning", payload);
      co_return fail(std::move(text));
    }
    log::warn(kLogTarget, "⏳ API Weight High ({}/{}). Waiting for weight decay (2s)...", weight, kWeightLimit);
    co_await clock.sleep_for(2s);
    weight = get_current_weight(client);
  }
  if (weight > 1600) {
    log::warn(kLogTarget, "⚠️ API Weight Elevated ({}/{}). Throttling 1000ms...", weight, kWeightLimit);
    co_await clock.sleep_for(1s);
  } else if (weight > 1400) {
    co_await clock.sleep_for(500ms);
  } else if (weight > 1200) {
    co_await clock.sleep_for(200ms);
  }
  // The ban is checked last because another request's answer may have recorded one while this
  // request slept.
  co_return check_ban(client);
}

Status check_ban(const BinanceClient& client) {
  ExchangeShared& shared = client.shared();
  // The common case without a ban returns here without touching the mutex; the flag is tested
  // again under the lock.
  if (!shared.global_ban_active.load()) return {};
  const std::int64_t now = client.clock().now_ms();
  std::optional<std::int64_t> remaining;
  // The decisions are carried out of the block in these two variables, so that events are emitted
  // after the mutex is released.
  bool lifted = false;
  {
    // Decided and cleared under the lock: a ban recorded meanwhile is not cleared on the
    // old reading.
    std::lock_guard<std::mutex> lock(shared.ban_mutex);
    if (shared.global_ban_active.load()) {
      const std::int64_t end = normalize_ban_end_ms(shared.global_ban_until_ms.load());
      if (end > 0 && end > now) {
        // Rounded down: with 999 ms left this is 0 seconds, yet the optional holds a value and the
        // request is still refused.
        remaining = (end - now) / 1000;
      } else {
        // A flag with an end of 0 lands here as well, so a ban without a usable end cannot block
        // requests forever.
        log::info(kLogTarget, "✅ Ban period expired or invalid, unlocking BinanceClient.");
        clear_ban_locked(client);
        lifted = true;
      }
    }
  }
  if (remaining) {
    const std::int64_t end = normalize_ban_end_ms(shared.global_ban_until_ms.load());
    const auto mono = client.clock().monotonic();
    // Limits the event to one per 30 s, because a queue of refused requests would otherwise repeat
    // it for each of them. The time is noted in the same step as the decision. The refusal is
    // returned whether or not the event went out.
    bool due = client->last_ban_event_at.with([&](std::optional<runtime::Clock::time_point>& last) {
      if (last && mono - *last < std::chrono::seconds(30)) return false;
      last = mono;
      return true;
    });
    if (due) {
      nlohmann::json payload = nlohmann::json::object();
      payload["banUntil"] = end;
      payload["timestampMs"] = now;
      payload["reason"] = "active_ban_check";
      emit_to_app(client, "account-websocket-ban", payload);
    }
    return fail(banned_error_text(*remaining));
  }
  if (lifted) {
    nlohmann::json payload = nlohmann::json::object();
    // In seconds here, unlike the ms of the ban events.
    payload["timestamp"] = now / 1000;
    emit_to_app(client, "api-ban-lifted", payload);
  }
  return {};
}

// --- ban bookkeeping --------------------------------------------------------------------------

bool is_order_count_refusal(int status, std::string_view body, const net::HttpHeaders* headers) {
  // Without headers it cannot be shown that Retry-After is absent, so the answer is treated as a
  // ban.
  if (status != 429 || !headers) return false;
  if (net::header_value(*headers, "Retry-After")) return false;
  // Parsing with exceptions off: a body that is not JSON gives a discarded value, which is no
  // object and so is not an order refusal.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return false;
  auto code = doc.find("code");
  return code != doc.end() && code->is_number_integer() && code->get<std::int64_t>() == kOrderCountCode;
}

void handle_ban_response(const BinanceClient& client, int status, std::string_view body,
                         const net::HttpHeaders* headers) {
  if (status != 429 && status != 418) return;
  if (is_order_count_refusal(status, body, headers)) {
    // The account's order count, not the address's request rate: the order alone is refused.
    log::warn(kLogTarget, "⚠️ Order refused for the account's order count (429, -1015), no ban recorded: {}",
              log::escape_for_log(truncate_utf8(body, 300)));
    return;
  }
  log::error(kLogTarget, "🚫 BAN DETECTED! Status: {}, Error: {}", status_text(status),
             log::escape_for_log(truncate_utf8(body, 300)));

  const std::int64_t now = client.clock().now_ms();
  // The sources are tried from the most exact to the least: an absolute end, a duration in the
  // text, the header, then the default. A later source is read only when the earlier ones gave
  // nothing. Each yields an end after `now`, so the duration computed below is not negative.
  std::optional<std::int64_t> end = ban_end_from_body_until(body, now);
  if (!end) end = ban_end_from_remaining(body, now);
  if (!end && headers) end = ban_end_from_retry_after(*headers, now);
  if (!end) {
    log::warn(kLogTarget, "⚠️ Ban bitiş zamanı bulunamadı, varsayılan 300sn (5dk) uygulanıyor");
    end = now + kDefaultBanMs;
  }
  // The exchange's own word: its end stands even when it is earlier than the one stored.
  end = store_exchange_ban_end(client.shared(), *end, now);
  // Taken after the store, so the log and the events carry the end as it was cut, not as the
  // exchange wrote it.
  const std::int64_t end_s = *end / 1000;
  const std::int64_t duration = (*end - now) / 1000;
  log::warn(kLogTarget, "🔒 BAN: Bitiş zamanı {}ms / {}s | Kalan: {}sn", *end, end_s, duration);

  // The ban is already recorded at this point; without a desktop interface only the events are
  // skipped.
  AppHandlePtr handle = client->app_handle.get();
  if (!handle) return;
  nlohmann::json banned = nlohmann::json::object();
  banned["status"] = status;
  banned["error"] = std::string(body);
  // The same moment in both units: `liftTime` in seconds, `liftTimeMs` in ms.
  banned["liftTime"] = end_s;
  banned["liftTimeMs"] = *end;
  banned["durationSec"] = duration;
  nlohmann::json ws_ban = nlohmann::json::object();
  ws_ban["banUntil"] = *end;
  ws_ban["timestampMs"] = now;
  ws_ban["durationSec"] = duration;
  nlohmann::json detected = nlohmann::json::object();
  detected["bannedUntil"] = *end;
  detected["timestampMs"] = now;
  detected["durationSec"] = duration;
  nlohmann::json sync = nlohmann::json::object();
  sync["banUntil"] = *end;
  sync["timestampMs"] = now;
  sync["unit"] = "ms";
  // One ban is told under four event names, each with its own payload keys. A failed emit does not
  // keep the remaining ones from going out.
  for (const auto& [name, payload] : {std::pair<const char*, const nlohmann::json*>{"api-banned", &banned},
                                      {"account-websocket-ban", &ws_ban},
                                      {"ban-detected", &detected},
                                      {"sync-ban-from-binance", &sync}}) {
    Status st = handle->emit(name, *payload);
    (void)st;
  }
}

// Unconditional: it also drops an end the exchange stated that is still running, which
// clear_client_ban keeps, and it resets the weight estimate.
void clear_global_ban(const BinanceClient& client) {
  std::lock_guard<std::mutex> lock(client.shared().ban_mutex);
  clear_ban_locked(client);
}

bool set_global_ban(const BinanceClient& client, std::int64_t until) {
  ExchangeShared& shared = client.shared();
  const std::int64_t end = normalize_ban_end_ms(until);
  const std::int64_t now = client.clock().now_ms();
  // Refused instead of cut, and checked before the lock, so the stored state is untouched.
  if (end > saturating_add(now, kLongestBanMs)) {
    log::warn(kLogTarget, "⚠️ Ban end from the page not taken: {} ms lies more than 72 h ahead", end);
    return false;
  }
  std::int64_t in_force = 0;
  {
    std::lock_guard<std::mutex> lock(shared.ban_mutex);
    // The page's end only moves later while it is in force.
    const std::int64_t page = shared.page_ban_until_ms;
    // With the page's end at now + 600 s, a new one at now + 300 s is ignored; once the old one
    // has passed, whatever comes replaces it.
    if (!(page > now && page > end)) shared.page_ban_until_ms = end;
    publish_ban_locked(shared);
    in_force = stored_end_locked(shared);
  }
  // The two differ when an earlier page end or the exchange's end runs longer. The call still
  // returns true, as the end was acceptable.
  if (in_force != end) {
    log::info(kLogTarget, "⏭️ GLOBAL BAN kept: until {} ms (later than {} ms)", in_force, end);
    return true;
  }
  log::warn(kLogTarget, "🚫 GLOBAL BAN SET: until {} ms", end);
  return true;
}

bool clear_client_ban(const BinanceClient& client) {
  ExchangeShared& shared = client.shared();
  const std::int64_t now = client.clock().now_ms();
  {
    std::lock_guard<std::mutex> lock(shared.ban_mutex);
    // Removed before the exchange's end is looked at, so that in the kept case the publish below
    // shortens the ban to the exchange's end alone.
    shared.page_ban_until_ms = 0;
    const std::int64_t exchange = normalize_ban_end_ms(shared.exchange_ban_until_ms);
    if (exchange > now) {
      // A ban the exchange stated ends when its end passes or the exchange says so: an early
      // end would send requests into a running ban, and the exchange lengthens the bans of
      // repeat offenders.
      publish_ban_locked(shared);
      log::warn(kLogTarget, "⏭️ Ban in force kept until {} ms ({} s left)", exchange, (exchange - now) / 1000);
      return false;
    }
    forget_ban_locked(shared);
    // Without this reset, a new ban within 30 s of the last event would be refused without telling
    // the interface.
    client->last_ban_event_at.set(std::nullopt);
  }
  log::info(kLogTarget, "✅ GLOBAL BAN CLEARED");
  log::info(kLogTarget, "✅ BinanceClient ban completely cleared");
  return true;
}

// Both ends are copied under one lock, so the pair belongs to a single state.
BanEnds get_ban_ends(const ExchangeShared& shared) {
  std::lock_guard<std::mutex> lock(shared.ban_mutex);
  return BanEnds{shared.exchange_ban_until_ms, shared.page_ban_until_ms};
}

std::optional<std::int64_t> stored_ban_end(const ExchangeShared& shared) {
  std::lock_guard<std::mutex> lock(shared.ban_mutex);
  const std::int64_t end = stored_end_locked(shared);
  if (end > 0) return end;
  // A ban the state was given without its ends (a writer of the atomics alone).
  if (shared.global_ban_active.load()) return normalize_ban_end_ms(shared.global_ban_until_ms.load());
  return std::nullopt;
}

std::int64_t store_exchange_ban_end(ExchangeShared& shared, std::int64_t end_ms, std::int64_t now_ms) {
  // The end is scaled before it is cut. In the other order an end given in seconds would look long
  // past and slip under the limit.
  const std::int64_t end = bounded_exchange_end(normalize_ban_end_ms(end_ms), now_ms);
  std::lock_guard<std::mutex> lock(shared.ban_mutex);
  // Only the exchange's end is replaced. If it moves from now + 600 s to now + 60 s, the ban ends
  // at now + 60 s unless the page's end is later.
  shared.exchange_ban_until_ms = end;
  publish_ban_locked(shared);
  return end;
}

std::optional<std::int64_t> record_exchange_ban_end(ExchangeShared& shared, std::int64_t end_ms,
                                                    std::int64_t now_ms) {
  const std::int64_t end = bounded_exchange_end(normalize_ban_end_ms(end_ms), now_ms);
  std::lock_guard<std::mutex> lock(shared.ban_mutex);
  // The comparison uses the later of both ends, the page's included, and shares one lock with the
  // store so that no other ban can slip in between.
  const std::int64_t in_force = stored_end_locked(shared);
  // A ban at least as long still runs: nothing changes.
  if (in_force >= end && in_force > now_ms) return std::nullopt;
  shared.exchange_ban_until_ms = end;
  publish_ban_locked(shared);
  return end;
}

bool clear_passed_ban(ExchangeShared& shared, std::int64_t now_ms) {
  std::lock_guard<std::mutex> lock(shared.ban_mutex);
  // The published end is included, so a ban given through the atomics alone is not cleared before
  // its time.
  const std::int64_t end = std::max(stored_end_locked(shared), normalize_ban_end_ms(shared.global_ban_until_ms.load()));
  // A set flag without an end does not return here; it is cleared below and counts as cleared.
  if (!shared.global_ban_active.load() && end == 0) return false;
  if (end > now_ms) return false;
  forget_ban_locked(shared);
  return true;
}

std::int64_t normalize_ban_end_ms(std::int64_t stored) {
  // 1,700,000,000 becomes 1,700,000,000,000, and that result is left alone if it passes through
  // again. Zero and negative values stay as they are, which keeps 0 meaning "none". The largest
  // product fits easily into 64 bits.
  if (stored >= 1 && stored <= kSecondsFormLimit) return stored * 1000;
  return stored;
}

std::optional<std::int64_t> ban_remaining_seconds(const BinanceClient& client) {
  ExchangeShared& shared = client.shared();
  // Reads without the lock and changes nothing. The ban may be cleared between the two loads, in
  // which case the end reads as 0 and the check below gives none.
  if (!shared.global_ban_active.load()) return std::nullopt;
  std::int64_t end = normalize_ban_end_ms(shared.global_ban_until_ms.load());
  std::int64_t now = client.clock().now_ms();
  if (end <= 0 || end <= now) return std::nullopt;
  // Rounded down, so 0 means that less than a second is left, not that the ban is over.
  return (end - now) / 1000;
}

// ban_end_from_remaining looks for "Remaining time:" followed by the number, so the wording here
// and the marker there must change together.
std::string banned_error_text(std::int64_t remaining_seconds) {
  return fmt::format("🚫 SYSTEM BANNED! Remaining time: {} seconds. Request cancelled.", remaining_seconds);
}

runtime::Task<ApiSemaphore::Permit> acquire_api_permit(const BinanceClient& client) {
  ApiSemaphore::Permit permit = co_await client.shared().api_semaphore.acquire();
  co_return permit;
}

}  // namespace quorvel::binance
