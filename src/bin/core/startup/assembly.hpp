#pragma once
// The port guard and the service assembly of the core's start-up. The guard takes the local
// interface's port before anything else is made, so a second core on the machine gives up
// before it has touched the exchange; the assembly then makes the shared services in a fixed
// order.

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/result.hpp"
#include "bin/core/startup/config.hpp"
#include "bin/core/startup/startup_phases.hpp"
#include "records/core_event.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

inline constexpr int kPortBindAttempts = 10;
inline constexpr std::chrono::milliseconds kPortBindPause{500};
inline constexpr std::size_t kEventChannelCapacity = 2048;

// Binds 127.0.0.1:<port> up to `attempts` times, `pause` apart (every bind error counts),
// printing the bound line on success. After the last failure it prints the two fatal lines
// on standard error and returns the last bind error; the caller ends the process with 1.
runtime::Task<Result<BoundListener>> guard_local_port(std::uint16_t port, runtime::Executor executor,
                                                      runtime::Clock& clock, int attempts = kPortBindAttempts,
                                                      std::chrono::milliseconds pause = kPortBindPause);

// The services and the event channel's first receiver, kept for the account event loop.
struct AssembledServices {
  explicit AssembledServices(binance::BinanceClient client) : services(std::move(client)) {}

  StartupServices services;
  std::optional<runtime::BroadcastReceiver<records::CoreEvent>> first_receiver;
};

// The exchange client, the cloud sync client, the trade guard's user and caches, the shared
// lists and flag, the event channel and the client's sender, the paper account, the engine
// with its start configuration, paper account and trading mode, and the event broker
// (started). Error only when the cloud sync client cannot be made.
runtime::Task<Result<std::unique_ptr<AssembledServices>>> assemble_services(const CoreConfig& config,
                                                                            runtime::Executor executor,
                                                                            std::shared_ptr<runtime::Clock> clock);

}  // namespace quorvel::core
