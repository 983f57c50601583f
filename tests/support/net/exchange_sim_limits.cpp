// The exchange simulator's request limits, as the exchange applies them per IP: request
// weight per host and minute (futures /fapi, coin-margined /dapi, spot /api; each /sapi
// endpoint on its own), a 429
// for every request above it, and an IP ban (418) for a client that keeps sending after its
// 429s. Bans are per host and grow for repeat offenders; /sapi never escalates to a ban of
// its own but shares the spot host's.

#include <algorithm>

#include <fmt/format.h>

#include "support/net/exchange_sim_state.hpp"

namespace quorvel::testing::sim {

namespace {

constexpr std::int64_t kMinuteMs = 60000;

bool is_sapi(const Endpoint& ep) { return ep.path.rfind("/sapi/", 0) == 0; }
bool is_dapi(const Endpoint& ep) { return ep.path.rfind("/dapi/", 0) == 0; }

Window& window_of(State& s, const Endpoint& ep) {
  if (is_sapi(ep)) return s.sapi_windows[ep.path];
  if (is_dapi(ep)) return s.dapi_window;
  return ep.market == SimMarket::futures ? s.futures_window : s.spot_window;
}

int limit_of(const State& s, const Endpoint& ep) {
  if (is_sapi(ep)) return s.options.sapi_weight_limit;
  return ep.market == SimMarket::futures ? s.options.futures_weight_limit : s.options.spot_weight_limit;
}

void roll(Window& w, std::int64_t now) {
  std::int64_t minute = now / kMinuteMs;
  if (w.minute != minute) {
    w.minute = minute;
    w.used = 0;
    w.refused = 0;
  }
}

// Bans double for each repeat offence, from the first ban's length up to the longest.
std::int64_t ban_length_ms(const State& s, int offences) {
  std::int64_t length = s.options.first_ban.count();
  const std::int64_t longest = s.options.longest_ban.count();
  for (int i = 1; i < offences && length < longest; ++i) length *= 2;
  return std::min(length, longest);
}

ScriptedResponse rate_limited_response(State& s, const Endpoint& ep, std::int64_t now) {
  ScriptedResponse r = error_response(429, -1003, rate_limit_text(ep.market, s.options.client_ip, limit_of(s, ep)));
  // Seconds until the minute ends: a client that waits this long is not banned.
  std::int64_t left = ((now / kMinuteMs + 1) * kMinuteMs - now + 999) / 1000;
  r.headers.emplace_back("Retry-After", std::to_string(std::max<std::int64_t>(left, 1)));
  return r;
}

}  // namespace

std::string rate_limit_text(SimMarket market, const std::string& ip, int limit) {
  if (market == SimMarket::futures) {
    return fmt::format(
        "Too many requests; current limit of IP({}) is {} requests per minute. Please use the "
        "websocket for live updates to avoid polling the API.",
        ip, limit);
  }
  return fmt::format(
      "Too much request weight used; current limit is {} request weight per 1 MINUTE. Please use "
      "WebSocket Streams for live updates to avoid polling the API.",
      limit);
}

std::string ban_text(SimMarket market, const std::string& ip, std::int64_t until_ms) {
  if (market == SimMarket::futures) {
    return fmt::format(
        "Way too many requests; IP({}) banned until {}. Please use the websocket for live updates "
        "to avoid bans.",
        ip, until_ms);
  }
  return fmt::format(
      "Way too much request weight used; IP banned until {}. Please use WebSocket Streams for live "
      "updates to avoid bans.",
      until_ms);
}

std::string order_count_text(SimMarket market) {
  if (market == SimMarket::futures) return "Too many new orders; current limit is 300 orders per TEN_SECONDS.";
  return "Too many new orders; current limit is 100 orders per 10 SECOND.";
}

ScriptedResponse ban_response(SimMarket market, const std::string& ip, std::int64_t until_ms, std::int64_t now) {
  ScriptedResponse r = error_response(418, -1003, ban_text(market, ip, until_ms));
  std::int64_t left = std::max<std::int64_t>((until_ms - now + 999) / 1000, 1);
  r.headers.emplace_back("Retry-After", std::to_string(left));
  return r;
}

std::optional<ScriptedResponse> ban_refusal(State& s, const Endpoint& ep, std::int64_t now) {
  const Ban& ban = s.ban(ep.market);
  if (ban.until_ms <= now) return std::nullopt;
  ++s.counters.ban_refusals;
  return ban_response(ep.market, s.options.client_ip, ban.until_ms, now);
}

std::optional<ScriptedResponse> charge_weight(State& s, const Endpoint& ep, const Ctx& c, std::int64_t now) {
  Window& w = window_of(s, ep);
  roll(w, now);
  if (s.options.count_weight) w.used += ep.weight ? ep.weight(c) : 1;
  if (!s.options.enforce_weight_limit || w.used <= limit_of(s, ep)) return std::nullopt;

  ++s.counters.weight_refusals;
  ++w.refused;
  if (!is_sapi(ep) && w.refused > s.options.refusals_before_ban) {
    // The client did not back off after its 429s: the IP is banned on this host.
    Ban& ban = s.ban(ep.market);
    ++ban.offences;
    ban.until_ms = now + ban_length_ms(s, ban.offences);
    w.refused = 0;
    ++s.counters.bans;
    ++s.counters.ban_refusals;
    return ban_response(ep.market, s.options.client_ip, ban.until_ms, now);
  }
  return rate_limited_response(s, ep, now);
}

void add_weight_headers(State& s, const Endpoint& ep, ScriptedResponse& r) {
  std::string used = std::to_string(window_of(s, ep).used);
  if (is_sapi(ep)) {
    r.headers.emplace_back("x-sapi-used-ip-weight-1m", used);
  } else if (s.options.lower_case_weight_headers) {
    r.headers.emplace_back("x-mbx-used-weight-1m", used);
  } else if (ep.market == SimMarket::futures) {
    r.headers.emplace_back("X-MBX-USED-WEIGHT-1M", used);
  } else {
    r.headers.emplace_back("x-mbx-used-weight", used);
    r.headers.emplace_back("x-mbx-used-weight-1m", used);
  }
}

}  // namespace quorvel::testing::sim
