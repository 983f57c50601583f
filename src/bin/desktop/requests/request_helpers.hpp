#pragma once
// The HTTP helpers the desktop program's commands share: the two clients (no proxy of any
// kind: the bearer token and device secret go only where the program sends them), the
// bearer header, and the race of public services for the machine's public address. They
// live in the account module, which the commands stand on.

#include "auth/cloud_http.hpp"
#include "auth/public_ip.hpp"

namespace quorvel::desktop {

using auth::accept_public_ipv4;
using auth::apply_bearer_auth;
using auth::create_backend_http_client;
using auth::create_http_client;
using auth::create_http_client_with_timeout;
using auth::encode_query_value;
using auth::get_public_ip;
using auth::PublicIpAnswer;
using auth::PublicIpSource;
using auth::read_trace_ip;

}  // namespace quorvel::desktop
