#include "bin/core/remote/poll_loop.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/remote/ack_cache.hpp"
#include "bin/core/remote/payload.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "json/writer.hpp"
#include "sync_gateway/cloud_http.hpp"

namespace quorvel::core::remote {

std::chrono::milliseconds next_poll_wait(bool fast_poll, int failures_in_a_row) {
  std::chrono::milliseconds wait = fast_poll ? kFastPollWait : kSlowPollWait;
  for (int i = 0; i < failures_in_a_row && wait < kMaxPollBackoff; ++i) wait *= 2;
  return std::min(wait, kMaxPollBackoff);
}

bool is_fresh_command(std::optional<std::int64_t> issued_ms, std::int64_t started_at_ms, std::int64_t now_ms) {
  if (!issued_ms) return false;
  const std::int64_t t = *issued_ms;
  // Compared as differences of 128-bit values: an issue time near the 64-bit limits must
  // not wrap into "fresh".
  const __int128 age = static_cast<__int128>(now_ms) - t;
  if (age > kCommandMaxAgeMs) return false;
  if (-age > kCommandMaxFutureMs) return false;
  return static_cast<__int128>(t) >= static_cast<__int128>(started_at_ms) - kStartGraceMs;
}

runtime::Task<Result<PollAnswer>> poll_commands(std::shared_ptr<sync_gateway::SyncGateway> gateway,
                                                std::string device_id) {
  using Out = Result<PollAnswer>;
  std::string url = gateway->base_url + "/api/sync";
  sync_gateway::append_query(url, "op", "pollCommands");
  sync_gateway::append_query(url, "deviceId", device_id);
  sync_gateway::append_query(url, "source", "core");
  net::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  ipc_auth::apply_auth_headers(request, std::string_view(device_id));
  auto answer = co_await gateway->client.send(std::move(request));
  if (!answer) co_return Out(fail("Poll request failed: " + answer.error()));
  if (!answer->ok()) {
    co_return Out(fail("Poll API error (" + sync_gateway::status_text(answer->status) +
                       "): " + sync_gateway::excerpt_body(answer->body)));
  }
  auto parsed = sync_gateway::parse_cloud_json(answer->body);
  if (!parsed) co_return Out(fail("Failed to parse poll response: " + parsed.error()));
  PollAnswer out;
  if (parsed->is_object()) {
    auto active = parsed->find("pwaActive");
    out.pwa_active = active != parsed->end() && active->is_boolean() && active->get<bool>();
    if (auto list = parsed->find("commands"); list != parsed->end()) {
      out.commands = records::parse_remote_commands(*list);
    }
  }
  co_return Out(std::move(out));
}

namespace {

runtime::Task<void> run_polled_command(std::shared_ptr<CoreState> state, records::RemoteCommand command) {
  auto dispatcher = state->dispatcher;
  if (!dispatcher) co_return;
  const std::string cmd = command.cmd;
  try {
    co_await dispatcher->process_remote_command(std::move(command));
  } catch (const std::exception& e) {
    // One command's failure never ends the intake of the others.
    log::status_err(fmt::format("⚠️ [Core] Remote command '{}' failed: {}", log::escape_for_log(cmd),
                                log::escape_for_log(e.what())));
  }
}

}  // namespace

runtime::Task<void> poll_remote_commands(std::shared_ptr<CoreState> state) {
  bool fast_poll = false;
  int failures = 0;
  // A dead cloud fails every poll alike: its line once a minute, with the count.
  log::RepeatFilter error_lines;
  while (state->running->load()) {
    co_await state->clock->sleep_for(next_poll_wait(fast_poll, failures));
    if (!state->sync_gateway) continue;
    std::string device_id;
    {
      auto config = co_await state->config->lock();
      device_id = config->device_id;
    }
    auto answer = co_await poll_commands(state->sync_gateway, std::move(device_id));
    if (!answer) {
      ++failures;
      for (const std::string& line :
           error_lines.admit("⚠️ [SyncGateway] Command poll error: " + answer.error(), state->clock->monotonic()))
        log::status_err(line);
      continue;
    }
    failures = 0;
    fast_poll = answer->pwa_active || !answer->commands.empty();
    const bool panel_seen = answer->pwa_active || std::any_of(answer->commands.begin(), answer->commands.end(),
                                                              [](const records::RemoteCommand& c) {
                                                                return !is_launcher_command_id(c.cmdId);
                                                              });
    if (panel_seen) {
      const MonotonicInstant now = state->clock->monotonic();
      auto seen = co_await state->pwa_last_seen->lock();
      *seen = now;
    }
    for (records::RemoteCommand& command : answer->commands) {
      const std::optional<std::int64_t> issued = get_payload_timestamp(command);
      if (!is_fresh_command(issued, state->started_at_ms, state->clock->now_ms())) {
        log::status(fmt::format("🛡️ [Core] Discarding stale polled command '{}' (issued: {}, started: {})",
                                log::escape_for_log(cut_ack_text(command.cmd)),
                                issued ? std::to_string(*issued) : std::string("none"), state->started_at_ms));
        continue;
      }
      co_await run_polled_command(state, std::move(command));
    }
  }
}

}  // namespace quorvel::core::remote
