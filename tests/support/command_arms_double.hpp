#pragma once
// A recording stand-in for the remote command arms: every command the dispatcher's frame lets
// through is kept with the arm it reached, then (when given) handed to the real arms.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "bin/core/remote/command_arms.hpp"

namespace quorvel::testing {

class RecordingCommandArms final : public core::remote::CommandArms {
 public:
  struct Call {
    core::remote::CommandArm arm;
    records::RemoteCommand command;
  };

  explicit RecordingCommandArms(std::shared_ptr<core::remote::CommandArms> inner = nullptr)
      : inner_(std::move(inner)) {}

  runtime::Task<void> perform(core::remote::CommandContext ctx, core::remote::CommandArm arm,
                              records::RemoteCommand command) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(Call{arm, command});
    }
    if (inner_) co_await inner_->perform(std::move(ctx), arm, std::move(command));
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  std::shared_ptr<core::remote::CommandArms> inner_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace quorvel::testing
