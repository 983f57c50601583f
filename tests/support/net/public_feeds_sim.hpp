#pragma once
// A loopback stand-in for the public data services the on-chain analyzer reads: the Fear &
// Greed index (GET /fng/), chain statistics (GET /stats), DeFi total value locked (GET
// /charts) and three Ethereum JSON-RPC endpoints (POST /rpc/1, /rpc/2, /rpc/3, answering
// eth_gasPrice); and the translation and speech services of the desktop program's in-app
// reader (GET /translate_a/single, GET /translate_tts). Each answers a body the test sets (a plausible one by default) and can be
// told to misbehave: answer too late, 429, 5xx, a body that is not the expected JSON, or a
// JSON-RPC error. Built on ScriptServer; every request is recorded.
//
// As the real services do: the index honours `limit` (the newest `limit` readings of the
// body's "data"; 1 without it, all for 0); every 429 carries Retry-After; a JSON-RPC
// endpoint answers a call it cannot serve (not JSON, not a call, an unknown method) with
// HTTP 200 and {"jsonrpc":"2.0","id":<the call's id>,"error":{"code","message"}}, echoes
// the call's id in its answers and serves a batch (a list of calls) with a list.
//
// The quorvel-feeds-sim program steers it from outside through its control routes (header
// X-Control-Token; listed in kPublicFeedsControlHelp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/net/script_server.hpp"

namespace quorvel::testing {

// The JSON-RPC endpoints last (is_rpc compares by order).
enum class PublicFeed { fear_greed, chain_stats, defi_tvl, translate, speech, eth_rpc_1, eth_rpc_2, eth_rpc_3 };

enum class FeedFault {
  timeout,            // the answer comes after `late_by` (longer than the analyzer waits)
  too_many_requests,  // 429 with a JSON error body and Retry-After
  server_error,       // 503 with an HTML page
  malformed,          // 200 with a body that is not JSON
  rpc_error,          // JSON-RPC endpoints: 200 with an error object (-32005 "limit exceeded")
};

// The names the control routes use: "fearGreed", "chainStats", "defiTvl", "translate",
// "speech", "ethRpc1".."ethRpc3";
// "timeout", "tooManyRequests", "serverError", "malformed", "rpcError".
std::optional<PublicFeed> public_feed_named(std::string_view name);
std::optional<FeedFault> feed_fault_named(std::string_view name);

extern const char* const kPublicFeedsControlHelp;

class PublicFeedsSim {
 public:
  // An empty control token: a fresh random one (control_token()).
  explicit PublicFeedsSim(bool tls = true, std::string control_token = {});
  ~PublicFeedsSim();
  PublicFeedsSim(const PublicFeedsSim&) = delete;
  PublicFeedsSim& operator=(const PublicFeedsSim&) = delete;

  std::string base_url() const;
  std::string rpc_url(int n) const;  // n = 1..3
  std::filesystem::path ca_file() const;
  // The analyzer's address settings (QUORVEL_ONCHAIN_*) and the reader's
  // (QUORVEL_TRANSLATE_SERVICE_URL, QUORVEL_SPEECH_SERVICE_URL) pointing here, and
  // QUORVEL_CA_BUNDLE.
  std::vector<std::pair<std::string, std::string>> client_environment() const;
  const std::string& control_token() const;

  // The body a feed answers with when no fault applies.
  void set_body(PublicFeed feed, nlohmann::json body);
  // Shortcut: the JSON-RPC answer {"id":1,"jsonrpc":"2.0","result":hex}.
  void set_gas_result(PublicFeed endpoint, std::string hex);

  // The next `count` requests of the feed (count < 0: every one) misbehave so.
  void set_fault(PublicFeed feed, FeedFault fault, int count = -1);
  void clear_faults();
  std::chrono::milliseconds late_by{std::chrono::milliseconds(6000)};
  std::chrono::seconds retry_after{std::chrono::seconds(30)};  // of the 429s

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count(PublicFeed feed) const;

  static nlohmann::json default_body(PublicFeed feed);

  // As the translation service answers `q` for `tl`: one segment per sentence, each
  // [translated, original, null, null, 10], the translation being "[tl] " and the sentence.
  static nlohmann::json translation_of(const std::string& q, const std::string& tl);
  // The speech service's answer: a short MPEG audio stream of silent frames.
  static std::string speech_audio();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<ScriptServer> server_;
};

}  // namespace quorvel::testing
