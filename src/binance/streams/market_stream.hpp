#pragma once
// The market stream: one WebSocket connection to the exchange's combined stream carrying
// the 24-hour ticker and one kline interval of each symbol. Every text message goes to
// handle_market_message (market_messages.hpp), which fills the client's ticker and kline
// caches. The stream publishes `ws-connecting`, `ws-connected` and `ws-disconnected`,
// pings every 30 s, gives up on a connection silent for more than 90 s, and reconnects with
// a growing delay (1, 2, 4, 8, 16 s, then 30 s) until it is told to stop.
//
// One task per start. connect_market_websocket stops the task of an earlier start and starts
// a new one; disconnect_market_websocket stops it. The task is stopped through a control
// channel whose sending end the client keeps in its `market_ws_control` slot: the text
// "disconnect" ends it, and so does the channel closing (every sender gone, nothing left).
//
// Every wait (the ping period, the silence limit, the reconnect delay, how long a connection
// stayed up) reads the client's clock, so tests run minutes of reconnects in milliseconds.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "binance/streams/market_messages.hpp"
#include "net/websocket.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_list.hpp"

namespace quorvel::binance {

// --- Control channel -----------------------------------------------------------------------

inline constexpr std::size_t kMarketControlCapacity = 100;
inline constexpr std::string_view kDisconnectMessage = "disconnect";

namespace detail {
struct ControlChannelState;
}

// What a look at the control channel found.
struct ControlPoll {
  enum class Kind { message, empty, closed };
  Kind kind = Kind::empty;
  std::string text;  // for message
};

// The receiving end: belongs to one stream task.
class MarketControlReceiver {
 public:
  explicit MarketControlReceiver(std::shared_ptr<detail::ControlChannelState> state);
  MarketControlReceiver(MarketControlReceiver&&) noexcept = default;
  MarketControlReceiver& operator=(MarketControlReceiver&&) noexcept;
  MarketControlReceiver(const MarketControlReceiver&) = delete;
  MarketControlReceiver& operator=(const MarketControlReceiver&) = delete;
  ~MarketControlReceiver();

  // Without waiting.
  ControlPoll try_recv();
  // The next message, or none once the channel is closed and empty. Cancelling the waiting
  // task throws operation_aborted and takes nothing from the channel.
  runtime::Task<std::optional<std::string>> recv();

 private:
  std::shared_ptr<detail::ControlChannelState> state_;
};

// The sending end, as the client's `market_ws_control` slot holds it. The channel closes
// when this object goes (the slot is emptied or replaced) and its queue is read out.
struct MarketStreamControl {
  explicit MarketStreamControl(std::shared_ptr<detail::ControlChannelState> state);
  MarketStreamControl(const MarketStreamControl&) = delete;
  MarketStreamControl& operator=(const MarketStreamControl&) = delete;
  ~MarketStreamControl();

  // Queues `text`, waiting for room while 100 messages wait. Fails with "channel closed"
  // when the stream task (the receiver) is gone.
  runtime::Task<Status> send(std::string text);

  std::shared_ptr<detail::ControlChannelState> state;
};

struct MarketControlChannel {
  std::shared_ptr<MarketStreamControl> sender;
  // Behind an asynchronous lock shared by the retry loop and the connection of the task.
  std::shared_ptr<runtime::AsyncLocked<MarketControlReceiver>> receiver;
};
MarketControlChannel make_market_control_channel(std::size_t capacity = kMarketControlCapacity);

// --- Stream start and stop -----------------------------------------------------------------

inline constexpr std::string_view kDefaultKlineInterval = "15m";
inline constexpr std::chrono::seconds kMarketPingInterval{30};
inline constexpr std::chrono::seconds kMarketSilenceLimit{90};
// A connection that stayed up this long sends the reconnect back-off back to its start.
inline constexpr std::chrono::seconds kBackoffResetAfter{60};

// Starts the stream for `symbols` (any letter case; BTCUSDT, ETHUSDT and BNBUSDT are always
// added) and the kline `interval` (default "15m") on the caller's executor, after stopping
// the task of an earlier start. An application handle, when given, replaces the client's.
// Returns at once; never fails.
runtime::Task<Status> connect_market_websocket(BinanceClient client, AppHandlePtr app_handle,
                                               std::vector<std::string> symbols,
                                               std::optional<std::string> interval);

// Asks the running stream task to stop ("disconnect"), empties the slot and clears
// `market_ws_active`. Never fails; with no stream it only clears the flag.
runtime::Task<Status> disconnect_market_websocket(BinanceClient client);

// A second market stream, beside the ticker stream, for other streams of the futures market
// (`stream_names` as the exchange names them, "btcusdt@aggTrade"): the same connection, pings,
// silence limit and reconnects, every text message handed to `on_text` on the stream's task.
// It publishes no lifecycle events and touches neither the ticker caches nor the client's
// control slot and flag. Starts on the caller's executor and returns the sending end of its
// control channel: dropping it (or sending "disconnect") stops the stream.
std::shared_ptr<MarketStreamControl> start_market_data_stream(const runtime::Executor& executor,
                                                              BinanceClient client,
                                                              std::vector<std::string> stream_names,
                                                              std::function<void(const std::string&)> on_text);

// --- Pieces of the start, for reuse and tests ---------------------------------------------

// The list with BTCUSDT, ETHUSDT and BNBUSDT appended (in that order) unless present in
// any letter case.
std::vector<std::string> complete_market_symbols(std::vector<std::string> symbols);
// "<symbol>@ticker" for every symbol, then "<symbol>@kline_<interval>" for every symbol
// (symbols in lower case, the interval as given). On "futures", symbols ending in TRY get
// no streams (the futures market lists no TRY pairs).
std::vector<std::string> market_stream_names(const std::vector<std::string>& symbols,
                                             std::string_view interval, std::string_view market_type);
// <ws base for "market">/stream?streams=<names joined by "/">
std::string market_stream_url(std::string_view market_type, const std::vector<std::string>& names);
// min(1000 * 2^min(attempt, 5), 30000) ms.
std::chrono::milliseconds market_reconnect_delay(std::uint32_t attempt);

// --- The stream task -----------------------------------------------------------------------

// Everything one stream task works with. `client` keeps the caches (and the flag and
// counter) alive for as long as the task runs.
struct MarketStreamTask {
  std::string url;
  std::string market_type;  // as read at the start; sent as `source`
  BinanceClient client;
  std::shared_ptr<runtime::AsyncLocked<MarketControlReceiver>> control;
  EventEmitters emitters;
  std::uint64_t connection_id = 0;
  net::WebSocketOptions ws_options;  // CA bundle of the client's settings, connect time limit
  // Set for a stream of other market data (start_market_data_stream): every text message goes
  // here instead of the ticker and kline caches, and the client's market_ws_active is left to
  // the ticker stream.
  std::function<void(const std::string&)> on_text;
};

// How one connection ended.
struct MarketStreamEnd {
  enum class Kind { reconnect, stop };
  Kind kind = Kind::reconnect;
  // How long the connection was up, when the handshake succeeded.
  std::optional<runtime::Clock::duration> connected_for;
};

// The retry loop: connections one after another with growing delays until "disconnect"
// arrives or the channel closes. Always ends in success.
runtime::Task<Status> run_market_websocket(MarketStreamTask task);
// One connection: reconnect or stop, or an error text when the URL does not parse.
runtime::Task<Result<MarketStreamEnd>> run_market_stream(const MarketStreamTask& task);

// --- Pieces shared with the account stream (account_stream.cpp) -----------------------------

namespace detail {

using ControlReceiverSlot = std::shared_ptr<runtime::AsyncLocked<MarketControlReceiver>>;
using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// What the raced operations took.
struct FrameOutcome {
  bool taken = false;
  std::optional<Result<net::WebSocketMessage>> frame;
};
struct TickOutcome {
  bool taken = false;
};
struct ControlOutcome {
  bool taken = false;
  std::optional<std::string> message;  // none: the channel closed
};

// Frames read from the connection by a reader task of its own, so that waiting for the next
// frame is a wait on this queue (cheap to cancel) and never a cancelled WebSocket read: with
// Boost 1.81, cancelling a co_spawn'ed operation of another strand can touch freed memory
// when the read completes at the same moment.
struct FrameQueue {
  static constexpr std::size_t kCapacity = 64;  // beyond it the reader waits (TCP pushes back)
  std::mutex mutex;
  std::deque<Result<net::WebSocketMessage>> frames;
  bool closed = false;  // the connection is over: the reader stops
  runtime::detail::WaitList readable;
  runtime::detail::WaitList room;

  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
      frames.clear();
    }
    room.notify_all();
  }
};

// The reader task of one connection: queues every frame until the connection ends (a close,
// a read failure, or the drop at its end) or the queue is closed.
runtime::Task<void> read_frames(net::WebSocket ws, std::shared_ptr<FrameQueue> queue);

// Raceable waits: each fills its outcome only when it ran to its end, and takes nothing when
// cancelled.
runtime::Task<void> take_frame(std::shared_ptr<FrameQueue> queue, FrameOutcome* out);
runtime::Task<void> wait_tick(runtime::Clock& clock, runtime::Clock::time_point deadline, TickOutcome* out);
runtime::Task<void> read_control(ControlReceiverSlot control, ControlOutcome* out);

// Runs the bodies against each other on `strand`; the first to end cancels the others. Gives
// the indexes of the bodies that ran to their end, first finisher first. Returns only once
// every body has ended, so bodies may write into the caller's frame; cancelling the caller
// cancels them all, and throws operation_aborted unless some body still ran to its end.
runtime::Task<std::vector<std::size_t>> race(Strand strand, std::vector<runtime::Task<void>> bodies);

// The next control message, or nothing taken when `delay` (on `clock`) passed first.
runtime::Task<ControlOutcome> wait_control(runtime::Clock& clock, ControlReceiverSlot control,
                                           runtime::Clock::duration delay);

// The CA bundle for the client's streams: the test override of its HTTP options, else the
// CA bundle setting, else none (the system's roots).
std::optional<std::filesystem::path> stream_ca_file(const BinanceClient& client);

}  // namespace detail

}  // namespace quorvel::binance
