#include "bin/core/remote/command_arms.hpp"

namespace quorvel::core::remote {
namespace {

class UnavailableArms final : public CommandArms {
 public:
  runtime::Task<void> perform(CommandContext ctx, CommandArm, records::RemoteCommand command) override {
    nlohmann::json ack = failure_ack(unavailable_command_error(command.cmd), ctx.state->clock->now_ms());
    AckOptions options;
    co_await acknowledge_command(std::move(ctx), std::move(command.cmdId), std::move(ack), std::move(options));
  }
};

}  // namespace

std::string unavailable_command_error(const std::string& cmd) { return cmd + " is not available in this version"; }

std::shared_ptr<CommandArms> make_unavailable_arms() { return std::make_shared<UnavailableArms>(); }

}  // namespace quorvel::core::remote
