#pragma once
// Machine identity: the SHA-256 of the installation's machine GUID as 64 lower-case hex
// characters. On Linux the GUID is the machine id (/etc/machine-id, else
// /var/lib/dbus/machine-id).

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/machine_guid.hpp"

namespace quorvel::hardware {

// The trimmed machine GUID, or the system error.
Result<std::string> read_machine_guid(
    const std::vector<std::filesystem::path>& candidates = platform::default_machine_id_paths());

// The machine id. Error: "Failed to get machine UUID: {}". Logs the id's first 8
// characters and the lengths, never the GUID.
Result<std::string> get_machine_id(
    const std::vector<std::filesystem::path>& candidates = platform::default_machine_id_paths());

}  // namespace quorvel::hardware
