// The user data stream task: listen key, one connection at a time, back-off and ban waits,
// and its start and stop.

#include "binance/streams/account_stream.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "binance/streams/account_messages.hpp"
#include "binance/streams/user_data_subscription.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/signing.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::binance {

namespace asio = boost::asio;
using nlohmann::json;

// --- Pieces ----------------------------------------------------------------------------------

bool account_stream_live(const BinanceClient& client) { return client->account_stream_link.get().live; }

std::uint64_t account_stream_epoch(const BinanceClient& client) { return client->account_stream_link.get().epoch; }

std::chrono::seconds account_reconnect_delay(std::uint32_t attempt) {
  const std::uint32_t exponent = std::min<std::uint32_t>(attempt, 5);
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << exponent, 30));
}

std::int64_t account_ban_wait_seconds(std::int64_t stored_ban_until, std::int64_t now_ms) {
  const std::int64_t end = normalize_ban_end_ms(stored_ban_until);
  if (end > now_ms) return (end - now_ms) / 1000 + 2;
  return 30;
}

std::string account_stream_url(std::string_view market_type, std::string_view listen_key) {
  std::string url = ws_base_url_for(market_type, "private");
  url += "/ws/";
  url += listen_key;
  return url;
}

namespace {

void publish_disconnected(const EventEmitters& emitters, const json& payload) {
  emit(emitters, "account-ws-disconnected", payload);
}

void publish_disconnected_reason(const EventEmitters& emitters, std::string_view reason) {
  json payload = json::object();
  payload["reason"] = std::string(reason);
  publish_disconnected(emitters, payload);
}

// True when a control outcome stops the task: "disconnect", or the channel closed.
bool is_stop(const detail::ControlOutcome& outcome) {
  return outcome.taken && (!outcome.message || *outcome.message == kDisconnectMessage);
}

// Sleeps `delay` on the client's clock; false when the task was stopped first (then at once).
runtime::Task<bool> pause(runtime::Clock& clock, const detail::ControlReceiverSlot& control,
                          const AccountStreamTask& task, runtime::Clock::duration delay) {
  const runtime::Clock::time_point deadline = clock.monotonic() + delay;
  for (;;) {
    if (task.stopped.load()) co_return false;
    const runtime::Clock::time_point now = clock.monotonic();
    const runtime::Clock::duration left = deadline > now ? deadline - now : runtime::Clock::duration::zero();
    detail::ControlOutcome outcome = co_await detail::wait_control(clock, control, left);
    if (is_stop(outcome)) co_return false;
    if (!outcome.taken) co_return !task.stopped.load();
    // Another text: the rest of the delay.
  }
}

// Ends the task's keep-alive: its handle goes outside the lock, which closes its channel.
void stop_keep_alive(AccountStreamTask& task) {
  std::optional<KeepAliveHandle> keep_alive;
  task.keep_alive.with([&](std::optional<KeepAliveHandle>& slot) { keep_alive = std::exchange(slot, std::nullopt); });
}

// Stops the task in the slots (the caller holds both slot locks): its flag, then its
// connection ("disconnect" and the channel closed), then its keep-alive.
runtime::Task<void> stop_task_locked(std::shared_ptr<AccountStreamTask>& task_slot,
                                     std::shared_ptr<AccountStreamControl>& control_slot) {
  std::shared_ptr<AccountStreamTask> task = std::move(task_slot);
  task_slot.reset();
  std::shared_ptr<AccountStreamControl> control = std::move(control_slot);
  control_slot.reset();
  if (task) task->stopped.store(true);
  if (control && control->channel) {
    std::shared_ptr<MarketStreamControl> sender = control->channel;
    auto sending = sender->send(std::string(kDisconnectMessage));
    Status sent = co_await std::move(sending);
    (void)sent;  // the task has already ended
  }
  control.reset();  // closes the channel once the task has read it
  if (task) stop_keep_alive(*task);
}

// Makes the task's keep-alive renew `listen_key` (ends the one of another key, starts one).
// Nothing when the task has been stopped or the client holds no credentials.
void follow_key_with_keep_alive(const runtime::Executor& executor, const BinanceClient& client,
                                AccountStreamTask& task, const std::string& listen_key,
                                const std::string& market_type) {
  std::optional<BinanceCredentials> credentials = get_credentials(client);
  if (!credentials) return;
  std::optional<KeepAliveHandle> replaced;
  task.keep_alive.with([&](std::optional<KeepAliveHandle>& slot) {
    if (task.stopped.load()) return;
    if (slot && slot->listen_key == listen_key) return;
    ListenKeyKeepAlive keep_alive;
    keep_alive.listen_key = listen_key;
    keep_alive.credentials = std::move(*credentials);
    keep_alive.app_handle = client->app_handle.get();
    keep_alive.order_manager = task.order_manager;
    keep_alive.market_type = market_type;
    keep_alive.shared = client.shared_handle();
    replaced = std::exchange(slot, spawn_listen_key_keep_alive(executor, std::move(keep_alive)));
  });
  // `replaced` goes here, outside the lock: the keep-alive of the old key ends.
}

// Ids of the subscription requests, unique in the process (an answer names its request).
std::atomic<std::uint64_t> next_request_id{1};

// The stop test: the task's own flag, or `listen_key` emptied after it held a key.
bool stop_requested(const BinanceClient& client, const AccountStreamTask& task, bool held_key) {
  if (task.stopped.load()) return true;
  if (!held_key) return false;
  return client->listen_key.with([](const std::optional<std::string>& key) { return !key.has_value(); });
}

}  // namespace

// --- One connection --------------------------------------------------------------------------

runtime::Task<Result<AccountConnectionEnd>> run_account_connection(const AccountConnection& connection,
                                                                   AccountConnectionTrace* trace) {
  runtime::Clock& clock = connection.client.clock();
  AccountConnectionTrace local_trace;
  if (!trace) trace = &local_trace;
  const AccountStreamTask& task = *connection.task;
  log::info(kLogTarget, "🔌 Account WebSocket task başlatıldı: {}", connection.url_for_log);

  auto parsed = boost::urls::parse_uri(connection.url);
  if (!parsed) {
    const std::string cause = redact_listen_key(parsed.error().message(), connection.listen_key);
    log::error(kLogTarget, "❌ Failed to parse WebSocket URL: {}", cause);
    co_return fail(cause);
  }

  auto executor = co_await asio::this_coro::executor;
  auto connecting = net::WebSocket::connect(executor, connection.url, connection.ws_options);
  Result<net::WebSocket> connected = co_await std::move(connecting);
  if (!connected) {
    const std::string cause = redact_listen_key(connected.error(), connection.listen_key);
    log::error(kLogTarget, "Failed to connect to account WebSocket: {}", cause);
    co_return fail(cause);
  }
  net::WebSocket ws = std::move(connected).value();
  if (task.stopped.load()) {
    ws.drop();
    co_return AccountConnectionEnd::stopped;
  }
  log::info(kLogTarget, "Account WebSocket connection established");
  trace->last_heard_ms = clock.now_ms();
  runtime::Clock::time_point last_heard = clock.monotonic();
  std::optional<runtime::Clock::time_point> last_ping_sent;

  // Spot: the subscription goes out first; the connection is live once it is answered.
  nlohmann::json request_id;
  bool subscribed = false;
  bool resync_clock = false;
  if (connection.subscribe) {
    std::optional<BinanceCredentials> credentials = get_credentials(connection.client);
    if (!credentials) {
      ws.drop();
      co_return fail("API credentials not set");
    }
    const std::uint64_t id = next_request_id.fetch_add(1);
    request_id = id;
    std::string request = subscribe_request(id, *credentials, get_timestamp(connection.client));
    auto sending = ws.send_text(std::move(request));
    Status sent = co_await std::move(sending);
    if (!sent) {
      log::error(kLogTarget, "❌ Spot user data stream subscription could not be sent: {}", sent.error());
      ws.drop();
      co_return fail(sent.error());
    }
    log::info(kLogTarget, "📨 Spot user data stream subscription sent");
  }

  // The reader task stands for the reading half: frames wait in its queue, and the writing
  // half (pings) is the connection itself.
  log::info(kLogTarget, "📍 Step 1: Splitting WebSocket stream...");
  auto frames = std::make_shared<detail::FrameQueue>();
  runtime::spawn(executor, detail::read_frames(ws, frames), "account stream reader");
  log::info(kLogTarget, "✅ Step 1 complete: Stream split successful");

  // The stream is live: account-ws-connected, and after a lost connection the gap report.
  // The live flag is set first, so whoever acts on those events finds the stream up.
  std::optional<std::uint64_t> live_epoch;
  auto announce_live = [&connection, trace, &clock, &task, &live_epoch] {
    trace->established = true;
    if (!task.stopped.load()) {
      live_epoch = connection.client->account_stream_link.with([](AccountStreamLink& link) {
        link.live = true;
        return ++link.epoch;
      });
    }
    const std::int64_t live_since = clock.now_ms();
    json payload = json::object();
    // Events reach the core's feeds and snapshots, so the key is masked here as in the logs.
    payload["url"] = redact_listen_key(connection.url, connection.listen_key);
    emit(connection.emitters, "account-ws-connected", payload);
    if (connection.gap_start_ms) {
      // Whatever the exchange sent between the lost connection's last frame and now is gone:
      // the stream is live again from here, and the gap is for the account's owner to settle.
      json gap = json::object();
      gap["gapStart"] = *connection.gap_start_ms;
      gap["gapEnd"] = live_since;
      log::warn(kLogTarget, "🔁 Account WebSocket yeniden bağlandı: {} - {} arası hesap olayları kaçırılmış olabilir",
                *connection.gap_start_ms, live_since);
      emit(connection.emitters, kAccountResyncedEvent, gap);
    }
  };
  if (!connection.subscribe) {
    log::info(kLogTarget, "📍 Step 2: Emitting connection event...");
    announce_live();
    log::info(kLogTarget, "✅ Step 2 complete: Connection event emitted");
  }

  log::info(kLogTarget, "📍 Step 3: Initializing ping interval...");
  runtime::Clock::time_point next_tick_at = clock.monotonic();  // the first ping is due at once
  log::info(kLogTarget, "✅ Step 3 complete: Ping interval initialized");

  std::optional<AccountConnectionEnd> ending;
  log::info(kLogTarget, "⏳ Waiting 100ms for connection to stabilize...");
  bool settled = co_await pause(clock, connection.control, task, kAccountSettleDelay);
  if (!settled) {
    ending = AccountConnectionEnd::stopped;
  } else {
    log::info(kLogTarget, "✅ Connection stabilized");
    log::info(kLogTarget, "🔄 Entering WebSocket message loop...");
  }

  const detail::Strand strand = asio::make_strand(executor);
  while (!ending) {
    detail::FrameOutcome frame;
    detail::TickOutcome tick;
    detail::ControlOutcome control;
    std::vector<runtime::Task<void>> bodies;
    bodies.push_back(detail::take_frame(frames, &frame));
    bodies.push_back(detail::wait_tick(clock, next_tick_at, &tick));
    bodies.push_back(detail::read_control(connection.control, &control));
    auto racing = detail::race(strand, std::move(bodies));
    const std::vector<std::size_t> order = co_await std::move(racing);

    // Every operation that completed, first come first; once the connection has ended only
    // a stop still counts.
    for (std::size_t index : order) {
      if (index == 0) {
        if (ending || !frame.taken || !frame.frame) continue;
        Result<net::WebSocketMessage>& result = *frame.frame;
        log::info(kLogTarget, "📨 WebSocket event received");
        if (result) {
          last_heard = clock.monotonic();
          trace->last_heard_ms = clock.now_ms();
        }
        if (!result) {
          const std::string error = redact_listen_key(result.error(), connection.listen_key);
          log::error(kLogTarget, "Account WebSocket error: {}", error);
          json payload = json::object();
          payload["reason"] = "error";
          payload["error"] = error;
          publish_disconnected(connection.emitters, std::move(payload));
          ending = AccountConnectionEnd::ended;
          continue;
        }
        switch (result->kind) {
          case net::WebSocketMessage::Kind::text: {
            log::info(kLogTarget, "📨 Text message received ({} bytes)", result->data.size());
            if (!connection.subscribe) {
              Status handled = handle_account_message(result->data, connection.emitters, connection.market_type);
              if (!handled)
                log::error(kLogTarget, "Error handling account WebSocket message: {}",
                           redact_listen_key(handled.error(), connection.listen_key));
              break;
            }
            Result<SubscriptionFrame> read = read_subscription_frame(result->data);
            if (!read) {
              log::error(kLogTarget, "Error handling account WebSocket message: {}", read.error());
              break;
            }
            if (read->kind == SubscriptionFrame::Kind::answer) {
              if (read->id != request_id) {
                log::warn(kLogTarget, "⚠️ Spot user data stream: answer to an unknown request");
              } else if (read->status == 200 && read->subscription_id) {
                subscribed = true;
                log::info(kLogTarget, "✅ Spot user data stream subscribed (subscriptionId {})", *read->subscription_id);
                announce_live();
              } else {
                const std::string refusal = subscription_refusal_text(*read);
                log::error(kLogTarget, "❌ {}", refusal);
                json payload = json::object();
                payload["reason"] = "subscription_refused";
                payload["error"] = refusal;
                publish_disconnected(connection.emitters, std::move(payload));
                resync_clock = read->error_code == -1021;  // our clock is off the exchange's
                ending = AccountConnectionEnd::ended;
              }
            } else if (read->kind == SubscriptionFrame::Kind::event) {
              const std::string preview = account_message_preview(result->data);
              log::warn(kLogTarget, "📨 Account WebSocket mesajı alındı ({} bytes): {}", result->data.size(), preview);
              handle_account_event(read->event, preview, connection.emitters, connection.market_type);
            } else if (read->kind == SubscriptionFrame::Kind::terminated) {
              // The exchange ended the subscription: a new connection subscribes anew.
              log::warn(kLogTarget, "⚠️ Spot user data stream subscription terminated by the exchange");
              publish_disconnected_reason(connection.emitters, "terminated");
              ending = AccountConnectionEnd::ended;
            } else {
              log::warn(kLogTarget, "⚠️ Unknown spot account WebSocket frame: {}", account_message_preview(result->data));
            }
            break;
          }
          case net::WebSocketMessage::Kind::pong:
            log::info(kLogTarget, "🏓 PONG received - WebSocket is ALIVE");
            break;
          case net::WebSocketMessage::Kind::close:
            publish_disconnected_reason(connection.emitters, "closed");
            ending = AccountConnectionEnd::ended;
            break;
          case net::WebSocketMessage::Kind::binary:
            break;
        }
      } else if (index == 1) {
        if (ending || !tick.taken) continue;
        next_tick_at += kAccountPingInterval;
        // Nothing heard since the last ping, a whole ping period ago: a half-open connection
        // fails no read, and its ping writes can go on succeeding into the send buffer for
        // minutes while the exchange's events are lost. Give it up and connect anew.
        // A subscription still unanswered a whole ping period on is given up the same way.
        const bool unanswered = connection.subscribe && !subscribed && last_ping_sent;
        if (last_ping_sent && (last_heard < *last_ping_sent || unanswered)) {
          if (last_heard < *last_ping_sent)
            log::warn(kLogTarget, "⏱️ Account WebSocket timeout: {}s içinde pong gelmedi, bağlantı kapatılıyor",
                      static_cast<std::int64_t>(kAccountPingInterval.count()));
          else
            log::warn(kLogTarget, "⏱️ Spot user data stream subscription unanswered for {}s, reconnecting",
                      static_cast<std::int64_t>(kAccountPingInterval.count()));
          publish_disconnected_reason(connection.emitters, "timeout");
          ending = AccountConnectionEnd::ended;
          continue;
        }
        last_ping_sent = clock.monotonic();
        log::info(kLogTarget, "🏓 Sending ping to keep connection alive");
        std::string empty;
        auto pinging = ws.send_ping(std::move(empty));
        Status pinged = co_await std::move(pinging);
        if (!pinged) {
          log::error(kLogTarget, "❌ Account WebSocket ping gönderimi başarısız: {}",
                     redact_listen_key(pinged.error(), connection.listen_key));
          publish_disconnected_reason(connection.emitters, "ping_failed");
          ending = AccountConnectionEnd::ended;
        }
      } else {
        if (is_stop(control)) ending = AccountConnectionEnd::stopped;
        // Any other text is not ours: the connection goes on.
      }
    }
  }

  ws.drop();  // no closing handshake of our own
  frames->close();
  // Down again, unless a newer connection has come up meanwhile (it owns the flag now).
  if (live_epoch) {
    connection.client->account_stream_link.with([&](AccountStreamLink& link) {
      if (link.epoch != *live_epoch) return;
      link.live = false;
      ++link.epoch;
    });
  }
  if (resync_clock) {
    auto syncing = sync_server_time(connection.client);
    Result<std::int64_t> synced = co_await std::move(syncing);
    if (!synced) log::warn(kLogTarget, "⚠️ Server time sync failed: {}", synced.error());
  }
  co_return *ending;
}

// --- The stream task -------------------------------------------------------------------------

namespace {

// Steps 6-9: the attempt's line and reconnect event, then one connection; a connection that
// was up leaves the start of the next gap in `gap_start_ms`.
runtime::Task<Result<AccountConnectionEnd>> connect_once(const AccountConnection& connection, std::uint32_t attempt,
                                                         std::optional<std::int64_t>& gap_start_ms) {
  log::warn(kLogTarget, "🔌 Connecting to account WebSocket (Attempt #{}): {}",
            static_cast<std::uint64_t>(attempt) + 1, connection.url_for_log);
  if (attempt != 0) {
    json payload = json::object();
    payload["attempt"] = static_cast<std::uint64_t>(attempt) + 1;
    emit(connection.emitters, "account-ws-reconnecting", payload);
  }
  AccountConnectionTrace trace;
  auto running = run_account_connection(connection, &trace);
  Result<AccountConnectionEnd> end = co_await std::move(running);
  if (trace.established) gap_start_ms = trace.last_heard_ms;  // reported by the next one
  co_return end;
}

// Steps 10-11 after a connection: the end's events, the stop test and the reconnect delay.
// False when the task ends.
runtime::Task<bool> after_connection(const EventEmitters& emitters, const BinanceClient& client,
                                     const detail::ControlReceiverSlot& control, const AccountStreamTask& task,
                                     bool held_key, std::uint32_t& attempt, const Result<AccountConnectionEnd>& end) {
  if (!end) {
    log::error(kLogTarget, "❌ Account WebSocket connection error: {}", log::escape_for_log(end.error()));
  } else {
    log::info(kLogTarget, "✅ Account WebSocket connection closed cleanly.");
  }
  if (end && *end == AccountConnectionEnd::stopped) {
    // Stopped, not lost: no reconnect follows.
    publish_disconnected_reason(emitters, "manual");
    log::info(kLogTarget, "✅ Account WebSocket retry loop terminated: Manual disconnect detected after socket closure.");
    co_return false;
  }
  {
    json payload = json::object();
    payload["reason"] = "error_reconnecting";
    payload["attempt"] = static_cast<std::uint64_t>(attempt) + 1;
    publish_disconnected(emitters, std::move(payload));
  }

  // 10. Stop test.
  if (stop_requested(client, task, held_key)) {
    log::info(kLogTarget, "✅ Account WebSocket retry loop terminated: Manual disconnect detected after socket closure.");
    co_return false;
  }

  // 11. Reconnect delay.
  const std::chrono::seconds delay = account_reconnect_delay(attempt);
  log::warn(kLogTarget, "⏳ Account WebSocket disconnected. Reconnecting in {} seconds...",
            static_cast<std::int64_t>(delay.count()));
  const bool waited = co_await pause(client.clock(), control, task, delay);
  if (!waited) {
    log::info(kLogTarget, "✅ Account WebSocket retry loop terminated: Manual disconnect detected.");
    co_return false;
  }
  if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
  co_return true;
}

}  // namespace

runtime::Task<void> run_account_stream(EventEmitters emitters, BinanceClient client,
                                       std::shared_ptr<AccountStreamTask> task,
                                       detail::ControlReceiverSlot control) {
  runtime::Clock& clock = client.clock();
  ExchangeShared& shared = client.shared();
  auto executor = co_await asio::this_coro::executor;
  net::WebSocketOptions ws_options;
  ws_options.ca_file = detail::stream_ca_file(client);

  // A listen key stored before the start counts as held: emptying it is a stop.
  bool held_key = client->listen_key.with([](const std::optional<std::string>& key) { return key.has_value(); });
  std::uint32_t attempt = 0;
  // The last frame heard on a lost connection, until a later connection is up.
  std::optional<std::int64_t> gap_start_ms;

  for (;;) {
    // 1. Stop test. The first creation failing on a client that never held a key leaves the
    // slot empty without any stop: that is retried.
    if (stop_requested(client, *task, held_key) && (attempt != 0 || task->stopped.load())) {
      log::info(kLogTarget, "✅ Account WebSocket retry loop terminated: Manual disconnect detected.");
      break;
    }

    // 2. Ban wait: no request while the exchange bans us.
    if (shared.global_ban_active.load()) {
      const std::int64_t wait_s = account_ban_wait_seconds(shared.global_ban_until_ms.load(), clock.now_ms());
      log::warn(kLogTarget, "🚫 Ban aktif! Account WS reconnect döngüsü {} saniye uyuyacak (Binance'e istek ATILMAYACAK).",
                wait_s);
      const bool waited = co_await pause(clock, control, *task, std::chrono::seconds(wait_s));
      if (!waited) {
        log::info(kLogTarget, "✅ Account WebSocket retry loop terminated: Manual disconnect detected.");
        break;
      }
      continue;
    }

    // Spot: no listen key; every connection subscribes on the WebSocket API.
    if (is_spot(get_market_type(client))) {
      AccountConnection connection{emitters, client, task, control, spot_ws_api_url(), spot_ws_api_url(),
                                   std::string(), "spot", ws_options, gap_start_ms, true};
      auto connecting = connect_once(connection, attempt, gap_start_ms);
      Result<AccountConnectionEnd> end = co_await std::move(connecting);
      auto finishing = after_connection(emitters, client, control, *task, held_key, attempt, end);
      const bool go_on = co_await std::move(finishing);
      if (!go_on) break;
      continue;
    }

    // 3. The listen key.
    Result<std::string> created = co_await create_listen_key(client);
    if (!created) {
      log::error(kLogTarget, "❌ Failed to create listen key for Account WS: {}. Retrying...",
                 log::escape_for_log(created.error()));
      const bool waited = co_await pause(clock, control, *task, account_reconnect_delay(attempt));
      if (!waited) {
        log::info(kLogTarget, "✅ Account WebSocket retry loop terminated: Manual disconnect detected.");
        break;
      }
      if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
      continue;
    }
    const std::string listen_key = std::move(created).value();

    // 4. Stored under the slot's lock together with the stop test, so a stopped task never
    // overwrites the key of the stream that replaced it.
    const bool stored = client->listen_key.with([&](std::optional<std::string>& slot) {
      if (task->stopped.load()) return false;
      slot = listen_key;
      return true;
    });
    if (!stored) {
      log::info(kLogTarget, "✅ Account WebSocket retry loop terminated: Manual disconnect detected.");
      break;
    }
    held_key = true;

    // 5. The address, and the keep-alive following this key.
    const std::string market_type = get_market_type(client);
    follow_key_with_keep_alive(executor, client, *task, listen_key, market_type);
    AccountConnection connection{emitters,
                                 client,
                                 task,
                                 control,
                                 account_stream_url(market_type, listen_key),
                                 ws_base_url_for(market_type, "private") + "/ws/",
                                 listen_key,
                                 market_type,
                                 ws_options,
                                 gap_start_ms};
    // 6-9. One connection (the control channel is the task's own since its start).
    auto connecting = connect_once(connection, attempt, gap_start_ms);
    Result<AccountConnectionEnd> end = co_await std::move(connecting);
    auto finishing = after_connection(emitters, client, control, *task, held_key, attempt, end);
    const bool go_on = co_await std::move(finishing);
    if (!go_on) break;
  }

  // The keep-alive renews this stream's key: it ends with the stream.
  stop_keep_alive(*task);
  task->ended.store(true);
}

namespace {

runtime::Task<void> account_task_main(EventEmitters emitters, BinanceClient client,
                                      std::shared_ptr<AccountStreamTask> task, detail::ControlReceiverSlot control) {
  auto body = run_account_stream(std::move(emitters), std::move(client), std::move(task), std::move(control));
  co_await std::move(body);
}

}  // namespace

// --- Start and stop --------------------------------------------------------------------------

runtime::Task<Status> start_account_stream(BinanceClient client, OrderManagerPtr order_manager) {
  if (!get_credentials(client)) co_return fail("API credentials not set");
  EventEmitters emitters = get_event_emitters(client);
  auto executor = co_await asio::this_coro::executor;

  auto task = std::make_shared<AccountStreamTask>();
  task->order_manager = std::move(order_manager);
  MarketControlChannel channel = make_market_control_channel();

  {
    auto task_slot = co_await client->account_ws_task.lock();
    auto control_slot = co_await client->account_ws_control.lock();
    // One stream per client: the earlier one ends now, with its keep-alive.
    auto stopping = stop_task_locked(*task_slot, *control_slot);
    co_await std::move(stopping);

    *task_slot = task;
    *control_slot = std::make_shared<AccountStreamControl>(std::move(channel.sender));

    // The key stored before this start gets its keep-alive now; the task moves it on to
    // the key it stores itself.
    std::optional<std::string> stored_key = client->listen_key.get();
    const bool has_credentials = get_credentials(client).has_value();
    if (stored_key && has_credentials && !is_spot(get_market_type(client)))
      follow_key_with_keep_alive(executor, client, *task, *stored_key, get_market_type(client));

    runtime::spawn(executor, account_task_main(emitters, client, task, std::move(channel.receiver)),
                   "account stream");
  }

  log::info(kLogTarget, "Account WebSocket connection initiated");
  co_return Status();
}

runtime::Task<std::optional<std::string>> stop_account_stream_taking_key(BinanceClient client) {
  {
    auto task_slot = co_await client->account_ws_task.lock();
    auto control_slot = co_await client->account_ws_control.lock();
    auto stopping = stop_task_locked(*task_slot, *control_slot);
    co_await std::move(stopping);
  }
  // After the flag: a task that has not seen it yet cannot store its key any more.
  std::optional<std::string> key =
      client->listen_key.with([](std::optional<std::string>& slot) { return std::exchange(slot, std::nullopt); });
  co_return key;
}

runtime::Task<Status> stop_account_stream(BinanceClient client) {
  auto stopping = stop_account_stream_taking_key(std::move(client));
  co_await std::move(stopping);
  co_return Status();
}

}  // namespace quorvel::binance
