#pragma once
// The address of the vendor's cloud service. Every caller that talks to the cloud takes it
// from get_api_base_url, so an address handed in from outside (command line, API_URL,
// a .env file) can only ever point at the vendor's own hosts over https.

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::ipc_auth {

// The built-in cloud address (a setting), without a trailing slash.
std::string default_api_base_url();

// The cloud base address to use: the explicit value when it is not blank, else API_URL;
// without trailing slashes. The configured address is used as it is. Anything empty, malformed (a query or a fragment included: every
// request appends its own path and query), not https or not one of the vendor's hosts (the
// bare domain, www. and api.) gives the default address, with a warning for the last three.
// Never fails.
std::string get_api_base_url(std::optional<std::string_view> explicit_value = std::nullopt);

}  // namespace quorvel::ipc_auth
