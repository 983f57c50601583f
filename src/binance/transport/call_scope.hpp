#pragma once
// What one call of the desktop program signs with and where it sends: the credentials, the
// market type and the REST host, taken once when a command (or a queued request) starts.
// Nothing is switched on the shared client for a call, so two commands running at once
// never sign with each other's keys or reach each other's market, and a market or key
// change made while a call runs takes effect for the next call only.
//
//   binance::CallScope scope = binance::take_call_scope(client);   // at the command's start
//   auto orders = co_await binance::get_futures_order_history(client, scope, symbol, limit);
//
// A call runs on a scoped client: a client of its own whose credentials and market type are
// the scope's and are never changed, sharing with the shared client the process-wide part
// (HTTP client, connections, ban state, weight estimate, exchange caches) and its clock
// offset (a resynchronisation during a call is the client's from then on, for its later
// requests and the calls after it), and copying its application handle, event channel and
// e-mail service.

#include <optional>
#include <string>
#include <string_view>

#include "binance/transport/client.hpp"

namespace quorvel::binance {

struct CallScope {
  std::optional<BinanceCredentials> credentials;
  std::string market_type = "futures";
  std::string rest_base;  // "https://host[:port]" of the market, as the settings name it
};

// The shared client's credentials and market type as they are now.
CallScope take_call_scope(const BinanceClient& client);
// A scope for the given keys and market (a command that names its market or its keys).
CallScope make_call_scope(std::optional<BinanceCredentials> credentials, std::string market_type);

// Same keys (API and secret), market and host.
bool same_scope(const CallScope& a, const CallScope& b);

// A client of the call's own with the scope's credentials and market (see above). It shares
// the client's duplicate-order records and clock offset and starts from its position-mode
// and position entries (each kept per API key, so another key's entry is never taken).
BinanceClient scoped_client(const BinanceClient& client, const CallScope& scope);

// What a call client learned that serves later calls (newer position-mode and position
// entries) handed back to the client it was made from. (The clock offset needs no handing
// back: the call client holds the client's own.)
void keep_call_learnings(const BinanceClient& client, const BinanceClient& call);

// The default market of the shared client: the one a command that names none takes into its
// scope. Stored as given (no trimming or case folding); exactly "spot" is the spot side.
void set_client_market_type(const BinanceClient& client, std::string market_type);

// An exchange symbol as the exchange accepts it: 1 to 20 of A-Z, 0-9, "-", "_" and ".".
// Calls refuse any other text before a request leaves.
bool is_exchange_symbol(std::string_view symbol);
// "Invalid symbol: \"<symbol>\"" (the text JSON-quoted).
std::string invalid_symbol_text(std::string_view symbol);

}  // namespace quorvel::binance
