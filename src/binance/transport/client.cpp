#include "binance/transport/client.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <thread>

#include "base/log.hpp"
#include "json/document.hpp"
#include "json/utf8.hpp"
#include "settings.hpp"

namespace quorvel::binance {
namespace {

namespace asio = boost::asio;

// One network thread for the HTTP clients of the exchange state. The HTTP client's transfers
// run there and wake the awaiting task on its own executor, so the client serves tasks of any
// runtime and outlives them. Made once and never torn down: the thread idles in the poller
// until the process ends.
struct NetworkThread {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread{[this] { context.run(); }};
};

asio::any_io_executor network_executor() {
  static NetworkThread* network = new NetworkThread();  // intentionally never destroyed
  return network->context.get_executor();
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = quorvel::json::utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

net::HttpClientOptions built_in_options() {
  net::HttpClientOptions o;
  o.total_timeout = std::chrono::seconds(30);
  o.connect_timeout = std::chrono::seconds(10);
  o.idle_timeout = std::chrono::seconds(90);
  o.max_idle_connections = 10;
  o.tcp_keepalive = std::chrono::seconds(60);
  std::string ca = settings::ca_bundle();
  if (!ca.empty()) o.ca_file = ca;
  return o;
}

}  // namespace

// --- process-wide state ---------------------------------------------------------------

struct ExchangeShared::HttpSlot {
  std::mutex mutex;
  std::optional<net::HttpClient> client;
};

struct ExchangeShared::TransportSlot {
  std::mutex mutex;
  std::optional<ExchangeTransport> transport;
};

ExchangeShared::ExchangeShared(std::shared_ptr<runtime::Clock> clock_)
    : clock(clock_ ? std::move(clock_) : runtime::system_clock()),
      http(std::make_shared<HttpSlot>()),
      transport(std::make_shared<TransportSlot>()),
      weight_window_start(clock->monotonic()) {}

ExchangeShared::~ExchangeShared() = default;

std::shared_ptr<ExchangeShared> shared_exchange() {
  static const std::shared_ptr<ExchangeShared> instance =
      std::make_shared<ExchangeShared>(runtime::system_clock());
  return instance;
}

std::shared_ptr<ExchangeShared> make_exchange_shared(ExchangeSharedOptions options) {
  auto shared = std::make_shared<ExchangeShared>(std::move(options.clock));
  shared->http_options_override = std::move(options.http_options);
  return shared;
}

// --- ApiSemaphore -------------------------------------------------------------------------

runtime::Task<ApiSemaphore::Permit> ApiSemaphore::acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (available_ > 0) {
    --available_;
    co_return Permit(this);
  }
  // Woken by give_back, which hands its permit straight over.
  ++waiting_;
  struct Leave {
    ApiSemaphore* self;
    ~Leave() {
      std::lock_guard<std::mutex> g(self->mutex_);
      --self->waiting_;
    }
  };
  Leave leave{this};
  co_await waiters_.wait(lock);
  co_return Permit(this);
}

std::optional<ApiSemaphore::Permit> ApiSemaphore::try_acquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (available_ == 0) return std::nullopt;
  --available_;
  return Permit(this);
}

std::size_t ApiSemaphore::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

std::size_t ApiSemaphore::available() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return available_;
}

void ApiSemaphore::give_back() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!waiters_.notify_one()) ++available_;
}

// --- the client ---------------------------------------------------------------------------

BinanceClient create_binance_client() { return create_binance_client(shared_exchange()); }

BinanceClient create_binance_client(std::shared_ptr<ExchangeShared> shared) {
  if (!shared) shared = shared_exchange();
  auto state = std::make_shared<ClientState>();
  state->last_pool_cleanup.set(shared->clock->monotonic());
  log::info(kLogTarget, "✅ BinanceClient created with optimized HTTP client (connection pool enabled)");
  return BinanceClient(std::move(state), std::move(shared));
}

std::optional<BinanceCredentials> get_credentials(const BinanceClient& client) {
  return client->credentials.get();
}

void set_credentials(const BinanceClient& client, BinanceCredentials credentials) {
  const std::optional<BinanceCredentials> before = client->credentials.get();
  const bool same_key = before && before->apiKey == credentials.apiKey;
  client->credentials.set(std::optional<BinanceCredentials>(std::move(credentials)));
  // Another key may be another account: what was known of its fill histories is not.
  if (!same_key) {
    client->account_generation.fetch_add(1);
    client->quiet_trade_history.set({});
  }
}

std::uint64_t account_generation(const BinanceClient& client) { return client->account_generation.load(); }

std::string get_market_type(const BinanceClient& client) { return client->market_type.get(); }

void set_market_type(const BinanceClient& client, std::string market_type) {
  client->market_type.set(std::move(market_type));
}

bool is_spot(std::string_view market_type) { return market_type == "spot"; }

std::string futures_base_url() { return "https://" + settings::binance_futures_rest_host(); }
std::string spot_base_url() { return "https://" + settings::binance_spot_rest_host(); }

std::string base_url_for(std::string_view market_type) {
  return is_spot(market_type) ? spot_base_url() : futures_base_url();
}

std::string get_base_url(const BinanceClient& client) {
  return base_url_for(get_market_type(client));
}

std::string api_version_for(std::string_view market_type) {
  return is_spot(market_type) ? "api/v3" : "fapi/v1";
}

std::string get_api_version(const BinanceClient& client) {
  return api_version_for(get_market_type(client));
}

std::string ws_base_url_for(std::string_view market_type, std::string_view kind) {
  if (is_spot(market_type)) return "wss://" + settings::binance_spot_stream_host();
  std::string base = "wss://" + settings::binance_futures_stream_host();
  if (kind == "public") return base + "/public";
  if (kind == "private") return base + "/private";
  return base + "/market";
}

std::string get_ws_base_url(const BinanceClient& client, std::string_view kind) {
  return ws_base_url_for(get_market_type(client), kind);
}

net::HttpClient build_http_client(const std::optional<net::HttpClientOptions>& override_options) {
  net::HttpClientOptions options = override_options ? *override_options : built_in_options();
  bool proxy_from_env = false;
  if (!override_options) {
    const char* raw = std::getenv("QUORVEL_PROXY");
    if (raw && valid_utf8(raw) && !trim(raw).empty()) {
      options.proxy = std::string(raw);
      proxy_from_env = true;
    } else {
      // No proxy of our own: follow the system's proxy variables.
      options.use_environment_proxy = true;
    }
  }

  Result<net::HttpClient> built = net::HttpClient::create(network_executor(), options);
  if (!built && proxy_from_env && built.error().rfind("Invalid proxy URL", 0) == 0) {
    log::error(kLogTarget, "❌ Geçersiz proxy adresi: {}", net::mask_url_credentials(*options.proxy));
    options.proxy.reset();
    built = net::HttpClient::create(network_executor(), options);
  } else if (built && proxy_from_env) {
    log::info(kLogTarget, "🌐 Proxy altyapısı aktif: {}", net::mask_url_credentials(*options.proxy));
  }
  if (built) return std::move(built).value();

  log::error(kLogTarget, "Failed to create global optimized HTTP client, using default: {}",
             log::escape_for_log(built.error()));
  Result<net::HttpClient> plain = net::HttpClient::create(network_executor(), net::HttpClientOptions{});
  // Default options carry no proxy and no CA file, the only things that can fail.
  return std::move(plain).value();
}

namespace {

// The hourly pool line: at most once an hour per client, and only when the client is used.
void note_pool_use(const BinanceClient& client) {
  const auto now = client.clock().monotonic();
  client->last_pool_cleanup.with([&](runtime::Clock::time_point& last) {
    if (now - last > std::chrono::seconds(3600)) {
      log::info(kLogTarget, "🧹 Connection pool cleanup: Periyodik temizlik yapılıyor...");
      last = now;
    }
  });
}

net::HttpClient shared_http_client(ExchangeShared& shared) {
  std::lock_guard<std::mutex> lock(shared.http->mutex);
  if (!shared.http->client) shared.http->client.emplace(build_http_client(shared.http_options_override));
  return *shared.http->client;
}

// The kept-alive client takes the settings the HTTP client was built with: its time limits,
// pool sizes, CA bundle and proxy (QUORVEL_PROXY, or the environment's when none is set).
ExchangeTransport build_exchange_transport(ExchangeShared& shared) {
  ExchangeTransport t{std::nullopt, shared_http_client(shared)};
  const net::HttpClientOptions& o = t.http.options();
  net::KeepAliveOptions k;
  k.connect_timeout = o.connect_timeout;
  k.total_timeout = o.total_timeout;
  k.idle_timeout = o.idle_timeout;
  k.max_idle_per_host = o.max_idle_connections;
  k.tcp_keepalive = o.tcp_keepalive;
  k.ca_file = o.ca_file;
  k.proxy = o.proxy;
  k.use_environment_proxy = o.use_environment_proxy;
  k.max_body_bytes = o.max_body_bytes;
  k.user_agent = o.user_agent;
  // A request's I/O runs on its own task's runtime (no hand-over to the network thread and
  // back); the network thread serves tasks of other kinds of context.
  k.io_on_callers_context = true;
  Result<net::KeepAliveClient> made = net::KeepAliveClient::create(network_executor(), std::move(k));
  if (made) {
    t.keepalive.emplace(std::move(made).value());
  } else {
    log::error(kLogTarget, "Kept-alive exchange connections unavailable, requests go through the HTTP client: {}",
               log::escape_for_log(made.error()));
  }
  return t;
}

}  // namespace

net::HttpClient get_http_client(const BinanceClient& client) {
  note_pool_use(client);
  return shared_http_client(client.shared());
}

ExchangeTransport get_exchange_transport(const BinanceClient& client) {
  note_pool_use(client);
  // Lock order: the transport slot, then (while building) the HTTP client's slot.
  ExchangeShared& shared = client.shared();
  std::lock_guard<std::mutex> lock(shared.transport->mutex);
  if (!shared.transport->transport) shared.transport->transport.emplace(build_exchange_transport(shared));
  return *shared.transport->transport;
}

// --- events -------------------------------------------------------------------------------

EventEmitters get_event_emitters(const BinanceClient& client) {
  EventEmitters e;
  e.app_handle = client->app_handle.get();
  e.event_sender = client->event_sender.get();
  e.clock = client.clock_handle();
  return e;
}

namespace {

void send_core_event(const EventEmitters& emitters, std::string_view name, nlohmann::json payload) {
  records::CoreEvent event;
  event.event_type = std::string(name);
  event.payload = std::move(payload);
  event.timestamp = emitters.clock ? emitters.clock->now_ms() : runtime::system_clock()->now_ms();
  emitters.event_sender->send(std::move(event));  // no receiver: dropped
}

}  // namespace

void emit(const EventEmitters& emitters, std::string_view name, const nlohmann::json& payload) {
  if (emitters.app_handle) {
    Status st = emitters.app_handle->emit(name, payload);
    (void)st;  // a refused name or a failed delivery is dropped
  }
  if (emitters.event_sender) send_core_event(emitters, name, payload);
}

void emit(const EventEmitters& emitters, std::string_view name, nlohmann::json&& payload) {
  if (emitters.app_handle) {
    Status st = emitters.app_handle->emit(name, payload);
    (void)st;
  }
  if (emitters.event_sender) send_core_event(emitters, name, std::move(payload));
}

void emit_to_app(const BinanceClient& client, std::string_view name, const nlohmann::json& payload) {
  AppHandlePtr handle = client->app_handle.get();
  if (!handle) return;
  Status st = handle->emit(name, payload);
  (void)st;
}

void set_event_sender(const BinanceClient& client, EventSender sender) {
  client->event_sender.set(std::optional<EventSender>(std::move(sender)));
}

void set_app_handle(const BinanceClient& client, AppHandlePtr handle) {
  client->app_handle.set(std::move(handle));
}

void set_email_service(const BinanceClient& client, std::shared_ptr<EmailService> service) {
  client->email_service.set(std::move(service));
}

// --- desktop services -------------------------------------------------------------------------

runtime::Task<std::optional<std::int64_t>> remaining_ban_ms(OrderManager& manager,
                                                            std::int64_t now_ms) {
  std::optional<std::int64_t> best;
  std::optional<std::int64_t> ban = co_await manager.ban_until_ms();
  std::optional<std::int64_t> cooldown = co_await manager.cooldown_until_ms();
  for (const auto& end : {ban, cooldown}) {
    if (end && *end > now_ms) {
      std::int64_t left = *end - now_ms;
      if (!best || left > *best) best = left;
    }
  }
  co_return best;
}

Result<nlohmann::json> parse_json_body(std::string_view body, std::string_view context) {
  Result<nlohmann::json> document = quorvel::json::parse_document(body);
  if (!document) return fail(std::string(context) + ": " + document.error());
  return document;
}

}  // namespace quorvel::binance
