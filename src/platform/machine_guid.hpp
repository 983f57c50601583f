#pragma once
// The installation's machine GUID: on Linux the systemd / D-Bus machine id.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quorvel::platform {

// The machine_id_file setting's file when it names one; else /etc/machine-id, then
// /var/lib/dbus/machine-id.
std::vector<std::filesystem::path> default_machine_id_paths();

// The trimmed content of the first candidate file that exists and is not empty (an
// "uninitialized" placeholder counts as empty). The error is the system error of the last
// candidate tried.
Result<std::string> read_machine_guid(
    const std::vector<std::filesystem::path>& candidates = default_machine_id_paths());

}  // namespace quorvel::platform
