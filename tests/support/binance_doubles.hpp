#pragma once
// Test doubles of the desktop services the exchange client calls (binance/app_services.hpp),
// and the settings that point the exchange client at a loopback exchange. Header-only: a
// test that includes it links the binance module through its own name (binance_*_test).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "binance/transport/app_services.hpp"
#include "net/http_client.hpp"
#include "records/binance_credentials.hpp"
#include "support/scoped_env.hpp"

namespace quorvel::testing {

// A key pair as the credential store hands it to the client.
inline records::BinanceCredentials test_credentials(const std::string& api_key, const std::string& secret) {
  records::BinanceCredentials c;
  c.apiKey = api_key;
  c.secretKey = secret;
  c.apiSecret = secret;
  return c;
}

// HTTP settings that trust the test CA, with a time limit that only bounds a failing test.
inline net::HttpClientOptions trusting_http_options(const std::filesystem::path& ca_file,
                                                    std::chrono::milliseconds total = std::chrono::seconds(10)) {
  net::HttpClientOptions o;
  o.ca_file = ca_file;
  o.total_timeout = total;
  return o;
}

// Records every event the client sends to the "web interface". Names in `refused` are
// refused (the client must drop the failure silently).
class RecordingAppHandle final : public binance::AppHandle {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  Status emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(Event{std::string(event), payload});
    if (refused_.count(std::string(event))) return fail("event refused by the shell");
    return {};
  }

  void refuse(std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_.insert(std::move(name));
  }
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }
  std::vector<Event> named(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::set<std::string> refused_;
};

// The request queue's ban view with values the test sets.
class FakeOrderManager final : public binance::OrderManager {
 public:
  runtime::Task<std::optional<std::int64_t>> ban_until_ms() override {
    std::lock_guard<std::mutex> lock(mutex_);
    co_return ban_until_;
  }
  runtime::Task<std::optional<std::int64_t>> cooldown_until_ms() override {
    std::lock_guard<std::mutex> lock(mutex_);
    co_return cooldown_until_;
  }
  void set(std::optional<std::int64_t> ban_until, std::optional<std::int64_t> cooldown_until) {
    std::lock_guard<std::mutex> lock(mutex_);
    ban_until_ = ban_until;
    cooldown_until_ = cooldown_until;
  }

 private:
  std::mutex mutex_;
  std::optional<std::int64_t> ban_until_;
  std::optional<std::int64_t> cooldown_until_;
};

// Points the exchange client's REST and stream hosts at loopback servers for the life of the
// object ("127.0.0.1:<port>"). Set it up before any runtime thread starts.
class ExchangeHostsEnv {
 public:
  // Without a WebSocket API host the spot account stream is pointed at the spot stream host.
  ExchangeHostsEnv(const std::string& rest_host, const std::string& futures_stream_host,
                   const std::string& spot_stream_host, const std::string& spot_ws_api_host = {}) {
    env_.set("QUORVEL_BINANCE_FUTURES_REST_HOST", rest_host)
        .set("QUORVEL_BINANCE_SPOT_REST_HOST", rest_host)
        .set("QUORVEL_BINANCE_FUTURES_STREAM_HOST", futures_stream_host)
        .set("QUORVEL_BINANCE_SPOT_STREAM_HOST", spot_stream_host)
        .set("QUORVEL_BINANCE_SPOT_WS_API_HOST", spot_ws_api_host.empty() ? spot_stream_host : spot_ws_api_host)
        .unset("QUORVEL_PROXY");
  }

  // "https://127.0.0.1:4443" -> "127.0.0.1:4443"
  static std::string host_of(std::string_view url) {
    auto pos = url.find("://");
    return std::string(pos == std::string_view::npos ? url : url.substr(pos + 3));
  }

 private:
  ScopedEnv env_;
};

}  // namespace quorvel::testing
