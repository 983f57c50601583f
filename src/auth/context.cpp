#include "auth/context.hpp"

#include "auth/cloud_http.hpp"
#include "hardware.hpp"

namespace quorvel::auth {

Result<std::string> machine_id_of(const AccountContext& ctx) {
  if (ctx.machine_id) return ctx.machine_id();
  return hardware::get_machine_id();
}

Result<net::HttpClient> app_client_of(const AccountContext& ctx) {
  if (ctx.app_http_client) return *ctx.app_http_client;
  return create_http_client_with_timeout(std::chrono::seconds(12));
}

}  // namespace quorvel::auth
