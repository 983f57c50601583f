#include "bin/core/remote/jobs/leverage_jobs.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/transport/request.hpp"
#include "bin/core/remote/jobs/core_jobs.hpp"

namespace quorvel::core::remote {

using Json = nlohmann::json;

namespace {

constexpr const char* kSendError = "Failed to send change leverage request";
constexpr const char* kRetrySendError = "Failed to send change leverage request (retry)";

// The road words a failed send as "<context>: <cause>"; the job reports the context alone.
std::string without_send_cause(std::string error) {
  for (const char* context : {kRetrySendError, kSendError}) {
    const std::string prefix = std::string(context) + ": ";
    if (error.rfind(prefix, 0) == 0) return context;
  }
  return error;
}

// POST /fapi/v1/leverage: the exchange's answer, or the failure text.
runtime::Task<Result<Json>> change_leverage(binance::BinanceClient client, std::string symbol, std::uint32_t leverage) {
  binance::ApiRequest request;
  request.method = "POST";
  request.base = binance::futures_base_url();
  request.path = "/fapi/v1/leverage";
  request.params.add("symbol", symbol).add("leverage", leverage);
  request.recv_window = 5000;
  // A clock refusal: the clock is resynchronised and the request sent once more.
  request.clock_retry = binance::ClockRetry::resync;
  request.clock_error_markers = {"Timestamp for this request", "-1021"};
  request.send_error = kSendError;
  request.retry_send_error = kRetrySendError;
  request.record_weight = true;
  request.record_retry_weight = false;
  Result<binance::ApiResponse> answer = co_await binance::call_api(client, std::move(request));
  if (!answer) co_return fail(without_send_cause(answer.error()));
  if (!answer->ok()) co_return fail("Change leverage failed: " + answer->status_text() + " " + answer->body);
  Result<Json> document = binance::parse_json_body(answer->body, "Failed to parse change leverage response");
  if (!document) co_return fail("Failed to parse change leverage response");
  co_return std::move(*document);
}

// Caches the acknowledgement and pushes {"commandAcks", "miniState": {"commandAcks"},
// "timestamp"}; the push's outcome is not examined. The cache's lock is not held across the
// push.
runtime::Task<void> store_and_push(std::shared_ptr<CoreState> state, std::string id, Json ack, std::string device_id) {
  co_await record_command_ack(state, id, ack);
  if (!state->sync_gateway) co_return;
  const Json no_members = Json::object();
  const std::optional<std::string> no_user_code;
  Json document = ack_document(id, ack, no_members, no_user_code, state->clock->now_ms());
  co_await push_command_acks(state->sync_gateway, std::move(device_id), std::move(document));
}

void append_debug(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "Null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "Bool(true)" : "Bool(false)";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      out += "Number(" + value.dump() + ")";
      return;
    case Json::value_t::string:
      out += "String(" + value.dump() + ")";
      return;
    case Json::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, item);
      }
      out += "]";
      return;
    }
    case Json::value_t::object: {
      out += "Object {";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += Json(key).dump() + ": ";
        append_debug(out, item);
      }
      out += "}";
      return;
    }
    default:
      out += value.dump();
      return;
  }
}

}  // namespace

std::string json_debug_text(const Json& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

runtime::Task<void> set_leverage_real_job(CommandContext ctx, LeverageJob job) {
  std::shared_ptr<CoreState> state = ctx.state;
  const std::string symbol = job.symbol;
  const std::uint32_t leverage = job.leverage;
  log::status(fmt::format("🔄 [Core] Changing leverage for {} to {}x via Binance API...", symbol, leverage));

  // The asked value is sent as it is: a leverage the symbol does not allow is the exchange's
  // to refuse, and the refusal goes back to the user. A lower one set in its place would be a
  // risk the user did not choose.
  Result<Json> changed = co_await change_leverage(state->client, symbol, leverage);

  Json ack = Json::object();
  if (changed) {
    log::status(fmt::format("✅ [Core] Leverage changed successfully for {}: {}", symbol,
                            log::escape_for_log(json_debug_text(*changed))));
    ack["at"] = state->clock->now_ms();
    ack["leverage"] = leverage;
    ack["ok"] = true;
    ack["result"] = std::move(*changed);
    ack["success"] = true;
    ack["symbol"] = symbol;
  } else {
    const std::string error = changed.error();
    log::status_err(fmt::format("❌ [Core] Leverage change failed for {}: {}", symbol, log::escape_for_log(error)));
    ack["at"] = state->clock->now_ms();
    ack["error"] = error;
    ack["ok"] = false;
  }
  if (!job.command_id) co_return;
  co_await store_and_push(state, *job.command_id, std::move(ack), job.device_id);
}

runtime::Task<void> set_leverage_paper_job(CommandContext ctx, PaperLeverageAckJob job) {
  co_await store_and_push(ctx.state, std::move(job.command_id), std::move(job.ack), std::move(job.device_id));
}

void CoreCommandJobs::set_leverage_real_job(LeverageJob job) {
  CommandContext ctx = context();
  if (!ctx.state) return;
  start(remote::set_leverage_real_job(std::move(ctx), std::move(job)), "set_leverage_real_job");
}

void CoreCommandJobs::set_leverage_paper_job(PaperLeverageAckJob job) {
  CommandContext ctx = context();
  if (!ctx.state) return;
  start(remote::set_leverage_paper_job(std::move(ctx), std::move(job)), "set_leverage_paper_job");
}

}  // namespace quorvel::core::remote
