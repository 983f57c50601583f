// The desktop program's request helpers against loopback stand-ins over TLS: the bearer
// header as a server receives it, clients that ignore proxy settings, and the race of the
// public address services (the first address wins; a failure, however fast, does not).

#include <gtest/gtest.h>

#include "bin/desktop/requests/request_helpers.hpp"
#include "ipc_auth/auth_token.hpp"
#include "runtime/runtime.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/script_server.hpp"
#include "support/net/test_ca.hpp"
#include "support/secret_home.hpp"

namespace quorvel::desktop {
namespace {

using quorvel::testing::ScriptedResponse;
using quorvel::testing::ScriptServer;

class RequestHelpers : public quorvel::testing::SecretHome {
 protected:
  void SetUp() override {
    SecretHome::SetUp();
    env_.set("QUORVEL_CA_BUNDLE", quorvel::testing::TestCa::shared().ca_file().string());
    server_.route("GET", "/echo", ScriptedResponse{});
  }

  // The Authorization header the server received for one request, or none.
  std::optional<std::string> sent_authorization(std::optional<std::string_view> token) {
    auto client = create_http_client();
    EXPECT_TRUE(client.ok());
    net::HttpRequest request;
    request.url = server_.base_url() + "/echo";
    request = apply_bearer_auth(std::move(request), token);
    server_.clear_requests();
    auto answer = runtime_.block_on(client->send(std::move(request)));
    EXPECT_TRUE(answer.ok()) << answer.error();
    auto got = server_.requests();
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) return std::nullopt;
    return got.front().header("Authorization");
  }

  void save_token(std::string access) {
    records::TokenData token;
    token.access_token = std::move(access);
    token.refresh_token = "r";
    token.user_code = "U1";
    ASSERT_TRUE(ipc_auth::save_auth_token(token).ok());
  }

  runtime::Runtime runtime_{2};
  ScriptServer server_;
};

TEST_F(RequestHelpers, BearerHeaderFromTheGivenToken) {
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> header;
  } cases[] = {
      {"abc123", "Bearer abc123"},
      {"  abc123 \n", "Bearer abc123"},
      {"Bearer abc123", "Bearer abc123"},          // the prefix is sent once
      {"Bearer   abc123  ", "Bearer abc123"},
      {"bearer abc123", "Bearer bearer abc123"},   // lower case is part of the token
      {"BEARER abc123", "Bearer BEARER abc123"},
      {"  ", std::nullopt},                        // blank, and nothing saved
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sent_authorization(c.token), c.header) << (c.token ? "'" + *c.token + "'" : "none");
  }
}

TEST_F(RequestHelpers, BearerHeaderFallsBackToTheSavedSignIn) {
  save_token("saved-access");
  EXPECT_EQ(sent_authorization(std::nullopt), "Bearer saved-access");
  EXPECT_EQ(sent_authorization(" \t"), "Bearer saved-access");
  EXPECT_EQ(sent_authorization("given"), "Bearer given");

  save_token("Bearer saved-prefixed ");
  EXPECT_EQ(sent_authorization(std::nullopt), "Bearer saved-prefixed");

  save_token("   ");
  EXPECT_EQ(sent_authorization(std::nullopt), std::nullopt);

  // An unreadable token file is the same as none.
  std::ofstream(config() / "auth_token.enc", std::ios::trunc) << "not a sealed token";
  EXPECT_EQ(sent_authorization(std::nullopt), std::nullopt);
}

TEST_F(RequestHelpers, ClientsIgnoreProxySettings) {
  // A proxy that does not exist: a client that used it would fail.
  env_.set("https_proxy", "http://127.0.0.1:1")
      .set("HTTPS_PROXY", "http://127.0.0.1:1")
      .set("ALL_PROXY", "http://127.0.0.1:1")
      .unset("no_proxy")
      .unset("NO_PROXY");
  for (auto make : {create_http_client, create_backend_http_client}) {
    auto client = make();
    ASSERT_TRUE(client.ok()) << client.error();
    net::HttpRequest request;
    request.url = server_.base_url() + "/echo";
    auto answer = runtime_.block_on(client->send(std::move(request)));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->status, 200);
  }
}

// The e-mail verification routes take their bearer token through apply_bearer_auth: the
// registration's verification token when the page passes one, else the saved sign-in.
TEST_F(RequestHelpers, VerificationRoutesOfTheCloudStandIn) {
  quorvel::testing::CloudSim cloud;
  cloud.add_user("USR123", "signin-token-usr123");
  cloud.add_user("USR999", "signin-token-usr999");
  auto client = create_http_client();
  ASSERT_TRUE(client.ok());

  struct Case {
    const char* what;
    const char* op;
    nlohmann::json body;
    std::optional<std::string> token;
    std::optional<std::string> saved;  // the saved sign-in's access token
    int status;
    std::string answer;  // "success" or the refusal's error text
  };
  const Case cases[] = {
      {"no token at all", "resend-email-otp", {{"userCode", "USR123"}}, std::nullopt, std::nullopt, 401,
       "Authorization required"},
      {"a lower-case prefix is part of the token", "resend-email-otp", {{"userCode", "USR123"}},
       "bearer verif-abc", std::nullopt, 401, "Invalid token"},
      {"the verification token", "resend-email-otp", {{"userCode", "USR123"}}, "verif-abc", std::nullopt, 200,
       "success"},
      {"another user's sign-in", "resend-email-otp", {{"userCode", "USR123"}}, std::nullopt,
       "signin-token-usr999", 403, "Forbidden: data of another user"},
      {"the saved sign-in of the user", "change-verification-email",
       {{"userCode", "USR123"}, {"email", "new@example.com"}}, "  ", "signin-token-usr123", 200, "success"},
      {"a wrong code", "verify-email", {{"userCode", "USR123"}, {"otp", "000000"}}, "verif-abc", std::nullopt, 400,
       "Invalid verification code"},
      {"the code, token already prefixed", "verify-email", {{"userCode", "USR123"}, {"otp", "482913"}},
       "Bearer verif-abc", std::nullopt, 200, "success"},
  };
  cloud.add_email_verification({"USR123", "verif-abc", "482913", "old@example.com"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.saved) {
      save_token(*c.saved);
    } else {
      std::filesystem::remove(config() / "auth_token.enc");
    }
    net::HttpRequest request;
    request.method = "POST";
    request.url = cloud.base_url() + "/api/user?op=" + c.op;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = c.body.dump();
    request = apply_bearer_auth(std::move(request), c.token);
    auto answer = runtime_.block_on(client->send(std::move(request)));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->status, c.status) << answer->body;
    auto body = nlohmann::json::parse(answer->body, nullptr, false);
    if (c.answer == "success") {
      EXPECT_EQ(body.value("success", false), true) << answer->body;
    } else {
      EXPECT_EQ(body.value("error", ""), c.answer) << answer->body;
    }
  }
  auto state = cloud.email_verification("USR123");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->verified);
  EXPECT_EQ(state->email, "new@example.com");
  EXPECT_EQ(state->codes_sent, 3);  // registration, one resend, one change of address
}

TEST(TraceAnswers, TheIpLine) {
  struct Case {
    std::string body;
    std::optional<std::string> ip;
  } cases[] = {
      {"fl=29f\nh=1.1.1.1\nip=203.0.113.7\nts=1700000000.1\n", "203.0.113.7"},
      {"fl=29f\r\nh=1.1.1.1\r\nip=203.0.113.7\r\nts=1\r\n", "203.0.113.7"},
      {"ip=198.51.100.1", "198.51.100.1"},
      {"ip=\n", ""},
      {"fl=1\nh=x\nts=1\n", std::nullopt},
      {"xip=1.2.3.4\n ip=5.6.7.8\n", std::nullopt},
      {"ip=1.1.1.1\r\r\n", "1.1.1.1\r"},  // one carriage return is dropped, not two
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_trace_ip(c.body), c.ip) << c.body;
}

TEST(PublicAddress, OnlyADottedIpv4IsAccepted) {
  struct Case {
    std::optional<std::string> answer;
    std::optional<std::string> accepted;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"  203.0.113.7\n", "203.0.113.7"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"<html><body>503 Service Unavailable</body></html>", std::nullopt},
      {"1.2.3.4 5", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(accept_public_ipv4(c.answer), c.accepted) << c.answer.value_or("none");
}

class PublicIpRace : public RequestHelpers {
 protected:
  void SetUp() override {
    RequestHelpers::SetUp();
    env_.set("QUORVEL_PUBLIC_IP_ECHO_URL_1", server_.base_url() + "/a")
        .set("QUORVEL_PUBLIC_IP_ECHO_URL_2", server_.base_url() + "/b")
        .set("QUORVEL_PUBLIC_IP_TRACE_URL", server_.base_url() + "/");
  }
  void script(std::string path, int status, std::string body, int delay_ms) {
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    r.delay = std::chrono::milliseconds(delay_ms);
    server_.route("GET", std::move(path), r);
  }
  PublicIpAnswer race() {
    auto client = create_http_client_with_timeout(std::chrono::seconds(5));
    EXPECT_TRUE(client.ok());
    return runtime_.block_on(get_public_ip(*client));
  }
};

TEST_F(PublicIpRace, TheFirstAddressWins) {
  struct Case {
    const char* what;
    int a_delay, b_delay, c_delay;
    int a_status;
    std::string a_body, c_body;
    std::optional<PublicIpSource> source;
    std::optional<std::string> answer;
  } cases[] = {
      {"trace first", 3000, 3000, 0, 200, "198.51.100.1", "fl=1\r\nip=203.0.113.7\r\nts=2\r\n",
       PublicIpSource::cdn_trace, "fl=1\r\nip=203.0.113.7\r\nts=2\r\n"},
      {"trace first without an ip line: the next address wins", 300, 3000, 0, 200, "198.51.100.1", "fl=1\nts=2\n",
       PublicIpSource::echo_a, "198.51.100.1"},
      {"an error page first: the next address wins", 0, 300, 3000, 503, "<html>busy</html>", "ip=203.0.113.7\n",
       PublicIpSource::echo_b, "192.0.2.44\n"},
      {"the second echo first", 3000, 0, 3000, 200, "x", "ip=203.0.113.7\n", PublicIpSource::echo_b, "192.0.2.44\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script("/a", c.a_status, c.a_body, c.a_delay);
    script("/b", 200, "192.0.2.44\n", c.b_delay);
    script("/cdn-cgi/trace", 200, c.c_body, c.c_delay);
    auto got = race();
    EXPECT_EQ(got.source, c.source);
    if (c.source == PublicIpSource::cdn_trace) {
      EXPECT_EQ(got.answer, "203.0.113.7");
    } else {
      EXPECT_EQ(got.answer, c.answer);
    }
  }
}

TEST_F(PublicIpRace, NoAddressWhenEveryLookupFails) {
  script("/a", 200, "x", 0);
  script("/b", 503, "", 0);
  ScriptedResponse dropped;
  dropped.drop_connection = true;
  server_.route("GET", "/cdn-cgi/trace", dropped);
  auto got = race();
  EXPECT_EQ(got.source, std::nullopt);
  EXPECT_EQ(got.answer, std::nullopt);
}

}  // namespace
}  // namespace quorvel::desktop
