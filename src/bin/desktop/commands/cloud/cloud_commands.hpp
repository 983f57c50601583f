#pragma once
// The cloud command family: the user's data sets relayed to the cloud, the grid session
// registry, the device's identity and presence, the device sync relay, the interface
// heartbeat and e-mail through the cloud. The commands read their arguments and shape the
// answers; the work is the grid_proxy, grid and email_service modules'.

#include <memory>

#include "auth/context.hpp"

namespace quorvel::desktop {

// Registers every command of the family with the dispatcher, on the context's clock and
// the proxies' shared client.
void register_cloud_commands(std::shared_ptr<const auth::AccountContext> ctx);

}  // namespace quorvel::desktop
