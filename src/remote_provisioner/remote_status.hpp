#pragma once
// The status of the core on the user's remote server, as the vendor's cloud knows it (the
// remote core reports there; the desktop program never connects to it).

#include <optional>
#include <string>

#include "base/result.hpp"
#include "runtime/task.hpp"

namespace quorvel::remote_provisioner {

// GET <base>/api/sync?op=engineStatus&userCode=…&hostType=VDS[&deviceId=…] with the
// cloud's authentication headers, 6 s in all; the answer as the JSON text of HostStatus
// (userCode as passed). A refused request (any status outside 2xx) is an error, never an
// offline status. Errors: "Status check failed: {cause}" (the transport's text, "HTTP 404
// Not Found", the JSON reader's text).
runtime::Task<Result<std::string>> check_remote_core_status(std::string api_base, std::string user_code,
                                                            std::optional<std::string> device_id);

}  // namespace quorvel::remote_provisioner
