#pragma once
// Listen keys of the user data stream: creation (the account stream asks for one at the start
// of every cycle) and the keep-alive task that renews one key every 1200 s, skipping while
// the request queue reports a ban and telling the web interface after three failures in a row.
//
// Both forms follow the client's market type: "spot" uses /api/v3/userDataStream with the API
// key alone; any other market the signed /fapi/v1/listenKey with the local clock as timestamp
// (no server offset, no recvWindow). Both wait at the weight gate, and a 418 or 429 answer
// records the exchange ban.
//
// A listen key lets anyone read the account's fills and balances for an hour: it never goes
// into a log line or an error text.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "binance/transport/app_services.hpp"
#include "binance/transport/client.hpp"
#include "binance/streams/market_stream.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

inline constexpr std::chrono::seconds kListenKeyKeepAlivePeriod{1200};
inline constexpr std::uint32_t kListenKeyFailureThreshold = 3;

// --- Creation ---------------------------------------------------------------------------------

// A new listen key (the exchange hands out the live one again while it lasts). Publishes
// `listen-key-created` or `listen-key-error` to the application handle, when the client has
// one. Errors: the gate's text, "API credentials not set", "Failed to create listen key",
// "Failed to parse listen key response", "listenKey not found in response", or the text that
// listen_key_creation_error_text gives for a refused request.
runtime::Task<Result<std::string>> create_listen_key(BinanceClient client);

// A refusal that reads as the API key's IP restriction: status 403, or a body holding "ip"
// together with "not allowed", "not whitelisted", "cannot access" or "restricted" (any case).
bool is_listen_key_ip_restriction(int status, std::string_view body);
// The user's texts for a refused creation ("Hata detayı: <status> <body>" at their end).
std::string listen_key_ip_restriction_text(int status, std::string_view body);
std::string listen_key_ip_ban_text(int status, std::string_view body);
// The first that applies: the IP restriction text, the IP ban text (418, 429), or
// "Failed to create listen key: <status> <body>".
std::string listen_key_creation_error_text(int status, std::string_view body);

// --- Renewal ----------------------------------------------------------------------------------

// One renewal of `listen_key` on the client (its market type picks the form). Errors: the
// gate's text, "API credentials not set", "Failed to keep alive listen key", or
// "Failed to keep alive listen key: <status> <body>".
runtime::Task<Status> renew_listen_key(BinanceClient client, std::string listen_key);

// Closes `listen_key` on the client (its market type picks the form, as the renewal): a
// DELETE; any 2xx answer is success. The account stream connected with the key ends. Errors:
// the gate's text, "API credentials not set", "Failed to close listen key", or
// "Failed to close listen key: <status> <body>" (the key itself never in the text).
runtime::Task<Status> close_listen_key(BinanceClient client, std::string listen_key);

// "🚫 BAN AKTİF: Keepalive atlanıyor (<m>dk <s>sn kaldı)" for `remaining_ms` of ban left.
std::string keep_alive_ban_text(std::int64_t remaining_ms);

// Everything one keep-alive task works with.
struct ListenKeyKeepAlive {
  std::string listen_key;
  BinanceCredentials credentials;
  AppHandlePtr app_handle;        // null: the failures are only logged (the core)
  OrderManagerPtr order_manager;  // null: no ban check of the request queue
  // The task's own client takes the market type of the stream that made the key, and the
  // process-wide part of that stream's client (null: the process-wide instance).
  std::string market_type = "futures";
  std::shared_ptr<ExchangeShared> shared;
  // The task ends when this channel says "disconnect" or closes (its sender dropped); null:
  // it runs as long as the process.
  detail::ControlReceiverSlot control;
};

// The keep-alive task: the first renewal at once, then one every 1200 s of the shared
// part's clock. Logs "Listen key keepalive task stopped" when its channel stops it.
runtime::Task<void> keep_alive_listen_key(ListenKeyKeepAlive keep_alive);

// The stop handle of a running keep-alive: its channel's sender and the key it renews.
// Dropping the sender ends the task at once.
struct KeepAliveHandle {
  std::string listen_key;
  std::shared_ptr<MarketStreamControl> stop;
};

// Starts keep_alive_listen_key detached on `executor` with a new control channel; its sender
// is returned. Logs "✅ Listen key keepalive task spawned (visibility-aware, retry mekanizmalı)".
KeepAliveHandle spawn_listen_key_keep_alive(const runtime::Executor& executor, ListenKeyKeepAlive keep_alive);

// `text` with every occurrence of `listen_key` replaced by "***" (for log lines and errors);
// unchanged for a key shorter than 16 characters, which no exchange-issued key is.
inline constexpr std::size_t kMinRedactedKeyLength = 16;
std::string redact_listen_key(std::string text, std::string_view listen_key);

}  // namespace quorvel::binance
