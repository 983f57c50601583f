#pragma once
// vds_state.json: whether the desktop program works in remote-server (VDS) mode, and for
// which user and device. In the folder "quorvel" of the user's configuration home. Written
// whole and atomically under a lock, so a reader (the ordered exit, the safe uninstall)
// never sees half a file and of two saves one wins whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace quorvel::remote_provisioner {

struct VdsStateArgs {
  std::string user_code;
  std::optional<std::string> user_name;
  std::optional<std::string> device_id;
  std::optional<bool> vds_mode_enabled;
};

// <config home>/quorvel/vds_state.json; none when there is no configuration home.
std::optional<std::filesystem::path> vds_state_file();

// The JSON text: two-space indent, keys sorted, no line end after the closing brace; the
// values exactly as given (userName and deviceId "" and vdsModeEnabled true when absent).
std::string vds_state_text(const VdsStateArgs& args, std::uint64_t saved_at_ms);

// Writes the file and returns its path. Errors: "Cannot determine config directory",
// "Failed to create config dir: {cause}", "Failed to write VDS state file: {cause}".
Result<std::string> save_vds_state(const VdsStateArgs& args,
                                   std::optional<std::filesystem::path> file = vds_state_file());

// The file's whole text, unchanged. Errors: "Cannot determine config directory",
// "VDS state file not found", "Failed to read VDS state file: {cause}".
Result<std::string> load_vds_state(std::optional<std::filesystem::path> file = vds_state_file());

}  // namespace quorvel::remote_provisioner
