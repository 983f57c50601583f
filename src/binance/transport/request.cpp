/*
 * Carries one API request from admission to answer: call_api_outcome passes the gate, gathers
 * credentials, address and timestamp into a SendPlan, and has send_once sign and send it. Each
 * answer that arrives goes through note_answer, which updates the weight, the ban state and the
 * kept position mode. A signed request refused for its timestamp may be sent once more with the
 * server's time. An HTTP error status is still an answer here; only a refusal before sending or a
 * failed send becomes an error.
 */
#include "binance/transport/request.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "binance/transport/rate_gate.hpp"

namespace quorvel::binance {
namespace {

// What stays the same for both sends of a call. Only the timestamp differs, so it is passed
// separately.
struct SendPlan {
  std::string base;
  // Set for every request whose auth is not `none`. build_url and send_once dereference it without
  // a check and rely on call_api_outcome having refused the request otherwise.
  std::optional<BinanceCredentials> credentials;
  std::uint32_t recv_window = 5000;
};

std::string build_url(const ApiRequest& request, const SendPlan& plan, std::int64_t timestamp) {
  std::string url = plan.base + request.path;
  if (request.auth == Auth::signed_request) {
    // The text that is signed must be the very text that is sent, so it is built once and appended
    // unchanged. The signature covers everything before it and therefore comes last.
    std::string query = build_signed_query_text(request, timestamp, plan.recv_window);
    std::string signature = sign_query(query, plan.credentials->secretKey);
    // The 12 are "?" (1) and "&signature=" (11).
    url.reserve(url.size() + query.size() + signature.size() + 12);
    url += '?';
    url += query;
    url += "&signature=";
    url += signature;
  } else if (!request.params.empty()) {
    url += '?';
    url += request.params.text();
  }
  return url;
}

// One send of the road. A failure that may have reached the exchange is marked `unanswered`.
runtime::Task<ApiOutcome> send_once(const BinanceClient& client, const ApiRequest& request, const SendPlan& plan,
                                    std::int64_t timestamp, bool retry) {
  net::HttpRequest http_request;
  http_request.method = request.method;
  http_request.url = build_url(request, plan, timestamp);
  // Sent for signed requests and for those that need the key alone.
  if (request.auth != Auth::none) http_request.headers.emplace_back("X-MBX-APIKEY", plan.credentials->apiKey);
  if (request.timeout) http_request.timeout = *request.timeout;
  http_request.body_timeout = request.ok_body_timeout;
  http_request.error_body_timeout = request.error_body_timeout;
  http_request.report_body_errors = request.read_body_errors;
  // At most once: send_to_exchange sees to it for every request that is not a read.
  std::string url_for_log = redact_signature(http_request.url);

  ApiOutcome outcome;
  outcome.timestamp = timestamp;
  outcome.recv_window = plan.recv_window;
  // The request is moved away here, which is why the redacted address for the log is taken
  // beforehand.
  net::SendOutcome sent = co_await send_to_exchange(client, std::move(http_request));
  if (!sent.response) {
    outcome.unanswered = sent.may_have_reached_server;
    const std::string& error = sent.response.error();
    // A timeout may have a text of its own, which replaces the whole message; other failures keep
    // their cause after the context.
    if (request.timeout_error && net::is_timeout_error(error)) {
      outcome.answer = fail(*request.timeout_error);
    } else {
      const std::string& context = retry ? request.retry_send_error : request.send_error;
      outcome.answer = fail(context + ": " + error);
    }
    co_return outcome;
  }
  ApiResponse answer;
  answer.status = sent.response->status;
  answer.reason = std::move(sent.response->reason);
  answer.headers = std::move(sent.response->headers);
  answer.body = std::move(sent.response->body);
  answer.retried = retry;
  answer.url_for_log = std::move(url_for_log);
  answer.body_error = std::move(sent.response->body_error);
  outcome.answer = std::move(answer);
  co_return outcome;
}

// Decides which requests may be repeated by the connection layer; every other method counts as one
// that changes something.
bool reads_only(const std::string& method) { return method == "GET" || method == "HEAD"; }

// The exchange's refusal of an order whose position side does not match the account's mode.
bool refuses_position_side(std::string_view body) {
  constexpr std::int64_t kPositionSideMismatch = -4061;
  // A plain text search first, because this runs on every answer and parsing large bodies would be
  // wasteful. The parse afterwards makes sure that the number is the answer's code and not part of
  // a message or an id.
  if (body.find("-4061") == std::string_view::npos) return false;
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (!document.is_object()) return false;
  auto code = document.find("code");
  return code != document.end() && code->is_number_integer() && code->get<std::int64_t>() == kPositionSideMismatch;
}

// Weight and ban bookkeeping of one answer.
void note_answer(const BinanceClient& client, const ApiRequest& request, const ApiResponse& answer) {
  // The kept position mode chose a form the exchange refuses: the account's mode changed since
  // it was read (switched while empty, then opened again). Until it is read again every order
  // and close would be refused the same way, so the next read asks the exchange.
  if (refuses_position_side(answer.body)) client->position_mode_cache.set(std::nullopt);
  // The first send and the retry have separate switches for recording the weight.
  bool record = answer.retried ? request.record_retry_weight : request.record_weight;
  if (record) {
    if (request.weight_1m_header_only) {
      update_weight_from_1m_header(client, answer.headers);
    } else {
      update_weight_from_headers(client, answer.headers);
    }
  }
  // Independent of those switches: a ban is recorded even for a request that does not report its
  // weight.
  if (answer.status == 418 || answer.status == 429)
    handle_ban_response(client, answer.status, answer.body, &answer.headers);
}

}  // namespace

std::string ApiResponse::status_text() const { return binance::status_text(status, reason); }

bool ApiResponse::body_timed_out() const { return body_error && net::is_timeout_error(*body_error); }

std::uint32_t default_recv_window(std::string_view market_type) {
  return is_spot(market_type) ? 10000 : 5000;
}

std::string build_signed_query_text(const ApiRequest& request, std::int64_t timestamp,
                                    std::uint32_t recv_window) {
  // A copy, so that the retry starts from the caller's parameters again and does not carry two
  // timestamps.
  Query query = request.params;
  query.add("timestamp", timestamp);
  if (request.send_recv_window) query.add("recvWindow", recv_window);
  // Sorting comes after the additions, so these take their place too: symbol and side become
  // recvWindow, side, symbol, timestamp.
  if (request.sort_params) return query.sorted_by_key().text();
  return query.text();
}

// An empty list matches nothing, which leaves a request without markers with its first answer.
bool contains_any(std::string_view body, const std::vector<std::string>& markers) {
  for (const auto& m : markers)
    if (body.find(m) != std::string_view::npos) return true;
  return false;
}

bool is_timestamp_error(std::string_view body) {
  return body.find("-1021") != std::string_view::npos ||
         body.find("Timestamp for this request is outside of the recvWindow") != std::string_view::npos;
}

runtime::Task<net::SendOutcome> send_to_exchange(const BinanceClient& client, net::HttpRequest request) {
  ExchangeTransport transport = get_exchange_transport(client);
  // The keepalive transport takes the request only if it exists and handles this address;
  // otherwise the HTTP client does.
  if (transport.keepalive && transport.keepalive->carries(request.url)) {
    net::SendOutcome sent = co_await transport.keepalive->send_outcome(std::move(request));
    co_return sent;
  }
  // Through a proxy only the HTTP client speaks: a request that must not be repeated takes a
  // connection of its own, so curl never sends it again on a reused one.
  if (!reads_only(request.method)) {
    request.reuse_connection = false;
    // Following a redirect would send the request a second time.
    request.follow_redirects = false;
  }
  net::SendOutcome sent = co_await transport.http.send_outcome(std::move(request));
  co_return sent;
}

// For callers that need only the answer; the timestamp, the receive window and the `unanswered`
// mark are dropped.
runtime::Task<Result<ApiResponse>> call_api(const BinanceClient& client, ApiRequest request) {
  ApiOutcome outcome = co_await call_api_outcome(client, std::move(request));
  co_return std::move(outcome.answer);
}

runtime::Task<ApiOutcome> call_api_outcome(const BinanceClient& client, ApiRequest request) {
  ApiOutcome refused;
  // 1. Admission.
  if (request.pass_gate) {
    Status admitted = co_await wait_for_rate_limit(client);
    if (!admitted) {
      refused.answer = admitted.take_error();
      co_return refused;
    }
  } else {
    // Skipping the gate skips only the weight wait. A running ban still refuses the request.
    Status admitted = check_ban(client);
    if (!admitted) {
      refused.answer = admitted.take_error();
      co_return refused;
    }
  }

  // 2. Credentials, addresses, receive window, timestamp.
  SendPlan plan;
  if (request.auth != Auth::none) {
    plan.credentials = get_credentials(client);
    if (!plan.credentials) {
      refused.answer = fail("API credentials not set");
      co_return refused;
    }
  }
  // Read once, so that the address and the default receive window belong to the same market even
  // if the setting changes meanwhile.
  const std::string market_type = get_market_type(client);
  plan.base = request.base.empty() ? base_url_for(market_type) : request.base;
  plan.recv_window = request.recv_window.value_or(default_recv_window(market_type));
  const std::int64_t timestamp = request.timestamp ? *request.timestamp : get_timestamp(client);

  // 3-5. Sign, send, weight, ban.
  ApiOutcome first = co_await send_once(client, request, plan, timestamp, false);
  // A failed send is not repeated here, since the exchange may have received it; `unanswered`
  // tells the caller so.
  if (!first.answer) co_return std::move(first);
  note_answer(client, request, *first.answer);

  // 6. The timestamp error and its one retry.
  const ApiResponse& answer = *first.answer;
  // Only a signed request can be rescued by a better timestamp. The conditions that follow let the
  // caller keep this answer and demand one of the request's markers in the body.
  if (answer.ok() || request.auth != Auth::signed_request || request.clock_retry == ClockRetry::none)
    co_return std::move(first);
  if (request.keep_first_answer && request.keep_first_answer(answer)) co_return std::move(first);
  if (!contains_any(answer.body, request.clock_error_markers)) co_return std::move(first);

  Result<std::int64_t> server_time = fail("no server time");
  switch (request.clock_retry) {
    case ClockRetry::resync:
      server_time = co_await sync_server_time(client);
      break;
    case ClockRetry::futures_server_time:
      server_time = co_await get_futures_server_time(client);
      break;
    case ClockRetry::spot_server_time:
      server_time = co_await get_spot_server_time(client);
      break;
    case ClockRetry::none:
      break;
  }
  // Without a server time there is nothing to retry with, and the caller gets the error of the
  // time read instead of the first answer.
  if (!server_time) {
    refused.answer = server_time.take_error();
    co_return refused;
  }

  // The server's time replaces even a timestamp the caller had fixed. The gate is not passed
  // again, and whatever this send returns is final, so a call sends at most twice.
  ApiOutcome second = co_await send_once(client, request, plan, *server_time, true);
  if (!second.answer) co_return std::move(second);
  note_answer(client, request, *second.answer);
  co_return std::move(second);
}

// Undoes the "context: cause" form that send_once builds. With the context "Order failed", the
// error "Order failed: connection reset" is returned as "Order failed" and the cause goes to the
// log. The first matching context wins, and an error that matches none is returned unchanged.
Error bare_send_failure(const std::string& error, std::initializer_list<std::string_view> contexts) {
  for (std::string_view context : contexts) {
    const std::string prefix = std::string(context) + ": ";
    if (error.rfind(prefix, 0) == 0) {
      log::warn(kLogTarget, "⚠️ {}: {}", context, log::escape_for_log(error.substr(prefix.size())));
      return fail(std::string(context));
    }
  }
  return fail(error);
}

}  // namespace quorvel::binance
