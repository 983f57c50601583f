// The exchange simulator's stream servers: market streams (raw /ws/<stream>, combined
// /stream?streams=a/b with the {"stream","data"} wrapper, and SUBSCRIBE on a bare /ws) and
// the user data stream on /ws/<listenKey> (futures also /private/ws/<listenKey>).

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "support/net/exchange_sim_state.hpp"

namespace quorvel::testing::sim {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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
std::vector<std::string> stream_names(const Book& b) {
  std::string sym = lower(b.spec.symbol);
  std::vector<std::string> out{sym + "@ticker", sym + "@miniTicker"};
  if (b.market == SimMarket::futures) {
    out.push_back(sym + "@markPrice");
    out.push_back(sym + "@markPrice@1s");
  }
  for (const auto& i : intervals(b.market)) out.push_back(sym + "@kline_" + i);
  return out;
}

std::vector<std::string> prefixes(SimMarket market) {
  if (market == SimMarket::futures) return {"", "/market", "/public"};
  return {""};
}

std::string wrap(const StreamConn& conn, const std::string& stream, const Json& data) {
  if (!conn.combined) return data.dump();
  Json j;
  j["stream"] = stream;
  j["data"] = data;
  return j.dump();
}

// The payloads a book produces now, per stream name. A kline stream whose candle rolled
// over since the last push first gets the closed candle (x=true).
std::map<std::string, std::vector<Json>> market_payloads(State& s, Book& b,
                                                         const std::set<std::string>& wanted) {
  std::int64_t now = s.now();
  std::string sym = lower(b.spec.symbol);
  std::map<std::string, std::vector<Json>> out;
  for (const auto& name : wanted) {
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
      if (!interval_ms(interval)) continue;
      std::int64_t open = interval_open(interval, now);
      auto sent = b.kline_open_sent.find(interval);
      if (sent != b.kline_open_sent.end() && sent->second != open) {
        out[name].push_back(kline_event(b, interval, sent->second, true, now));
      }
      out[name].push_back(kline_event(b, interval, open, false, now));
    }
  }
  for (const auto& name : wanted) {
    auto pos = name.find("@kline_");
    if (pos == std::string::npos || name.substr(0, pos) != sym) continue;
    std::string interval = name.substr(pos + 7);
    if (interval_ms(interval)) b.kline_open_sent[interval] = interval_open(interval, now);
  }
  return out;
}

void send_market_snapshot(State& s, StreamConn& conn) {
  for (auto& [name, b] : s.books(conn.market)) {
    auto payloads = market_payloads(s, b, conn.streams);
    for (const auto& [stream, list] : payloads) {
      for (const auto& data : list) s.send(conn.peer, wrap(conn, stream, data));
    }
  }
}

void on_open(State& s, SimMarket market, const std::shared_ptr<WsPeer>& peer) {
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
  std::vector<std::pair<std::string, std::string>> params;
  for (std::string_view rest = query; !rest.empty();) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos) {
      params.emplace_back(percent_decode(pair.substr(0, eq)), percent_decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  auto param = [&](std::string_view key) -> std::optional<std::string> {
    for (const auto& [k, v] : params) {
      if (k == key) return v;
    }
    return std::nullopt;
  };

  if (path.size() >= 7 && path.compare(path.size() - 7, 7, "/stream") == 0) {
    conn.combined = true;
    if (auto streams = param("streams")) {
      std::string_view rest = *streams;
      while (!rest.empty()) {
        auto slash = rest.find('/');
        if (slash != 0) conn.streams.insert(std::string(rest.substr(0, slash)));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
    }
  } else if (auto slash = path.rfind("/ws/"); slash != std::string::npos) {
    conn.streams.insert(path.substr(slash + 4));
  } else if (auto key = param("listenKey")) {
    conn.streams.insert(*key);
  }
  // A listen key the exchange no longer knows ends the connection.
  for (const auto& name : conn.streams) {
    auto it = s.listen_keys.find(name);
    if (it != s.listen_keys.end() && (!it->second.live || it->second.market != market)) {
      ++s.counters.ws_refused;
      peer->close(1008, "invalid listenKey");
      return;
    }
  }
  ++s.counters.ws_connections;
  s.conns.push_back(conn);
  // The exchange pushes tickers and candles about every second: send the current ones at
  // once so a fresh subscriber has data without a price move.
  if (!s.streams_silent) send_market_snapshot(s, s.conns.back());
}

void on_message(State& s, const std::shared_ptr<WsPeer>& peer, const std::string& text) {
  std::lock_guard lk(s.mu);
  auto conn = std::find_if(s.conns.begin(), s.conns.end(), [&](const StreamConn& c) { return c.peer == peer; });
  if (conn == s.conns.end()) return;
  Json req = Json::parse(text, nullptr, false);
  Json reply;
  if (!req.is_object() || !req.contains("method") || !req["method"].is_string()) {
    reply["error"] = {{"code", 2}, {"msg", "Invalid request"}};
    reply["id"] = req.is_object() && req.contains("id") ? req["id"] : Json();
    s.send(peer, reply.dump());
    return;
  }
  std::string method = req["method"].get<std::string>();
  Json id = req.contains("id") ? req["id"] : Json();
  std::vector<std::string> names;
  if (req.contains("params") && req["params"].is_array()) {
    for (const auto& p : req["params"]) {
      if (p.is_string()) names.push_back(p.get<std::string>());
    }
  }
  if (method == "SUBSCRIBE") {
    for (const auto& n : names) conn->streams.insert(n);
    reply["result"] = nullptr;
  } else if (method == "UNSUBSCRIBE") {
    for (const auto& n : names) conn->streams.erase(n);
    reply["result"] = nullptr;
  } else if (method == "LIST_SUBSCRIPTIONS") {
    reply["result"] = Json::array();
    for (const auto& n : conn->streams) reply["result"].push_back(n);
  } else {
    reply["error"] = {{"code", 2}, {"msg", fmt::format("Invalid request: unknown method {}", method)}};
  }
  reply["id"] = id;
  s.send(peer, reply.dump());
  if (method == "SUBSCRIBE" && !s.streams_silent) {
    StreamConn only = *conn;
    only.streams = std::set<std::string>(names.begin(), names.end());
    send_market_snapshot(s, only);
  }
}

void on_close(State& s, const std::shared_ptr<WsPeer>& peer) {
  std::lock_guard lk(s.mu);
  s.conns.erase(std::remove_if(s.conns.begin(), s.conns.end(), [&](const StreamConn& c) { return c.peer == peer; }),
                s.conns.end());
}

WsHandlers handlers_for(State& s, SimMarket market) {
  State* sp = &s;
  WsHandlers h;
  h.answer_pings = !s.streams_silent;
  h.on_open = [sp, market](std::shared_ptr<WsPeer> peer) { on_open(*sp, market, peer); };
  h.on_message = [sp](std::shared_ptr<WsPeer> peer, const std::string& text) { on_message(*sp, peer, text); };
  h.on_close = [sp](std::shared_ptr<WsPeer> peer) { on_close(*sp, peer); };
  return h;
}

}  // namespace

void add_stream_paths(State& s, SimMarket market) {
  ScriptServer& server = server_of(s, market);
  WsHandlers h = handlers_for(s, market);
  for (const auto& prefix : prefixes(market)) {
    server.websocket(prefix + "/stream", h);
    server.websocket(prefix + "/ws", h);
    for (const auto& [name, b] : s.books(market)) {
      for (const auto& stream : stream_names(b)) server.websocket(prefix + "/ws/" + stream, h);
    }
  }
  if (market == SimMarket::futures) {
    server.websocket("/private/ws", h);
    server.websocket("/private/stream", h);
  }
  for (const auto& [key, lk] : s.listen_keys) {
    if (lk.market == market) add_listen_key_paths(s, key, market);
  }
}

void add_listen_key_paths(State& s, const std::string& key, SimMarket market) {
  ScriptServer& server = server_of(s, market);
  WsHandlers h = handlers_for(s, market);
  server.websocket("/ws/" + key, h);
  if (market == SimMarket::futures) server.websocket("/private/ws/" + key, h);
}

void publish_market(State& s, Book& b) {
  if (s.streams_silent) return;
  std::set<std::string> wanted;
  for (const auto& conn : s.conns) {
    if (conn.market == b.market) wanted.insert(conn.streams.begin(), conn.streams.end());
  }
  if (wanted.empty()) return;
  auto payloads = market_payloads(s, b, wanted);
  if (payloads.empty()) return;
  for (const auto& conn : s.conns) {
    if (conn.market != b.market) continue;
    for (const auto& [stream, list] : payloads) {
      if (!conn.streams.count(stream)) continue;
      for (const auto& data : list) s.send(conn.peer, wrap(conn, stream, data));
    }
  }
}

void publish_user(State& s, SimMarket market, const Json& event) {
  if (s.streams_silent) return;
  for (const auto& conn : s.conns) {
    if (conn.market != market) continue;
    for (const auto& name : conn.streams) {
      auto it = s.listen_keys.find(name);
      if (it == s.listen_keys.end() || !it->second.live || it->second.market != market) continue;
      s.send(conn.peer, wrap(conn, name, event));
      break;
    }
  }
}

void expire_key(State& s, ListenKey& key) {
  if (!key.live) return;
  key.live = false;
  Json event;
  event["e"] = "listenKeyExpired";
  event["E"] = s.now();
  event["listenKey"] = key.key;
  if (s.streams_silent) return;
  for (const auto& conn : s.conns) {
    if (conn.market == key.market && conn.streams.count(key.key)) {
      s.send(conn.peer, wrap(conn, key.key, event));
    }
  }
}

void check_key_expiry(State& s) {
  std::int64_t now = s.now();
  for (auto& [name, key] : s.listen_keys) {
    if (key.live && key.expires_at < now) expire_key(s, key);
  }
}

}  // namespace quorvel::testing::sim
