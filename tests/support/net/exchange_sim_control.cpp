/*
 * Puts a JSON control surface on the simulator's REST server, through which a client can inspect
 * and steer the simulated exchange. A static table pairs method and path with a handler, and one
 * server route is registered for each distinct path. A request passes the token check, lets held
 * requests that are due through, finds its handler by method and has its body parsed. Handlers
 * read fields through small typed helpers that throw on bad input, and the dispatcher turns the
 * throw into an error answer. The routes keep a plain pointer to the ExchangeSim, so it must
 * outlive them.
 */
#include "support/net/exchange_sim_control.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/net/control_routes.hpp"

namespace quorvel::testing {

// Nothing ties this text to control_routes() or to the field names the handlers read, so a change
// to a route, a default or a range there has to be repeated here by hand.
const char* const kExchangeSimControlHelp =
    "Control routes (on the REST address; header X-Control-Token: <token>; JSON bodies;\n"
    "\"market\" is \"futures\" (default) or \"spot\"):\n"
    "  GET  /control/state           clock, position mode, pending faults, streams, listen keys,\n"
    "                                bans and counters\n"
    "  GET  /control/price?symbol=S[&market=M]\n"
    "  POST /control/price           {\"symbol\":\"BTCUSDT\",\"price\":65000[,\"market\":M]} (no market:\n"
    "                                every market that lists it); resting orders it crosses fill\n"
    "  POST /control/funding-rate    {\"symbol\":S,\"rate\":0.0001}\n"
    "  POST /control/candles         {\"symbol\":S,\"intervalMs\":3600000,\"candles\":[{\"high\":H,\"low\":L,\n"
    "                                \"close\":C,\"volume\":V},...]} the hours (or intervals) before now\n"
    "  POST /control/walk            {\"intervalMs\":N} (0 stops the price walk) or {\"step\":true}\n"
    "  POST /control/clock           {\"skewMs\":N} | {\"timeMs\":T} | {\"advanceMs\":N} | {\"real\":true}\n"
    "                                (the clock stays from 1970 to the end of 9999: a value that\n"
    "                                would leave that range is refused, 400 naming it)\n"
    "  GET  /control/balance?asset=A[&market=M]\n"
    "  POST /control/balance         {\"asset\":\"USDT\",\"amount\":X} (futures wallet) or\n"
    "                                {\"market\":\"spot\",\"asset\":A,\"free\":X[,\"locked\":Y]}\n"
    "  POST /control/position        {\"symbol\":S,\"positionSide\":\"BOTH\",\"amount\":-0.5,\"entryPrice\":P}\n"
    "  POST /control/hedge-mode      {\"dualSidePosition\":true}\n"
    "  POST /control/leverage        {\"symbol\":S[,\"leverage\":N][,\"maxLeverage\":N][,\"marginType\":\n"
    "                                \"isolated\"]}\n"
    "  POST /control/reset-accounts  orders, trades and positions gone; starting balances back\n"
    "  POST /control/keys            {\"apiKey\":K,\"secretKey\":S} adds a key pair; {\"apiKey\":K,\n"
    "                                \"remove\":true}; {\"apiKey\":K,\"ipRestricted\":true}\n"
    "  GET  /control/orders[?market=M][&symbol=S][&open=true]\n"
    "  POST /control/order           an order kept as given: {\"symbol\",\"side\",\"type\",\"price\",\n"
    "                                \"origQty\"[,\"status\",\"clientOrderId\",\"positionSide\",\"market\"]}\n"
    "                                -> {\"orderId\":N}; an open one is reported on the account\n"
    "                                streams as one placed from elsewhere (\"silent\":true: not)\n"
    "  POST /control/fill            {\"orderId\":N[,\"qty\":Q][,\"price\":P][,\"market\":M]} fills an open\n"
    "                                order (the rest when no qty) as a maker\n"
    "  POST /control/expire          {\"orderId\":N[,\"market\":M]}\n"
    "  GET  /control/positions\n"
    "  GET  /control/trades[?market=M][&symbol=S]\n"
    "  POST /control/trade           a trade kept as history: {\"symbol\",\"side\",\"price\",\"qty\"[,\n"
    "                                \"orderId\",\"commission\",\"realizedPnl\",\"maker\",\"time\",\"market\"]}\n"
    "  POST /control/fault           the next matching REST requests misbehave:\n"
    "                                {\"path\":\"/fapi/v1/order\",\"method\":\"POST\",\"count\":1,\n"
    "                                 \"status\":503,\"code\":-1001,\"msg\":\"...\",      an error answer\n"
    "                                 | \"kind\":\"rateLimited\"|\"banned\"|\"tooManyOrders\"|\"html\"|\"drop\"|\n"
    "                                 \"delay\"|\"slowBody\" (tooManyOrders: 429 -1015 without\n"
    "                                 Retry-After, the account's order count),\n"
    "                                 \"retryAfter\":S,\"untilMs\":T,\"delayMs\":N,\"chunkBytes\":N,\n"
    "                                 \"chunkIntervalMs\":N,\"cut\":true,\n"
    "                                 \"afterProcessing\":true (the request is processed first),\n"
    "                                 \"holdMs\":N (the gateway takes the request, checks it as on\n"
    "                                 arrival and hands it to the book that long later on the\n"
    "                                 simulator's clock, however late: the exchange names no moment\n"
    "                                 after which such a request can no longer execute. Its answer\n"
    "                                 is the fault's own, else 503 {\"code\":-1000,\"msg\":\"Unknown\n"
    "                                 error, please check your request or try again later.\"}, the\n"
    "                                 futures API's unknown execution status)}\n"
    "  POST /control/clear-faults\n"
    "  POST /control/ban             {\"untilMs\":T[,\"market\":M]} or {\"clear\":true}\n"
    "  POST /control/streams         {\"silent\":B,\"halfOpen\":B,\"refuse\":B,\"drop\":true,\"close\":1000,\n"
    "                                 \"expireListenKeys\":true,\"expireListenKey\":K,\n"
    "                                 \"terminateUserSubscriptions\":true} (any of them)\n"
    "  GET  /control/requests[?path=P]  the REST requests received (control routes left out)\n"
    "  POST /control/clear-requests  empties that list and the weight log\n"
    "  POST /control/reset-weight    every weight window starts again at 0\n"
    "  GET  /control/weight          the weight report (no token needed)\n";

namespace {

using Json = nlohmann::json;

// A refused control ask; caught by the route's dispatcher and answered {"error": message}.
struct Refused {
  // The HTTP status of the answer: 400 for input that is missing, of the wrong type or out of
  // range, 404 for a symbol that isn't listed or an order that isn't open.
  int status;
  std::string message;
};

using Handler = std::function<ScriptedResponse(ExchangeSim&, const RecordedRequest&, const Json&)>;

// One row of the dispatch table. Path and method together identify a row, since a path such as
// /control/price appears once for GET and once for POST. Both pointers refer to string literals,
// so a row owns no text.
struct ControlRoute {
  const char* method;
  const char* path;
  Handler handler;
};

// Treats a JSON null like an absent field, so {"market":null} means the same as leaving market
// out. The pointer leads into body and is valid only while body lives unchanged. The readers below
// build on this, which gives them one notion of "absent".
const Json* member(const Json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

// Missing, of another type and empty all get the same refusal, so a caller may rely on at least
// one character.
std::string text(const Json& body, const char* key) {
  const Json* v = member(body, key);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty())
    throw Refused{400, std::string("\"") + key + "\" (a text) is required"};
  return v->get<std::string>();
}

// Absence is allowed but a wrong type is still refused, so a mistyped field can't silently turn
// into the default. Unlike text(), it lets an empty string through.
std::optional<std::string> optional_text(const Json& body, const char* key) {
  const Json* v = member(body, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw Refused{400, std::string("\"") + key + "\" must be a text"};
  return v->get<std::string>();
}

// Accepts whole and fractional JSON numbers alike, so 65000 and 65000.5 both pass, while the
// quoted "65000" is refused. Range checks are left to the handlers.
double number(const Json& body, const char* key) {
  const Json* v = member(body, key);
  if (!v || !v->is_number()) throw Refused{400, std::string("\"") + key + "\" (a number) is required"};
  return v->get<double>();
}

std::optional<double> optional_number(const Json& body, const char* key) {
  const Json* v = member(body, key);
  if (!v) return std::nullopt;
  if (!v->is_number()) throw Refused{400, std::string("\"") + key + "\" must be a number"};
  return v->get<double>();
}

// A whole number above what 64 signed bits hold would wrap to a negative one.
void check_fits(const Json& v, const char* key) {
  // The parser stores a non-negative whole number as unsigned, and a negative one already fits, so
  // only the unsigned kind needs the test. Without it 9223372036854775808 would be read as
  // -9223372036854775808 and could slip past an upper limit.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    throw Refused{400, std::string("\"") + key + "\" is too large"};
}

// Goes by how the number was written: 5 passes, while 5.0 and 1e3 are parsed as floating point and
// refused. The size check has to come before get(), which converts without complaint.
std::int64_t integer(const Json& body, const char* key) {
  const Json* v = member(body, key);
  if (!v || !v->is_number_integer()) throw Refused{400, std::string("\"") + key + "\" (a whole number) is required"};
  check_fits(*v, key);
  return v->get<std::int64_t>();
}

// Same rules as integer() once the field is present. The empty result lets a handler tell "not
// given" from an explicit 0, which clock() depends on.
std::optional<std::int64_t> optional_integer(const Json& body, const char* key) {
  const Json* v = member(body, key);
  if (!v) return std::nullopt;
  if (!v->is_number_integer()) throw Refused{400, std::string("\"") + key + "\" must be a whole number"};
  check_fits(*v, key);
  return v->get<std::int64_t>();
}

// The value when it lies in [low, high]; else a refusal that names the field and the range.
std::int64_t within(std::int64_t value, const char* key, std::int64_t low, std::int64_t high) {
  // Both ends are allowed. Several callers narrow the result to int afterwards, so the limits they
  // pass must themselves fit an int.
  if (value < low || value > high)
    throw Refused{400, fmt::format("\"{}\" must lie between {} and {}", key, low, high)};
  return value;
}

// The simulator's clock stays a real date: from 1970 to the end of the year 9999.
constexpr std::int64_t kLatestTimeMs = 253402300799999;
// The longest wait or pause a fault or a walk may ask for.
constexpr std::int64_t kLongestDelayMs = 24 * 3600 * 1000;

// The host's clock, not the simulator's, which may be skewed or set. clock() needs it to work out
// which skews keep the simulated date in range.
std::int64_t real_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only JSON true and false count; 1 or "true" is refused. The empty result keeps "not given" apart
// from false, which matters for switches that can be turned off as well as on.
std::optional<bool> optional_flag(const Json& body, const char* key) {
  const Json* v = member(body, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) throw Refused{400, std::string("\"") + key + "\" must be true or false"};
  return v->get<bool>();
}

// Matches the two names exactly, in lower case. Any other text is refused instead of falling back
// to futures, so a misspelt market can't change the wrong book.
SimMarket market_named(const std::string& name) {
  if (name == "futures") return SimMarket::futures;
  if (name == "spot") return SimMarket::spot;
  throw Refused{400, "\"market\" must be \"futures\" or \"spot\""};
}

// Leaves the choice open when no market is given, for handlers such as set_price() and ban() that
// then act without naming one. The others go through market_or_futures().
std::optional<SimMarket> optional_market(const Json& body) {
  auto name = optional_text(body, "market");
  if (!name) return std::nullopt;
  return market_named(*name);
}

SimMarket market_or_futures(const Json& body) { return optional_market(body).value_or(SimMarket::futures); }

// The query string's counterpart of market_or_futures(), for GET routes, whose body is handed over
// as an empty object. An empty value, as in "?market=", counts as not given.
SimMarket query_market(const RecordedRequest& req) {
  auto name = control_param(req, "market");
  return name && !name->empty() ? market_named(*name) : SimMarket::futures;
}

// The inverse of market_named(): the names written into answers can be sent back as "market" in a
// later request.
const char* market_name(SimMarket m) { return m == SimMarket::futures ? "futures" : "spot"; }

// The keys are camelCase names that callers read, so renaming one changes the control interface.
// avgPrice is worked out by the order itself; the rest are its fields, with the market turned into
// its name.
Json order_json(const SimOrder& o) {
  return Json{{"market", market_name(o.market)}, {"orderId", o.order_id},       {"clientOrderId", o.client_order_id},
              {"symbol", o.symbol},              {"side", o.side},              {"positionSide", o.position_side},
              {"type", o.type},                  {"timeInForce", o.time_in_force}, {"price", o.price},
              {"origQty", o.orig_qty},           {"executedQty", o.executed_qty}, {"cumQuote", o.cum_quote},
              {"avgPrice", o.avg_price()},       {"status", o.status},          {"reduceOnly", o.reduce_only},
              {"closePosition", o.close_position}, {"time", o.time},            {"updateTime", o.update_time}};
}

Json position_json(const SimPosition& p) {
  return Json{{"symbol", p.symbol},          {"positionSide", p.position_side}, {"amount", p.amount},
              {"entryPrice", p.entry_price}, {"unrealizedPnl", p.unrealized_pnl}, {"realizedPnl", p.realized_pnl},
              {"leverage", p.leverage},      {"marginType", p.margin_type}};
}

Json trade_json(const SimTrade& t) {
  return Json{{"market", market_name(t.market)}, {"id", t.id},
              {"orderId", t.order_id},           {"symbol", t.symbol},
              {"side", t.side},                  {"positionSide", t.position_side},
              {"price", t.price},                {"qty", t.qty},
              {"quoteQty", t.quote_qty},         {"commission", t.commission},
              {"commissionAsset", t.commission_asset}, {"realizedPnl", t.realized_pnl},
              {"maker", t.maker},                {"time", t.time}};
}

// A counter at zero is written like any other, so a caller can subtract two readings without first
// testing for missing keys.
Json counters_json(const SimCounters& c) {
  return Json{{"restRequests", c.rest_requests},
              {"signedOk", c.signed_ok},
              {"badSignatures", c.bad_signatures},
              {"timestampErrors", c.timestamp_errors},
              {"keyErrors", c.key_errors},
              {"weightRefusals", c.weight_refusals},
              {"bans", c.bans},
              {"banRefusals", c.ban_refusals},
              {"faultsServed", c.faults_served},
              {"ordersPlaced", c.orders_placed},
              {"ordersRejected", c.orders_rejected},
              {"ordersCanceled", c.orders_canceled},
              {"fills", c.fills},
              {"listenKeysCreated", c.listen_keys_created},
              {"listenKeyKeepalives", c.listen_key_keepalives},
              {"wsConnections", c.ws_connections},
              {"wsRefused", c.ws_refused},
              {"wsMessagesSent", c.ws_messages_sent},
              {"wsPingsSent", c.ws_pings_sent},
              {"wsCutUnanswered", c.ws_cut_unanswered},
              {"wsCutLifetime", c.ws_cut_lifetime},
              {"wsCutRate", c.ws_cut_rate},
              {"wsUnsolicitedPongs", c.ws_unsolicited_pongs},
              {"userSubscriptions", c.user_subscriptions},
              {"wsApiErrors", c.ws_api_errors}};
}

// Searching backwards from position 0 can match only at the very start, which makes this a prefix
// test that doesn't scan the whole path. "/control/state" matches; "/control" without the second
// slash doesn't.
bool is_control(const RecordedRequest& r) { return r.path.rfind("/control/", 0) == 0; }

// The misbehaviour a fault object describes (see the help text).
SimFault fault_from_json(const Json& body) {
  // Works in stages: the base misbehaviour comes from the first of kind, body, code and status
  // that is given, then the modifiers are laid over it, then an ineffective fault is refused, and
  // last the path, method and count that select requests are attached. The stages must keep this
  // order, since the later ones test what the earlier ones set.
  SimFault f;
  const std::optional<std::string> kind = optional_text(body, "kind");
  // status, code and retryAfter are checked before the kind is looked at, so an out-of-range value
  // is refused even with a kind that makes no use of it. The limits also make the later casts to
  // int lossless.
  std::optional<std::int64_t> status = optional_integer(body, "status");
  if (status) status = within(*status, "status", 100, 599);
  std::optional<std::int64_t> code = optional_integer(body, "code");
  if (code) code = within(*code, "code", INT32_MIN, INT32_MAX);
  const std::optional<std::int64_t> retry_after = optional_integer(body, "retryAfter");
  std::optional<int> retry;
  // retryAfter is in seconds, hence the division: 86,400,000 ms becomes an upper limit of 86,400
  // seconds, one day.
  if (retry_after) retry = static_cast<int>(within(*retry_after, "retryAfter", 0, kLongestDelayMs / 1000));
  // A kind takes precedence: "body" and "msg" aren't read then, "code" is checked but not used,
  // and "status" has an effect only with "html".
  if (kind) {
    const SimMarket market = market_or_futures(body);
    if (*kind == "rateLimited") {
      f = SimFault::rate_limited(retry, market);
    } else if (*kind == "banned") {
      // untilMs is a moment in milliseconds since 1970 and is required for this kind; without it
      // integer() refuses the fault.
      f = SimFault::banned(within(integer(body, "untilMs"), "untilMs", 0, kLatestTimeMs), retry, market);
    } else if (*kind == "tooManyOrders") {
      f = SimFault::too_many_orders(market);
    } else if (*kind == "html") {
      f = SimFault::html(static_cast<int>(status.value_or(403)));
    } else if (*kind == "drop") {
      f = SimFault::dropped();
    } else if (*kind == "delay") {
      f = SimFault::delayed(std::chrono::milliseconds(within(integer(body, "delayMs"), "delayMs", 0, kLongestDelayMs)));
    } else if (*kind == "slowBody") {
      // A chunk may be from 1 byte to 64 << 20, which is 67,108,864 bytes. Both fields are
      // required for this kind, whereas the chunkBytes modifier further down takes an absent
      // interval as 0.
      f = SimFault::slow_body(static_cast<std::size_t>(within(integer(body, "chunkBytes"), "chunkBytes", 1, 64 << 20)),
                              std::chrono::milliseconds(
                                  within(integer(body, "chunkIntervalMs"), "chunkIntervalMs", 0, kLongestDelayMs)));
    } else {
      throw Refused{400, "Unknown fault kind " + *kind};
    }
  } else if (const Json* raw = member(body, "body")) {
    // The text becomes the answer's body as it stands, labelled as JSON but not parsed here. A
    // test can therefore send truncated or malformed JSON on purpose. The status is 200 unless one
    // is given.
    if (!raw->is_string()) throw Refused{400, "\"body\" must be a text"};
    ScriptedResponse r;
    r.status = static_cast<int>(status.value_or(200));
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = raw->get<std::string>();
    f.response = std::move(r);
  } else if (code) {
    const std::optional<std::string> msg = optional_text(body, "msg");
    // A code with a status or a message overrides just that part of the simulator's usual answer
    // for the code: {"code":-1021,"msg":"late"} keeps the usual status and changes the text, and
    // {"code":-1001,"status":503} keeps the usual text. A code alone takes the usual answer
    // through exchange_error().
    if (status || msg) {
      ScriptedResponse known = sim_error_response(static_cast<int>(*code));
      // With exceptions switched off, an unparsable body gives a discarded value that isn't an
      // object, so the message falls back to empty text instead of failing the request.
      const Json known_body = Json::parse(known.body, nullptr, false);
      f = SimFault::error(static_cast<int>(status.value_or(known.status)), static_cast<int>(*code),
                          msg.value_or(known_body.is_object() ? known_body.value("msg", std::string()) : std::string()));
    } else {
      f = SimFault::exchange_error(static_cast<int>(*code));
    }
  } else if (status) {
    // A bare status names neither code nor message, so a fixed pair is used: {"status":503}
    // answers 503 with code -1000.
    f = SimFault::error(static_cast<int>(*status), -1000, "An unknown error occured while processing the request.");
  }
  // From here on the fields add to the base, so {"status":503,"delayMs":200} is a 503 that also
  // carries a 200 ms delay. Without a base they can make up the whole fault, as {"drop":true}
  // does.
  if (optional_flag(body, "drop").value_or(false)) f.drop = true;
  // Skipped when the kind has already set a delay, so that the value isn't applied a second time.
  if (auto delay = optional_integer(body, "delayMs"); delay && !f.delay.count())
    f.delay = std::chrono::milliseconds(within(*delay, "delayMs", 0, kLongestDelayMs));
  if (auto chunk = optional_integer(body, "chunkBytes"); chunk && !f.body_chunk) {
    // A chunk of 0 passes the range check but is raised to 1, because 0 in body_chunk stands for
    // "not chunked" in the tests above and below.
    f.body_chunk = static_cast<std::size_t>(std::max<std::int64_t>(within(*chunk, "chunkBytes", 0, 64 << 20), 1));
    f.body_chunk_interval = std::chrono::milliseconds(
        within(optional_integer(body, "chunkIntervalMs").value_or(0), "chunkIntervalMs", 0, kLongestDelayMs));
  }
  // These calls hand back the resulting fault, so the result has to be assigned; the same goes for
  // held() and on() below.
  if (optional_flag(body, "cut").value_or(false)) f = f.cut();
  if (optional_flag(body, "afterProcessing").value_or(false)) f = f.processed();
  if (auto hold = optional_integer(body, "holdMs")) {
    // Zero and negative holds get a message of their own. The within() call after it then serves
    // only to enforce the one-day limit, which is why its result isn't used.
    if (*hold <= 0) throw Refused{400, "\"holdMs\" must be above 0"};
    within(*hold, "holdMs", 1, kLongestDelayMs);
    f = f.held(std::chrono::milliseconds(*hold));
  }
  // Refuses a fault that would use up matching requests without any visible effect, such as
  // {"path":"/fapi/v1/order","count":3} or {"delayMs":0}. afterProcessing isn't among the tests,
  // since it says when a fault strikes and not what it does. A new kind of misbehaviour needs its
  // own term here, or it would be refused.
  const bool shapes_anything = f.response || f.drop || f.delay.count() > 0 || f.body_chunk > 0 || f.cut_body ||
                               f.hold.count() > 0;
  if (!shapes_anything) throw Refused{400, "The fault changes nothing: give a status, code, body, kind or holdMs"};
  std::string method = optional_text(body, "method").value_or("");
  // Upper-cased so that "post" selects the same requests as "POST". The cast avoids passing a
  // negative char to toupper, which is undefined.
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  f = f.on(optional_text(body, "path").value_or(""), method);
  // One request is affected unless a count is given. The limit of 1,000,000 keeps the cast to int
  // below lossless.
  const std::int64_t count = optional_integer(body, "count").value_or(1);
  if (count < 1) throw Refused{400, "\"count\" must be at least 1"};
  within(count, "count", 1, 1'000'000);
  return f.times(static_cast<int>(count));
}

// ---- the routes --------------------------------------------------------------------------

ScriptedResponse state(ExchangeSim& sim, const RecordedRequest&, const Json&) {
  Json keys = Json::object();
  // Goes through both markets by name, so the answer has an entry for each whatever keys it holds.
  for (SimMarket m : {SimMarket::futures, SimMarket::spot}) keys[market_name(m)] = sim.listen_keys(m);
  return control_json(200, Json{{"nowMs", sim.now_ms()},
                                {"hedgeMode", sim.hedge_mode()},
                                {"pendingFaults", sim.pending_faults()},
                                {"streamConnections", sim.stream_connections()},
                                {"userSubscriptions", sim.user_subscriptions()},
                                {"listenKeys", std::move(keys)},
                                {"ipBanUntil", {{"futures", sim.ip_ban_until(SimMarket::futures)},
                                                {"spot", sim.ip_ban_until(SimMarket::spot)}}},
                                {"usedWeight", {{"futures", sim.used_weight(SimMarket::futures)},
                                                {"spot", sim.used_weight(SimMarket::spot)}}},
                                {"counters", counters_json(sim.counters())}});
}

ScriptedResponse get_price(ExchangeSim& sim, const RecordedRequest& req, const Json&) {
  const std::string symbol = control_param(req, "symbol").value_or("");
  const SimMarket market = query_market(req);
  const double price = sim.price(market, symbol);
  // A price of 0 or below is taken to mean that the market doesn't list the symbol. The
  // funding-rate, position, leverage and order handlers use the same test.
  if (price <= 0) throw Refused{404, "The " + std::string(market_name(market)) + " market does not list " + symbol};
  return control_json(200, Json{{"symbol", symbol}, {"market", market_name(market)}, {"price", price}});
}

ScriptedResponse set_price(ExchangeSim& sim, const RecordedRequest&, const Json& body) {
  const std::string symbol = text(body, "symbol");
  const double price = number(body, "price");
  // Written as a negation so that NaN would be refused too; price <= 0 would let it through.
  if (!(price > 0)) throw Refused{400, "\"price\" must be above 0"};
  const std::optional<SimMarket> market = optional_market(body);
  // With a market named, only that one is addressed; without one the shorter overload picks the
  // markets itself. A false from either becomes the 404.
  const bool listed = market ? sim.set_price(*market, symbol, price) : sim.set_price(symbol, price);
  if (!listed) throw Refused{404, "No market lists " + symbol};
  return control_ok();
}

ScriptedResponse funding_rate(ExchangeSim& sim, const RecordedRequest&, const Json& body) {
  const std::string symbol = text(body, "symbol");
  // The symbol is checked up front because nothing is read back from set_funding_rate(). A missing
  // rate throws while the arguments are evaluated, so the simulator is left unchanged then as
  // well.
  if (sim.price(SimMarket::futures, symbol) <= 0) throw Refused{404, "The futures market does not list " + symbol};
  sim.set_funding_rate(symbol, number(body, "rate"));
  return control_ok();
}

ScriptedResponse candles(ExchangeSim& sim, const RecordedRequest&, const Json& body) {
  const std::string symbol = text(body, "symbol");
  // One hour unless given. The upper limit is 31 days, 2,678,400,000 ms, which is beyond a 32-bit
  // int; the arithmetic is 64-bit because kLongestDelayMs is.
  const std::int64_t interval = optional_integer(body, "intervalMs").value_or(3600000);
  if (interval <= 0) throw Refused{400, "\"intervalMs\" must be above 0"};
  within(interval, "intervalMs", 1, kLongestDelayMs * 31);
  const Json* list = member(body, "candles");
  if (!list || !list->is_array() || list->empty()) throw Refused{400, "\"candles\" (a list) is required"};
  std::vector<SimCandle> out;
  // The whole list is read before anything is seeded, so one bad candle refuses the request and
  // leaves the market as it was. high, low and close are required; a missing volume counts as 0.
  for (const Json& c : *list) {
    if (!c.is_object()) throw Refused{400, "Each candle is an object"};
    out.push_back(SimCandle{number(c, "high"), number(c, "low"), number(c, "close"),
                            optional_number(c, "volume").value_or(0)});
  }
  if (!sim.seed_candles(symbol, std::chrono::milliseconds(interval), out))
    throw Refused{404, "The futures market does not list " + symbol};
  return control_ok();
}

ScriptedResponse walk(ExchangeSim& sim, const RecordedRequest&, const Json& body) {
  // "step":true wins over intervalMs, which then isn't read. When step is false or absent,
  // intervalMs is required.
  if (optional_flag(body, "step").value_or(false)) {
    sim.step_random_walk();
    return control_ok();
  }
  const std::int64_t interval = integer(body, "intervalMs");
  if (interval < 0) throw Refused{400, "\"intervalMs\" must not be below 0"};
  within(interval, "intervalMs", 0, kLongestDelayMs);
  // Zero stands for "stop", so it must not reach start_random_walk() as an interval.
  if (interval == 0) {
    sim.stop_random_walk();
  } else {
    sim.start_random_walk(std::chrono::milliseconds(interval));
  }
  return control_ok();
}

ScriptedResponse clock(ExchangeSim& sim, const RecordedRequest&, const Json& body) {
  // The first field present decides, in the order skewMs, timeMs, advanceMs, real. Presence counts
  // and not the value, so {"skewMs":0} sets a skew of zero instead of falling through to the next
  // field.
  if (auto skew = optional_integer(body, "skewMs")) {
    const std::int64_t real = real_now_ms();
    // The limits follow from the real time, since real plus skew must stay between 0 and the
    // latest date. With a real time of 1,700,000,000,000 the skew may run from -1,700,000,000,000
    // to 251,702,300,799,999.
    sim.set_clock_skew(std::chrono::milliseconds(within(*skew, "skewMs", -real, kLatestTimeMs - real)));
  } else if (auto at = optional_integer(body, "timeMs")) {
    sim.set_time(within(*at, "timeMs", 0, kLatestTimeMs));
  } else if (auto by = optional_integer(body, "advanceMs")) {
    if (*by < 0) throw Refused{400, "\"advanceMs\" must not be below 0"};
    // The limit is the room left on the simulated clock: at 253402300799000 it can advance by at
    // most 999 ms. A negative step is refused separately above, so this field can't turn time
    // back.
    sim.advance_time(std::chrono::milliseconds(within(*by, "advanceMs", 0, kLatestTimeMs - sim.now_ms())));
  } else if (optional_flag(body, "real").value_or(false)) {
    sim.use_real_time();
  } else {
    throw Refused{400, "One of \"skewMs\", \"timeMs\", \"advanceMs\" or \"real\" is required"};
  }
  // Read again after the change, so the caller learns the resulting time whichever field was used.
  return control_json(200, Json{{"nowMs", sim.now_ms()}});
}

ScriptedResponse get_balance(ExchangeSim& sim, const RecordedRequest& req, const Json&) {
  const std::string asset = control_param(req, "asset").value_or("USDT");
  // The two markets answer in different shapes: futures gives a single walletBalance, spot gives
  // free and locked. The asset is USDT unless the query names one.
  if (query_market(req) == SimMarket::futures)
    return control_json(200, Json{{"market", "futures"}, {"asset", asset}, {"walletBalance", sim.futures_wallet_balance(asset)}});
  const SimBalance b = sim.spot_balance(asset);
  return control_json(200, Json{{"market", "spot"}, {"asset", asset}, {"free", b.free}, {"locked", b.locked}});
}

ScriptedResponse set_balance(ExchangeSim& sim, const RecordedRequest&, const Json& body) {
  const std::string asset = text(body, "asset");
  // Which fields are read depends on the market: "amount" for futures, "free" and "locked" for
  // spot. Leaving out "locked" sets it to 0; it doesn't keep the earlier value.
  if (market_or_futures(body) == SimMarket::futures) {
    sim.set_futures_balance(asset, number(body, "amount"));
  } else {
    sim.set_spot_balance(asset, number(body, "free"), optional_number(body, "locked").value_or(0));
  }
  return control_ok();
}

ScriptedResponse position(ExchangeSim& sim, const RecordedRequest&, const Json& body) {
  const std::string symbol = text(body, "symbol");
  if (sim.price(SimMarket::futures, symbol) <= 0) throw Refused{404, "The futures market does not list " + symbol};
  const std::string side = optional_text(body, "positionSide").value_or("BOTH");
  if (side != "BOTH" && side != "LONG" && side != "SHORT")
    throw Refused{400, "\"positionSide\" must be BOTH, LONG or SHORT"};
  // The amount is signed, as in the help's example of -0.5 with BOTH. An absent entryPrice is
  // handed over as 0. Because number() throws before the call is made, a missing amount leaves the
  // position untouched.
  sim.set_futures_position(symbol, side, number(body, "amount"), optional_number(body, "entryPrice").value_or(0));
  return control_ok();
}

ScriptedResponse hedge_mode(ExchangeSim& sim, const RecordedRequest&, const Json& body) {
  const std::optional<bool> dual = optional_flag(body, "dualSidePosition");
  // No default is assumed here, because false is a real request, the one that switches hedge mode
  // off.
  if (!dual) throw Refused{400, "\"dualSidePosition\" (true or false) is required"};
  sim.set_hedge_mode(*dual);
  return control_ok();
}

ScriptedResponse leverage(ExchangeSim& sim, const RecordedRequest&, const Json& body) {
  const std::string symbol = text(body, "symbol");
  if (sim.price(SimMarket::futures, symbol) <= 0) throw Refused{404, "The futures market does not list " + symbol};
  const std::optional<std::int64_t> lev = optional_integer(body, "leverage");
  const std::optional<std::int64_t> max = optional_integer(body, "maxLeverage");
  const std::optional<std::string> margin = optional_text(body, "marginType");
  // All three fields are read and checked before the first setter runs, so a refused request
  // changes nothing: a valid leverage sent with a wrong marginType isn't applied.
  if ((lev && (*lev < 1 || *lev > 125)) || (max && (*max < 1 || *max > 125)))
    throw Refused{400, "Leverage must be from 1 to 125"};
  if (margin && *margin != "cross" && *margin != "isolated")
    throw Refused{400, "\"marginType\" must be \"cross\" or \"isolated\""};
  // The maximum goes in before the leverage, so a request that raises both sets the new ceiling
  // first. A request with just a symbol passes through without a change.
  if (max) sim.set_max_leverage(symbol, static_cast<int>(*max));
  if (lev) sim.set_leverage(symbol, static_cast<int>(*lev));
  if (margin) sim.set_margin_type(symbol, *margin);
  return control_ok();
}

ScriptedResponse reset_accounts(ExchangeSim& sim, const RecordedRequest&, const Json&) {
  sim.reset_accounts();
  return control_ok();
}

ScriptedResponse keys(ExchangeSim& sim, const RecordedRequest&, const Json& body) {
  const std::string api_key = text(body, "apiKey");
  // Removal comes first, then the restriction flag, and only what is left counts as adding a pair.
  // secretKey is therefore required for adding alone, and {"remove":false} falls through to the
  // later cases.
  if (optional_flag(body, "remove").value_or(false)) {
    sim.remove_api_key(api_key);
  } else if (auto restricted = optional_flag(body, "ipRestricted")) {
    sim.set_api_key_ip_restricted(api_key, *restricted);
  } else {
    sim.add_api_key(api_key, text(body, "secretKey"));
  }
  return control_ok();
}

ScriptedResponse orders(ExchangeSim& sim, const RecordedRequest& req, const Json&) {
  const SimMarket market = query_market(req);
  const std::string symbol = control_param(req, "symbol").value_or("");
  // Only the exact text "true" narrows the list to open orders; "1" or "True" gives the full list.
  const bool open = control_param(req, "open").value_or("") == "true";
  Json out = Json::array();
  for (const SimOrder& o : open ? sim.open_orders(market, symbol) : sim.orders(market, symbol)) out.push_back(order_json(o));
  return control_json(200, out);
}

ScriptedResponse add_order(ExchangeSim& sim, const RecordedRequest&, const Json& body) {
  SimOrder o;
  o.market = market_or_futures(body);
  o.symbol = text(body, "symbol");
  // The market has to be settled before this line, since the same symbol may be listed on one
  // market and not on the other.
  if (sim.price(o.market, o.symbol) <= 0)
    throw Refused{404, "The " + std::string(market_name(o.market)) + " market does not list " + o.symbol};
  o.side = text(body, "side");
  if (o.side != "BUY" && o.side != "SELL") throw Refused{400, "\"side\" must be BUY or SELL"};
  o.type = optional_text(body, "type").value_or("LIMIT");
  // A LIMIT order gets GTC when nothing is given, other types an empty text. The type must
  // therefore be settled on the line before.
  o.time_in_force = optional_text(body, "timeInForce").value_or(o.type == "LIMIT" ? "GTC" : "");
  o.price = optional_number(body, "price").value_or(0);
  o.orig_qty = number(body, "origQty");
  o.executed_qty = optional_number(body, "executedQty").value_or(0);
  // Executed quantity is valued at the order's own price: 0.5 executed at 65000 gives 32500. The
  // status isn't derived from it; it is taken from the body, or NEW.
  o.cum_quote = o.executed_qty * o.price;
  o.status = optional_text(body, "status").value_or("NEW");
  o.client_order_id = optional_text(body, "clientOrderId").value_or("");
  o.position_side = optional_text(body, "positionSide").value_or("");
  o.reduce_only = optional_flag(body, "reduceOnly").value_or(false);
  o.time = optional_integer(body, "time").value_or(0);
  const bool silent = optional_flag(body, "silent").value_or(false);
  // Only the reporting differs: the silent variant keeps the order to itself, the other one
  // announces an open order on the account streams. Just one branch runs, so the order is moved
  // once.
  const std::int64_t id = silent ? sim.add_order(std::move(o)) : sim.add_order_placed_elsewhere(std::move(o));
  return control_json(200, Json{{"orderId", id}});
}

ScriptedResponse fill(ExchangeSim& sim, const RecordedRequest&, const Json& body) {
  const std::int64_t id = integer(body, "orderId");
  // Zero stands for "not given" in both numbers, so an explicit "qty":0 means the rest of the
  // order, as leaving it out does. The market falls back to futures, so a spot order has to name
  // its own.
  if (!sim.fill_order(market_or_futures(body), id, optional_number(body, "qty").value_or(0),
                      optional_number(body, "price").value_or(0)))
    throw Refused{404, "Order " + std::to_string(id) + " is not open"};
  return control_ok();
}

ScriptedResponse expire(ExchangeSim& sim, const RecordedRequest&, const Json& body) {
  const std::int64_t id = integer(body, "orderId");
  // A false result covers unknown orders and orders already finished alike, which is why the
  // message says only that the order isn't open.
  if (!sim.expire_order(market_or_futures(body), id)) throw Refused{404, "Order " + std::to_string(id) + " is not open"};
  return control_ok();
}

ScriptedResponse positions(ExchangeSim& sim, const RecordedRequest&, const Json&) {
  Json out = Json::array();
  for (const SimPosition& p : sim.positions()) out.push_back(position_json(p));
  return control_json(200, out);
}

ScriptedResponse trades(ExchangeSim& sim, const RecordedRequest& req, const Json&) {
  Json out = Json::array();
  for (const SimTrade& t : sim.trades(query_market(req), control_param(req, "symbol").value_or("")))
    out.push_back(trade_json(t));
  return control_json(200, out);
}

ScriptedResponse add_trade(ExchangeSim& sim, const RecordedRequest&, const Json& body) {
  SimTrade t;
  t.market = market_or_futures(body);
  t.symbol = text(body, "symbol");
  t.side = text(body, "side");
  if (t.side != "BUY" && t.side != "SELL") throw Refused{400, "\"side\" must be BUY or SELL"};
  t.price = number(body, "price");
  t.qty = number(body, "qty");
  // Fields left out are handed over as 0, empty or false, so 0 in orderId or time can't be told
  // apart from "not given".
  t.order_id = optional_integer(body, "orderId").value_or(0);
  t.position_side = optional_text(body, "positionSide").value_or("");
  t.commission = optional_number(body, "commission").value_or(0);
  t.commission_asset = optional_text(body, "commissionAsset").value_or("");
  t.realized_pnl = optional_number(body, "realizedPnl").value_or(0);
  t.maker = optional_flag(body, "maker").value_or(false);
  t.time = optional_integer(body, "time").value_or(0);
  return control_json(200, Json{{"id", sim.add_trade(std::move(t))}});
}

ScriptedResponse fault(ExchangeSim& sim, const RecordedRequest&, const Json& body) {
  // The fault is built in full before it is queued, so a refused description leaves the pending
  // faults as they were. The answer gives the count including the new one.
  sim.script_fault(fault_from_json(body));
  return control_json(200, Json{{"pendingFaults", sim.pending_faults()}});
}

ScriptedResponse clear_faults(ExchangeSim& sim, const RecordedRequest&, const Json&) {
  sim.clear_faults();
  return control_ok();
}

ScriptedResponse ban(ExchangeSim& sim, const RecordedRequest&, const Json& body) {
  // Clearing is handled first, so it needs no untilMs; a "market" sent along isn't read and
  // doesn't narrow what is cleared.
  if (optional_flag(body, "clear").value_or(false)) {
    sim.clear_ip_ban();
    return control_ok();
  }
  const std::int64_t until = within(integer(body, "untilMs"), "untilMs", 0, kLatestTimeMs);
  // The ban is limited to one market only when that is named; the futures default of other routes
  // is not used here.
  if (auto market = optional_market(body)) {
    sim.set_ip_ban(*market, until);
  } else {
    sim.set_ip_ban(until);
  }
  return control_ok();
}

ScriptedResponse streams(ExchangeSim& sim, const RecordedRequest&, const Json& body) {
  // Records whether some field asked for something, so that a misspelt or empty request is refused
  // at the end instead of being answered as a success.
  bool any = false;
  // For silent, halfOpen and refuse the field's presence counts, so false is a valid request that
  // switches the behaviour off. The one-time actions below act on true only.
  if (auto silent = optional_flag(body, "silent")) {
    sim.set_streams_silent(*silent);
    any = true;
  }
  if (auto half_open = optional_flag(body, "halfOpen")) {
    sim.set_streams_half_open(*half_open);
    any = true;
  }
  if (auto refuse = optional_flag(body, "refuse")) {
    sim.set_streams_refuse(*refuse);
    any = true;
  }
  if (optional_flag(body, "expireListenKeys").value_or(false)) {
    sim.expire_all_listen_keys();
    any = true;
  }
  if (auto key = optional_text(body, "expireListenKey")) {
    sim.expire_listen_key(*key);
    any = true;
  }
  if (optional_flag(body, "terminateUserSubscriptions").value_or(false)) {
    sim.terminate_user_subscriptions();
    any = true;
  }
  // Dropping and closing come after the listen-key and subscription steps, so those act while the
  // connections are still there.
  if (optional_flag(body, "drop").value_or(false)) {
    sim.drop_stream_connections();
    any = true;
  }
  if (auto code = optional_integer(body, "close")) {
    if (*code < 1000 || *code > 4999) throw Refused{400, "\"close\" must be a close code from 1000 to 4999"};
    sim.close_stream_connections(static_cast<int>(*code));
    any = true;
  }
  // {"drop":false} ends here too, since a one-time action that isn't asked for leaves the marker
  // unset.
  if (!any) throw Refused{400, "Nothing to do: see the help for the stream switches"};
  return control_json(200, Json{{"streamConnections", sim.stream_connections()}});
}

ScriptedResponse requests(ExchangeSim& sim, const RecordedRequest& req, const Json&) {
  const std::string only = control_param(req, "path").value_or("");
  Json out = Json::array();
  for (const RecordedRequest& r : sim.requests()) {
    // Control calls are left out so that a test's own steering doesn't show up among the requests
    // it examines. The path must match in full; "/fapi/v1" doesn't select "/fapi/v1/order".
    if (is_control(r) || (!only.empty() && r.path != only)) continue;
    Json headers = Json::array();
    // Headers are written as a list of [name, value] pairs and not as an object, which keeps their
    // order and any repeated names.
    for (const auto& [name, value] : r.headers) headers.push_back(Json::array({name, value}));
    out.push_back(Json{{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", std::move(headers)},
                       {"body", r.body}});
  }
  return control_json(200, out);
}

ScriptedResponse clear_requests(ExchangeSim& sim, const RecordedRequest&, const Json&) {
  // Two records are emptied, the simulator's own log and the REST server's list of requests;
  // clearing just one would leave old entries in the other.
  sim.clear_request_log();
  sim.rest_server().clear_requests();
  return control_ok();
}

ScriptedResponse reset_weight(ExchangeSim& sim, const RecordedRequest&, const Json&) {
  sim.reset_weight();
  return control_ok();
}

const std::vector<ControlRoute>& control_routes() {
  // Built once, on first use, and not changed afterwards, so the dispatcher can hold pointers to
  // its rows and read it from several threads. A new route is added here and in the help text.
  static const std::vector<ControlRoute> routes = {
      {"GET", "/control/state", state},
      {"GET", "/control/price", get_price},
      {"POST", "/control/price", set_price},
      {"POST", "/control/funding-rate", funding_rate},
      {"POST", "/control/candles", candles},
      {"POST", "/control/walk", walk},
      {"POST", "/control/clock", clock},
      {"GET", "/control/balance", get_balance},
      {"POST", "/control/balance", set_balance},
      {"POST", "/control/position", position},
      {"POST", "/control/hedge-mode", hedge_mode},
      {"POST", "/control/leverage", leverage},
      {"POST", "/control/reset-accounts", reset_accounts},
      {"POST", "/control/keys", keys},
      {"GET", "/control/orders", orders},
      {"POST", "/control/order", add_order},
      {"POST", "/control/fill", fill},
      {"POST", "/control/expire", expire},
      {"GET", "/control/positions", positions},
      {"GET", "/control/trades", trades},
      {"POST", "/control/trade", add_trade},
      {"POST", "/control/fault", fault},
      {"POST", "/control/clear-faults", clear_faults},
      {"POST", "/control/ban", ban},
      {"POST", "/control/streams", streams},
      {"GET", "/control/requests", requests},
      {"POST", "/control/clear-requests", clear_requests},
      {"POST", "/control/reset-weight", reset_weight},
  };
  return routes;
}

}  // namespace

void add_exchange_sim_control_routes(ExchangeSim& sim, std::string control_token) {
  // One shared, constant copy of the token serves every route, so the callbacks don't depend on
  // the caller's string.
  auto token = std::make_shared<const std::string>(std::move(control_token));
  std::vector<std::string> paths;
  for (const ControlRoute& r : control_routes()) {
    // Keeps each path once: /control/price has a GET and a POST row but needs a single
    // registration, since the server route takes any method and the rows are told apart later.
    if (std::find(paths.begin(), paths.end(), r.path) == paths.end()) paths.emplace_back(r.path);
  }
  ExchangeSim* simp = &sim;
  for (const std::string& path : paths) {
    // The path is captured by value because the paths list is gone once this function returns,
    // while the callback goes on being called.
    sim.rest_server().route("*", path, [simp, token, path](const RecordedRequest& req) {
      // Tested before anything else, so a request with a wrong token neither releases held
      // requests nor learns whether its method is supported.
      if (!control_token_matches(req, *token)) return control_error(403, "Invalid control token");
      simp->release_due_requests();  // a held order whose time came is on the book before any control
      const ControlRoute* route = nullptr;
      for (const ControlRoute& r : control_routes()) {
        // The row's path is compared by content, as one side is a std::string. The search runs on
        // after a match, so with duplicate rows the last would win; path and method should stay
        // unique.
        if (r.path == path && r.method == req.method) route = &r;
      }
      if (!route) return control_error(405, "Method not allowed");
      // A GET handler gets an empty object and its body isn't read, so such routes take their
      // input from the query. For POST an empty result from control_body() becomes the 400 below.
      std::optional<Json> body = Json::object();
      if (req.method == "POST") body = control_body(req);
      if (!body) return control_error(400, "The body must be a JSON object");
      try {
        // The handler runs inside the try because its field readers refuse by throwing. A refusal
        // keeps its own status, while an error from the JSON library is answered 400 with the
        // library's text.
        return route->handler(*simp, req, *body);
      } catch (const Refused& refused) {
        return control_error(refused.status, refused.message);
      } catch (const nlohmann::json::exception& e) {
        return control_error(400, e.what());
      }
    });
  }
}

}  // namespace quorvel::testing
