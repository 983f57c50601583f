#pragma once
// The connectivity check of the exchange's futures REST host, stage by stage: name
// resolution, a plain TCP connection, the TLS handshake (a HEAD of the host's root) and an
// HTTP request ("/fapi/v1/time"), each under its own time limit (5, 10, 10 and 15 s of the
// client's clock). A failed stage is a result, not an error: the answer says which stages
// passed, where the test stopped and why, and what it saw on the way:
//
//   {"dnsOk","tcpOk","tlsOk","httpOk": booleans, "failedStage": "" | "DNS" | "TCP" | "TLS" |
//    "HTTP", "error": text, "details": {"resolvedIps", "tcpLocalAddr", "tcpPeerAddr",
//    "httpStatus", "httpHeaders"} (the observations of the stages that passed)}
//
// Before any stage the check passes the request-weight gate, which refuses while a ban is in
// force ("🚫 SYSTEM BANNED! Remaining time: N seconds. Request cancelled.", the only error)
// and clears a ban whose end has passed. The check reads no credentials and keeps nothing.

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

runtime::Task<Result<nlohmann::json>> run_binance_health_check(const BinanceClient& client);

// A response header value as the check lists it: the value, or "invalid" when it holds a byte
// that is neither a tab nor visible ASCII (space to tilde).
std::string health_header_value(std::string_view value);

}  // namespace quorvel::binance
