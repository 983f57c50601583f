#pragma once
// The command arms by family. Each family's arm reads its payload, checks it, does its short
// steps inline and hands long work to its jobs (jobs.hpp), which it never waits for.

#include <memory>

#include "bin/core/remote/acknowledge.hpp"
#include "bin/core/remote/command_table.hpp"
#include "bin/core/remote/jobs.hpp"
#include "records/remote_command.hpp"
#include "runtime/task.hpp"

namespace quorvel::core::remote {

// What an arm works with: the shared state, where it starts tasks, and its job starter.
struct ArmContext {
  CommandContext ctx;
  std::shared_ptr<CommandJobs> jobs;
};

// Resume, missing-order check, update, active panel, presence, language, stop.
runtime::Task<void> perform_engine_command(ArmContext arm_ctx, CommandArm arm, records::RemoteCommand command);
// UPDATE_CREDENTIALS.
runtime::Task<void> perform_credential_command(ArmContext arm_ctx, CommandArm arm, records::RemoteCommand command);
// Paper/real mode, paper reset and the switches.
runtime::Task<void> perform_mode_command(ArmContext arm_ctx, CommandArm arm, records::RemoteCommand command);
// Settings and the symbol lists.
runtime::Task<void> perform_settings_command(ArmContext arm_ctx, CommandArm arm, records::RemoteCommand command);
// createOrder, editOrder, cancelOrder, cancelAllOrders/deleteOrder, CANCEL_ALL_ORDERS.
runtime::Task<void> perform_order_command(ArmContext arm_ctx, CommandArm arm, records::RemoteCommand command);
// closePosition, reversePosition, setLeverage.
runtime::Task<void> perform_position_command(ArmContext arm_ctx, CommandArm arm, records::RemoteCommand command);
// Batches, batch cancels, panic actions and close-everything.
runtime::Task<void> perform_batch_command(ArmContext arm_ctx, CommandArm arm, records::RemoteCommand command);
// Executed orders, precisions, the opportunity scan and the on-chain analyzer.
runtime::Task<void> perform_market_command(ArmContext arm_ctx, CommandArm arm, records::RemoteCommand command);

// An arm not built yet: the honest failure acknowledgement for a command with an id.
runtime::Task<void> acknowledge_unavailable(ArmContext arm_ctx, records::RemoteCommand command);

}  // namespace quorvel::core::remote
