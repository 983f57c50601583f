#pragma once
// The stop of the core on the user's remote server: first through the vendor's cloud (a
// stop command for the device, its offline state, a stopped heartbeat), then directly over
// SSH with a short script bounded by 6 s in all. The answer says what was done and what
// could not be: success only when the service was seen stopped or the cloud took the stop
// command, and never while a process of the core (one started outside the service too)
// outlived the stop.

#include <optional>
#include <string>

#include "records/remote_server.hpp"
#include "remote_provisioner/session.hpp"
#include "runtime/task.hpp"

namespace quorvel::remote_provisioner {

inline constexpr auto kSshStopLimit = std::chrono::seconds(6);

runtime::Task<records::RemoteStopResult> stop_remote_linux_service(records::RemoteServerConfig config,
                                                                   std::string api_base,
                                                                   std::optional<std::string> user_code,
                                                                   std::optional<std::string> device_id,
                                                                   RemoteTools tools = {});

// The command: the cloud address, the log line, then stop_remote_linux_service.
runtime::Task<records::RemoteStopResult> stop_remote_vds_server(records::RemoteServerConfig config,
                                                                std::optional<std::string> user_code,
                                                                std::optional<std::string> device_id,
                                                                RemoteTools tools = {});

}  // namespace quorvel::remote_provisioner
