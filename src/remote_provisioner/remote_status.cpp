#include "remote_provisioner/remote_status.hpp"

#include <boost/asio/this_coro.hpp>

#include "ipc_auth/auth_headers.hpp"
#include "net/http_client.hpp"
#include "records/remote_server.hpp"
#include "security/text.hpp"
#include "sync_gateway/cloud_http.hpp"

namespace quorvel::remote_provisioner {
using namespace std::chrono_literals;

runtime::Task<Result<std::string>> check_remote_core_status(std::string api_base, std::string user_code,
                                                            std::optional<std::string> device_id) {
  while (!api_base.empty() && api_base.back() == '/') api_base.pop_back();
  const std::string code(security::trim(user_code));
  std::optional<std::string> device;
  if (device_id && !security::trim(*device_id).empty()) device = std::string(security::trim(*device_id));

  std::string url = api_base + "/api/sync?op=engineStatus";
  sync_gateway::append_query(url, "userCode", code);
  url += "&hostType=VDS";
  if (device) sync_gateway::append_query(url, "deviceId", *device);

  auto executor = co_await boost::asio::this_coro::executor;
  auto client = net::HttpClient::create(executor, sync_gateway::cloud_client_options(6s));
  if (!client) co_return fail("Status check failed: " + client.error());
  net::HttpRequest request;
  request.url = url;
  if (device) {
    ipc_auth::apply_auth_headers(request, std::string_view(*device));
  } else {
    ipc_auth::apply_auth_headers(request);
  }
  auto answer = co_await client->send(request);
  if (!answer) co_return fail("Status check failed: " + answer.error());
  if (!answer->ok()) co_return fail("Status check failed: HTTP " + sync_gateway::status_text(answer->status));
  auto body = sync_gateway::parse_cloud_json(answer->body);
  if (!body) co_return fail("Status check failed: " + body.error());
  const records::HostStatus status = records::host_status_from_engine_status(*body, user_code);
  co_return records::serialize_host_status(status);
}

}  // namespace quorvel::remote_provisioner
