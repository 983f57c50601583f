#include "terminal_credential_server/server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <charconv>
#include <exception>
#include <vector>

#include "base/log.hpp"
#include "credential_manager.hpp"
#include "json/record.hpp"
#include "security/crypto.hpp"
#include "security/text.hpp"

namespace quorvel::terminal_credential_server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quorvel::terminal_credential_server";
// How often a read waiting for more bytes looks at the clock's deadline.
constexpr std::chrono::milliseconds kReadSlice{50};
// A request line in a log line is cut to this many bytes: the peer chooses its length.
constexpr std::size_t kMaxLoggedLine = 256;

constexpr std::string_view kInvalidToken =
    "Oturum belirteci (token) geçersiz veya süresi dolmuş. Lütfen masaüstü uygulamasından scripti "
    "yeniden oluşturun.";

// SaveCredentialsRequest: the body of /api/save-credentials.
struct SaveCredentialsRequest {
  std::string user_code;
  std::string api_key;
  std::string secret_key;
  std::optional<std::string> token;
};

constexpr json::Field kFields[] = {
    {"user_code", json::Presence::required, "userCode"},
    {"api_key", json::Presence::required, "apiKey"},
    {"secret_key", json::Presence::required, "secretKey"},
    {"token", json::Presence::optional},
};
constexpr json::RecordSpec kSpec{"struct SaveCredentialsRequest",
                                 "struct SaveCredentialsRequest with 4 elements", kFields};

bool read_field(json::TextReader& in, SaveCredentialsRequest& r, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, r.user_code);
    case 1: return json::read_value(in, r.api_key);
    case 2: return json::read_value(in, r.secret_key);
    case 3: return json::read_value(in, r.token);
  }
  return false;
}

Result<SaveCredentialsRequest> parse_save_request(std::string_view text) {
  return json::parse_text_with<SaveCredentialsRequest>(
      text, [](json::TextReader& in, SaveCredentialsRequest& r) { return json::read_record(in, kSpec, r, read_field); });
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string result_answer(std::uint16_t status, std::string_view reason, bool success, std::string_view message) {
  nlohmann::json body = nlohmann::json::object();
  body["message"] = std::string(message);
  body["success"] = success;
  return write_http_response(status, reason, json_text(body));
}

std::string status_answer(const IntakeServices& services) {
  nlohmann::json body = nlohmann::json::object();
  body["port"] = (services.port ? *services.port : credential_server_port()).load();
  body["status"] = "ok";
  return write_http_response(200, "OK", json_text(body));
}

// Lines end at LF; a CR before it is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The line for a log: cut at a character boundary, escaped.
std::string loggable_line(std::string_view line) {
  if (line.size() > kMaxLoggedLine) {
    std::size_t cut = kMaxLoggedLine;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return log::escape_for_log(line.substr(0, cut)) + "…";
  }
  return log::escape_for_log(line);
}

// Where the head ends (the index of the body), by the rule of find_http_body.
std::optional<std::size_t> body_start(std::string_view request) {
  if (auto at = request.find("\r\n\r\n"); at != std::string_view::npos) return at + 4;
  if (auto at = request.find("\n\n"); at != std::string_view::npos) return at + 2;
  return std::nullopt;
}

// True when the bytes hold a whole request: a head that has ended, and as many body bytes
// as its Content-Length announces (a head without a usable one has no more to come).
bool request_complete(std::string_view bytes) {
  const auto start = body_start(bytes);
  if (!start) return false;
  for (std::string_view line : split_lines(bytes.substr(0, *start))) {
    if (line.size() < 15 || !security::ascii_iequals(line.substr(0, 15), "content-length:")) continue;
    const std::string_view value = security::trim_ascii(line.substr(15));
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec != std::errc() || end != value.data() + value.size()) return true;
    return bytes.size() - *start >= length;
  }
  return true;
}

// Wakes at the deadline and says so, unless cancelled first (the request has been read).
runtime::Task<void> read_deadline(std::shared_ptr<runtime::Clock> clock, runtime::Clock::time_point deadline,
                                  std::shared_ptr<std::atomic<bool>> expired,
                                  std::shared_ptr<asio::cancellation_signal> keep_alive) {
  try {
    co_await clock->sleep_until(deadline);
    expired->store(true);
  } catch (const std::exception&) {
    // Cancelled: the request arrived in time.
  }
  (void)keep_alive;
}

// The request's bytes: none when nothing arrived within the limit, the peer closed before
// sending anything, or the read failed.
runtime::Task<std::optional<std::string>> read_request(std::shared_ptr<net::ServerConnection> connection,
                                                        std::shared_ptr<runtime::Clock> clock) {
  auto expired = std::make_shared<std::atomic<bool>>(false);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  const runtime::Executor ex = co_await asio::this_coro::executor;
  const runtime::Clock::time_point deadline = clock->monotonic() + kReadLimit;
  asio::co_spawn(ex, read_deadline(clock, deadline, expired, cancel),
                 asio::bind_cancellation_slot(cancel->slot(), asio::detached));

  std::string bytes;
  bool ended = false;
  while (!expired->load() && bytes.size() < kMaxRequestBytes) {
    Result<std::string> chunk = co_await connection->read_some(kMaxRequestBytes - bytes.size(), kReadSlice);
    if (!chunk) {
      if (chunk.error() == "timed out") continue;
      ended = true;
      break;
    }
    if (chunk->empty()) {
      ended = true;
      break;
    }
    bytes += *chunk;
    if (request_complete(bytes)) break;
  }
  cancel->emit(asio::cancellation_type::all);
  std::optional<std::string> out;
  if (!bytes.empty()) out = std::move(bytes);
  (void)ended;
  co_return out;
}

runtime::Task<std::string> save_flow(std::string_view text, std::shared_ptr<const IntakeServices> services) {
  const std::string body = find_http_body(text);
  auto parsed = parse_save_request(body);
  if (!parsed) {
    log::warn(kTarget, "⚠️ [TerminalCredentialServer] Invalid JSON payload: {}", log::escape_for_log(parsed.error()));
    co_return result_answer(400, "Bad Request", false, "Geçersiz JSON formatı: " + parsed.error());
  }
  SaveCredentialsRequest request = std::move(*parsed);
  const std::string user_code = normalize_user_code(request.user_code);
  std::string api_key(security::trim(request.api_key));
  std::string secret_key(security::trim(request.secret_key));
  security::wipe(request.secret_key);
  if (user_code.empty() || api_key.empty() || secret_key.empty()) {
    security::wipe(secret_key);
    co_return result_answer(400, "Bad Request", false, "UserCode, API Key ve Secret Key boş bırakılamaz.");
  }

  SetupTokenSlot& tokens = services->tokens ? *services->tokens : active_setup_token();
  std::optional<std::string_view> token;
  if (request.token) token = *request.token;
  if (!tokens.check(user_code, token)) {
    security::wipe(secret_key);
    log::warn(kTarget, "🚫 [TerminalCredentialServer] Invalid or expired setup token for user: {}",
              log::escape_for_log(user_code));
    co_return result_answer(401, "Unauthorized", false, kInvalidToken);
  }

  Status saved = credential_manager::save_user_credentials(user_code, api_key, secret_key);
  security::wipe(secret_key);
  if (!saved) {
    log::error(kTarget, "🚫 [TerminalCredentialServer] Failed to save credentials: {}",
               log::escape_for_log(saved.error()));
    // The terminal shows the store's message; its causes (paths, system errors) stay in the log.
    co_return result_answer(500, "Internal Server Error", false,
                            "Yerel anahtar kaydedilemedi: " + credential_manager::outermost_message(saved.error()));
  }

  if (services->mark_account_has_keys) {
    Status marked = co_await services->mark_account_has_keys(user_code);
    if (!marked)
      log::warn(kTarget, "⚠️ [TerminalCredentialServer] Failed to update DB status via API: {}",
                log::escape_for_log(marked.error()));
  }
  if (services->emit_event) {
    nlohmann::json payload = nlohmann::json::object();
    payload["hasApiKey"] = true;
    payload["hasSecretKey"] = true;
    payload["userCode"] = user_code;
    Status sent = services->emit_event(kSavedEvent, payload);
    if (!sent)
      log::warn(kTarget, "⚠️ [TerminalCredentialServer] Failed to emit frontend event: {}",
                log::escape_for_log(sent.error()));
  }
  log::info(kTarget, "✅ [TerminalCredentialServer] Credentials saved successfully via Terminal for user: {}",
            log::escape_for_log(user_code));
  co_return result_answer(200, "OK", true, "Binance API anahtarları kalıcı ve şifreli olarak başarıyla kaydedildi.");
}

}  // namespace

std::atomic<std::uint16_t>& credential_server_port() {
  static std::atomic<std::uint16_t> port{kFirstPort};
  return port;
}

std::string find_http_body(std::string_view request) {
  const auto start = body_start(request);
  return start ? std::string(request.substr(*start)) : std::string();
}

std::string write_http_response(std::uint16_t status, std::string_view reason, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      status, reason, body.size(), body);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n > 0 && i + n <= bytes.size() && security::is_valid_utf8(bytes.substr(i, n))) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

runtime::Task<std::optional<std::string>> answer_request(std::string request,
                                                         std::shared_ptr<const IntakeServices> services) {
  const std::string text = utf8_lossy(request);
  security::wipe(request);
  const std::vector<std::string_view> lines = split_lines(text);
  const std::vector<std::string_view> words = split_words(lines.empty() ? std::string_view() : lines.front());
  std::optional<std::string> answer;
  if (words.size() < 2) co_return answer;
  const std::string method = security::ascii_upper(words[0]);
  const std::string_view path = words[1];

  if (method == "OPTIONS") {
    answer = std::string("HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n");
    co_return answer;
  }
  for (std::string_view line : lines) {
    const std::string lower = security::ascii_lower(line.substr(0, 16));
    if (lower.starts_with("origin:") || lower.starts_with("sec-fetch-")) {
      log::warn(kTarget, "🚫 [TerminalCredentialServer] Blocked browser cross-origin request: {}", loggable_line(line));
      answer = result_answer(403, "Forbidden", false, "Browser cross-origin requests are forbidden");
      co_return answer;
    }
  }
  if (method == "GET" && (path == "/api/status" || path == "/api/health")) {
    answer = status_answer(*services);
  } else if (method == "POST" && path.starts_with("/api/save-credentials")) {
    answer = co_await save_flow(text, services);
  } else {
    answer = result_answer(404, "Not Found", false, "Not Found");
  }
  co_return answer;
}

runtime::Task<void> handle_terminal_credential_connection(std::shared_ptr<net::ServerConnection> connection,
                                                          std::shared_ptr<const IntakeServices> services) {
  std::optional<std::string> request = co_await read_request(connection, services->clock);
  // A connection that gave way to a newcomer at the cap is not judged on what it sent.
  if (!request || connection->is_closed()) co_return;
  // Judged from here on: the connection keeps its slot against newcomers at the cap.
  connection->request_read();
  std::optional<std::string> answer = co_await answer_request(std::move(*request), services);
  if (!answer) co_return;
  // A failed write is nobody's to hear about: the connection closes either way.
  Status written = co_await connection->write(std::move(*answer));
  (void)written;
}

Result<std::unique_ptr<net::HttpServer>> run_terminal_credential_server(IntakeServices services,
                                                                        runtime::Executor executor,
                                                                        std::uint16_t first, std::uint16_t last,
                                                                        std::atomic<std::uint16_t>* port_slot) {
  std::atomic<std::uint16_t>& port_out = port_slot ? *port_slot : credential_server_port();
  for (std::uint32_t port = first; port <= last; ++port) {
    net::HttpServer::Options options;
    options.address = "127.0.0.1";
    options.port = static_cast<std::uint16_t>(port);
    auto bound = net::HttpServer::bind(options, executor);
    if (!bound) {
      log::debug(kTarget, "Port {} is not available: {}, trying next...", port, bound.error());
      continue;
    }
    std::unique_ptr<net::HttpServer> server = std::move(*bound);
    port_out.store(static_cast<std::uint16_t>(port));
    log::info(kTarget, "📡 [TerminalCredentialServer] Listening for terminal credentials on 127.0.0.1:{}", port);
    services.port = &port_out;
    auto shared = std::make_shared<const IntakeServices>(std::move(services));
    net::ServerHandlers handlers;
    handlers.raw = [shared](std::shared_ptr<net::ServerConnection> connection) {
      return handle_terminal_credential_connection(std::move(connection), shared);
    };
    server->limit_connections(kMaxConnections);
    server->start(std::move(handlers));
    return server;
  }
  constexpr std::string_view kNoPort = "🚫 [TerminalCredentialServer] Failed to bind to any port between 8766 and 8775!";
  log::error(kTarget, "{}", kNoPort);
  return fail(std::string(kNoPort));
}

}  // namespace quorvel::terminal_credential_server
