#include "bin/core/remote/jobs.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/remote/jobs/core_jobs.hpp"

namespace quorvel::core::remote {
namespace {

runtime::Task<void> unavailable_job(CommandContext ctx, std::string job, std::optional<std::string> command_id) {
  const std::string error = unavailable_job_error(job);
  log::status_err("⚠️ [Core] " + error);
  if (!command_id) co_return;
  nlohmann::json ack = failure_ack(error, ctx.state->clock->now_ms());
  AckOptions options;
  co_await acknowledge_command(std::move(ctx), std::move(command_id), std::move(ack), std::move(options));
}

}  // namespace

void CoreCommandJobs::start(runtime::Task<void> task, const char* name) {
  if (state_.expired()) return;
  runtime::spawn(executor_, std::move(task), name);
}

void CoreCommandJobs::not_built(const char* job, std::optional<std::string> command_id) {
  CommandContext ctx = context();
  if (!ctx.state) return;
  start(unavailable_job(std::move(ctx), job, std::move(command_id)), job);
}

std::string unavailable_job_error(std::string_view job) { return fmt::format("{} is not available in this version", job); }

std::shared_ptr<CommandJobs> make_core_command_jobs(const std::shared_ptr<CoreState>& state, runtime::Executor executor) {
  return std::make_shared<CoreCommandJobs>(state, std::move(executor));
}

}  // namespace quorvel::core::remote
