#include "bin/core/remote/arms/arms.hpp"

namespace quorvel::core::remote {

runtime::Task<void> perform_mode_command(ArmContext arm_ctx, CommandArm, records::RemoteCommand command) {
  co_await acknowledge_unavailable(std::move(arm_ctx), std::move(command));
}

}  // namespace quorvel::core::remote
