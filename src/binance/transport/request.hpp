#pragma once
// The request road every REST endpoint of the exchange client takes:
//
//   1. admission: the weight gate (wait_for_rate_limit), or only the ban check for the few
//      endpoints that skip the gate: no request leaves while a ban is in force;
//   2. credentials ("API credentials not set" when none), for signed and API-key requests;
//   3. the query: the endpoint's parameters in order, then timestamp and recvWindow, signed
//      with the secret key; URL = base + path + "?" + query + "&signature=" + hex;
//   4. send over the process-wide transport (get_exchange_transport: a warm kept-alive
//      connection), with X-MBX-APIKEY; a request that may have reached the exchange without
//      an answer is never sent again by the road (call_api_outcome says so instead);
//   5. the used weight from the answer's headers;
//   6. a non-2xx answer: the timestamp error (-1021) with one retry at the exchange's time,
//      when the endpoint asks for it; every 418 or 429 answer (first or retry) goes to
//      handle_ban_response with its headers, so later requests meet the ban at the gate. The
//      one 429 that records no ban is an order refused for the account's order count (code
//      -1015 without Retry-After, is_order_count_refusal): the exchange counts orders per
//      account and refuses only that order, so closes, cancellations and reads still go out;
//      its answer comes back like any other refusal, for the endpoint's error text;
//   7. the answer (any status) is handed back; the endpoint reads a 2xx body and words its
//      own error text for any other status. An endpoint with body time limits of its own
//      (ok_body_timeout, error_body_timeout, read_body_errors) also gets back an answer whose
//      body did not arrive, with `body_error`: it was sent and answered, not a failed send.
//
// How an endpoint is written (open orders):
//
//   runtime::Task<Result<std::vector<FuturesOrder>>> get_futures_orders(
//       const BinanceClient& client, std::optional<std::string> symbol) {
//     ApiSemaphore::Permit permit = co_await acquire_api_permit(client);
//     ApiRequest request;                          // a named local, never a braced temporary
//     request.path = "/" + get_api_version(client) + "/openOrders";
//     if (symbol) request.params.add("symbol", *symbol);
//     request.clock_retry = ClockRetry::resync;
//     request.keep_first_answer = is_ip_restriction_answer;   // no retry for those
//     request.ok_body_timeout = std::chrono::seconds(10);
//     request.error_body_timeout = std::chrono::seconds(5);
//     request.read_body_errors = true;
//     Result<ApiResponse> answer = co_await call_api(client, std::move(request));
//     if (!answer) co_return answer.take_error();  // gate, credentials, transport texts
//     if (answer->body_error) ...                  // "Response text read timeout", ...
//     if (!answer->ok()) co_return fail("API request failed: " + answer->body);
//     co_return records::parse_futures_orders(answer->body);  // with the endpoint's texts
//   }
//
// Unsigned market-data reads set `auth = Auth::none` (no timestamp, no key header). The
// road logs nothing of its own except through the gate and the ban bookkeeping; secrets (the
// API key, the secret key, signatures) never reach a log line or an error text:
// ApiResponse::url_for_log has its signature redacted.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "binance/transport/signing.hpp"
#include "net/http_types.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

enum class Auth {
  none,            // public market data: no key, no timestamp, no signature
  api_key,         // X-MBX-APIKEY only (the spot listen key)
  signed_request,  // timestamp, recvWindow, signature and X-MBX-APIKEY
};

// What a timestamp error (-1021) leads to: nothing, or one retry with the exchange's time.
enum class ClockRetry {
  none,
  resync,               // sync_server_time: the offset is stored for later requests too
  futures_server_time,  // get_futures_server_time, the offset left unchanged
  spot_server_time,     // get_spot_server_time, the offset left unchanged
};

struct ApiResponse {
  int status = 0;
  std::string reason;  // as the server sent it
  net::HttpHeaders headers;
  std::string body;
  bool retried = false;        // this is the answer to the retry after a timestamp error
  std::string url_for_log;     // the URL sent, signature redacted
  // With ApiRequest::read_body_errors: the body of this answer could not be read (`body` is
  // empty); body_timed_out() tells a body later than its limit from a failed read.
  std::optional<std::string> body_error;

  bool ok() const noexcept { return status >= 200 && status < 300; }
  bool body_timed_out() const;
  // "400 Bad Request"
  std::string status_text() const;
};

struct ApiRequest {
  std::string method = "GET";
  // "https://host[:port]"; empty: get_base_url(client) (by the client's market type).
  std::string base;
  // Joined to the base as it is: "/fapi/v1/openOrders", "/" + get_api_version(c) + "/order".
  std::string path;
  // The endpoint's parameters in its order; the road appends timestamp and recvWindow.
  Query params;
  Auth auth = Auth::signed_request;

  // Signed requests. recvWindow: none is 10000 for a spot client and 5000 otherwise.
  std::optional<std::uint32_t> recv_window;
  bool send_recv_window = true;  // false: no recvWindow pair at all (futures listen key)
  // The timestamp of the first send; none is get_timestamp(client).
  std::optional<std::int64_t> timestamp;
  // All pairs, timestamp and recvWindow included, in key order (the limit order's layout).
  bool sort_params = false;

  // Admission: the weight gate, or (false) the ban check alone.
  bool pass_gate = true;

  // Time limit of the whole exchange (connect, send, whole answer); none: the client's 30 s.
  std::optional<std::chrono::milliseconds> timeout;

  // Time limits of the body alone, counted from the arrival of the answer's head: of a 2xx
  // answer and of any other (none: the client's limits only). The send keeps the client's.
  std::optional<std::chrono::milliseconds> ok_body_timeout;
  std::optional<std::chrono::milliseconds> error_body_timeout;
  // An answer whose body cannot be read (cut off, failing, later than its limit) comes back
  // with `body_error` set and an empty body, instead of failing with the send texts: the
  // endpoint words "Failed to read response text: ..." or "Response text read timeout".
  bool read_body_errors = false;

  // Timestamp error handling: the form of the one retry, and the texts that mark the error.
  ClockRetry clock_retry = ClockRetry::none;
  std::vector<std::string> clock_error_markers{
      "-1021", "Timestamp for this request is outside of the recvWindow"};
  // A non-2xx first answer for which this returns true is handed back without a retry (the
  // open-orders read keeps IP-restriction answers for itself).
  std::function<bool(const ApiResponse&)> keep_first_answer;

  // Used weight from the headers: of the first answer, of the retried one.
  bool record_weight = true;
  bool record_retry_weight = false;
  bool weight_1m_header_only = false;  // the order creation reads x-mbx-used-weight-1m alone

  // Error texts of a request that cannot be sent (the transport error follows ": ").
  std::string send_error = "Failed to send request";
  std::string retry_send_error = "Failed to send request (retry)";
  // The text of a time-out (without the cause); none: send_error / retry_send_error.
  std::optional<std::string> timeout_error;
};

// Runs the road for one endpoint call. Fails with the gate's text, "API credentials not
// set", the texts of the server-time request of a retry, or the send texts; any answer that
// arrives (2xx or not) is a success value.
runtime::Task<Result<ApiResponse>> call_api(const BinanceClient& client, ApiRequest request);

// call_api, and what became of a send that got no answer.
struct ApiOutcome {
  Result<ApiResponse> answer = fail("not sent");
  // The failure is a send (first or retry) that may have reached the exchange: bytes of it
  // were written, or it ran out of time, before any answer. Its outcome is unknown until a
  // read settles it; the road never sends it again.
  bool unanswered = false;
  // That send's signed timestamp and receive window (the exchange processes it, if at all,
  // between timestamp - 1000 and timestamp + recvWindow by its own clock).
  std::int64_t timestamp = 0;
  std::uint32_t recv_window = 0;
};
runtime::Task<ApiOutcome> call_api_outcome(const BinanceClient& client, ApiRequest request);

// One request to the exchange over the process-wide transport (get_exchange_transport). For
// a failure, SendOutcome::may_have_reached_server tells whether it could have arrived. A
// request other than a GET or HEAD (an order, a cancellation) is never sent twice: the
// kept-alive transport never repeats one that may have left, and through the HTTP client (a
// proxy the transport cannot speak) it takes a connection of its own (libcurl silently sends
// a request again on a reused connection that dies before any byte of the answer) and
// follows no redirects.
runtime::Task<net::SendOutcome> send_to_exchange(const BinanceClient& client, net::HttpRequest request);

// The query text of a signed request, before "&signature=": params, "timestamp=T",
// "recvWindow=R" (or all sorted when sort_params).
std::string build_signed_query_text(const ApiRequest& request, std::int64_t timestamp,
                                    std::uint32_t recv_window);
// recvWindow by market type when the request does not fix one.
std::uint32_t default_recv_window(std::string_view market_type);

// True when the body holds any of the markers.
bool contains_any(std::string_view body, const std::vector<std::string>& markers);
// The timestamp error of most endpoints: "-1021" or the recvWindow sentence.
bool is_timestamp_error(std::string_view body);

// What a failed send says to the caller: the bare context when the error starts with one of
// `contexts` and ": " (the transport's cause after it goes to the log as "⚠️ {context}:
// {cause}"); any other error unchanged.
Error bare_send_failure(const std::string& error, std::initializer_list<std::string_view> contexts);

}  // namespace quorvel::binance
