#pragma once
// Trust of SSH host keys on first use: vds_known_hosts.json in the configuration folder
// holds one fingerprint per server ("host:port" in lower case -> "SHA256:<base64>"). A
// server met for the first time is written down; from then on only that key is accepted,
// by the built-in client and by OpenSSH alike, until the user removes the entry by hand.
// The file is read and written under a lock (threads and processes) and replaced
// atomically; a file that cannot be read as such an object refuses every connection
// rather than being replaced.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::remote_provisioner {

inline constexpr std::string_view kKnownHostsFile = "vds_known_hosts.json";

// <local app data>/QUORVEL/quorvel_config/vds_known_hosts.json (the folder created when
// missing). Error: "Failed to resolve local data directory".
Result<std::filesystem::path> known_hosts_path();

// "host:port" as the entries name it (ASCII letters lowered, the port always written).
std::string known_host_entry(std::string_view host, std::uint16_t port);

// Checks the fingerprint a server presents for the address ("host:port") against the
// file at `file`: none when accepted (a new entry is written down first), else the
// refusal text: the mismatch text naming both fingerprints and the file, or the text of a
// file that cannot be trusted.
std::optional<std::string> verify_known_host(const std::filesystem::path& file, std::string_view address,
                                             std::string_view fingerprint);
// The same with the file at known_hosts_path().
std::optional<std::string> verify_known_host(std::string_view address, std::string_view fingerprint);

// "🚨 SSH HOST KEY MISMATCH for {address}! Beklenen parmak izi: ..." (the refusal text).
std::string host_key_mismatch_text(std::string_view address, std::string_view stored, std::string_view presented,
                                   const std::filesystem::path& file);

}  // namespace quorvel::remote_provisioner
