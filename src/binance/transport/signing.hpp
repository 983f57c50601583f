#pragma once
// Signed requests: query texts, the HMAC-SHA256 signature, timestamps with the client's
// offset to the exchange's clock, the two server-time requests, the used-weight headers of
// an answer and the error text of a failed request.
//
// Query values are percent-encoded (everything but the unreserved characters A-Z a-z 0-9
// - . _ ~), so an ordinary symbol, number or enum word is sent exactly as given, and a text
// holding "&" or "=" can never add a parameter to a signed request. The signature covers
// exactly the text that is sent before "&signature=".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "net/http_types.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

// A query text built pair by pair, in the endpoint's order: "symbol=BTCUSDT&limit=500".
class Query {
 public:
  Query() = default;
  Query& add(std::string_view key, std::string_view value);
  Query& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
  Query& add(std::string_view key, const std::string& value) {
    return add(key, std::string_view(value));
  }
  Query& add(std::string_view key, std::int64_t value);
  Query& add(std::string_view key, std::uint64_t value);
  Query& add(std::string_view key, std::int32_t value) { return add(key, std::int64_t{value}); }
  Query& add(std::string_view key, std::uint32_t value) { return add(key, std::uint64_t{value}); }
  Query& add(std::string_view key, bool value) { return add(key, value ? "true" : "false"); }

  // The same pairs ordered by key (byte order; a stable sort keeps equal keys in order).
  Query sorted_by_key() const;

  const std::string& text() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }

 private:
  std::string text_;
};

// Appends `value` percent-encoded (unreserved characters kept, hex digits in upper case).
void append_encoded(std::string& out, std::string_view value);

// HMAC-SHA256 of the query text keyed with the secret key: 64 lower-case hex digits.
std::string sign_query(std::string_view query, std::string_view secret_key);

// The signature payload of a WebSocket API request: every parameter but "signature", sorted
// by name (byte order), written name=value as sent (no percent-encoding) and joined with "&".
std::string ws_api_signature_payload(std::vector<std::pair<std::string, std::string>> params);

// "https://host/fapi/v1/order?<query>&signature=<hex>" with the signature value replaced by
// "***", for log lines and error texts. Text without a signature is returned unchanged.
std::string redact_signature(std::string_view url);

// The client's clock in UTC ms minus its offset: the exchange's time as far as we know.
std::int64_t get_timestamp(const BinanceClient& client);
// The local UTC time in ms, without the offset (the few endpoints that sign with it).
std::int64_t local_time_ms(const BinanceClient& client);
// The stored offset (local time minus exchange time, ms), of the client and of every call
// client made from it (they share it).
std::int64_t get_time_offset(const BinanceClient& client);
// Sets the offset by hand; its measurement's round trip and time stay as they were.
void set_time_offset(const BinanceClient& client, std::int64_t offset_ms);
// How far get_timestamp may be from the exchange's clock: the round trip of the measurement
// of the offset (the exchange read its clock somewhere inside it) and 0.1 ms per second since
// then for the two clocks' drift; at most 1000 ms, and 1000 ms before any measurement. An
// order the exchange took has a time above its timestamp less 1000 ms whatever our clock
// says, since the exchange refuses a timestamp 1000 ms ahead of its own.
inline constexpr std::int64_t kMaxTimestampErrorMs = 1000;
std::int64_t timestamp_error_ms(const BinanceClient& client);

// GET <futures REST>/fapi/v1/time. Refused without a request while a ban is in force
// ("🚫 SYSTEM BANNED! Remaining time: N seconds. Request cancelled."). No gate, no weight.
runtime::Task<Result<std::int64_t>> get_futures_server_time(const BinanceClient& client);
// GET <spot REST>/api/v3/time. No ban check, no gate.
runtime::Task<Result<std::int64_t>> get_spot_server_time(const BinanceClient& client);
// Measures the offset against the futures clock, stores it (for the client, its copies and
// its call clients, unless a measurement that finished later is already stored) and returns
// the server time.
runtime::Task<Result<std::int64_t>> sync_server_time(const BinanceClient& client);

// x-mbx-used-weight-1m (else x-mbx-used-weight) to record_used_weight. A value with a byte
// outside tab and visible ASCII counts as "0"; one that is not a number is ignored.
void update_weight_from_headers(const BinanceClient& client, const net::HttpHeaders& headers);
// The order creation's form: x-mbx-used-weight-1m alone, and only a clean number.
void update_weight_from_1m_header(const BinanceClient& client, const net::HttpHeaders& headers);
// The weight a header value reports, as update_weight_from_headers reads it.
std::optional<std::uint64_t> parse_weight_header(std::string_view value);

// "429 Too Many Requests": the code and the standard reason phrase (the code alone when the
// code has none and the server sent none).
std::string status_text(int status, std::string_view reason = {});

// The error text of a failed request (the futures balance summary uses it). The URL is shown
// with its signature redacted; an HTML page's body is left out.
std::string format_api_error(int status, std::string_view url,
                             const std::optional<std::string>& location, std::string_view body);

// `text` cut to at most `max_bytes` bytes, never inside a UTF-8 character, with "…" appended
// when it was cut.
std::string truncate_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace quorvel::binance
