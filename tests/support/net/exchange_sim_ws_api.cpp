// The exchange's spot WebSocket API (/ws-api/v3 on a host of its own), as far as the account
// stream needs it: userDataStream.subscribe.signature, userDataStream.unsubscribe and
// session.subscriptions, in the API's request and answer frames:
//   request  {"id":<id>,"method":"<name>","params":{...}}  (a method may carry a "v3/" prefix)
//   answer   {"id":<id>,"status":200,"result":{...}}
//   refusal  {"id":<id>,"status":<4xx>,"error":{"code":<n>,"msg":"<text>"}}
//   event    {"subscriptionId":<n>,"event":{...}}
// A request id is a 64-bit signed integer, a text of at most 36 letters, digits or dashes (a
// UUID), or null. The subscription is signed like a REST request: HMAC-SHA256 of the secret
// key over every parameter but "signature", sorted by name, as name=value joined with "&";
// the timestamp must fall within recvWindow (default 5000 ms, at most 60000) and not lie more
// than 1 s ahead. One subscription per account and connection; the exchange ends one with
// eventStreamTerminated (an unsubscribe, a removed API key, or terminate_user_subscriptions).

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <openssl/crypto.h>

#include "support/net/exchange_sim_state.hpp"

namespace quorvel::testing::sim {

namespace {

// Answers signed account-stream requests over a websocket and pushes account events to the
// subscriptions they create. Each connection is a StreamConn in the same s.conns list the stream
// servers use, marked ws_api, with its subscriptions held as a map from id to API key.
// on_ws_api_message checks the frame and hands params to subscribe or unsubscribe, which return a
// result or throw ApiError; either outcome becomes the reply. The handlers hold s.mu throughout,
// while publish_user_subscriptions and terminate_user_subscriptions do not lock it themselves.
constexpr const char* kSubscribe = "userDataStream.subscribe.signature";
constexpr const char* kUnsubscribe = "userDataStream.unsubscribe";
constexpr const char* kSubscriptions = "session.subscriptions";

// Same rules as valid_stream_request_id except that a dash is allowed too, which lets a
// 36-character UUID through.
bool valid_ws_api_request_id(const Json& id) {
  if (id.is_null()) return true;
  if (id.is_number_integer()) {
    return !id.is_number_unsigned() || id.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  }
  if (!id.is_string()) return false;
  const std::string& text = id.get_ref<const std::string&>();
  return !text.empty() && text.size() <= 36 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
           return std::isalnum(c) != 0 || c == '-';
         });
}

void answer(State& s, const std::shared_ptr<WsPeer>& peer, const Json& id, Json result) {
  Json reply;
  reply["id"] = id;
  reply["status"] = 200;
  reply["result"] = std::move(result);
  s.send(peer, reply.dump());
}

void refuse(State& s, const std::shared_ptr<WsPeer>& peer, const Json& id, int status, int code, const std::string& msg) {
  // Counts every refusal; subscribe also raises a more specific counter for key, timestamp and
  // signature errors before it throws.
  ++s.counters.ws_api_errors;
  Json reply;
  reply["id"] = id;
  reply["status"] = status;
  reply["error"] = {{"code", code}, {"msg", msg}};
  s.send(peer, reply.dump());
}

ApiError missing(const char* name) {
  return ApiError(400, -1102, std::string("Mandatory parameter '") + name + "' was not sent, was empty/null, or malformed.");
}

// The id is taken by value because callers pass a key of the very map this erases from; a
// reference would dangle by the time it was used.
void end_subscription(State& s, StreamConn& conn, std::int64_t id) {
  Json event;
  event["subscriptionId"] = id;
  event["event"] = {{"e", "eventStreamTerminated"}, {"E", s.now()}};
  conn.subscriptions.erase(id);
  s.send(conn.peer, event.dump());
}

// A parameter's value as the signature payload writes it: a text as it is, anything else as
// its JSON text.
std::string payload_value(const Json& value) {
  // dump() would put quotes around a text, and the signature would then cover the quotes as well.
  return value.is_string() ? value.get<std::string>() : value.dump();
}

Json subscribe(State& s, StreamConn& conn, const Json& params) {
  static const char* kKnown[] = {"apiKey", "timestamp", "recvWindow", "signature"};
  for (const auto& [name, value] : params.items()) {
    // Unknown names are refused before anything else is looked at, so a misspelt optional
    // parameter is reported rather than ignored.
    if (std::none_of(std::begin(kKnown), std::end(kKnown), [&](const char* k) { return name == k; })) {
      throw ApiError(400, -1103, "An unknown parameter was sent.");
    }
  }
  if (!params.contains("apiKey") || !params["apiKey"].is_string() || params["apiKey"].get<std::string>().empty()) {
    throw missing("apiKey");
  }
  const std::string key = params["apiKey"].get<std::string>();
  if (key.size() > 128 || !std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isalnum(c) != 0; })) {
    ++s.counters.key_errors;
    throw ApiError(401, -2014, "API-key format invalid.");
  }
  auto found = s.keys.find(key);
  // A restricted key gets the same answer as an unknown one.
  if (found == s.keys.end() || found->second.ip_restricted) {
    ++s.counters.key_errors;
    throw ApiError(401, -2015, "Invalid API-key, IP, or permissions for action.");
  }
  if (!params.contains("timestamp") || !params["timestamp"].is_number_integer()) throw missing("timestamp");
  const std::int64_t timestamp = params["timestamp"].get<std::int64_t>();
  std::int64_t recv_window = 5000;
  if (params.contains("recvWindow")) {
    if (!params["recvWindow"].is_number()) throw missing("recvWindow");
    // Read as a double, so a fractional window is accepted and cut to whole milliseconds: 0.5
    // becomes 0 and is refused.
    recv_window = static_cast<std::int64_t>(params["recvWindow"].get<double>());
    if (recv_window > 60000 || recv_window <= 0) throw ApiError(400, -1131, "recvWindow must be less than 60000");
  }
  const std::int64_t now = s.now();
  // With now at 10000 and the default window of 5000, timestamps from 5000 to 10999 pass; 4999 is
  // too old and 11000 too far ahead.
  if (timestamp >= now + 1000) {
    ++s.counters.timestamp_errors;
    throw ApiError(400, -1021, "Timestamp for this request was 1000ms ahead of the server's time.");
  }
  if (now - timestamp > recv_window) {
    ++s.counters.timestamp_errors;
    throw ApiError(400, -1021, "Timestamp for this request is outside of the recvWindow.");
  }
  if (!params.contains("signature") || !params["signature"].is_string() ||
      params["signature"].get<std::string>().empty()) {
    throw missing("signature");
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, value] : params.items()) {
    if (name != "signature") pairs.emplace_back(name, payload_value(value));
  }
  // Sorting here makes the payload independent of the order in which params lists its members, for
  // example apiKey=K&recvWindow=5000&timestamp=10000. Names within a JSON object are unique, so
  // values do not affect the order.
  std::sort(pairs.begin(), pairs.end());
  std::string payload;
  for (const auto& [name, value] : pairs) {
    if (!payload.empty()) payload += '&';
    payload += name + "=" + value;
  }
  const std::string given = lower(params["signature"].get<std::string>());
  const std::string expected = hmac_sha256_hex(found->second.secret, payload);
  // The lengths must be compared first, because CRYPTO_memcmp reads expected.size() bytes from
  // both. It takes the same time wherever the texts differ. The given signature was lower-cased
  // above, so upper-case hex is accepted.
  if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    ++s.counters.bad_signatures;
    throw ApiError(400, -1022, "Signature for this request is not valid.");
  }
  // The simulator keeps one account: any subscription on the connection is its.
  if (!conn.subscriptions.empty()) throw ApiError(400, -2035, "User Data Stream subscription already active.");
  // Taken only after all checks have passed, so a refused request uses up no id. Ids count per
  // connection and are not reused after an unsubscribe.
  const std::int64_t id = conn.next_subscription_id++;
  conn.subscriptions[id] = key;
  ++s.counters.user_subscriptions;
  ++s.counters.signed_ok;
  return Json{{"subscriptionId", id}};
}

Json unsubscribe(State& s, StreamConn& conn, const Json& params) {
  for (const auto& [name, value] : params.items()) {
    if (name != "subscriptionId") throw ApiError(400, -1103, "An unknown parameter was sent.");
  }
  // Without an id every subscription on the connection ends, and having none is still a success; a
  // named id that is not active is an error.
  if (params.contains("subscriptionId")) {
    if (!params["subscriptionId"].is_number_integer()) throw missing("subscriptionId");
    const std::int64_t id = params["subscriptionId"].get<std::int64_t>();
    if (!conn.subscriptions.count(id)) throw ApiError(400, -2036, "User Data Stream subscription not active.");
    end_subscription(s, conn, id);
  } else {
    while (!conn.subscriptions.empty()) end_subscription(s, conn, conn.subscriptions.begin()->first);
  }
  return Json::object();
}

// Returns a pointer into s.conns, valid only while s.mu is held and the list is not changed.
StreamConn* conn_of(State& s, const std::shared_ptr<WsPeer>& peer) {
  auto it = std::find_if(s.conns.begin(), s.conns.end(), [&](const StreamConn& c) { return c.peer == peer; });
  return it == s.conns.end() ? nullptr : &*it;
}

void on_ws_api_open(State& s, const std::shared_ptr<WsPeer>& peer) {
  std::lock_guard lk(s.mu);
  if (s.streams_refuse) {
    ++s.counters.ws_refused;
    peer->drop();
    return;
  }
  StreamConn conn;
  conn.peer = peer;
  // Spot, because publish_user forwards only spot events to these subscriptions. The set of stream
  // names stays empty, so the market and listen key loops send nothing here.
  conn.market = SimMarket::spot;
  conn.ws_api = true;
  conn.opened = conn.last_ping = std::chrono::steady_clock::now();
  ++s.counters.ws_connections;
  s.conns.push_back(conn);
  s.next_stream_upkeep = conn.opened;
  s.cv.notify_all();
}

void on_ws_api_message(State& s, const std::shared_ptr<WsPeer>& peer, const std::string& text) {
  std::lock_guard lk(s.mu);
  StreamConn* conn = conn_of(s, peer);
  // There is no entry for a peer that was refused on opening.
  if (!conn || conn->ending) return;
  Json req;
  try {
    req = Json::parse(text);
  } catch (const nlohmann::json::parse_error&) {
    refuse(s, peer, Json(), 400, -1135, "Invalid JSON Request");
    return;
  }
  if (!req.is_object()) {
    refuse(s, peer, Json(), 400, -1135, "Invalid JSON Request");
    return;
  }
  if (!req.contains("id") || !valid_ws_api_request_id(req["id"])) {
    refuse(s, peer, Json(), 400, -1102, "Mandatory parameter 'id' was not sent, was empty/null, or malformed.");
    return;
  }
  const Json id = req["id"];
  if (!req.contains("method") || !req["method"].is_string()) {
    refuse(s, peer, id, 400, -1102, "Mandatory parameter 'method' was not sent, was empty/null, or malformed.");
    return;
  }
  std::string method = req["method"].get<std::string>();
  // Strips one leading prefix, so "v3/session.subscriptions" and "session.subscriptions" are the
  // same method.
  if (method.rfind("v3/", 0) == 0) method.erase(0, 3);
  // Missing params count as an empty object, which suits the methods that need none; subscribe
  // then reports the missing apiKey. An explicit null is refused below.
  const Json params = req.contains("params") ? req["params"] : Json::object();
  if (!params.is_object()) {
    refuse(s, peer, id, 400, -1130, "Data sent for parameter 'params' is not valid.");
    return;
  }
  try {
    if (method == kSubscribe) {
      answer(s, peer, id, subscribe(s, *conn, params));
    } else if (method == kUnsubscribe) {
      // The argument is evaluated first, so the eventStreamTerminated frames are handed to s.send
      // before the answer to the request.
      answer(s, peer, id, unsubscribe(s, *conn, params));
    } else if (method == kSubscriptions) {
      Json list = Json::array();
      for (const auto& [sub, key] : conn->subscriptions) list.push_back(Json{{"subscriptionId", sub}});
      answer(s, peer, id, std::move(list));
    } else {
      refuse(s, peer, id, 400, -1020, "This operation is not supported.");
    }
  } catch (const ApiError& e) {
    // Uses the request's own id, which was validated above, so the client can match the refusal to
    // its request.
    refuse(s, peer, id, e.status, e.code, e.what());
  }
}

void on_ws_api_close(State& s, const std::shared_ptr<WsPeer>& peer) {
  std::lock_guard lk(s.mu);
  s.conns.erase(std::remove_if(s.conns.begin(), s.conns.end(), [&](const StreamConn& c) { return c.peer == peer; }),
                s.conns.end());
}

}  // namespace

void add_ws_api_paths(State& s) {
  // Captured by the handlers in place of a copy, so all connections share one State, which has to
  // outlive them.
  State* sp = &s;
  WsHandlers h;
  h.answer_pings = !s.streams_silent;
  h.on_open = [sp](std::shared_ptr<WsPeer> peer) { on_ws_api_open(*sp, peer); };
  h.on_message = [sp](std::shared_ptr<WsPeer> peer, const std::string& text) { on_ws_api_message(*sp, peer, text); };
  h.on_close = [sp](std::shared_ptr<WsPeer> peer) { on_ws_api_close(*sp, peer); };
  h.on_control = [sp](std::shared_ptr<WsPeer> peer, bool ping, const std::string& payload) {
    on_control_frame(*sp, peer, ping, payload);
  };
  s.ws_api->websocket("/ws-api/v3", h);
}

void publish_user_subscriptions(State& s, const Json& event) {
  for (const auto& conn : s.conns) {
    // A connection being closed gets no more events, even though its entry remains until the close
    // handler runs.
    if (!conn.ws_api || conn.ending) continue;
    for (const auto& [id, key] : conn.subscriptions) {
      Json frame;
      frame["subscriptionId"] = id;
      frame["event"] = event;
      s.send(conn.peer, frame.dump());
    }
  }
}

// A null api_key ends every subscription; otherwise only those created with that key end. The
// connections themselves stay open.
void terminate_user_subscriptions(State& s, const std::string* api_key) {
  for (auto& conn : s.conns) {
    if (!conn.ws_api) continue;
    // The ids are collected first because end_subscription erases from the map, which would
    // invalidate the loop's iterator.
    std::vector<std::int64_t> ending;
    for (const auto& [id, key] : conn.subscriptions)
      if (!api_key || key == *api_key) ending.push_back(id);
    for (std::int64_t id : ending) end_subscription(s, conn, id);
  }
}

}  // namespace quorvel::testing::sim
