// Listen-key creation, renewal and the keep-alive task.

#include "binance/streams/listen_keys.hpp"

#include <boost/asio/this_coro.hpp>

#include <cctype>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/request.hpp"
#include "binance/transport/signing.hpp"
#include "json/document.hpp"
#include "runtime/runtime.hpp"
#include "settings.hpp"
#include "security/text.hpp"

namespace quorvel::binance {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kCreateSendError = "Failed to create listen key";
constexpr std::string_view kRenewSendError = "Failed to keep alive listen key";
constexpr std::string_view kCloseSendError = "Failed to close listen key";

bool has_text(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// "<status> <body>": the detail at the end of every refusal text.
std::string status_and_body(int status, std::string_view body) {
  std::string out = std::to_string(status);
  out += ' ';
  out += body;
  return out;
}

// A transport failure of the road is "<context>: <cause>"; the listen-key texts are the
// context alone (the cause may name the request's URL, which holds the key on a renewal).
Error transport_error(std::string error, std::string_view context) {
  if (error.rfind(context, 0) == 0) {
    log::debug(kLogTarget, "{}", error);
    return fail(std::string(context));
  }
  return fail(std::move(error));
}

ApiRequest listen_key_request(const BinanceClient& client, std::string method) {
  ApiRequest request;
  request.method = std::move(method);
  request.base = get_base_url(client);
  request.record_weight = false;
  if (is_spot(get_market_type(client))) {
    request.path = "/api/v3/userDataStream";
    request.auth = Auth::api_key;
  } else {
    // Signed with the local clock: no server offset and no recvWindow.
    request.path = "/fapi/v1/listenKey";
    request.auth = Auth::signed_request;
    request.send_recv_window = false;
    request.timestamp = local_time_ms(client);
  }
  return request;
}

}  // namespace

// --- Creation ---------------------------------------------------------------------------------

bool is_listen_key_ip_restriction(int status, std::string_view body) {
  if (status == 403) return true;
  const std::string lower = security::ascii_lower(body);
  if (!has_text(lower, "ip")) return false;
  return has_text(lower, "not allowed") || has_text(lower, "not whitelisted") ||
         has_text(lower, "cannot access") || has_text(lower, "restricted");
}

std::string listen_key_ip_restriction_text(int status, std::string_view body) {
  return "⚠️ BINANCE IP KISITLAMASI!\n\nMevcut IP adresiniz Binance API ayarlarında yetkilendirilmemiş.\n\n"
         "ÇÖZÜM:\n1. " +
         settings::binance_web_url() +
         " → API Management\n2. API Key ayarlarını aç\n3. IP Kısıtlamasını kaldır (Unrestrict) YA DA\n"
         "4. Yeni IP adresinizi whitelist'e ekle\n\nHata detayı: " +
         status_and_body(status, body);
}

std::string listen_key_ip_ban_text(int status, std::string_view body) {
  return "🚫 BINANCE IP BAN!\n\nIP adresiniz Binance tarafından yasaklandı.\nÇok fazla istek veya kural ihlali "
         "tespit edildi.\n\nÇÖZÜM:\n- Bir süre bekleyin (genellikle 2-10 dakika)\n- Farklı bir ağ/VPN kullanın\n"
         "- Binance destek ile iletişime geçin\n\nHata detayı: " +
         status_and_body(status, body);
}

std::string listen_key_creation_error_text(int status, std::string_view body) {
  if (is_listen_key_ip_restriction(status, body)) return listen_key_ip_restriction_text(status, body);
  if (status == 418 || status == 429) return listen_key_ip_ban_text(status, body);
  return "Failed to create listen key: " + status_and_body(status, body);
}

runtime::Task<Result<std::string>> create_listen_key(BinanceClient client) {
  Status admitted = co_await wait_for_rate_limit(client);
  if (!admitted) co_return admitted.take_error();

  log::warn(kLogTarget, "🔑 Listen key oluşturma başlatılıyor...");
  if (!get_credentials(client)) co_return fail("API credentials not set");

  ApiRequest request = listen_key_request(client, "POST");
  request.pass_gate = false;  // passed above; the road still refuses a ban that began since
  request.send_error = std::string(kCreateSendError);
  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  if (!answer) co_return transport_error(std::move(answer.take_error().text()), kCreateSendError);

  const std::int64_t now_s = client.clock().now_ms() / 1000;
  if (answer->ok()) {
    Result<json> parsed = quorvel::json::parse_document(answer->body);
    if (!parsed) {
      log::debug(kLogTarget, "Listen key response is not JSON ({} bytes)", answer->body.size());
      co_return fail("Failed to parse listen key response");
    }
    json& body = *parsed;
    if (!body.is_object() || !body.contains("listenKey") || !body["listenKey"].is_string())
      co_return fail("listenKey not found in response");
    std::string key = body["listenKey"].get<std::string>();
    log::info(kLogTarget, "✅ Listen key başarıyla oluşturuldu");
    json payload = json::object();
    payload["listenKey"] = key;
    payload["timestamp"] = now_s;
    emit_to_app(client, "listen-key-created", payload);
    co_return key;
  }

  // 418 and 429 have gone to the ban bookkeeping on the road.
  const int status = answer->status;
  const std::string& body = answer->body;
  log::error(kLogTarget, "❌ Listen key oluşturma hatası: {} - {}", status, log::escape_for_log(body));
  json payload = json::object();
  payload["error"] = status_and_body(status, body);
  payload["status"] = status;
  payload["timestamp"] = now_s;
  emit_to_app(client, "listen-key-error", payload);

  std::string text = listen_key_creation_error_text(status, body);
  log::error(kLogTarget, "{}", log::escape_for_log(text));
  co_return fail(std::move(text));
}

// --- Renewal ----------------------------------------------------------------------------------

runtime::Task<Status> renew_listen_key(BinanceClient client, std::string listen_key) {
  // The gate first: the timestamp is taken once it has let the request through.
  Status admitted = co_await wait_for_rate_limit(client);
  if (!admitted) co_return admitted.take_error();
  ApiRequest request = listen_key_request(client, "PUT");
  request.pass_gate = false;  // passed above; the road still refuses a ban that began since
  request.params.add("listenKey", listen_key);
  request.send_error = std::string(kRenewSendError);
  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  if (!answer) co_return transport_error(std::move(answer.take_error().text()), kRenewSendError);
  if (answer->ok()) co_return Status();
  // 418 and 429 have gone to the ban bookkeeping on the road.
  co_return fail(redact_listen_key(std::string(kRenewSendError) + ": " + status_and_body(answer->status, answer->body),
                                   listen_key));
}

runtime::Task<Status> close_listen_key(BinanceClient client, std::string listen_key) {
  Status admitted = co_await wait_for_rate_limit(client);
  if (!admitted) co_return admitted.take_error();
  if (!get_credentials(client)) co_return fail("API credentials not set");
  ApiRequest request = listen_key_request(client, "DELETE");
  request.pass_gate = false;  // passed above; the road still refuses a ban that began since
  request.params.add("listenKey", listen_key);
  request.send_error = std::string(kCloseSendError);
  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  if (!answer) co_return transport_error(std::move(answer.take_error().text()), kCloseSendError);
  if (answer->ok()) co_return Status();
  co_return fail(redact_listen_key(std::string(kCloseSendError) + ": " + status_and_body(answer->status, answer->body),
                                   listen_key));
}

std::string keep_alive_ban_text(std::int64_t remaining_ms) {
  const std::int64_t minutes = remaining_ms / 60000;
  const std::int64_t seconds = (remaining_ms % 60000) / 1000;
  return "🚫 BAN AKTİF: Keepalive atlanıyor (" + std::to_string(minutes) + "dk " + std::to_string(seconds) +
         "sn kaldı)";
}

std::string redact_listen_key(std::string text, std::string_view listen_key) {
  // The exchange's keys are 60 characters and more; a shorter text (a key typed by hand)
  // would blank out pieces of the words around it.
  if (listen_key.size() < kMinRedactedKeyLength) return text;
  for (std::size_t pos = text.find(listen_key); pos != std::string::npos;
       pos = text.find(listen_key, pos + 3)) {
    text.replace(pos, listen_key.size(), "***");
  }
  return text;
}

// --- The keep-alive task ----------------------------------------------------------------------

namespace {

// True when the channel says stop: "disconnect", or closed. Other texts are dropped.
runtime::Task<bool> stop_queued(const detail::ControlReceiverSlot& control) {
  auto receiver = co_await control->lock();
  for (;;) {
    ControlPoll poll = receiver->try_recv();
    if (poll.kind == ControlPoll::Kind::empty) co_return false;
    if (poll.kind == ControlPoll::Kind::closed) co_return true;
    if (poll.text == kDisconnectMessage) co_return true;
  }
}

// Waits for the tick at `deadline`; false when the channel stopped the task first.
runtime::Task<bool> wait_for_tick(runtime::Clock& clock, const detail::ControlReceiverSlot& control,
                                  runtime::Clock::time_point deadline) {
  if (!control) {
    co_await clock.sleep_until(deadline);
    co_return true;
  }
  for (;;) {
    const runtime::Clock::time_point now = clock.monotonic();
    const runtime::Clock::duration left = deadline > now ? deadline - now : runtime::Clock::duration::zero();
    detail::ControlOutcome outcome = co_await detail::wait_control(clock, control, left);
    if (outcome.taken) {
      if (!outcome.message || *outcome.message == kDisconnectMessage) co_return false;
      continue;  // another text: keep waiting for the same tick
    }
    // The tick won the race; a stop queued at the same moment still wins.
    const bool stop = co_await stop_queued(control);
    co_return !stop;
  }
}

void publish_keep_alive_failure(const AppHandlePtr& app, const std::string& error, std::uint32_t failures) {
  if (!app) return;
  json first = json::object();
  first["error"] = error;
  Status st = app->emit("listen-key-error", first);
  (void)st;
  json second = json::object();
  second["error"] = error;
  second["consecutive_failures"] = failures;
  st = app->emit("listen-key-keepalive-error", second);
  (void)st;
}

}  // namespace

runtime::Task<void> keep_alive_listen_key(ListenKeyKeepAlive keep_alive) {
  BinanceClient client = create_binance_client(keep_alive.shared ? keep_alive.shared : shared_exchange());
  set_credentials(client, keep_alive.credentials);
  set_market_type(client, keep_alive.market_type);
  runtime::Clock& clock = client.clock();

  runtime::Clock::time_point next_tick = clock.monotonic();  // the first renewal goes out at once
  std::uint32_t consecutive_failures = 0;
  log::info(kLogTarget, "✅ Listen key keepalive task başlatıldı (her {} saniyede bir)",
            static_cast<std::int64_t>(kListenKeyKeepAlivePeriod.count()));

  for (;;) {
    const bool ticked = co_await wait_for_tick(clock, keep_alive.control, next_tick);
    if (!ticked) break;
    // Missed ticks (a renewal slower than the period) fire back to back.
    next_tick += kListenKeyKeepAlivePeriod;

    if (keep_alive.order_manager) {
      std::optional<std::int64_t> left = co_await remaining_ban_ms(*keep_alive.order_manager, clock.now_ms());
      if (left && *left >= 1) {
        log::warn(kLogTarget, "{}", keep_alive_ban_text(*left));
        log::info(kLogTarget, "⏭️ Keepalive atlandı - ban aktif, bir sonraki döngüde tekrar denenecek");
        continue;
      }
    }

    Status renewed = co_await renew_listen_key(client, keep_alive.listen_key);
    if (renewed) {
      log::info(kLogTarget, "✅ Listen key keepalive successful");
      consecutive_failures = 0;
      continue;
    }

    const std::string error = redact_listen_key(renewed.error(), keep_alive.listen_key);
    log::warn(kLogTarget, "⚠️ Listen key keepalive başarısız (ilk deneme): {}", error);
    ++consecutive_failures;
    log::warn(kLogTarget, "⏭️ Retry yapılmıyor - API çağrı sayısını azaltmak için (consecutive failures: {})",
              consecutive_failures);
    if (consecutive_failures >= kListenKeyFailureThreshold) {
      log::error(kLogTarget, "🚨 Listen key keepalive {} kez başarısız oldu, frontend'e bildiriliyor...",
                 kListenKeyFailureThreshold);
      publish_keep_alive_failure(keep_alive.app_handle, error, consecutive_failures);
      log::warn(kLogTarget, "⚠️ Keepalive task devam ediyor, frontend reconnect bekleniyor...");
      consecutive_failures = 0;
    } else {
      log::warn(kLogTarget, "⚠️ Listen key keepalive başarısız ama task devam ediyor (consecutive failures: {})",
                consecutive_failures);
    }
  }
  log::info(kLogTarget, "Listen key keepalive task stopped");
}

KeepAliveHandle spawn_listen_key_keep_alive(const runtime::Executor& executor, ListenKeyKeepAlive keep_alive) {
  MarketControlChannel channel = make_market_control_channel();
  KeepAliveHandle handle;
  handle.listen_key = keep_alive.listen_key;
  handle.stop = std::move(channel.sender);
  keep_alive.control = std::move(channel.receiver);
  runtime::spawn(executor, keep_alive_listen_key(std::move(keep_alive)), "listen key keepalive");
  log::info(kLogTarget, "✅ Listen key keepalive task spawned (visibility-aware, retry mekanizmalı)");
  return handle;
}

}  // namespace quorvel::binance
