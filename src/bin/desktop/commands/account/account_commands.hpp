#pragma once
// The account command family: sign-in and the saved sign-in, the user's cloud record (reads,
// checks, updates, status reports), registration and e-mail verification, the public
// address. The commands read their arguments and shape the answers; the work is the auth
// module's.

#include <memory>

#include "auth/context.hpp"
#include "credential_commands/credential_commands.hpp"
#include "runtime/clock.hpp"

namespace quorvel::desktop {

struct AppState;

// The account module's view of the program's state: its clock, its own HTTP client, the
// proxies' shared client, the user-record lock and the exchange client's address memory.
std::shared_ptr<const auth::AccountContext> account_context(const AppState& state,
                                                            std::shared_ptr<runtime::Clock> clock);

// The cloud proxies' shared client: 10 s a request, 5 s to connect, at most 5 idle
// connections kept 90 s, keep-alive 30 s, no proxy.
net::HttpClient build_proxy_client();

// The credential commands' neighbours: the state's credential lock for the files, and each
// change of the keys reported to the user's cloud record under the user-record lock.
credential_commands::CredentialCommandDeps account_credential_deps(const AppState& state,
                                                                   std::shared_ptr<const auth::AccountContext> ctx);

// Registers every command of the family with the dispatcher.
void register_account_commands(std::shared_ptr<const auth::AccountContext> ctx);

}  // namespace quorvel::desktop
