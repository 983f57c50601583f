// The market stream task: the retry loop, one connection at a time, and the start and stop
// through the control channel.

#include "binance/streams/market_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/strand_handoff.hpp"
#include "runtime/wait_list.hpp"
#include "settings.hpp"
#include "security/text.hpp"

namespace quorvel::binance {

namespace asio = boost::asio;
using nlohmann::json;

// --- Control channel -----------------------------------------------------------------------

namespace detail {
struct ControlChannelState {
  explicit ControlChannelState(std::size_t capacity_) : capacity(capacity_) {}
  std::mutex mutex;
  std::deque<std::string> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_gone = false;
  runtime::detail::WaitList readable;  // the receiver waiting for a message
  runtime::detail::WaitList room;      // senders waiting for room
};
}  // namespace detail

MarketControlReceiver::MarketControlReceiver(std::shared_ptr<detail::ControlChannelState> state)
    : state_(std::move(state)) {}

MarketControlReceiver& MarketControlReceiver::operator=(MarketControlReceiver&& other) noexcept {
  if (this != &other) {
    MarketControlReceiver gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

MarketControlReceiver::~MarketControlReceiver() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->receiver_gone = true;
    state_->queue.clear();
  }
  state_->room.notify_all();
}

ControlPoll MarketControlReceiver::try_recv() {
  ControlPoll poll;
  if (!state_) {
    poll.kind = ControlPoll::Kind::closed;
    return poll;
  }
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->queue.empty()) {
      poll.kind = ControlPoll::Kind::message;
      poll.text = std::move(state_->queue.front());
      state_->queue.pop_front();
    } else if (state_->senders == 0) {
      poll.kind = ControlPoll::Kind::closed;
      return poll;
    } else {
      return poll;
    }
  }
  state_->room.notify_all();
  return poll;
}

runtime::Task<std::optional<std::string>> MarketControlReceiver::recv() {
  std::shared_ptr<detail::ControlChannelState> state = state_;
  if (!state) co_return std::nullopt;
  for (;;) {
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!state->queue.empty()) {
      std::string text = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      state->room.notify_all();
      co_return text;
    }
    if (state->senders == 0) co_return std::nullopt;
    // Throws operation_aborted when cancelled before a wake-up: the message stays queued.
    co_await state->readable.wait(lock);
  }
}

MarketStreamControl::MarketStreamControl(std::shared_ptr<detail::ControlChannelState> state_)
    : state(std::move(state_)) {}

MarketStreamControl::~MarketStreamControl() {
  if (!state) return;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    --state->senders;
  }
  state->readable.notify_all();
}

runtime::Task<Status> MarketStreamControl::send(std::string text) {
  std::shared_ptr<detail::ControlChannelState> st = state;
  for (;;) {
    std::unique_lock<std::mutex> lock(st->mutex);
    if (st->receiver_gone) co_return fail("channel closed");
    if (st->queue.size() < st->capacity) {
      st->queue.push_back(std::move(text));
      lock.unlock();
      st->readable.notify_all();
      co_return Status();
    }
    co_await st->room.wait(lock);
  }
}

MarketControlChannel make_market_control_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ControlChannelState>(capacity);
  MarketControlChannel channel;
  channel.sender = std::make_shared<MarketStreamControl>(state);
  channel.receiver = std::make_shared<runtime::AsyncLocked<MarketControlReceiver>>(state);
  return channel;
}

// --- Pieces of the start -------------------------------------------------------------------

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The symbol as its streams name it: lower case, and every byte but a letter, a digit and
// "-._~" percent-encoded. The exchange lists symbols that are not plain ASCII, and the lists
// are the user's texts: unencoded, such a symbol made the address unparsable (no stream for
// any symbol, a retry every 30 s) or, with "#", "/" or "&", changed the streams it asks for.
std::string stream_symbol(std::string_view symbol) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(symbol.size());
  for (char ch : security::ascii_lower(symbol)) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> complete_market_symbols(std::vector<std::string> symbols) {
  for (const char* required : {"BTCUSDT", "ETHUSDT", "BNBUSDT"}) {
    const bool present = std::any_of(symbols.begin(), symbols.end(),
                                     [&](const std::string& s) { return security::ascii_upper(s) == required; });
    if (!present) symbols.emplace_back(required);
  }
  return symbols;
}

std::vector<std::string> market_stream_names(const std::vector<std::string>& symbols,
                                             std::string_view interval, std::string_view market_type) {
  std::vector<std::string> streamed;
  for (const auto& symbol : symbols) {
    if (market_type == "futures" && ends_with(security::ascii_upper(symbol), "TRY")) continue;
    streamed.push_back(stream_symbol(symbol));
  }
  std::vector<std::string> names;
  names.reserve(streamed.size() * 2);
  for (const auto& symbol : streamed) names.push_back(symbol + "@ticker");
  for (const auto& symbol : streamed) names.push_back(symbol + "@kline_" + std::string(interval));
  return names;
}

std::string market_stream_url(std::string_view market_type, const std::vector<std::string>& names) {
  std::string url = ws_base_url_for(market_type, "market") + "/stream?streams=";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) url += '/';
    url += names[i];
  }
  return url;
}

std::chrono::milliseconds market_reconnect_delay(std::uint32_t attempt) {
  const std::uint32_t exponent = std::min<std::uint32_t>(attempt, 5);
  return std::chrono::milliseconds(std::min<std::int64_t>(1000LL << exponent, 30000));
}

// --- The stream task -----------------------------------------------------------------------

namespace {

json lifecycle_payload(std::uint64_t connection_id) {
  json payload = json::object();
  payload["connectionId"] = connection_id;
  return payload;
}

void publish_disconnected(const MarketStreamTask& task, std::string_view reason,
                          const std::optional<std::string>& error = std::nullopt) {
  json payload = lifecycle_payload(task.connection_id);
  payload["reason"] = std::string(reason);
  if (error) payload["error"] = *error;
  emit(task.emitters, "ws-disconnected", payload);
}

// market_ws_active follows the connection of the newest start only, so an ending older task
// never clears the flag of its successor.
void set_active(const MarketStreamTask& task, bool active) {
  if (task.client->ws_connection_counter.load() == task.connection_id)
    task.client->market_ws_active.store(active);
}

}  // namespace

// --- Racing operations ---------------------------------------------------------------------
//
// A connection waits for whichever comes first of the next frame, the ping tick and a
// control message; the retry wait for the end of its delay or a control message. Each such
// wait is a race: the operations run as coroutines on one strand, the first to end cancels
// the others, and the race is over when every one has ended. Results that completed anyway
// are still handed over, so no frame and no "disconnect" is lost to the race.
//
// Asio's parallel_group is not used: with Boost 1.81's co_spawn, a coroutine cancelled
// before its body starts (or one that ends without suspending after a cancellation) throws
// out of its entry point and never completes, and the group then waits forever. Here a
// cancellation is only emitted to an operation whose body has started and not ended; one
// that has not started sees a flag and does nothing; and every body runs with thrown
// cancellations off, so the entry point can always complete.

namespace detail {
namespace {

// What the caller reads once every body has ended.
struct RaceResult {
  std::vector<std::size_t> order;  // bodies that ran, in the order they ended
  bool completed = false;          // a body ran to its end without being cancelled
};

struct RaceState final : runtime::detail::HandOff {
  struct Op {
    bool started = false;
    bool ended = false;
    bool cancelled = false;
    asio::cancellation_signal signal;
  };
  RaceState(const Strand& strand, std::size_t n)
      : HandOff(strand), ops(new Op[n]), count(n), remaining(n), result(std::make_shared<RaceResult>()) {}

  // From the first body to end, or from the caller when it is cancelled: every other body
  // that has not ended is cancelled (one that has not started never will).
  void cancel_all_but(std::optional<std::size_t> keep) {
    decided = true;
    for (std::size_t j = 0; j < count; ++j) {
      if (keep && j == *keep) continue;
      Op& other = ops[j];
      other.cancelled = true;
      if (other.started && !other.ended) other.signal.emit(asio::cancellation_type::terminal);
    }
  }
  void cancel() override { cancel_all_but(std::nullopt); }

  std::unique_ptr<Op[]> ops;
  std::size_t count;
  std::size_t remaining;  // entry points not yet completed
  bool decided = false;
  std::shared_ptr<RaceResult> result;  // the caller keeps it past the race
};

// Runs on the strand.
runtime::Task<void> run_raced(std::shared_ptr<RaceState> race, std::size_t index, runtime::Task<void> body) {
  co_await asio::this_coro::throw_if_cancelled(false);
  RaceState::Op& op = race->ops[index];
  op.started = true;
  if (!op.cancelled) {
    try {
      co_await std::move(body);
      race->result->completed = true;
    } catch (...) {
      // cancelled: the body has taken nothing
    }
    race->result->order.push_back(index);
  }
  op.ended = true;
  if (!race->decided) race->cancel_all_but(index);
}

// Completion of one raced coroutine (on the strand). Holds the race until the coroutine's
// entry point is completely done with its cancellation slot.
struct RacedDone {
  std::shared_ptr<RaceState> race;
  void operator()(std::exception_ptr) const {
    if (--race->remaining == 0) race->finish();
  }
};

}  // namespace

// Runs the bodies against each other; gives the indexes of the bodies that ran to their
// end, first finisher first. The bodies write into their caller's frame, so this returns (or
// throws) only once every body has ended: a cancellation of the caller is handed to the strand
// and cancels them there (see runtime/strand_handoff.hpp).
runtime::Task<std::vector<std::size_t>> race(Strand strand, std::vector<runtime::Task<void>> bodies) {
  auto race_state = std::make_shared<RaceState>(strand, bodies.size());
  std::shared_ptr<RaceResult> result = race_state->result;
  std::weak_ptr<runtime::detail::HandOff> weak_race = race_state;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    RacedDone on_done{race_state};
    asio::co_spawn(strand, run_raced(race_state, i, std::move(bodies[i])),
                   asio::bind_cancellation_slot(race_state->ops[i].signal.slot(), std::move(on_done)));
  }
  if (bodies.empty()) race_state->finish();  // on its strand's context: nobody else has it yet
  race_state.reset();  // the bodies own the race now

  const bool throws_on_cancel = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await runtime::detail::wait_for_end(std::move(weak_race));
  co_await asio::this_coro::throw_if_cancelled(throws_on_cancel);
  // Cancelled: bodies that still ran to their end hand their results over (the caller's next
  // wait throws); with none, the race passes the cancellation on.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (throws_on_cancel && !result->completed && cancellation.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(result->order);
}

// Reads until the connection ends (a close, a read failure, or the drop at the end of the
// connection); the last frame it queues is the close or the failure.
runtime::Task<void> read_frames(net::WebSocket ws, std::shared_ptr<FrameQueue> queue) {
  for (;;) {
    Result<net::WebSocketMessage> frame = co_await ws.receive();
    const bool last = !frame || frame->kind == net::WebSocketMessage::Kind::close;
    for (;;) {
      std::unique_lock<std::mutex> lock(queue->mutex);
      if (queue->closed) co_return;
      if (queue->frames.size() < FrameQueue::kCapacity) {
        queue->frames.push_back(std::move(frame));
        lock.unlock();
        queue->readable.notify_all();
        break;
      }
      co_await queue->room.wait(lock);
    }
    if (last) co_return;
  }
}

runtime::Task<void> take_frame(std::shared_ptr<FrameQueue> queue, FrameOutcome* out) {
  for (;;) {
    std::unique_lock<std::mutex> lock(queue->mutex);
    if (!queue->frames.empty()) {
      out->frame.emplace(std::move(queue->frames.front()));
      queue->frames.pop_front();
      out->taken = true;
      lock.unlock();
      queue->room.notify_all();
      co_return;
    }
    // Throws operation_aborted when cancelled before a frame came: nothing is taken.
    co_await queue->readable.wait(lock);
  }
}

runtime::Task<void> wait_tick(runtime::Clock& clock, runtime::Clock::time_point deadline, TickOutcome* out) {
  co_await clock.sleep_until(deadline);
  out->taken = true;
}

runtime::Task<void> read_control(std::shared_ptr<runtime::AsyncLocked<MarketControlReceiver>> control,
                                 ControlOutcome* out) {
  auto receiver = co_await control->lock();
  std::optional<std::string> message = co_await receiver->recv();  // cancelled: stays queued
  out->taken = true;
  out->message = std::move(message);
}

// The next control message, or nothing when `delay` passed first.
runtime::Task<ControlOutcome> wait_control(runtime::Clock& clock, ControlReceiverSlot control,
                                           runtime::Clock::duration delay) {
  auto executor = co_await asio::this_coro::executor;
  ControlOutcome control_outcome;
  TickOutcome slept;
  std::vector<runtime::Task<void>> bodies;
  bodies.push_back(read_control(std::move(control), &control_outcome));
  bodies.push_back(wait_tick(clock, clock.monotonic() + delay, &slept));
  auto racing = race(asio::make_strand(executor), std::move(bodies));
  std::vector<std::size_t> order = co_await std::move(racing);
  (void)order;
  co_return control_outcome;
}

std::optional<std::filesystem::path> stream_ca_file(const BinanceClient& client) {
  const auto& override_options = client.shared().http_options_override;
  if (override_options && override_options->ca_file) return override_options->ca_file;
  std::string ca = settings::ca_bundle();
  if (!ca.empty()) return std::filesystem::path(ca);
  return std::nullopt;
}

}  // namespace detail

namespace {

runtime::Task<void> stream_task_main(MarketStreamTask task) {
  runtime::Task<Status> loop = run_market_websocket(std::move(task));
  Status done = co_await std::move(loop);
  (void)done;  // the loop always ends in success
}

}  // namespace

using detail::FrameOutcome;
using detail::FrameQueue;
using detail::Strand;
using detail::TickOutcome;
using detail::ControlOutcome;
using detail::race;
using detail::read_control;
using detail::read_frames;
using detail::stream_ca_file;
using detail::take_frame;
using detail::wait_control;
using detail::wait_tick;

runtime::Task<Result<MarketStreamEnd>> run_market_stream(const MarketStreamTask& task) {
  runtime::Clock& clock = task.client.clock();

  auto parsed = boost::urls::parse_uri(task.url);
  if (!parsed) {
    const std::string cause = parsed.error().message();
    log::error(kLogTarget, "❌ Failed to parse WebSocket URL: {}", cause);
    publish_disconnected(task, "url_parse_error", cause);
    co_return fail(cause);
  }
  const std::string url(parsed->buffer());

  {
    json payload = lifecycle_payload(task.connection_id);
    payload["url"] = url;
    payload["source"] = task.market_type;
    emit(task.emitters, "ws-connecting", payload);
  }

  auto executor = co_await asio::this_coro::executor;
  auto connecting = net::WebSocket::connect(executor, url, task.ws_options);
  Result<net::WebSocket> connected = co_await std::move(connecting);
  if (!connected) {
    const std::string cause = connected.error();
    log::error(kLogTarget, "❌ Failed to connect to WebSocket: {}", cause);
    publish_disconnected(task, "connection_failed", cause);
    co_return MarketStreamEnd();
  }
  net::WebSocket ws = std::move(connected).value();
  log::info(kLogTarget, "✅ WebSocket connection established");
  {
    json payload = lifecycle_payload(task.connection_id);
    payload["url"] = url;
    payload["source"] = task.market_type;
    emit(task.emitters, "ws-connected", payload);
  }
  if (!task.on_text) set_active(task, true);

  const runtime::Clock::time_point connected_at = clock.monotonic();
  runtime::Clock::time_point last_message = connected_at;
  runtime::Clock::time_point next_tick_at = connected_at;  // the first ping goes out at once
  std::optional<MarketStreamEnd::Kind> ending;

  auto frames = std::make_shared<FrameQueue>();
  runtime::spawn(executor, read_frames(ws, frames), "market stream reader");

  const Strand strand = asio::make_strand(executor);
  while (!ending) {
    FrameOutcome frame;
    TickOutcome tick;
    ControlOutcome control;
    std::vector<runtime::Task<void>> bodies;
    bodies.push_back(take_frame(frames, &frame));
    bodies.push_back(wait_tick(clock, next_tick_at, &tick));
    bodies.push_back(read_control(task.control, &control));
    auto racing = race(strand, std::move(bodies));
    const std::vector<std::size_t> order = co_await std::move(racing);

    // Handle every operation that completed, first come first; after the connection has
    // ended only a control message still counts (a "disconnect" must not be lost).
    for (std::size_t index : order) {
      if (index == 0) {
        if (ending || !frame.taken || !frame.frame) continue;
        Result<net::WebSocketMessage>& result = *frame.frame;
        if (!result) {
          log::error(kLogTarget, "WebSocket error: {}", log::escape_for_log(result.error()));
          publish_disconnected(task, "error", result.error());
          ending = MarketStreamEnd::Kind::reconnect;
          continue;
        }
        switch (result->kind) {
          case net::WebSocketMessage::Kind::text: {
            last_message = clock.monotonic();
            if (task.on_text) {
              task.on_text(result->data);
              break;
            }
            Status handled = handle_market_message(result->data, task.client->ticker_cache,
                                                   task.client->kline_cache, task.emitters);
            if (!handled) log::error(kLogTarget, "Error handling WebSocket message: {}",
                                     log::escape_for_log(handled.error()));
            break;
          }
          case net::WebSocketMessage::Kind::pong:
            last_message = clock.monotonic();
            break;
          case net::WebSocketMessage::Kind::close:
            publish_disconnected(task, "closed");
            ending = MarketStreamEnd::Kind::reconnect;
            break;
          case net::WebSocketMessage::Kind::binary:
            break;
        }
      } else if (index == 1) {
        if (ending || !tick.taken) continue;
        const runtime::Clock::time_point now = clock.monotonic();
        next_tick_at += kMarketPingInterval;
        if (now - last_message > kMarketSilenceLimit) {
          log::warn(kLogTarget, "⏱️ WebSocket timeout: 90s mesaj gelmedi, bağlantı kapatılıyor");
          publish_disconnected(task, "timeout");
          ending = MarketStreamEnd::Kind::reconnect;
          continue;
        }
        std::string empty;
        auto pinging = ws.send_ping(std::move(empty));
        Status pinged = co_await std::move(pinging);
        if (!pinged) {
          log::error(kLogTarget, "Failed to send ping: {}", log::escape_for_log(pinged.error()));
          ending = MarketStreamEnd::Kind::reconnect;
        }
      } else {
        if (!control.taken) continue;
        if (!control.message) {
          ending = MarketStreamEnd::Kind::stop;  // every sender gone
        } else if (*control.message == kDisconnectMessage) {
          publish_disconnected(task, "manual");
          ending = MarketStreamEnd::Kind::stop;
        }
      }
    }
  }

  ws.drop();  // no closing handshake
  frames->close();
  if (!task.on_text) set_active(task, false);
  MarketStreamEnd end;
  end.kind = *ending;
  end.connected_for = clock.monotonic() - connected_at;
  co_return end;
}

runtime::Task<Status> run_market_websocket(MarketStreamTask task) {
  runtime::Clock& clock = task.client.clock();
  std::uint32_t attempt = 0;

  for (;;) {
    ControlPoll poll;
    {
      auto receiver = co_await task.control->lock();
      poll = receiver->try_recv();
    }
    if (poll.kind == ControlPoll::Kind::closed) break;
    if (poll.kind == ControlPoll::Kind::message && poll.text == kDisconnectMessage) {
      publish_disconnected(task, "manual");
      break;
    }

    log::info(kLogTarget, "🔄 WebSocket bağlantı denemesi #{}", static_cast<std::uint64_t>(attempt) + 1);
    auto connection = run_market_stream(task);
    Result<MarketStreamEnd> end = co_await std::move(connection);
    if (!end) {
      log::error(kLogTarget, "❌ WebSocket bağlantı hatası: {}", log::escape_for_log(end.error()));
      publish_disconnected(task, "connection_error", end.error());
    } else if (end->kind == MarketStreamEnd::Kind::stop) {
      log::info(kLogTarget, "✅ WebSocket manual olarak kapatıldı, retry yapılmıyor");
      break;
    } else {
      log::warn(kLogTarget, "⚠️ WebSocket bağlantısı kesildi, yeniden denenecek...");
      // A connection that held for a minute was a healthy one: the next outage starts the
      // back-off from the beginning instead of waiting 30 s at once.
      if (end->connected_for && *end->connected_for >= kBackoffResetAfter) attempt = 0;
    }

    const std::chrono::milliseconds delay = market_reconnect_delay(attempt);
    if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
    log::info(kLogTarget, "⏳ {}ms bekleniliyor (#{}; unlimited)", delay.count(), attempt);

    auto waiting = wait_control(clock, task.control, delay);
    ControlOutcome waited = co_await std::move(waiting);
    if (waited.taken && waited.message && *waited.message == kDisconnectMessage) {
      publish_disconnected(task, "manual");
      break;
    }
    // Any other message, or the channel closing, ends the wait early; the check above the
    // next attempt sees a closed channel.
  }

  log::info(kLogTarget, "✅ WebSocket task completed successfully");
  co_return Status();
}

// --- Start and stop ------------------------------------------------------------------------

runtime::Task<Status> connect_market_websocket(BinanceClient client, AppHandlePtr app_handle,
                                               std::vector<std::string> symbols,
                                               std::optional<std::string> interval) {
  if (app_handle) set_app_handle(client, std::move(app_handle));

  bool running = false;
  {
    auto slot = co_await client->market_ws_control.lock();
    running = static_cast<bool>(*slot);
  }
  if (running) {
    auto stopping = disconnect_market_websocket(client);
    Status stopped = co_await std::move(stopping);
    (void)stopped;
  }

  const std::uint64_t connection_id = client->ws_connection_counter.fetch_add(1) + 1;
  const std::string market_type = get_market_type(client);
  symbols = complete_market_symbols(std::move(symbols));
  const std::string kline_interval = interval ? *interval : std::string(kDefaultKlineInterval);
  const std::vector<std::string> names = market_stream_names(symbols, kline_interval, market_type);

  MarketControlChannel channel = make_market_control_channel();

  MarketStreamTask task{market_stream_url(market_type, names), market_type, client, channel.receiver,
                        get_event_emitters(client), connection_id, net::WebSocketOptions(), {}};
  task.ws_options.ca_file = stream_ca_file(client);

  auto executor = co_await asio::this_coro::executor;
  runtime::spawn(executor, stream_task_main(std::move(task)), "market stream");

  std::shared_ptr<MarketStreamControl> replaced;
  {
    auto slot = co_await client->market_ws_control.lock();
    replaced = std::exchange(*slot, std::move(channel.sender));
  }
  replaced.reset();  // closes that task's channel once its queue is read
  co_return Status();
}

std::shared_ptr<MarketStreamControl> start_market_data_stream(const runtime::Executor& executor,
                                                              BinanceClient client,
                                                              std::vector<std::string> stream_names,
                                                              std::function<void(const std::string&)> on_text) {
  MarketControlChannel channel = make_market_control_channel();
  // No connection id: the lifecycle events it would tag are not published.
  MarketStreamTask task{market_stream_url("futures", stream_names), "futures", client, channel.receiver,
                        EventEmitters(), 0, net::WebSocketOptions(), {}};
  task.ws_options.ca_file = stream_ca_file(client);
  task.on_text = std::move(on_text);
  runtime::spawn(executor, stream_task_main(std::move(task)), "market data stream");
  return std::move(channel.sender);
}

runtime::Task<Status> disconnect_market_websocket(BinanceClient client) {
  {
    auto slot = co_await client->market_ws_control.lock();
    if (*slot) {
      std::shared_ptr<MarketStreamControl> sender = std::move(*slot);
      slot->reset();
      auto sending = sender->send(std::string(kDisconnectMessage));
      Status sent = co_await std::move(sending);
      (void)sent;  // the task has already ended
    }
  }
  client->market_ws_active.store(false);
  co_return Status();
}

}  // namespace quorvel::binance
