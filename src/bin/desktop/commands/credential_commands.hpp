#pragma once
// The credential commands of the desktop program: the exchange-key and database files, the
// key record for the exchange client, the machine identity, the device secret commands and
// the sealing of keys for a remote core. Their bodies live in the shared library
// (credential_commands/), so they are tested without the shell.

#include <memory>

#include "credential_commands/credential_commands.hpp"
#include "net/http_server.hpp"
#include "runtime/task.hpp"
#include "terminal_credential_server/server.hpp"

namespace quorvel::desktop {

class ShellHost;

// Registers save_credentials, save_database_credentials, has_credentials, load_credentials,
// delete_credentials, load_user_api_credentials, delete_user_api_credentials,
// migrate_legacy_credentials, set_binance_credentials, get_machine_id,
// encrypt_remote_credentials_payload, get_device_secret_cmd and save_device_secret_cmd with
// the dispatcher. The deps carry AppState's credential_manager and db_lock locks, its
// exchange client's set_credentials and update_api_key_status; without them the commands use
// locks of their own and skip the cloud report and the hand-over.
void register_credential_commands(credential_commands::CredentialCommandDeps deps);
void register_credential_commands();

// Starts the terminal credential intake server; its event goes to every window of `app`,
// and a stored key pair is reported through deps.update_api_key_status (flag true). The
// server runs while the returned handle lives; none when no port was free (logged).
std::unique_ptr<net::HttpServer> start_terminal_credential_server(ShellHost& app,
                                                                  const credential_commands::CredentialCommandDeps& deps,
                                                                  runtime::Executor executor);

}  // namespace quorvel::desktop
