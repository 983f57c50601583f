#pragma once
// The steps every trading command shares, in the order a command takes them:
//
//   1. its arguments (already checked by the dispatcher; read with the readers below),
//   2. the ban guard: refused while the exchange ban or the post-ban cooldown lasts,
//   3. the user's exchange keys (standard, "for user" or stored wording),
//   4. its command client: a client of the call's own holding a snapshot of the keys and
//      the market taken now, so a command running beside it that names another user or
//      market never changes what this one signs with or where it sends,
//   5. its own exchange work,
//   6. the answer (the command's fixed prefix before the failing operation's message).
//
// A command leaves out the steps its description says it does not take. The frame's own
// refusals (ban, keys) carry no prefix. Lock order: the order manager's lock only while the
// remaining ban time is read, then the credential lock only while a key file is read; no
// lock of the state is held during an exchange request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/dispatch/arguments.hpp"
#include "binance/transport/call_scope.hpp"
#include "binance/transport/client.hpp"
#include "records/binance_credentials.hpp"
#include "runtime/task.hpp"

namespace quorvel::desktop::trading {

// Log target of the command bodies.
inline constexpr std::string_view kLogTarget = "quorvel";

// ---- 1. arguments ---------------------------------------------------------------------------

// A number argument (any JSON number, integers included) as a double; none when absent or
// null. The text, boolean and integer readers are the dispatcher's (arguments.hpp).
std::optional<double> number_arg(const nlohmann::json& args, const char* key);

// The symbol as the exchange names it: normalised (trimmed, upper-cased, its quote brought to
// USDT form), then 2 to 32 of A-Z and 0-9. Refused before any request with
// "Invalid symbol: \"<symbol as received>\"".
Result<std::string> checked_symbol(std::string_view symbol);

// A finite number above 0 (quantities and prices).
bool positive_finite(double value);

// The client order id of an order the user placed: the one given when it holds more than
// white space (the placement sends it trimmed), else a manual order's own ("quor_man_<ms>_<n>").
std::string manual_client_order_id(const std::optional<std::string>& given, std::int64_t now_ms);

// ---- 2. ban guard ---------------------------------------------------------------------------

// "API ban aktif. {minutes} dakika {seconds} saniye sonra tekrar deneyin." for the
// milliseconds left (minutes = ms / 60000, seconds = (ms mod 60000) / 1000, cut toward zero).
std::string ban_refusal_text(std::int64_t remaining_ms);

// The refusal text while the ban or the post-ban cooldown lasts (the later of their ends);
// none when the command may go on. Holds the order manager's lock only for the read.
runtime::Task<std::optional<std::string>> ban_guard(const AppState& state);

// ---- 3. the user's exchange keys ------------------------------------------------------------

enum class KeyWording {
  // "API credentials not found. Please set your API keys first." /
  // "Failed to load credentials: {error}"
  standard,
  // "API credentials not found for user: {userCode}. Please set your API keys first." /
  // "Failed to load credentials for user {userCode}: {error}" ({userCode} as received)
  for_user,
};

// The keys of the user's own file, read under the credential lock: API key and secret as
// stored, the alternative secret equal to the secret, testnet false. Another user's file or
// the shared file is never taken in its place.
runtime::Task<Result<records::BinanceCredentials>> load_user_keys(const AppState& state, const std::string& user_code,
                                                                  KeyWording wording);

// The shared key file (credentials.enc), handed on as read; standard wording.
runtime::Task<Result<records::BinanceCredentials>> load_stored_keys(const AppState& state);

// The named user's file when a user code that is not blank is given, refused with
// "no exchange keys saved for {userCode}" when that file yields no keys (the shared file is
// never used in place of a named user's); the shared file when no user is named.
runtime::Task<Result<records::BinanceCredentials>> load_named_or_stored_keys(const AppState& state,
                                                                             const std::optional<std::string>& user_code);

// The keys of a user file as the commands hand them to a client.
records::BinanceCredentials user_file_credentials(std::string api_key, std::string secret_key);

// ---- 4. the command client ------------------------------------------------------------------

// What one call signs with and where it sends, fixed when the call starts.
struct CommandClient {
  binance::CallScope scope;
  binance::BinanceClient client;  // the call's own, on the process-wide exchange state
};

// The shared client's view for this call: these keys, and `market_type` when given, else the
// market the shared client holds now. The keys and the given market are also left on the
// shared client as the last command's (what a command without its own market, and the
// market-data commands that copy its keys, take next); a call already running keeps its own.
CommandClient shared_command_client(const AppState& state, records::BinanceCredentials credentials,
                                    std::optional<std::string> market_type);

// The same for a call that names its market per request (a cancel or an order read): the
// keys are left on the shared client as above, but `market_type` stays with this call and
// never switches the shared client's market; without one the call takes the shared
// client's market as it is now.
CommandClient shared_keys_command_client(const AppState& state, records::BinanceCredentials credentials,
                                         std::optional<std::string> market_type);

// A client of the call's own that leaves the shared client as it is (the commands that build
// a new client): these keys (or none) and this market ("futures" when none is given).
CommandClient new_command_client(const AppState& state, std::optional<records::BinanceCredentials> credentials,
                                 std::optional<std::string> market_type);

// At the end of a call: what its client learned that serves later calls (the position mode
// of its API key) is kept by the shared client.
void finish_command_client(const AppState& state, const CommandClient& call);

// After an order the exchange refused for its position side (-4061): the position mode held
// for the keys is the one the order was made for, and the user may have switched the account
// on the exchange since. The shared client drops it, so the next read asks the exchange.
// Called after finish_command_client, which would otherwise put the call's entry back.
void forget_position_mode_after_refusal(const AppState& state, std::string_view failure);

// ---- 6. the answer --------------------------------------------------------------------------

// "<prefix><message>": a failure of the command's own work.
Error command_failure(std::string_view prefix, std::string_view message);

}  // namespace quorvel::desktop::trading
