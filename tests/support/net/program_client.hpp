#pragma once
// One of the stand-in programs run as a child process and reached as an outside program
// reaches it: the values it prints at start ("  label:   value" lines) and a blocking HTTP(S)
// client that trusts the CA file it printed.

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "support/net/control_routes.hpp"

namespace quorvel::testing {

// The value printed after "<label>:" on a line of the program's output; empty when absent.
inline std::string printed_value(const std::string& out, const std::string& label) {
  std::smatch m;
  const std::regex re("(^|\\n)\\s*" + label + R"(:\s+(\S+))");
  return std::regex_search(out, m, re) ? m[2].str() : std::string();
}

class ProgramClient {
 public:
  ProgramClient(std::string base_url, std::filesystem::path ca_file) : base_(std::move(base_url)) {
    net::HttpClientOptions options;
    options.ca_file = std::move(ca_file);
    options.accept_compressed = false;
    auto made = net::HttpClient::create(rt_.executor(), options);
    if (made) client_.emplace(std::move(*made));
  }

  bool ready() const { return client_.has_value(); }
  const std::string& base_url() const { return base_; }

  Result<net::HttpResponse> send(std::string method, const std::string& target, net::HttpHeaders headers = {},
                                 std::string body = {}) {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = base_ + target;
    request.headers = std::move(headers);
    request.body = std::move(body);
    return rt_.block_on(client_->send(std::move(request)));
  }

  // A request to a control route with the token in its header (a JSON body when one is given).
  Result<net::HttpResponse> control(std::string method, const std::string& target, const std::string& token,
                                    std::string body = {}) {
    net::HttpHeaders headers{{kControlTokenHeader, token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return send(std::move(method), target, std::move(headers), std::move(body));
  }

  // The answer's body as JSON (discarded when it is not JSON).
  static nlohmann::json json_of(const net::HttpResponse& r) { return nlohmann::json::parse(r.body, nullptr, false); }

  runtime::Runtime& runtime() { return rt_; }

 private:
  runtime::Runtime rt_{2};
  std::string base_;
  std::optional<net::HttpClient> client_;
};

}  // namespace quorvel::testing
