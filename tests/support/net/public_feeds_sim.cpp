#include "support/net/public_feeds_sim.hpp"

#include <charconv>
#include <map>
#include <mutex>

#include "support/net/control_routes.hpp"
#include "support/net/test_ca.hpp"

namespace quorvel::testing {

using Json = nlohmann::json;

const char* const kPublicFeedsControlHelp =
    "Control routes (header X-Control-Token: <token>; F is fearGreed, chainStats, defiTvl,\n"
    "translate, speech, ethRpc1, ethRpc2 or ethRpc3):\n"
    "  POST /control/body?feed=F        body: the JSON document the feed answers with (the\n"
    "                                   index's \"data\" list is cut to the asked `limit`; by\n"
    "                                   default the index holds a reading a day back to\n"
    "                                   2018-02-01, as the service does: limit=0 gives them all)\n"
    "  POST /control/gas?feed=F         {\"result\":\"0x6fc23ac00\"} the gas price an endpoint answers\n"
    "  POST /control/fault?feed=F       {\"fault\":\"timeout\"|\"tooManyRequests\"|\"serverError\"|\n"
    "                                   \"malformed\"|\"rpcError\",\"count\":N (default: every request),\n"
    "                                   \"lateByMs\":N (timeout),\"retryAfter\":S (429)}\n"
    "  POST /control/clear-faults\n"
    "  POST /control/reset              the default bodies back, no faults\n"
    "  GET  /control/requests           {\"counts\":{F:N},\"requests\":[{method,path,query,body}]}\n";

namespace {

struct Fault {
  FeedFault fault = FeedFault::timeout;
  int count = -1;
};

constexpr PublicFeed kFeeds[] = {PublicFeed::fear_greed, PublicFeed::chain_stats, PublicFeed::defi_tvl,
                                 PublicFeed::translate,  PublicFeed::speech,      PublicFeed::eth_rpc_1,
                                 PublicFeed::eth_rpc_2,  PublicFeed::eth_rpc_3};

const char* path_of(PublicFeed feed) {
  switch (feed) {
    case PublicFeed::fear_greed: return "/fng/";
    case PublicFeed::chain_stats: return "/stats";
    case PublicFeed::defi_tvl: return "/charts";
    case PublicFeed::translate: return "/translate_a/single";
    case PublicFeed::speech: return "/translate_tts";
    case PublicFeed::eth_rpc_1: return "/rpc/1";
    case PublicFeed::eth_rpc_2: return "/rpc/2";
    case PublicFeed::eth_rpc_3: return "/rpc/3";
  }
  return "/";
}

const char* name_of(PublicFeed feed) {
  switch (feed) {
    case PublicFeed::fear_greed: return "fearGreed";
    case PublicFeed::chain_stats: return "chainStats";
    case PublicFeed::defi_tvl: return "defiTvl";
    case PublicFeed::translate: return "translate";
    case PublicFeed::speech: return "speech";
    case PublicFeed::eth_rpc_1: return "ethRpc1";
    case PublicFeed::eth_rpc_2: return "ethRpc2";
    case PublicFeed::eth_rpc_3: return "ethRpc3";
  }
  return "";
}

bool is_rpc(PublicFeed feed) { return feed >= PublicFeed::eth_rpc_1; }

Json rpc_error(const Json& id, int code, const std::string& message) {
  Json out;
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = Json{{"code", code}, {"message", message}};
  return out;
}

// A whole number >= 0 in a query value; none for anything else.
std::optional<std::size_t> count_text(const std::string& text) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<PublicFeed> public_feed_named(std::string_view name) {
  for (PublicFeed feed : kFeeds)
    if (name == name_of(feed)) return feed;
  return std::nullopt;
}

std::optional<FeedFault> feed_fault_named(std::string_view name) {
  if (name == "timeout") return FeedFault::timeout;
  if (name == "tooManyRequests") return FeedFault::too_many_requests;
  if (name == "serverError") return FeedFault::server_error;
  if (name == "malformed") return FeedFault::malformed;
  if (name == "rpcError") return FeedFault::rpc_error;
  return std::nullopt;
}

struct PublicFeedsSim::State {
  std::mutex mu;
  std::map<PublicFeed, Json> bodies;
  std::map<PublicFeed, Fault> faults;
  std::map<PublicFeed, std::size_t> counts;
  std::chrono::milliseconds* late_by = nullptr;
  std::chrono::seconds* retry_after = nullptr;
  std::string control_token;
  ScriptServer* server = nullptr;

  // The fault that applies to this request of the feed, if any (counted down); caller holds mu.
  std::optional<FeedFault> take_fault(PublicFeed feed) {
    auto it = faults.find(feed);
    if (it == faults.end() || it->second.count == 0) return std::nullopt;
    if (it->second.count > 0) --it->second.count;
    return it->second.fault;
  }

  // The answer to one JSON-RPC call: the endpoint's body with the call's id, or an error.
  Json answer_call(PublicFeed feed, const Json& call, bool rpc_fault) {
    if (!call.is_object()) return rpc_error(nullptr, -32600, "invalid request");
    const Json id = call.contains("id") ? call["id"] : Json(nullptr);
    if (call.value("jsonrpc", "") != "2.0" || !call.contains("method") || !call["method"].is_string())
      return rpc_error(id, -32600, "invalid request");
    const std::string method = call["method"].get<std::string>();
    if (method != "eth_gasPrice")
      return rpc_error(id, -32601, "the method " + method + " does not exist/is not available");
    if (rpc_fault) return rpc_error(id, -32005, "limit exceeded");
    auto body = bodies.find(feed);
    Json out = body != bodies.end() ? body->second : default_body(feed);
    if (out.is_object() && (out.contains("result") || out.contains("error"))) out["id"] = id;
    return out;
  }

  ScriptedResponse serve(PublicFeed feed, const RecordedRequest& req) {
    std::lock_guard lock(mu);
    ++counts[feed];
    ScriptedResponse r;
    r.headers.emplace_back("Content-Type", "application/json");
    const std::optional<FeedFault> fault = take_fault(feed);
    if (fault) {
      switch (*fault) {
        case FeedFault::timeout:
          r.delay = *late_by;
          break;
        case FeedFault::too_many_requests:
          r.status = 429;
          r.headers.emplace_back("Retry-After", std::to_string(retry_after->count()));
          r.body = R"({"error":"Too Many Requests"})";
          return r;
        case FeedFault::server_error:
          r.status = 503;
          r.headers.clear();
          r.headers.emplace_back("Content-Type", "text/html");
          r.body = "<html><body>503 Service Unavailable</body></html>";
          return r;
        case FeedFault::malformed:
          r.body = "{\"data\": [ {\"value\": \"4";
          return r;
        case FeedFault::rpc_error:
          break;  // below, for each call
      }
    }
    const bool rpc_fault = fault == FeedFault::rpc_error;
    if (is_rpc(feed)) {
      const Json call = Json::parse(req.body, nullptr, false);
      if (call.is_discarded()) {
        r.body = rpc_error(nullptr, -32700, "parse error").dump();
      } else if (call.is_array()) {
        Json out = Json::array();
        for (const Json& c : call) out.push_back(answer_call(feed, c, rpc_fault));
        r.body = call.empty() ? rpc_error(nullptr, -32600, "empty batch").dump() : out.dump();
      } else {
        r.body = answer_call(feed, call, rpc_fault).dump();
      }
      return r;
    }
    if (feed == PublicFeed::translate || feed == PublicFeed::speech) return serve_reader(feed, req, r);
    auto body = bodies.find(feed);
    Json out = body != bodies.end() ? body->second : default_body(feed);
    if (feed == PublicFeed::fear_greed && out.is_object() && out.contains("data") && out["data"].is_array()) {
      // The service's rule: the newest `limit` readings, one without it, all for 0.
      std::size_t limit = 1;
      if (auto given = control_param(req, "limit")) limit = count_text(*given).value_or(1);
      Json& data = out["data"];
      if (limit > 0 && data.size() > limit) data.erase(data.begin() + static_cast<std::ptrdiff_t>(limit), data.end());
    }
    r.body = out.dump();
    return r;
  }

  // The reader's services refuse what the real ones refuse: no text, no target language, a
  // speech text over 200 characters. A body set for the feed answers instead of the default.
  ScriptedResponse serve_reader(PublicFeed feed, const RecordedRequest& req, ScriptedResponse r) {
    const std::optional<std::string> q = control_param(req, "q");
    const std::optional<std::string> tl = control_param(req, "tl");
    const std::optional<std::string> client = control_param(req, "client");
    const bool speech = feed == PublicFeed::speech;
    const char* expected_client = speech ? "tw-ob" : "gtx";
    auto refuse = [&r](int status, const char* why) {
      r.status = status;
      r.headers = {{"Content-Type", "text/html; charset=UTF-8"}};
      r.body = std::string("<html><body>") + why + "</body></html>";
      return r;
    };
    if (!client || *client != expected_client) return refuse(403, "403 Forbidden");
    if (!q || q->empty() || !tl || tl->empty()) return refuse(400, "400 Bad Request");
    if (speech) {
      if (utf8_length(*q) > 200) return refuse(400, "400 Bad Request");
      r.headers = {{"Content-Type", "audio/mpeg"}};
      r.body = speech_audio();
      return r;
    }
    auto body = bodies.find(feed);
    r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    r.body = (body != bodies.end() ? body->second : translation_of(*q, *tl)).dump();
    return r;
  }

  static std::size_t utf8_length(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text)
      if ((c & 0xC0) != 0x80) ++n;
    return n;
  }

  ScriptedResponse control(const std::string& what, const RecordedRequest& req) {
    if (!control_token_matches(req, control_token)) return control_error(403, "Invalid control token");
    if (what == "requests") {
      if (req.method != "GET") return control_error(405, "Method not allowed");
      Json counts_json = Json::object();
      Json list = Json::array();
      {
        std::lock_guard lock(mu);
        for (PublicFeed feed : kFeeds) counts_json[name_of(feed)] = counts[feed];
      }
      for (const RecordedRequest& r : server->requests()) {
        if (r.path.rfind("/control/", 0) == 0) continue;
        list.push_back(Json{{"method", r.method}, {"path", r.path}, {"query", r.query}, {"body", r.body}});
      }
      return control_json(200, Json{{"counts", std::move(counts_json)}, {"requests", std::move(list)}});
    }
    if (req.method != "POST") return control_error(405, "Method not allowed");
    std::lock_guard lock(mu);
    if (what == "clear-faults" || what == "reset") {
      faults.clear();
      if (what == "reset") bodies.clear();
      return control_ok();
    }
    const std::optional<std::string> name = control_param(req, "feed");
    const std::optional<PublicFeed> feed = name ? public_feed_named(*name) : std::nullopt;
    if (!feed)
      return control_error(400, "feed (fearGreed, chainStats, defiTvl, translate, speech, ethRpc1, ethRpc2, ethRpc3) is required");
    if (what == "body") {
      Json body = Json::parse(req.body, nullptr, false);
      if (body.is_discarded()) return control_error(400, "The body must be JSON");
      bodies[*feed] = std::move(body);
      return control_ok();
    }
    const std::optional<Json> body = control_body(req);
    if (!body) return control_error(400, "The body must be a JSON object");
    if (what == "gas") {
      if (!is_rpc(*feed)) return control_error(400, "Only the JSON-RPC endpoints answer a gas price");
      if (!body->contains("result") || !(*body)["result"].is_string())
        return control_error(400, "{\"result\": a hexadecimal text} is required");
      bodies[*feed] = Json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", (*body)["result"]}};
      return control_ok();
    }
    if (what == "fault") {
      const std::string fault_name = body->contains("fault") && (*body)["fault"].is_string()
                                         ? (*body)["fault"].get<std::string>()
                                         : std::string();
      const std::optional<FeedFault> fault = feed_fault_named(fault_name);
      if (!fault) return control_error(400, "fault (timeout, tooManyRequests, serverError, malformed, rpcError) is required");
      if (*fault == FeedFault::rpc_error && !is_rpc(*feed))
        return control_error(400, "Only the JSON-RPC endpoints answer JSON-RPC errors");
      // Each whole-number member is checked before any is used: another type, or a value out
      // of its range, is refused with the member's name.
      for (const auto& [key, most] : {std::pair<const char*, std::int64_t>{"count", 1'000'000},
                                      {"lateByMs", 3'600'000}, {"retryAfter", 86'400}}) {
        auto it = body->find(key);
        if (it == body->end()) continue;
        if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > 1ull << 62) ||
            it->get<std::int64_t>() < (std::string_view(key) == "count" ? -1 : 0) || it->get<std::int64_t>() > most)
          return control_error(400, std::string("\"") + key + "\" must be a whole number from " +
                                        (std::string_view(key) == "count" ? "-1 (every request)" : "0") + " to " +
                                        std::to_string(most));
      }
      auto whole = [&body](const char* key) -> std::optional<std::int64_t> {
        auto it = body->find(key);
        if (it == body->end()) return std::nullopt;
        return it->get<std::int64_t>();
      };
      const std::int64_t count = whole("count").value_or(-1);
      if (count == 0) return control_error(400, "count must not be 0");
      if (auto late = whole("lateByMs"); late && *late >= 0) *late_by = std::chrono::milliseconds(*late);
      if (auto after = whole("retryAfter"); after && *after >= 0) *retry_after = std::chrono::seconds(*after);
      faults[*feed] = Fault{*fault, static_cast<int>(count < 0 ? -1 : count)};
      return control_ok();
    }
    return control_error(404, "Unknown control route");
  }
};

namespace {

// The index's own words for a reading.
const char* fear_greed_class(int value) {
  if (value < 25) return "Extreme Fear";
  if (value < 47) return "Fear";
  if (value < 55) return "Neutral";
  if (value < 76) return "Greed";
  return "Extreme Greed";
}

}  // namespace

Json PublicFeedsSim::default_body(PublicFeed feed) {
  switch (feed) {
    case PublicFeed::fear_greed: {
      // One reading a day, newest first, back to the index's first day (2018-02-01), as the
      // service keeps them: `limit` takes as many as asked, 0 all of them. The five newest
      // are fixed, the nine before them stay at 55 (so the 3- and 14-day means are 58 and
      // 55), the older ones swing between 20 and 80.
      constexpr std::int64_t kNewest = 1700000000;
      constexpr std::int64_t kFirstDay = 1517443200;
      Json data = Json::array();
      const int newest[] = {62, 58, 55, 51, 49};
      for (std::int64_t i = 0; kNewest - i * 86400 >= kFirstDay; ++i) {
        int value = 55;
        if (i < 5) value = newest[i];
        else if (i >= 14) value = 20 + static_cast<int>((i * 37) % 61);
        Json p;
        p["value"] = std::to_string(value);
        p["value_classification"] = fear_greed_class(value);
        p["timestamp"] = std::to_string(kNewest - i * 86400);
        data.push_back(std::move(p));
      }
      Json out;
      out["name"] = "Fear and Greed Index";
      out["data"] = std::move(data);
      out["metadata"] = Json{{"error", nullptr}};
      return out;
    }
    case PublicFeed::chain_stats: {
      Json out;
      out["n_tx"] = 400000;
      out["market_price_usd"] = 43000.5;
      return out;
    }
    case PublicFeed::defi_tvl: {
      Json out = Json::array();
      Json a;
      a["date"] = "1699920000";
      a["totalLiquidityUSD"] = 180000000000.0;
      Json b;
      b["date"] = "1700006400";
      b["totalLiquidityUSD"] = 181500000000.5;
      out.push_back(a);
      out.push_back(b);
      return out;
    }
    default: {
      Json out;
      out["id"] = 1;
      out["jsonrpc"] = "2.0";
      out["result"] = "0x6fc23ac00";  // 30 gwei
      return out;
    }
  }
}

Json PublicFeedsSim::translation_of(const std::string& q, const std::string& tl) {
  Json segments = Json::array();
  std::size_t start = 0;
  while (start < q.size()) {
    std::size_t end = q.find_first_of(".!?", start);
    end = end == std::string::npos ? q.size() : q.find_first_not_of(".!?", end);
    if (end == std::string::npos) end = q.size();
    // The blanks after a sentence belong to it, as the service keeps them.
    while (end < q.size() && q[end] == ' ') ++end;
    const std::string sentence = q.substr(start, end - start);
    segments.push_back(Json::array({"[" + tl + "] " + sentence, sentence, nullptr, nullptr, 10}));
    start = end;
  }
  return Json::array({std::move(segments), nullptr, "en"});
}

std::string PublicFeedsSim::speech_audio() {
  // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, no padding: 417-byte frames whose side
  // information and data are all zero (silence); twenty of them are about half a second.
  std::string frame(417, '\0');
  frame[0] = static_cast<char>(0xFF);
  frame[1] = static_cast<char>(0xFB);
  frame[2] = static_cast<char>(0x90);
  frame[3] = static_cast<char>(0x64);
  std::string out;
  for (int i = 0; i < 20; ++i) out += frame;
  return out;
}

PublicFeedsSim::PublicFeedsSim(bool tls, std::string control_token) : state_(std::make_shared<State>()) {
  state_->late_by = &late_by;
  state_->retry_after = &retry_after;
  state_->control_token = control_token.empty() ? random_control_token() : std::move(control_token);
  ScriptServer::Options options;
  options.tls = tls;
  server_ = std::make_unique<ScriptServer>(options);
  state_->server = server_.get();
  for (PublicFeed feed : kFeeds) {
    std::weak_ptr<State> weak = state_;
    server_->route(is_rpc(feed) ? "POST" : "GET", path_of(feed), [weak, feed](const RecordedRequest& req) {
      auto st = weak.lock();
      return st ? st->serve(feed, req) : ScriptedResponse{};
    });
  }
  for (const char* what : {"body", "gas", "fault", "clear-faults", "reset", "requests"}) {
    std::weak_ptr<State> weak = state_;
    const std::string name = what;
    server_->route("*", std::string("/control/") + what, [weak, name](const RecordedRequest& req) {
      auto st = weak.lock();
      return st ? st->control(name, req) : ScriptedResponse{};
    });
  }
}

PublicFeedsSim::~PublicFeedsSim() { server_.reset(); }

std::string PublicFeedsSim::base_url() const { return server_->base_url(); }
std::string PublicFeedsSim::rpc_url(int n) const { return server_->base_url() + "/rpc/" + std::to_string(n); }
std::filesystem::path PublicFeedsSim::ca_file() const { return TestCa::shared().ca_file(); }
const std::string& PublicFeedsSim::control_token() const { return state_->control_token; }

std::vector<std::pair<std::string, std::string>> PublicFeedsSim::client_environment() const {
  return {{"QUORVEL_ONCHAIN_FEAR_GREED_URL", base_url()},
          {"QUORVEL_ONCHAIN_CHAIN_STATS_URL", base_url()},
          {"QUORVEL_ONCHAIN_DEFI_TVL_URL", base_url()},
          {"QUORVEL_ONCHAIN_ETH_RPC_URL_1", rpc_url(1)},
          {"QUORVEL_ONCHAIN_ETH_RPC_URL_2", rpc_url(2)},
          {"QUORVEL_ONCHAIN_ETH_RPC_URL_3", rpc_url(3)},
          {"QUORVEL_TRANSLATE_SERVICE_URL", base_url()},
          {"QUORVEL_SPEECH_SERVICE_URL", base_url()},
          {"QUORVEL_CA_BUNDLE", ca_file().string()}};
}

void PublicFeedsSim::set_body(PublicFeed feed, Json body) {
  std::lock_guard lock(state_->mu);
  state_->bodies[feed] = std::move(body);
}

void PublicFeedsSim::set_gas_result(PublicFeed endpoint, std::string hex) {
  Json body;
  body["id"] = 1;
  body["jsonrpc"] = "2.0";
  body["result"] = std::move(hex);
  set_body(endpoint, std::move(body));
}

void PublicFeedsSim::set_fault(PublicFeed feed, FeedFault fault, int count) {
  std::lock_guard lock(state_->mu);
  state_->faults[feed] = Fault{fault, count < 0 ? -1 : count};
}

void PublicFeedsSim::clear_faults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

std::vector<RecordedRequest> PublicFeedsSim::requests() const { return server_->requests(); }

std::size_t PublicFeedsSim::request_count(PublicFeed feed) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->counts.find(feed);
  return it == state_->counts.end() ? 0 : it->second;
}

}  // namespace quorvel::testing
