#pragma once
// The arms behind the command table: what each command does once the dispatcher's frame has
// let it through. An arm does its own short steps and hands long work to jobs it starts and
// never waits for; it sends its own acknowledgement.
//
// `make_command_arms` routes each arm to its family (arms/arms.hpp). `make_unavailable_arms`
// answers every command that carries an id with an honest failure, "<command> is not
// available in this version", rather than leaving the panel waiting for an acknowledgement
// that never comes.

#include <memory>
#include <string>

#include "bin/core/remote/acknowledge.hpp"
#include "bin/core/remote/command_table.hpp"
#include "bin/core/remote/jobs.hpp"
#include "records/remote_command.hpp"
#include "runtime/task.hpp"

namespace quorvel::core::remote {

class CommandArms {
 public:
  virtual ~CommandArms() = default;
  // Performs one command whose name matched `arm`.
  virtual runtime::Task<void> perform(CommandContext ctx, CommandArm arm, records::RemoteCommand command) = 0;
};

// "<command> is not available in this version".
std::string unavailable_command_error(const std::string& cmd);

std::shared_ptr<CommandArms> make_unavailable_arms();

// The arms of the command table, handing their jobs to `jobs`.
std::shared_ptr<CommandArms> make_command_arms(std::shared_ptr<CommandJobs> jobs);

}  // namespace quorvel::core::remote
