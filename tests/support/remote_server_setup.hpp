#pragma once
// What the remote-server tests share: a stand-in core program that the SSH test server's
// service runs (it records how it was started and what it was handed, then runs until
// stopped), and the cloud stand-in serving it as the published core build with its digest.

#include <filesystem>
#include <optional>
#include <string>

#include "security/crypto.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/sshd_rig.hpp"

namespace quorvel::testing {

inline constexpr const char* kCoreBuildFile = "quorvel-core-linux-amd64-v12.1.4";

// A core that starts, writes what it saw into its home folder and runs until stopped; with
// `exit_code` it prints `message` and ends at once instead.
inline std::string stand_in_core(std::optional<int> exit_code = std::nullopt, const std::string& message = "") {
  std::string s =
      "#!/bin/bash\n"
      "{ echo \"args: $*\"; echo \"user: $(id -un)\"; echo \"cwd: $(pwd)\"; } > \"$HOME/core-start.txt\"\n"
      "printf '%s' \"$BINANCE_API_KEY\" > \"$HOME/seen-api-key\"\n"
      "printf '%s' \"$BINANCE_SECRET_KEY\" > \"$HOME/seen-secret-key\"\n"
      "printf '%s' \"$AUTH_TOKEN\" > \"$HOME/seen-auth-token\"\n"
      "printf '%s' \"$DEVICE_SECRET\" > \"$HOME/seen-device-secret\"\n"
      "printf '%s' \"$QUORVEL_USER_CODE|$QUORVEL_DEVICE_ID|$QUORVEL_MODE|$QUORVEL_LANG|$API_URL\" > \"$HOME/seen-identity\"\n";
  if (exit_code) {
    s += "echo \"" + message + "\" >&2\nexit " + std::to_string(*exit_code) + "\n";
  } else {
    s += "echo 'stand-in core running'\nexec sleep 100000\n";
  }
  return s;
}

// Publishes `build` as the core build with its digest (and nothing else about versions).
inline std::string publish_core_build(CloudSim& cloud, const std::string& build) {
  const std::string sha = security::sha256_hex(build);
  CloudVersions versions;
  versions.sha256_map[kCoreBuildFile] = sha;
  cloud.set_versions(versions);
  cloud.add_download(kCoreBuildFile, build);
  return sha;
}

// The home folder of a server user, as the rig sees it.
inline std::filesystem::path server_home(const SshdRig& rig, const std::string& user) {
  return user == "root" ? rig.server_path("/root") : rig.server_path(std::string(SshdRig::kServerRoot) + "/home/" + user);
}

}  // namespace quorvel::testing
