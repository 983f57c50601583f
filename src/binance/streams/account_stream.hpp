#pragma once
// The user data stream: one WebSocket connection at a time to the account stream of the
// client's market, every account event handed to handle_account_message
// (account_messages.hpp), which publishes the account events (fills, order updates,
// balances). Futures: the task asks for a listen key at the start of every cycle and
// connects to the private stream host, "/ws/<listenKey>". Spot, whose listen key the
// exchange has withdrawn: the task connects to the spot WebSocket API and sends the signed
// subscription (user_data_subscription.hpp) on every connection; eventStreamTerminated or a
// refused subscription ends the connection like a lost one. Both ping every 30 s, reconnect
// with a growing delay (1, 2, 4, 8, 16 s, then 30 s) and, while the exchange bans us, sleep
// out the ban without sending anything.
//
// One stream and (futures) one listen-key keep-alive per client. start_account_stream stops the stream
// of an earlier start (its connection ends at once) before it starts a new one, so no fill
// arrives twice; stop_account_stream stops the stream and its keep-alive and clears the
// client's `listen_key`. The stream task follows its own key with the keep-alive: whenever it
// stores a key other than the one being renewed, the keep-alive starts over for the new key.
// Clearing `listen_key` from elsewhere also ends the task, at its next stop test (after the
// current connection, or at the next cycle).
//
// Each task has a control channel (the market stream's, see market_stream.hpp) whose sending
// end the client keeps in `account_ws_control`; "disconnect", or the channel closing, ends
// the connection and every wait of the task at once. A per-task stop flag makes an ended
// task leave alone the slots that its successor fills.
//
// A connection that leaves a ping unanswered until the next one is due (30 s) is given up as
// dead ("account-ws-disconnected" with reason "timeout"), as is one that ends any other way.
// Once a later connection is up, "account-ws-resynced" tells both audiences that account
// events between the last frame heard on the lost connection and the new connection's
// handshake may be missing: {"gapStart": <Unix ms>, "gapEnd": <Unix ms>}. Whoever keeps
// account state reconciles it with the exchange on that event.
//
// While a connection is up (spot: once its subscription is answered) account_stream_live says
// so, and account_stream_epoch moves on whenever a connection comes up or ends: a reader that
// finds the stream live with the same epoch at two moments knows that no event was missed
// between them, so what the stream reports (open orders, positions, balances) needs no
// re-reading from the exchange in between.
//
// Every wait (the ban wait, the back-off, the 100 ms settling, the ping period) reads the
// client's clock.
//
// Locks: `account_ws_task`, then `account_ws_control` (both asynchronous), then a task's
// keep-alive slot or `listen_key` (plain, for a copy or an update only).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "binance/transport/app_services.hpp"
#include "binance/transport/client.hpp"
#include "binance/streams/listen_keys.hpp"
#include "binance/streams/market_stream.hpp"
#include "net/websocket.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

inline constexpr std::chrono::seconds kAccountPingInterval{30};
inline constexpr std::chrono::milliseconds kAccountSettleDelay{100};
// Published once a connection is up again after a lost one: account events may be missing.
inline constexpr std::string_view kAccountResyncedEvent = "account-ws-resynced";

// The sending end of a stream task's control channel, as `account_ws_control` holds it.
// Dropping it closes the channel, which stops the task.
struct AccountStreamControl {
  explicit AccountStreamControl(std::shared_ptr<MarketStreamControl> channel_) : channel(std::move(channel_)) {}
  std::shared_ptr<MarketStreamControl> channel;
};

// One stream task, as `account_ws_task` holds it (the newest start's).
struct AccountStreamTask {
  std::atomic<bool> stopped{false};  // set by a stop or by the next start
  std::atomic<bool> ended{false};    // the task has returned
  OrderManagerPtr order_manager;     // handed to every keep-alive of this stream
  // The keep-alive this stream runs, with the key it renews (none: not running).
  Locked<std::optional<KeepAliveHandle>> keep_alive;
};

// Starts the stream (and, when a listen key is stored, its keep-alive) on the caller's
// executor after stopping an earlier one; returns at once. Fails with "API credentials not
// set" when the client holds none, and then changes nothing.
runtime::Task<Status> start_account_stream(BinanceClient client, OrderManagerPtr order_manager);

// Stops the stream and its keep-alive and clears `listen_key`. Never fails; without a stream
// it only clears the key.
runtime::Task<Status> stop_account_stream(BinanceClient client);
// The same, answering the listen key it took out of `listen_key` (none when none was held),
// for a caller that closes it on the exchange.
runtime::Task<std::optional<std::string>> stop_account_stream_taking_key(BinanceClient client);

// The task body: cycles of listen key, connection and delay until a stop.
runtime::Task<void> run_account_stream(EventEmitters emitters, BinanceClient client,
                                       std::shared_ptr<AccountStreamTask> task,
                                       detail::ControlReceiverSlot control);

// How one connection ended.
enum class AccountConnectionEnd { ended, stopped };

// Everything one connection works with.
struct AccountConnection {
  EventEmitters emitters;
  BinanceClient client;
  std::shared_ptr<AccountStreamTask> task;
  detail::ControlReceiverSlot control;
  std::string url;          // with the listen key
  std::string url_for_log;  // the same without it
  std::string listen_key;
  std::string market_type;
  net::WebSocketOptions ws_options;
  // Set when an earlier connection of the task was lost: the Unix ms of the last frame heard
  // on it. The connection then publishes `account-ws-resynced` once it is up.
  std::optional<std::int64_t> gap_start_ms;
  // Spot: the connection is the WebSocket API's; it sends the signed subscription first and
  // is live (account-ws-connected) once the exchange has answered it.
  bool subscribe = false;
};

// What one connection saw, for the next one's gap report.
struct AccountConnectionTrace {
  bool established = false;        // the handshake succeeded (spot: the subscription too)
  std::int64_t last_heard_ms = 0;  // Unix ms of the last frame received, else of the handshake
};

// One connection: connects, publishes `account-ws-connected` (and `account-ws-resynced`
// after a lost one), pings every 30 s and hands every text message to handle_account_message
// until the exchange closes, a read or a ping fails, a ping goes unanswered for 30 s, or the
// control channel stops it. An error only for a URL that does not parse and a failed
// handshake. `trace`, when given, is filled as the connection goes.
runtime::Task<Result<AccountConnectionEnd>> run_account_connection(const AccountConnection& connection,
                                                                   AccountConnectionTrace* trace = nullptr);

// Whether the client's account stream has a connection up.
bool account_stream_live(const BinanceClient& client);
// Moves on whenever a connection of the stream comes up or ends.
std::uint64_t account_stream_epoch(const BinanceClient& client);

// 2^min(attempt, 5) seconds, at most 30: 1, 2, 4, 8, 16, 30, 30, ...
std::chrono::seconds account_reconnect_delay(std::uint32_t attempt);

// Seconds to sleep while a ban is in force: (end - now) / 1000 + 2 for an end still ahead
// (`stored_ban_until` as the ban state stores it: seconds or ms), else 30.
std::int64_t account_ban_wait_seconds(std::int64_t stored_ban_until, std::int64_t now_ms);

// "<private stream base>/ws/" + key for the market type.
std::string account_stream_url(std::string_view market_type, std::string_view listen_key);

}  // namespace quorvel::binance
