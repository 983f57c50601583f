#pragma once
// A small blocking client of the exchange simulator for tests: HTTPS requests (plain or
// signed the exchange's way) and WebSocket streams, over the net module's real HTTP and
// WebSocket clients with the test CA. Not an exchange client: it knows nothing of Binance
// beyond the signing recipe, so tests see the simulator's answers as any client would.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::testing {

struct SimReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

class SimStream {
 public:
  ~SimStream();
  SimStream(SimStream&&) noexcept;
  SimStream& operator=(SimStream&&) noexcept;
  // The next text frame; error "closed" at a close frame, the read error otherwise, and
  // "timed out" when nothing arrived in time.
  Result<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Frames until one contains `needle` (others are kept in skipped()); bounded by timeout.
  Result<std::string> next_containing(const std::string& needle,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  Status send(const std::string& text);
  // Sends a ping and waits for the pong (text frames meanwhile go to skipped()).
  bool pong_within(std::chrono::milliseconds timeout);
  bool is_open() const;
  void close();
  const std::vector<std::string>& skipped() const { return skipped_; }

  struct Impl;
  explicit SimStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> skipped_;
};

class SimClient {
 public:
  SimClient();
  ~SimClient();
  SimClient(const SimClient&) = delete;
  SimClient& operator=(const SimClient&) = delete;

  // Any request; headers added as given.
  Result<SimReply> request(const std::string& method, const std::string& url,
                           std::vector<std::pair<std::string, std::string>> headers = {},
                           std::string body = {});
  // A signed request: `params` + "&timestamp=<ms>&recvWindow=<w>" signed with the secret,
  // "&signature=<hex>" appended, X-MBX-APIKEY set. All parameters travel in the query.
  // timestamp 0: the local clock.
  Result<SimReply> signed_request(const std::string& method, const std::string& url_base_path,
                                  const std::string& params, const std::string& api_key,
                                  const std::string& secret, std::int64_t timestamp = 0,
                                  int recv_window = 5000);
  Result<SimStream> connect(const std::string& url);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::int64_t local_now_ms();
// HMAC-SHA256 in lower-case hex, the exchange's signature.
std::string sim_hmac(std::string_view key, std::string_view data);

}  // namespace quorvel::testing
