#include "net/http_client.hpp"
#include "net/network_thread.hpp"

namespace quorvel::net {

HttpClient http_client_or_default(Result<HttpClient> built) {
  if (built) return std::move(built).value();
  // The default options name no proxy and no CA file, the only things create() refuses.
  return std::move(HttpClient::create(network_executor(), HttpClientOptions{})).value();
}

}  // namespace quorvel::net
