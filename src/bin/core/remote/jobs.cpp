#include "bin/core/remote/jobs.hpp"

#include <fmt/format.h>

#include "bin/core/remote/jobs/core_jobs.hpp"

namespace quorvel::core::remote {

void CoreCommandJobs::start(runtime::Task<void> task, const char* name) {
  if (state_.expired()) return;
  runtime::spawn(executor_, std::move(task), name);
}

std::string unavailable_job_error(std::string_view job) { return fmt::format("{} is not available in this version", job); }

std::shared_ptr<CommandJobs> make_core_command_jobs(const std::shared_ptr<CoreState>& state, runtime::Executor executor) {
  return std::make_shared<CoreCommandJobs>(state, std::move(executor));
}

}  // namespace quorvel::core::remote
