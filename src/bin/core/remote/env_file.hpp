#pragma once
// The environment file of a core that runs as a server service: KEY=value lines the core
// reads at start-up. The credential commands put the exchange keys (and the cloud token) in
// it and take them out again; every other line, comment and key stays as it was.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvel::core::remote {

// One key to set (a value) or to remove (none).
struct EnvUpdate {
  std::string key;
  std::optional<std::string> value;
};

// The new text of an environment file: a line whose key (the trimmed text before the first
// "=") has an update is replaced by KEY=value, or dropped for a removal; a second line of the
// same key goes; comments, blank lines and other keys stay; keys never seen are appended in
// the list's order. Lines end with single line feeds; no lines give the empty text.
std::string upsert_env_lines(std::string_view existing, const std::vector<EnvUpdate>& updates);

// Whether the file system has an entry at the path (a link counts, even a dangling one);
// none without a path.
std::optional<bool> path_exists(const std::optional<std::string>& path);

// The server's environment file (the `server_env_file` setting, /opt/quorvel/.env).
std::string server_env_path();

// Rewrites the server's environment file with the updates, replacing it in one step with a
// file that is 0600 from its creation. None when there is no such file (a desktop host);
// else the outcome. A file that cannot be read is left untouched (an error), so a rewrite
// never empties it of its other keys.
std::optional<Status> rewrite_server_env_file(const std::vector<EnvUpdate>& updates);

}  // namespace quorvel::core::remote
