// The exchange simulator's stream servers: market streams (raw /ws/<stream>, combined
// /stream?streams=a/b with the {"stream","data"} wrapper, and SUBSCRIBE / UNSUBSCRIBE /
// LIST_SUBSCRIPTIONS on any connection) and the user data stream on /ws/<listenKey>; on
// futures under the exchange's routes (/market for market data, /private for user data).

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "support/net/exchange_sim_state.hpp"

namespace quorvel::testing::sim {

namespace {

// Runs the websocket side of the simulator's market and user streams. add_stream_paths registers
// one set of handlers per market; opening a socket turns its path and query into a StreamConn in
// s.conns, control messages edit that entry's set of stream names, and closing removes it.
// publish_market and publish_user walk s.conns and send frames to the connections that hold a
// matching name, with flows deciding whether a name carries anything on that route. The open,
// message and close handlers hold s.mu for their whole run, while the publish and expiry functions
// walk the same state without locking it themselves.
ScriptServer& server_of(State& s, SimMarket market) {
  return market == SimMarket::futures ? *s.futures_stream : *s.spot_stream;
}

std::vector<std::string> intervals(SimMarket market) {
  std::vector<std::string> out{"1m", "3m", "5m", "15m", "30m", "1h", "2h", "4h",
                               "6h", "8h", "12h", "1d", "3d", "1w", "1M"};
  if (market == SimMarket::spot) out.insert(out.begin(), "1s");
  return out;
}

// Stream names of one symbol as the exchange spells them (lower-case symbol).
bool has_interval(SimMarket market, const std::string& interval) {
  // Kept in a local because intervals builds a new vector on each call, and begin and end must
  // come from the same one.
  auto all = intervals(market);
  return std::find(all.begin(), all.end(), interval) != all.end();
}

// The route prefixes a market's stream host serves; "" is the bare root.
std::vector<std::string> prefixes(SimMarket market) {
  if (market == SimMarket::futures) return {"", "/market", "/public", "/private"};
  return {""};
}

bool starts_with_segment(const std::string& path, const std::string& prefix) {
  // Matches whole path segments only: "/market" and "/market/ws" start with "/market",
  // "/marketing" does not. The index is in range because a successful compare means the path is at
  // least as long as the prefix.
  return path.compare(0, prefix.size(), prefix) == 0 && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

StreamRoute route_of(SimMarket market, const std::string& path) {
  if (market == SimMarket::spot) return StreamRoute::root;
  if (starts_with_segment(path, "/market")) return StreamRoute::market;
  if (starts_with_segment(path, "/public")) return StreamRoute::public_;
  if (starts_with_segment(path, "/private")) return StreamRoute::private_;
  return StreamRoute::root;
}

// Whether frames of a stream reach a connection on its route. Spot sends everything on its
// one route. Futures sends a listen key's events only under /private and the simulator's
// market streams (tickers, candles, mark prices: market data) only under /market; a
// subscription anywhere else is accepted and stays silent, as on the exchange.
bool flows(const State& s, const StreamConn& conn, const std::string& name) {
  if (conn.market == SimMarket::spot) return true;
  // A key counts as long as it is in the map, live or not. expire_key relies on this: it clears
  // live first and still gets its last event through.
  if (s.listen_keys.count(name)) return conn.route == StreamRoute::private_;
  return market_stream_flows(conn.route, name);
}

std::set<std::string> flowing(const State& s, const StreamConn& conn) {
  std::set<std::string> out;
  for (const auto& name : conn.streams) {
    if (flows(s, conn, name)) out.insert(name);
  }
  return out;
}

std::size_t max_streams(const State& s, SimMarket market) {
  return market == SimMarket::futures ? s.options.futures_max_streams : s.options.spot_max_streams;
}

void split_into(std::string_view list, std::set<std::string>& out) {
  while (!list.empty()) {
    auto slash = list.find('/');
    // Empty parts are skipped and duplicates collapse in the set: "a//b/" yields a and b. Without
    // a slash, substr(0, npos) takes the whole remainder.
    if (slash != 0) out.insert(std::string(list.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    list.remove_prefix(slash + 1);
  }
}

// The payloads a book produces now, per stream name. A kline stream whose candle rolled
// over since the last push first gets the closed candle (x=true).
std::map<std::string, std::vector<Json>> market_payloads(State& s, Book& b, const std::set<std::string>& wanted,
                                                         bool live = true) {
  std::int64_t now = s.now();
  std::string sym = lower(b.spec.symbol);
  std::map<std::string, std::vector<Json>> out;
  for (const auto& name : wanted) {
    // The "@" belongs to the prefix so that a symbol does not match a longer one that begins with
    // the same letters.
    if (name.rfind(sym + "@", 0) != 0) continue;
    std::string kind = name.substr(sym.size() + 1);
    if (kind == "ticker") {
      out[name].push_back(ticker_event(b, now));
    } else if (kind == "miniTicker") {
      out[name].push_back(mini_ticker_event(b, now));
    } else if (kind == "markPrice" || kind == "markPrice@1s") {
      out[name].push_back(mark_price_event(b, now));
    } else if (kind.rfind("kline_", 0) == 0) {
      std::string interval = kind.substr(6);
      if (!has_interval(b.market, interval)) continue;
      std::int64_t open = interval_open(interval, now);
      auto sent = b.kline_open_sent.find(interval);
      // With 1m candles, if the 12:00 candle was the last one sent and it is now 12:01, the 12:00
      // candle goes out closed and then the 12:01 candle open. Nothing is closed on an interval's
      // first push, and after a jump over several candles only the last one sent is closed.
      if (sent != b.kline_open_sent.end() && sent->second != open) {
        out[name].push_back(kline_event(b, interval, sent->second, true, now));
      }
      out[name].push_back(kline_event(b, interval, open, false, now));
    } else {
      // out[name] creates the entry even if the feed adds nothing, so a name may map to an empty
      // list; the senders loop over the list and then send nothing.
      feed_payloads(s, b, kind, live, out[name]);
    }
  }
  // Records which candle was shown as open per interval; the next call compares against this to
  // notice a rollover.
  for (const auto& name : wanted) {
    auto pos = name.find("@kline_");
    if (pos == std::string::npos || name.substr(0, pos) != sym) continue;
    std::string interval = name.substr(pos + 7);
    // The interval_ms test keeps an unknown interval from leaving an entry in kline_open_sent.
    if (interval_ms(interval)) b.kline_open_sent[interval] = interval_open(interval, now);
  }
  return out;
}

// Needs s.mu held by the caller. The connection may be a temporary copy with a narrowed set of
// names, as on_stream_message passes after a SUBSCRIBE; only its peer, route, market and framing
// matter here.
void send_market_snapshot(State& s, StreamConn& conn) {
  std::set<std::string> names = flowing(s, conn);
  if (names.empty()) return;
  for (auto& [name, b] : s.books(conn.market)) {
    auto payloads = market_payloads(s, b, names, false);
    for (const auto& [stream, list] : payloads) {
      for (const auto& data : list) s.send(conn.peer, stream_frame(conn, stream, data));
    }
  }
}

// Every refusal returns before the connection is stored in s.conns, so later messages from a
// refused peer find no entry and are ignored.
void on_stream_open(State& s, SimMarket market, const std::shared_ptr<WsPeer>& peer) {
  std::lock_guard lk(s.mu);
  if (s.streams_refuse) {
    ++s.counters.ws_refused;
    peer->drop();
    return;
  }
  std::string target = peer->target();
  std::string path = target.substr(0, target.find('?'));
  std::string query = target.find('?') == std::string::npos ? std::string() : target.substr(target.find('?') + 1);
  StreamConn conn;
  conn.peer = peer;
  conn.market = market;
  conn.route = route_of(market, path);
  std::vector<std::pair<std::string, std::string>> params;
  for (std::string_view rest = query; !rest.empty();) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos) {
      // Decoding comes after the split at "&" and "=", so an encoded separator stays inside its
      // value. An encoded slash in streams is decoded here and therefore does separate names later
      // on. A pair without "=" is dropped.
      params.emplace_back(percent_decode(pair.substr(0, eq)), percent_decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // The first occurrence wins when a key is repeated.
  auto param = [&](std::string_view key) -> std::optional<std::string> {
    for (const auto& [k, v] : params) {
      if (k == key) return v;
    }
    return std::nullopt;
  };

  // What follows the route: /stream?streams=a/b (combined), /ws/a/b (raw), or a bare /ws or
  // /stream that subscribes later.
  std::string rest = path;
  for (const auto& prefix : prefixes(market)) {
    // Turns "/market/ws/x" into "/ws/x". The test is against path, not rest, so no more than one
    // prefix is removed.
    if (!prefix.empty() && starts_with_segment(path, prefix)) rest = path.substr(prefix.size());
  }
  if (rest == "/stream" || rest.rfind("/stream/", 0) == 0) {
    conn.combined = true;
    if (auto streams = param("streams")) split_into(*streams, conn.streams);
  } else if (rest.rfind("/ws/", 0) == 0) {
    split_into(std::string_view(rest).substr(4), conn.streams);
  }
  // The key becomes an ordinary stream name, so it counts towards the limit below and is subject
  // to the route rules in flows.
  if (auto key = param("listenKey")) conn.streams.insert(*key);

  if (conn.streams.size() > max_streams(s, market)) {
    // More streams than one connection may carry: the exchange ends it at once.
    ++s.counters.ws_refused;
    peer->close(1008, "Too many streams");
    return;
  }
  // A listen key the exchange no longer knows ends a connection that would carry it.
  for (const auto& name : conn.streams) {
    auto it = s.listen_keys.find(name);
    // Only names found in the key map can end the connection; an unknown name is taken for a
    // silent stream. A dead key on a futures route other than /private does not end it either,
    // since it would carry nothing there.
    if (it != s.listen_keys.end() && flows(s, conn, name) && (!it->second.live || it->second.market != market)) {
      ++s.counters.ws_refused;
      peer->close(1008, "invalid listenKey");
      return;
    }
  }
  ++s.counters.ws_connections;
  conn.opened = conn.last_ping = std::chrono::steady_clock::now();
  s.conns.push_back(conn);
  // The upkeep plans its next run from the connections it knows: let it see this one.
  s.next_stream_upkeep = conn.opened;
  s.cv.notify_all();
  // The exchange pushes tickers and candles about every second: send the current ones at
  // once so a fresh subscriber has data without a price move.
  if (!s.streams_silent) send_market_snapshot(s, s.conns.back());
}

// An answer to a control message: {"result":...,"id":...} or {"error":{...},"id":...}.
void reply_error(State& s, const std::shared_ptr<WsPeer>& peer, int code, const std::string& msg, const Json& id) {
  Json reply;
  reply["error"] = {{"code", code}, {"msg", msg}};
  reply["id"] = id;
  s.send(peer, reply.dump());
}

}  // namespace

// Counts messages in fixed one-second windows, not a sliding one: with a limit of 5, five messages
// at 0.9 s and five more at 1.1 s all pass. It uses the steady clock rather than s.now(), so
// setting the simulator's time does not disturb the count.
bool within_message_rate(State& s, StreamConn& conn) {
  std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  if (conn.message_second != second) {
    conn.message_second = second;
    conn.messages_in_second = 0;
  }
  int limit = conn.market == SimMarket::futures ? s.options.futures_stream_messages_per_second
                                                : s.options.spot_stream_messages_per_second;
  if (++conn.messages_in_second <= limit) return true;
  // The ending flag makes the close and the counter happen once, however many more messages arrive
  // before the close handler removes the entry.
  if (!conn.ending) {
    conn.ending = true;
    ++s.counters.ws_cut_rate;
    conn.peer->close(1008, "Too many requests");
  }
  return false;
}

namespace {

// A request id as the exchange takes it: a 64-bit signed integer, a text of at most 36 letters
// and digits, or null.
bool valid_stream_request_id(const Json& id) {
  if (id.is_null()) return true;
  if (id.is_number_integer()) {
    // The JSON library stores non-negative parsed integers as unsigned, so they need their own
    // upper bound: 9223372036854775807 passes and 9223372036854775808 does not. Negative integers
    // already fit.
    return !id.is_number_unsigned() || id.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  }
  if (!id.is_string()) return false;
  const std::string& text = id.get_ref<const std::string&>();
  return !text.empty() && text.size() <= 36 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

void on_stream_message(State& s, const std::shared_ptr<WsPeer>& peer, const std::string& text) {
  std::lock_guard lk(s.mu);
  auto conn = std::find_if(s.conns.begin(), s.conns.end(), [&](const StreamConn& c) { return c.peer == peer; });
  if (conn == s.conns.end() || conn->ending) return;
  // Checked before parsing, so malformed messages use up the rate as well.
  if (!within_message_rate(s, *conn)) return;

  Json req;
  try {
    req = Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    reply_error(s, peer, 3, fmt::format("Invalid JSON: expected value at byte {}", e.byte), Json());
    return;
  }
  if (!req.is_object()) {
    reply_error(s, peer, 2, "Invalid request: expected a JSON object", Json());
    return;
  }
  const Json id = req.contains("id") ? req["id"] : Json();
  // The id must be present, but an explicit null is accepted. Until an id has passed this check,
  // errors are answered with a null id.
  if (!req.contains("id") || !valid_stream_request_id(id)) {
    reply_error(s, peer, 2,
                "Invalid request: request ID must be a 64-bit signed integer, an alphanumeric string of at most "
                "36 characters, or null",
                Json());
    return;
  }
  if (!req.contains("method") || !req["method"].is_string()) {
    reply_error(s, peer, 2, "Invalid request: missing field `method`", id);
    return;
  }
  const std::string method = req["method"].get<std::string>();
  // Missing params become an empty list, so a SUBSCRIBE without any succeeds and changes nothing;
  // an explicit null is not an array and is refused.
  const Json params = req.contains("params") ? req["params"] : Json::array();
  std::vector<std::string> names;
  if (method == "SUBSCRIBE" || method == "UNSUBSCRIBE") {
    bool ok = params.is_array();
    // ok starts false when params is no array, and the && keeps it false whatever the loop visits.
    for (const auto& p : params) ok = ok && p.is_string();
    if (!ok) {
      reply_error(s, peer, 2, "Invalid request: params must be a list of stream names", id);
      return;
    }
    for (const auto& p : params) names.push_back(p.get<std::string>());
  }

  Json reply;
  if (method == "SUBSCRIBE") {
    // The limit is tested on a merged copy, so a refused request leaves the subscriptions as they
    // were and names already held are not counted twice. With a limit of 3 and {a, b} held, [b, c]
    // is accepted and [c, d] is refused.
    std::set<std::string> after = conn->streams;
    after.insert(names.begin(), names.end());
    if (after.size() > max_streams(s, conn->market)) {
      reply_error(s, peer, 2,
                  fmt::format("Invalid request: too many streams; at most {} on one connection",
                              max_streams(s, conn->market)),
                  id);
      return;
    }
    conn->streams = std::move(after);
    reply["result"] = nullptr;
  } else if (method == "UNSUBSCRIBE") {
    // Erasing a name that is not held does nothing, and the request still succeeds.
    for (const auto& n : names) conn->streams.erase(n);
    reply["result"] = nullptr;
  } else if (method == "LIST_SUBSCRIPTIONS") {
    reply["result"] = Json::array();
    for (const auto& n : conn->streams) reply["result"].push_back(n);
  } else if (method == "SET_PROPERTY") {
    // The order matters: the elements may be read only once params is known to be an array of the
    // right length.
    if (!params.is_array() || params.size() != 2 || params[0] != "combined" || !params[1].is_boolean()) {
      reply_error(s, peer, 0, "Unknown property", id);
      return;
    }
    conn->combined = params[1].get<bool>();
    reply["result"] = nullptr;
  } else if (method == "GET_PROPERTY") {
    if (!params.is_array() || params.size() != 1 || params[0] != "combined") {
      reply_error(s, peer, 0, "Unknown property", id);
      return;
    }
    reply["result"] = conn->combined;
  } else {
    reply_error(s, peer, 2,
                fmt::format("Invalid request: unknown variant `{}`, expected one of `SUBSCRIBE`, `UNSUBSCRIBE`, "
                            "`LIST_SUBSCRIPTIONS`, `SET_PROPERTY`, `GET_PROPERTY`",
                            method),
                id);
    return;
  }
  reply["id"] = id;
  s.send(peer, reply.dump());
  if (method == "SUBSCRIBE" && !s.streams_silent) {
    // The copy keeps the connection's route and framing but carries only the names just requested,
    // so streams subscribed earlier are not sent again. It goes out after the reply.
    StreamConn only = *conn;
    only.streams = std::set<std::string>(names.begin(), names.end());
    send_market_snapshot(s, only);
  }
}

void on_stream_close(State& s, const std::shared_ptr<WsPeer>& peer) {
  std::lock_guard lk(s.mu);
  s.conns.erase(std::remove_if(s.conns.begin(), s.conns.end(), [&](const StreamConn& c) { return c.peer == peer; }),
                s.conns.end());
}

WsHandlers handlers_for(State& s, SimMarket market) {
  // The handlers keep this pointer, so the State must outlive every callback the server can still
  // make.
  State* sp = &s;
  WsHandlers h;
  // Read once, when the handlers are built.
  h.answer_pings = !s.streams_silent;
  h.on_open = [sp, market](std::shared_ptr<WsPeer> peer) { on_stream_open(*sp, market, peer); };
  h.on_message = [sp](std::shared_ptr<WsPeer> peer, const std::string& text) { on_stream_message(*sp, peer, text); };
  h.on_close = [sp](std::shared_ptr<WsPeer> peer) { on_stream_close(*sp, peer); };
  h.on_control = [sp](std::shared_ptr<WsPeer> peer, bool ping, const std::string& payload) {
    on_control_frame(*sp, peer, ping, payload);
  };
  return h;
}

}  // namespace

void add_stream_paths(State& s, SimMarket market) {
  ScriptServer& server = server_of(s, market);
  WsHandlers h = handlers_for(s, market);
  // Any /ws/<names> and /stream under each route opens: names the exchange does not know are
  // accepted and stay silent, and a bare connection subscribes later.
  for (const auto& prefix : prefixes(market)) {
    server.websocket_tree(prefix + "/stream", h);
    server.websocket_tree(prefix + "/ws", h);
  }
}

void publish_market(State& s, Book& b) {
  // Runs before the checks below, so the book's feed is prepared even when streams are silent or
  // nobody listens.
  prepare_book_feed(s, b);
  if (s.streams_silent) return;
  std::set<std::string> wanted;
  for (const auto& conn : s.conns) {
    if (conn.market != b.market) continue;
    for (const auto& name : conn.streams) {
      if (flows(s, conn, name)) wanted.insert(name);
    }
  }
  if (wanted.empty()) return;
  // Called once for the union of wanted names, not per connection: it records the candle it sent,
  // so a second call at the same moment would no longer produce the closed candle for the other
  // subscribers.
  auto payloads = market_payloads(s, b, wanted);
  if (payloads.empty()) return;
  for (const auto& conn : s.conns) {
    if (conn.market != b.market) continue;
    for (const auto& [stream, list] : payloads) {
      // wanted is a union, so a connection can hold a name that flows for another one but not on
      // its own route.
      if (!conn.streams.count(stream) || !flows(s, conn, stream)) continue;
      for (const auto& data : list) s.send(conn.peer, stream_frame(conn, stream, data));
    }
  }
}

void publish_user(State& s, SimMarket market, const Json& event) {
  if (s.streams_silent) return;
  if (market == SimMarket::spot) publish_user_subscriptions(s, event);
  for (const auto& conn : s.conns) {
    if (conn.market != market) continue;
    for (const auto& name : conn.streams) {
      auto it = s.listen_keys.find(name);
      if (it == s.listen_keys.end() || !it->second.live || it->second.market != market) continue;
      if (!flows(s, conn, name)) continue;
      s.send(conn.peer, stream_frame(conn, name, event));
      // One frame per connection, even when it carries several live keys.
      break;
    }
  }
}

void expire_key(State& s, ListenKey& key) {
  if (!key.live) return;
  // Set before the silence check, so the key expires even when no event may be sent, and a second
  // call returns at once. The entry stays in the map, which lets check_key_expiry call this while
  // iterating.
  key.live = false;
  Json event;
  event["e"] = "listenKeyExpired";
  event["E"] = s.now();
  event["listenKey"] = key.key;
  if (s.streams_silent) return;
  for (const auto& conn : s.conns) {
    if (conn.market == key.market && conn.streams.count(key.key) && flows(s, conn, key.key)) {
      s.send(conn.peer, stream_frame(conn, key.key, event));
    }
  }
}

void check_key_expiry(State& s) {
  std::int64_t now = s.now();
  for (auto& [name, key] : s.listen_keys) {
    // A key is still live at the exact expires_at: with 1000, it survives at 1000 and expires at
    // 1001.
    if (key.live && key.expires_at < now) expire_key(s, key);
  }
}

}  // namespace quorvel::testing::sim
