#pragma once
// The machine's public IPv4 address, from public echo services over HTTPS: two that answer
// the address as plain text and a CDN trace page with an "ip=" line. Their addresses are
// settings (QUORVEL_PUBLIC_IP_ECHO_URL_1, _2, QUORVEL_PUBLIC_IP_TRACE_URL). Only a
// well-formed IPv4 address is ever answered; every failure is simply no address.

#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::auth {

enum class PublicIpSource { echo_a, echo_b, cdn_trace };

struct PublicIpAnswer {
  std::optional<PublicIpSource> source;  // none: no lookup succeeded
  std::optional<std::string> answer;     // the winner's text as it came (of the trace page, its ip= value)
};

// The value of the first "ip=" line of a trace page (a carriage return before the line feed
// dropped); none without one.
std::optional<std::string> read_trace_ip(std::string_view body);

// The text trimmed, when it is a dotted IPv4 address of at most 15 characters (four parts
// of 1 to 3 digits, at most 255, no leading zero), printed in its standard form; else none.
std::optional<std::string> accept_public_ipv4(const std::optional<std::string>& answer);

// Races the two echo services and the trace page through `client`. The first lookup that
// yields an address wins and the others are cancelled; a lookup that fails, however fast,
// does not end the race. No address when all three fail.
runtime::Task<PublicIpAnswer> get_public_ip(net::HttpClient client);

// The race through a client of its own (5 s per request, no proxy), its winner validated.
runtime::Task<std::optional<std::string>> resolve_public_ip();

// The race, given 10 s on `clock` as a whole; without an address from it, one more request
// to the first echo service through a client that follows the system's proxy settings (3 s).
runtime::Task<std::optional<std::string>> fetch_public_ip(runtime::Clock& clock);

}  // namespace quorvel::auth
