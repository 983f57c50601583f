#include "bin/core/remote/dispatcher.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/account/account_followups.hpp"
#include "bin/core/remote/ack_cache.hpp"
#include "bin/core/remote/acknowledge.hpp"
#include "bin/core/remote/jobs.hpp"
#include "bin/core/remote/payload.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::core::remote {
namespace {

std::int64_t age_of(std::int64_t now, std::int64_t then) { return then > now ? 0 : now - then; }

std::string id_for_log(const std::optional<std::string>& id) {
  return id ? "Some(\"" + log::escape_for_log(cut_ack_text(*id)) + "\")" : std::string("None");
}

class RemoteDispatcher final : public CommandDispatcher {
 public:
  RemoteDispatcher(std::weak_ptr<CoreState> state, std::shared_ptr<CommandArms> arms, runtime::Executor executor)
      : state_(std::move(state)), arms_(std::move(arms)), executor_(std::move(executor)) {}

  using CommandDispatcher::process_remote_command;
  runtime::Task<void> process_remote_command(records::RemoteCommand command, CommandEntry entry) override {
    std::shared_ptr<CoreState> state = state_.lock();
    if (!state) co_return;
    // A name or an id of any length reaches the log cut, like every echoed text.
    const std::string cmd_for_log = log::escape_for_log(cut_ack_text(command.cmd));
    log::status(fmt::format("📥 [Command Received] cmd: {} (id: {})", cmd_for_log, id_for_log(command.cmdId)));

    // A command is a sign of life of whoever sent it: the local route's of the desktop, the
    // queue's of the mobile panel unless the launcher queued it. Counting the desktop's own
    // commands as the panel's made the core report the panel in control after every local start.
    const MonotonicInstant seen_at = state->clock->monotonic();
    if (entry == CommandEntry::local_route) {
      auto desktop = co_await state->desktop_last_seen->lock();
      *desktop = seen_at;
    } else if (!is_launcher_command_id(command.cmdId)) {
      auto pwa = co_await state->pwa_last_seen->lock();
      *pwa = seen_at;
    }

    if (command.cmdId) {
      if (command.cmdId->size() > kCommandIdMaxBytes) {
        log::status_err(fmt::format("🛡️ [Command Dedup] Command '{}' refused: its id is {} bytes long (at most {})",
                                    cmd_for_log, command.cmdId->size(), kCommandIdMaxBytes));
        co_return;
      }
      const bool duplicate = co_await check_duplicate(state, command);
      if (duplicate) co_return;
    }

    if (auto flag = payload_paper_mode(command.payload)) co_await sync_paper_flag(state, *flag, cmd_for_log);

    const std::optional<CommandArm> arm = match_command(command.cmd);
    if (!arm) {
      log::status(fmt::format("ℹ️ Unhandled command: {}", cmd_for_log));
      co_return;
    }
    CommandContext ctx{state, executor_};
    co_await arms_->perform(std::move(ctx), *arm, std::move(command));
  }

 private:
  // True when the id ran within the window: the cached acknowledgement (if any) goes out
  // again and the command stops here. Otherwise the id is stamped now.
  runtime::Task<bool> check_duplicate(std::shared_ptr<CoreState> state, const records::RemoteCommand& command) {
    const std::string& id = *command.cmdId;
    const std::int64_t now = state->clock->now_ms();
    auto seen = co_await state->command_ids_seen->lock();
    if (seen->size() >= kSeenIdsPruneAt) {
      std::erase_if(*seen, [now](const auto& entry) { return age_of(now, entry.second) >= kSeenIdsMaxAgeMs; });
    }
    auto it = seen->find(id);
    if (it == seen->end() || age_of(now, it->second) >= kDuplicateWindowMs) {
      (*seen)[id] = now;
      co_return false;
    }
    const std::int64_t age = age_of(now, it->second);
    log::status(fmt::format(
        "🛡️ [Command Dedup] Command '{}' (id: '{}') was already executed {}ms ago. Skipping duplicate execution "
        "and returning cached ACK.",
        log::escape_for_log(cut_ack_text(command.cmd)), log::escape_for_log(id), age));
    auto acks = co_await state->command_acks->lock();
    std::optional<nlohmann::json> cached = cached_ack(*acks, id);
    if (cached && state->sync_gateway) {
      std::string device_id;
      {
        auto config = co_await state->config->lock();
        device_id = config->device_id;
      }
      const nlohmann::json no_extra = nlohmann::json::object();
      nlohmann::json document = ack_document(id, *cached, no_extra, std::nullopt, state->clock->now_ms());
      submit_command_acks(executor_, state->sync_gateway, std::move(device_id), std::move(document));
    }
    co_return true;
  }

  runtime::Task<void> sync_paper_flag(std::shared_ptr<CoreState> state, bool paper, const std::string& cmd_for_log) {
    std::string user_code;
    {
      auto config = co_await state->config->lock();
      if (config->paper == paper) co_return;
      log::status(fmt::format("🔄 [Core] Mode dynamically synchronized to {} from command payload ({})",
                              paper ? "PAPER" : "REAL", cmd_for_log));
      config->paper = paper;
      if (paper && state->engine) {
        auto engine_config = co_await state->engine->engine_config().lock();
        engine_config->is_paper_trading = true;
      }
      user_code = config->user_code;
    }
    // To live: the engine turns live only once the paper account's records have left the
    // slots and its positions' symbols the tracked list, or its passes would trade those
    // symbols on the exchange.
    if (!paper) {
      co_await leave_paper_account_slots(state);
      if (state->engine) {
        auto engine_config = co_await state->engine->engine_config().lock();
        engine_config->is_paper_trading = false;
      }
    }
    if (state->engine) co_await state->engine->set_paper_trading_mode(paper, std::move(user_code));
  }

  std::weak_ptr<CoreState> state_;
  std::shared_ptr<CommandArms> arms_;
  runtime::Executor executor_;
};

}  // namespace

std::shared_ptr<CommandDispatcher> make_remote_dispatcher(const std::shared_ptr<CoreState>& state,
                                                          std::shared_ptr<CommandArms> arms,
                                                          runtime::Executor executor) {
  if (!arms) arms = make_command_arms(make_core_command_jobs(state, executor));
  return std::make_shared<RemoteDispatcher>(state, std::move(arms), std::move(executor));
}

void install_remote_dispatcher(const std::shared_ptr<CoreState>& state, std::shared_ptr<CommandArms> arms,
                               runtime::Executor executor) {
  if (!state || state->dispatcher) return;
  state->dispatcher = make_remote_dispatcher(state, std::move(arms), std::move(executor));
}

}  // namespace quorvel::core::remote
