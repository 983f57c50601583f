#pragma once
// The local credential intake server: HTTP/1.1 on 127.0.0.1, on the first free port of
// 8766 to 8775, through which a generated terminal script hands the user's exchange keys to
// the desktop program (they never pass through the web interface).
//
//   OPTIONS, any path                         403, bare
//   a line starting "origin:" / "sec-fetch-"  403 JSON (browsers are refused)
//   GET /api/status, GET /api/health          200 {"port":…,"status":"ok"}
//   POST /api/save-credentials…               the save (one-time setup token required)
//   anything else                             404 JSON
//
// One request per connection. The request is read whole: the head, then Content-Length
// bytes of body, at most 8192 bytes in all, within 5 s of the connection (a request split
// over several TCP segments is read whole). What has arrived when the 5 s or the 8192 bytes
// are up is judged as it is; a connection that sent nothing is closed unanswered. At most
// 16 connections are open at once: a newcomer takes the place of the one open longest that
// is still reading its request, so slow clients cannot keep the terminal script out.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "net/http_server.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "terminal_credential_server/setup_token.hpp"

namespace quorvel::terminal_credential_server {

inline constexpr std::uint16_t kFirstPort = 8766;
inline constexpr std::uint16_t kLastPort = 8775;
inline constexpr std::size_t kMaxRequestBytes = 8192;
inline constexpr std::chrono::seconds kReadLimit{5};
inline constexpr std::size_t kMaxConnections = 16;
inline constexpr std::string_view kSavedEvent = "credentials-saved-from-terminal";

// CREDENTIAL_SERVER_PORT: 8766 until a listener stores the port it bound.
std::atomic<std::uint16_t>& credential_server_port();

// What the server calls outside itself.
struct IntakeServices {
  std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
  // The token slot (it must outlive the server); null: the process's (active_setup_token()).
  SetupTokenSlot* tokens = nullptr;
  // Records on the user's cloud account that keys are stored (update_api_key_status with
  // the flag true and no binanceTrx). Null: nothing is recorded.
  std::function<runtime::Task<Status>(std::string user_code)> mark_account_has_keys;
  // The port the status answer tells; null: CREDENTIAL_SERVER_PORT. The listener points it
  // at the slot it stores the bound port in.
  const std::atomic<std::uint16_t>* port = nullptr;
  // Sends an event to every window. Null: no event.
  std::function<Status(std::string_view event, const nlohmann::json& payload)> emit_event;
};

// The text after the first CR LF CR LF, else after the first LF LF, else "".
std::string find_http_body(std::string_view request);

// The whole answer: status line, Content-Type JSON, Content-Length in bytes,
// Connection: close, empty line, body.
std::string write_http_response(std::uint16_t status, std::string_view reason, std::string_view body);

// Bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The answer to one request's bytes; none when the request line has fewer than two words
// (the connection is closed unanswered).
runtime::Task<std::optional<std::string>> answer_request(std::string request,
                                                         std::shared_ptr<const IntakeServices> services);

// Serves one accepted connection: reads its request, answers once.
runtime::Task<void> handle_terminal_credential_connection(std::shared_ptr<net::ServerConnection> connection,
                                                          std::shared_ptr<const IntakeServices> services);

// Binds the first free port from first to last (each refusal logged at debug, "Port {port}
// is not available: {error}, trying next..."), stores it in `port_slot`, logs "📡
// [TerminalCredentialServer] Listening for terminal credentials on 127.0.0.1:{port}" and
// serves until the returned server is stopped or destroyed. With no port free: error log
// "🚫 [TerminalCredentialServer] Failed to bind to any port between 8766 and 8775!", the
// port slot is left as it was, and the error carries the same text. A port slot given must
// outlive the server (null: CREDENTIAL_SERVER_PORT).
Result<std::unique_ptr<net::HttpServer>> run_terminal_credential_server(
    IntakeServices services, runtime::Executor executor, std::uint16_t first = kFirstPort,
    std::uint16_t last = kLastPort, std::atomic<std::uint16_t>* port_slot = nullptr);

}  // namespace quorvel::terminal_credential_server
