#include "support/net/public_feeds_sim.hpp"

#include <map>
#include <mutex>

#include "support/net/test_ca.hpp"

namespace quorvel::testing {

using Json = nlohmann::json;

struct PublicFeedsSim::State {
  std::mutex mu;
  std::map<PublicFeed, Json> bodies;
  std::map<PublicFeed, std::pair<FeedFault, int>> faults;
  std::map<PublicFeed, std::size_t> counts;
  std::chrono::milliseconds* late_by = nullptr;
};

Json PublicFeedsSim::default_body(PublicFeed feed) {
  switch (feed) {
    case PublicFeed::fear_greed: {
      Json data = Json::array();
      const int values[] = {62, 58, 55, 51, 49};
      const char* classes[] = {"Greed", "Greed", "Greed", "Neutral", "Neutral"};
      for (int i = 0; i < 5; ++i) {
        Json p;
        p["value"] = std::to_string(values[i]);
        p["value_classification"] = classes[i];
        p["timestamp"] = std::to_string(1700000000 - i * 86400);
        data.push_back(std::move(p));
      }
      Json out;
      out["name"] = "Fear and Greed Index";
      out["data"] = std::move(data);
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

namespace {

const char* path_of(PublicFeed feed) {
  switch (feed) {
    case PublicFeed::fear_greed: return "/fng/";
    case PublicFeed::chain_stats: return "/stats";
    case PublicFeed::defi_tvl: return "/charts";
    case PublicFeed::eth_rpc_1: return "/rpc/1";
    case PublicFeed::eth_rpc_2: return "/rpc/2";
    case PublicFeed::eth_rpc_3: return "/rpc/3";
  }
  return "/";
}

bool is_rpc(PublicFeed feed) { return feed >= PublicFeed::eth_rpc_1; }

}  // namespace

PublicFeedsSim::PublicFeedsSim(bool tls) : state_(std::make_shared<State>()) {
  state_->late_by = &late_by;
  ScriptServer::Options options;
  options.tls = tls;
  server_ = std::make_unique<ScriptServer>(options);
  for (PublicFeed feed : {PublicFeed::fear_greed, PublicFeed::chain_stats, PublicFeed::defi_tvl,
                          PublicFeed::eth_rpc_1, PublicFeed::eth_rpc_2, PublicFeed::eth_rpc_3}) {
    std::weak_ptr<State> weak = state_;
    server_->route(is_rpc(feed) ? "POST" : "GET", path_of(feed), [weak, feed](const RecordedRequest& req) {
      ScriptedResponse r;
      auto st = weak.lock();
      if (!st) return r;
      std::lock_guard lock(st->mu);
      ++st->counts[feed];
      r.headers.emplace_back("Content-Type", "application/json");
      if (is_rpc(feed)) {
        Json call = Json::parse(req.body, nullptr, false);
        if (call.is_discarded() || !call.is_object() || call.value("method", "") != "eth_gasPrice") {
          r.status = 400;
          r.body = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})";
          return r;
        }
      }
      auto fault = st->faults.find(feed);
      if (fault != st->faults.end() && fault->second.second != 0) {
        if (fault->second.second > 0) --fault->second.second;
        switch (fault->second.first) {
          case FeedFault::timeout:
            r.delay = *st->late_by;
            break;
          case FeedFault::too_many_requests:
            r.status = 429;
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
        }
      }
      auto body = st->bodies.find(feed);
      r.body = (body != st->bodies.end() ? body->second : default_body(feed)).dump();
      return r;
    });
  }
}

PublicFeedsSim::~PublicFeedsSim() { server_.reset(); }

std::string PublicFeedsSim::base_url() const { return server_->base_url(); }
std::string PublicFeedsSim::rpc_url(int n) const { return server_->base_url() + "/rpc/" + std::to_string(n); }
std::filesystem::path PublicFeedsSim::ca_file() const { return TestCa::shared().ca_file(); }

std::vector<std::pair<std::string, std::string>> PublicFeedsSim::client_environment() const {
  return {{"QUORVEL_ONCHAIN_FEAR_GREED_URL", base_url()},
          {"QUORVEL_ONCHAIN_CHAIN_STATS_URL", base_url()},
          {"QUORVEL_ONCHAIN_DEFI_TVL_URL", base_url()},
          {"QUORVEL_ONCHAIN_ETH_RPC_URL_1", rpc_url(1)},
          {"QUORVEL_ONCHAIN_ETH_RPC_URL_2", rpc_url(2)},
          {"QUORVEL_ONCHAIN_ETH_RPC_URL_3", rpc_url(3)},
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
  state_->faults[feed] = {fault, count};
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
