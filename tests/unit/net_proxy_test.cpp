// Proxy addresses: the check of a configured proxy, its parts, and the proxy the environment
// names for a host (as curl reads http_proxy, https_proxy, all_proxy and no_proxy).

#include <gtest/gtest.h>

#include "net/proxy.hpp"
#include "support/scoped_env.hpp"

namespace quorvel::net {
namespace {

using testing::ScopedEnv;

TEST(Proxy, NormalisedAndTakenApart) {
  struct Case {
    std::string given;
    std::optional<std::string> url;
    std::string scheme, host, port, user, password;
  } cases[] = {
      {"127.0.0.1:3128", "http://127.0.0.1:3128", "http", "127.0.0.1", "3128", "", ""},
      {"http://trader:s3cr%3At@proxy.example:8080", "http://trader:s3cr%3At@proxy.example:8080", "http",
       "proxy.example", "8080", "trader", "s3cr:t"},
      {"SOCKS5H://[::1]", "SOCKS5H://[::1]", "socks5h", "::1", "1080", "", ""},
      {"https://proxy.example", "https://proxy.example", "https", "proxy.example", "443", "", ""},
      {"ftp://proxy.example:21", std::nullopt, "", "", "", "", ""},
      {"http://", std::nullopt, "", "", "", "", ""},
      {"user:secret@", std::nullopt, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    Result<std::string> url = normalise_proxy(c.given);
    ASSERT_EQ(url.ok(), c.url.has_value()) << (url ? *url : url.error());
    if (!url) {
      EXPECT_EQ(url.error().rfind("Invalid proxy URL: ", 0), 0u);
      EXPECT_EQ(url.error().find("secret"), std::string::npos) << url.error();
      continue;
    }
    EXPECT_EQ(*url, *c.url);
    Result<ProxyEndpoint> p = parse_proxy(*url);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->user, c.user);
    EXPECT_EQ(p->password, c.password);
  }
}

TEST(Proxy, EnvironmentProxyFollowsCurlsRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string scheme;
    std::string host;
    std::optional<std::string> proxy;
  } cases[] = {
      {"none", {}, "https", "fapi.binance.com", std::nullopt},
      {"https_proxy", {{"https_proxy", "http://p:1"}}, "https", "fapi.binance.com", "http://p:1"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://P:1"}}, "https", "fapi.binance.com", "http://P:1"},
      {"lower case first", {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}}, "https", "h", "http://a:1"},
      {"HTTP_PROXY never", {{"HTTP_PROXY", "http://p:1"}}, "http", "h", std::nullopt},
      {"http_proxy for http only", {{"http_proxy", "http://p:1"}}, "https", "h", std::nullopt},
      {"all_proxy", {{"all_proxy", "socks5h://p:1"}}, "https", "h", "socks5h://p:1"},
      {"ALL_PROXY", {{"ALL_PROXY", "socks5h://p:1"}}, "http", "h", "socks5h://p:1"},
      {"scheme before all", {{"all_proxy", "http://a:1"}, {"https_proxy", "http://s:1"}}, "https", "h", "http://s:1"},
      {"no_proxy name", {{"https_proxy", "http://p:1"}, {"no_proxy", "binance.com"}}, "https", "fapi.binance.com",
       std::nullopt},
      {"no_proxy leading dot", {{"https_proxy", "http://p:1"}, {"no_proxy", ".binance.com"}}, "https",
       "binance.com", std::nullopt},
      {"no_proxy not a suffix", {{"https_proxy", "http://p:1"}, {"no_proxy", "ance.com"}}, "https",
       "fapi.binance.com", "http://p:1"},
      {"no_proxy list", {{"https_proxy", "http://p:1"}, {"NO_PROXY", "a.test, localhost ,b.test"}}, "https",
       "LOCALHOST", std::nullopt},
      {"no_proxy star", {{"https_proxy", "http://p:1"}, {"no_proxy", "*"}}, "https", "h", std::nullopt},
      {"no_proxy ip", {{"https_proxy", "http://p:1"}, {"no_proxy", "127.0.0.1"}}, "https", "127.0.0.1",
       std::nullopt},
      {"no_proxy cidr", {{"https_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "https", "10.2.3.4",
       std::nullopt},
      {"no_proxy cidr outside", {{"https_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "https", "11.2.3.4",
       "http://p:1"},
      {"no_proxy v6", {{"https_proxy", "http://p:1"}, {"no_proxy", "[::1]"}}, "https", "[::1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
      env.unset(name);
    for (const auto& [name, value] : c.env) env.set(name, value);
    EXPECT_EQ(environment_proxy_for(c.scheme, c.host), c.proxy);
  }
}

}  // namespace
}  // namespace quorvel::net
