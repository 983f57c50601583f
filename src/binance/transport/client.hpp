#pragma once
// BinanceClient: the one object through which both programs talk to Binance. It is a cheap
// bundle of two handles: the client's own state (credentials, market type, clock offset,
// caches, stream slots, desktop slots) and the process-wide exchange state (the HTTP client,
// the ban state, the request-weight estimate, the exchange-information and symbol-filter
// caches, the request slot pool, the IP-restriction state). Copying a client copies the
// handles, so every copy sees the same state; two clients created in one process share only
// the process-wide part.
//
// Every lock-guarded slot is held only while a value is copied in or out, never across a
// request, so the slots use a plain mutex (Locked<T>) and their getters are plain functions.
// The stream control slots are the exception: a stop may wait for room in the stream's
// channel while holding them, so they are asynchronous locks.
//
// Requests go through the road of request.hpp (gate, signing, send, weight, classification);
// the gate and the ban state are in rate_gate.hpp, signing and the server clock in
// signing.hpp, the order arithmetic in order_math.hpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/app_services.hpp"
#include "net/http_client.hpp"
#include "net/keepalive_client.hpp"
#include "records/binance_credentials.hpp"
#include "records/core_event.hpp"
#include "records/market_data.hpp"
#include "records/position.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/wait_list.hpp"

namespace quorvel::binance {

using records::BinanceCredentials;

// Log target of the exchange client.
inline constexpr std::string_view kLogTarget = "quorvel_lib::binance";

// The sending end of the core's event channel (capacity 2048, made by the event broker).
using EventSender = runtime::Broadcast<records::CoreEvent>;

// A value behind a plain mutex, for slots that are only copied in and out.
template <class T>
class Locked {
 public:
  template <class... A>
  explicit Locked(A&&... args) : value_(std::forward<A>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void set(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::swap(value_, value);
    }
    // `value` (the old one) is released here, outside the lock.
  }
  // A copy when the lock is free right now; nullopt when another thread holds it.
  std::optional<T> try_get() const {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return value_;
  }
  // Runs fn(T&) under the lock and returns its result. Keep fn short; never await in it.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::forward<F>(fn)(value_);
  }
  template <class F>
  decltype(auto) with(F&& fn) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::forward<F>(fn)(value_);
  }
  std::mutex& mutex() const { return mutex_; }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// The tick size, step size and least order value of a symbol (exchange filters PRICE_FILTER,
// LOT_SIZE and MIN_NOTIONAL / NOTIONAL).
struct SymbolFilters {
  double tick_size = 0.01;
  double step_size = 0.001;
  // The least order value the exchange takes (MIN_NOTIONAL / NOTIONAL); 5 USDT when unlisted.
  double min_notional = 5.0;
};

// A symbol's filters as cached, and when they were read (served for one hour, like the
// document they came from, so a filter the exchange changes reaches the next order).
struct CachedSymbolFilters {
  SymbolFilters filters;
  runtime::Clock::time_point stored_at{};
};

// The last exchange information document and when it was stored (valid for one hour).
struct ExchangeInfoEntry {
  nlohmann::json document;  // null until the first store
  std::optional<runtime::Clock::time_point> stored_at;
};

// The last position-mode answer: for which API key, hedge or not, and when.
struct PositionModeEntry {
  std::optional<std::string> key;
  bool hedge = false;
  runtime::Clock::time_point stored_at{};
};

// The last position list: for which key (credentials and market), and when.
struct PositionsEntry {
  std::string key;
  std::vector<records::FuturesSymbolPosition> positions;
  runtime::Clock::time_point stored_at{};
};

// The order ids a client has seen (order answers, open-order and order-list reads), per
// symbol, each with the mark of its first sighting (account/seen_orders.hpp).
struct SeenOrders {
  std::uint64_t next_mark = 1;
  std::map<std::string, std::map<std::uint64_t, std::uint64_t>, std::less<>> by_symbol;
};

// The orders whose outcome stayed unknown, noted so that an identical one is not sent while
// the first may still execute. Defined by the order module (orders/order_settle.cpp).
struct UnsettledOrders;

// Stream control and task handles. Defined by the stream modules (market_stream.hpp,
// account_stream.hpp); the client only keeps them.
struct MarketStreamControl;
struct AccountStreamControl;
struct AccountStreamTask;

// A FIFO counting semaphore for tasks: the process-wide pool of request slots shared by the
// three heavy reads (open orders, positions, trade pages by time). A released permit goes
// straight to the longest waiting task. The pool is never closed: it lives as long as the
// exchange state that holds it, and a Permit must not outlive that state.
class ApiSemaphore {
 public:
  class [[nodiscard]] Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    bool holds() const noexcept { return owner_ != nullptr; }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->give_back();
    }

   private:
    friend class ApiSemaphore;
    explicit Permit(ApiSemaphore* owner) : owner_(owner) {}
    ApiSemaphore* owner_ = nullptr;
  };

  explicit ApiSemaphore(std::size_t permits) : available_(permits) {}
  ApiSemaphore(const ApiSemaphore&) = delete;
  ApiSemaphore& operator=(const ApiSemaphore&) = delete;

  // Waits for a permit in order of arrival. Cancelling the waiting task throws
  // operation_aborted and takes nothing.
  runtime::Task<Permit> acquire();
  // A permit when one is free and nobody waits; nullopt otherwise.
  std::optional<Permit> try_acquire();
  std::size_t available() const;
  std::size_t waiting() const;  // tasks waiting for a permit now

 private:
  void give_back();

  mutable std::mutex mutex_;
  std::size_t available_;
  std::size_t waiting_ = 0;
  runtime::detail::WaitList waiters_;
};

// The process-wide part of the exchange client: one instance per process (shared_exchange()),
// or one per test (make_exchange_shared) so tests do not see each other's bans and weights.
struct ExchangeShared {
  std::shared_ptr<runtime::Clock> clock;

  // The HTTP client, built on first use by get_http_client. Its transfers run on a network
  // thread of its own, so it outlives any runtime and serves tasks of every runtime.
  struct HttpSlot;
  std::shared_ptr<HttpSlot> http;
  std::optional<net::HttpClientOptions> http_options_override;  // tests: CA file, time-outs
  // The kept-alive connections every exchange REST request takes (get_exchange_transport),
  // built on first use like the HTTP client. A request's I/O runs on its task's own runtime,
  // whose pool it uses; its connections close when that runtime goes.
  struct TransportSlot;
  std::shared_ptr<TransportSlot> transport;

  // Exchange ban (rate_gate.hpp). The end is stored before the flag is set and the flag is
  // cleared before the end is zeroed. Every writer holds ban_mutex for its whole decision
  // and write, so a ban set meanwhile is never cleared on an old reading; readers may read
  // the atomics without it.
  mutable std::mutex ban_mutex;
  std::atomic<bool> global_ban_active{false};
  std::atomic<std::int64_t> global_ban_until_ms{0};
  // The two ends behind the ban in force (ms, 0: none), under ban_mutex: the one the exchange
  // stated (its answers, the events and texts relaying them) and the one the desktop page
  // stated. The atomics above hold the later of the two; the page can take back its own end,
  // never the exchange's.
  std::int64_t exchange_ban_until_ms = 0;
  std::int64_t page_ban_until_ms = 0;

  // Request-weight estimate (rate_gate.hpp).
  // The window lock is only tried by the estimate, so the gate never blocks on it.
  std::atomic<std::uint64_t> used_weight{0};
  std::mutex weight_window_mutex;
  runtime::Clock::time_point weight_window_start;

  // Caches shared by every client of the process (exchange information, symbol filters),
  // kept per market ("futures", "spot"): the two markets list different filters.
  runtime::AsyncLocked<std::map<std::string, ExchangeInfoEntry>> exchange_info_cache;
  // market -> symbol -> filters and when they were read
  runtime::AsyncLocked<std::map<std::string, std::map<std::string, CachedSymbolFilters>>> symbol_filter_cache;

  // API_SEMAPHORE: 4 slots for the heavy reads.
  ApiSemaphore api_semaphore{4};

  // Unix second of the last "Sunucu zamanı alındı: " line (signing.cpp).
  std::atomic<std::int64_t> last_server_time_log_s{0};
  // Clock offset measurements finished so far (sync_server_time numbers each: the later one
  // to finish has the higher number).
  std::atomic<std::uint64_t> clock_measurements{0};

  // Orders of unknown outcome (orders/order_settle.hpp), made on first use.
  Locked<std::shared_ptr<UnsettledOrders>> unsettled_orders;

  // IP-restriction state, written only by the open-orders read.
  std::atomic<bool> ip_restriction_active{false};
  Locked<std::optional<std::string>> ip_restriction_message;
  Locked<std::optional<nlohmann::json>> ip_restriction_info;
  // When each kind of IP-restriction alert last went out (ip_alerts.hpp).
  Locked<std::map<std::string, runtime::Clock::time_point, std::less<>>> ip_alert_last_sent;

  explicit ExchangeShared(std::shared_ptr<runtime::Clock> clock);
  ~ExchangeShared();
};

struct ExchangeSharedOptions {
  std::shared_ptr<runtime::Clock> clock;  // null: the system clock
  // Options of the HTTP client instead of the built-in ones (tests: the test CA, short
  // time-outs). Null: the built-in settings, QUORVEL_PROXY and the CA bundle setting.
  std::optional<net::HttpClientOptions> http_options;
};

// The process-wide instance (system clock, built-in HTTP settings), made on first use.
std::shared_ptr<ExchangeShared> shared_exchange();
// A separate instance, for tests.
std::shared_ptr<ExchangeShared> make_exchange_shared(ExchangeSharedOptions options = {});

// What the client remembers of a symbol's fill history (account/trade_history.hpp): no fill
// up to `until_ms` (exchange time, over the 28-day lookback), when known; `fills_seen` counts
// the fills the account stream reported, so a read that began before one never moves the
// mark past it.
struct QuietTradeHistory {
  std::optional<std::uint64_t> until_ms;
  std::uint64_t fills_seen = 0;
};

// Whether the account stream has a connection up, and a count that moves on whenever one
// comes up or ends.
struct AccountStreamLink {
  bool live = false;
  std::uint64_t epoch = 0;
};

// The offset of the local clock from the exchange's (signing.hpp), one per client and shared
// with the call clients made from it (call_scope.hpp): what one call measures, every later
// request of the client and of its other calls signs with.
struct ClockOffset {
  // Local time minus exchange time, ms.
  std::atomic<std::int64_t> offset_ms{0};
  // How far the offset may be off (the round trip of its measurement; -1: never measured),
  // and when it was measured (client clock, UTC ms).
  std::atomic<std::int64_t> error_ms{-1};
  std::atomic<std::int64_t> measured_at_ms{0};
  // Every writer holds the mutex for its whole store, so the three values stay of one
  // measurement. `measurement` (under it) is the stored measurement's number in the process
  // (ExchangeShared::clock_measurements; 0: none): a measurement that finished earlier than
  // the one stored, one of two calls that resynchronised at once, is not taken over it.
  std::mutex mutex;
  std::uint64_t measurement = 0;
};

// The state of one client, shared by its copies. Member names are those of the design.
struct ClientState {
  Locked<std::optional<BinanceCredentials>> credentials;
  runtime::AsyncLocked<std::shared_ptr<MarketStreamControl>> market_ws_control;
  runtime::AsyncLocked<std::shared_ptr<AccountStreamControl>> account_ws_control;
  runtime::AsyncLocked<std::shared_ptr<AccountStreamTask>> account_ws_task;
  Locked<std::optional<std::string>> listen_key;
  Locked<std::map<std::string, records::TickerSnapshot>> ticker_cache;
  Locked<std::map<std::string, std::map<std::string, std::vector<records::Kline>>>> kline_cache;
  std::atomic<bool> market_ws_active{false};
  Locked<AppHandlePtr> app_handle;
  // The exchange's clock as this client knows it; its call clients hold the same one.
  std::shared_ptr<ClockOffset> clock_offset = std::make_shared<ClockOffset>();
  // key -> (time in UTC ms, price) of the last order recorded under that key. Shared by the
  // client's call clients (call_scope.hpp), so a repeat is found whichever call placed the first.
  std::shared_ptr<Locked<std::map<std::string, std::pair<std::int64_t, double>, std::less<>>>> server_dedupe_map =
      std::make_shared<Locked<std::map<std::string, std::pair<std::int64_t, double>, std::less<>>>>();
  Locked<runtime::Clock::time_point> last_pool_cleanup;
  Locked<std::shared_ptr<EmailService>> email_service;
  Locked<std::optional<std::string>> current_ip;
  Locked<std::optional<std::string>> previous_ip;
  Locked<std::optional<std::string>> user_email;
  Locked<std::string> market_type{std::string("futures")};
  std::atomic<std::uint64_t> ws_connection_counter{0};
  Locked<std::optional<PositionModeEntry>> position_mode_cache;
  Locked<std::optional<PositionsEntry>> positions_cache;
  // "<market>:<SYMBOL>" -> what is known of its fill history; emptied with new credentials.
  Locked<std::map<std::string, QuietTradeHistory, std::less<>>> quiet_trade_history;
  // Moves on whenever credentials with another API key are set: another key may be another
  // account, so what a reader learnt of the account before is not this account's.
  std::atomic<std::uint64_t> account_generation{0};
  Locked<std::optional<runtime::Clock::time_point>> last_ban_event_at;
  Locked<std::optional<EventSender>> event_sender;
  Locked<SeenOrders> seen_orders;
  // The account stream's connection as its task sees it (account_stream.hpp).
  Locked<AccountStreamLink> account_stream_link;
};

class BinanceClient {
 public:
  BinanceClient(std::shared_ptr<ClientState> state, std::shared_ptr<ExchangeShared> shared)
      : state_(std::move(state)), shared_(std::move(shared)) {}

  // Per-client members: client->ticker_cache, client->clock_offset, ...
  ClientState* operator->() const noexcept { return state_.get(); }
  ClientState& state() const noexcept { return *state_; }
  // Process-wide members: client.shared().global_ban_active, ...
  ExchangeShared& shared() const noexcept { return *shared_; }
  const std::shared_ptr<ExchangeShared>& shared_handle() const noexcept { return shared_; }
  // The clock of every time, sleep and time-out of the client.
  runtime::Clock& clock() const noexcept { return *shared_->clock; }
  const std::shared_ptr<runtime::Clock>& clock_handle() const noexcept { return shared_->clock; }

  // Same state (one is a copy of the other).
  bool same_as(const BinanceClient& other) const noexcept { return state_ == other.state_; }

 private:
  std::shared_ptr<ClientState> state_;
  std::shared_ptr<ExchangeShared> shared_;
};

// A new client with the initial values: no credentials, market "futures", offset 0, empty
// caches. Logs "✅ BinanceClient created with optimized HTTP client (connection pool
// enabled)". The first form uses the process-wide state; tests pass their own.
BinanceClient create_binance_client();
BinanceClient create_binance_client(std::shared_ptr<ExchangeShared> shared);

std::optional<BinanceCredentials> get_credentials(const BinanceClient& client);
// A key other than the one held empties the fill-history marks and moves the account
// generation on.
void set_credentials(const BinanceClient& client, BinanceCredentials credentials);
// The account generation (see ClientState::account_generation).
std::uint64_t account_generation(const BinanceClient& client);

std::string get_market_type(const BinanceClient& client);
// Desktop program only (the core stays on "futures"). Any text other than "spot" is futures.
void set_market_type(const BinanceClient& client, std::string market_type);
bool is_spot(std::string_view market_type);

// "https://" + the spot REST host for "spot", else the futures REST host. No trailing slash.
std::string get_base_url(const BinanceClient& client);
std::string base_url_for(std::string_view market_type);
std::string futures_base_url();
std::string spot_base_url();
// "api/v3" for "spot", else "fapi/v1".
std::string get_api_version(const BinanceClient& client);
std::string api_version_for(std::string_view market_type);
// WebSocket base: futures "wss://<futures stream host>/public|/private|/market",
// spot "wss://<spot stream host>" (the host setting carries the port, 9443 by default).
std::string get_ws_base_url(const BinanceClient& client, std::string_view kind);
std::string ws_base_url_for(std::string_view market_type, std::string_view kind);

// The process-wide HTTP client (built on first use); logs the hourly pool line.
net::HttpClient get_http_client(const BinanceClient& client);
// Builds the HTTP client from the settings: 30 s total, 10 s connect, 90 s idle, 10 idle
// connections, 60 s keep-alive, QUORVEL_PROXY or the system's proxy, the CA bundle setting.
// Never fails: a failed build falls back to the default options.
net::HttpClient build_http_client(const std::optional<net::HttpClientOptions>& override_options);

// The road of every exchange REST request: warm kept-alive connections, one per host and
// runtime (more only while requests run at once), with the pool settings of the HTTP client (idle 90 s, at
// most 10 idle per host, connect 10 s, total 30 s, TCP keep-alive 60 s, no-delay), its CA
// bundle and its proxy. A proxy the kept-alive client does not speak (https://, socks4) sends
// the request through the HTTP client instead (`keepalive` none, or carries() false).
struct ExchangeTransport {
  std::optional<net::KeepAliveClient> keepalive;
  net::HttpClient http;
};
// The process-wide transport (built on first use); logs the hourly pool line.
ExchangeTransport get_exchange_transport(const BinanceClient& client);

// An exchange answer's body as JSON, or "<context>: <parser's message>".
Result<nlohmann::json> parse_json_body(std::string_view body, std::string_view context);

// Events. EventEmitters is what the stream tasks carry; emit sends to both audiences.
struct EventEmitters {
  AppHandlePtr app_handle;                  // null: none
  std::optional<EventSender> event_sender;  // none: no core event channel
  std::shared_ptr<runtime::Clock> clock;    // stamps CoreEvent; null: the system clock
};
EventEmitters get_event_emitters(const BinanceClient& client);
// Never waits and never fails: a refused event or a channel without receivers is dropped.
void emit(const EventEmitters& emitters, std::string_view name, const nlohmann::json& payload);
// The same, handing the payload on without a copy where it can (the stream paths).
void emit(const EventEmitters& emitters, std::string_view name, nlohmann::json&& payload);
// The request path's events go to the application handle alone (none in the core).
void emit_to_app(const BinanceClient& client, std::string_view name, const nlohmann::json& payload);

void set_event_sender(const BinanceClient& client, EventSender sender);
// Desktop program: its shell's application handle, and its e-mail service.
void set_app_handle(const BinanceClient& client, AppHandlePtr handle);
void set_email_service(const BinanceClient& client, std::shared_ptr<EmailService> service);

}  // namespace quorvel::binance
