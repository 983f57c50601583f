#pragma once
// The body time limits and body failures both HTTP clients (libcurl's and the kept-alive one)
// honour alike: the body's own limits count from the arrival of the head, by the answer's
// status; with report_body_errors a body that does not come whole is told apart from a
// request that got no answer at all.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "net/http_types.hpp"
#include "net_client_support.hpp"
#include "support/net/script_server.hpp"

namespace quorvel::testing {

// `send(request)` gives an awaitable of Result<net::HttpResponse> from the client under test.
template <class Send>
void check_body_time_limits(Loop& loop, Send send) {
  using namespace std::chrono_literals;
  using net::HttpRequest;
  ScriptServer::Options plain;
  plain.tls = false;
  ScriptServer server(plain);
  ScriptedResponse slow;  // the head at once, then 20 bytes over about 500 ms
  slow.body = std::string(20, 's');
  slow.body_chunk = 1;
  slow.body_chunk_interval = 25ms;
  server.route("GET", "/slow-ok", slow);
  slow.status = 500;
  server.route("GET", "/slow-error", slow);
  ScriptedResponse late_head;  // the head after 400 ms, then the body at once
  late_head.delay = 400ms;
  late_head.body = "quick";
  server.route("GET", "/late-head", late_head);
  ScriptedResponse cut;  // announces 100 bytes, sends 10 and closes
  cut.headers = {{"Content-Length", "100"}};
  cut.body = std::string(10, 'c');
  cut.keep_alive = false;
  server.route("GET", "/cut-ok", cut);
  cut.status = 503;
  server.route("GET", "/cut-error", cut);

  auto get = [&server](const char* path) {
    HttpRequest r;
    r.url = server.base_url() + path;
    return r;
  };

  enum class Outcome { answered, body_timed_out, body_failed, failed };
  struct Case {
    const char* path;
    std::optional<std::chrono::milliseconds> ok_limit;
    std::optional<std::chrono::milliseconds> error_limit;
    bool report;
    Outcome outcome;
    int status;
  } cases[] = {
      {"/slow-ok", 150ms, std::nullopt, true, Outcome::body_timed_out, 200},
      {"/slow-error", 10s, 150ms, true, Outcome::body_timed_out, 500},
      {"/slow-ok", std::nullopt, 150ms, true, Outcome::answered, 200},  // the other status's limit
      {"/slow-error", 150ms, std::nullopt, true, Outcome::answered, 500},
      {"/late-head", 150ms, 150ms, true, Outcome::answered, 200},  // the head's wait does not count
      {"/cut-ok", std::nullopt, std::nullopt, true, Outcome::body_failed, 200},
      {"/cut-error", std::nullopt, std::nullopt, true, Outcome::body_failed, 503},
      {"/cut-ok", std::nullopt, std::nullopt, false, Outcome::failed, 0},
      {"/slow-ok", 150ms, std::nullopt, false, Outcome::failed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.report ? " reported" : ""));
    HttpRequest req = get(c.path);
    req.body_timeout = c.ok_limit;
    req.error_body_timeout = c.error_limit;
    req.report_body_errors = c.report;
    Result<net::HttpResponse> r = loop.run(send(req));
    if (c.outcome == Outcome::failed) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().rfind("HTTP request failed: ", 0), 0u) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status);
    switch (c.outcome) {
      case Outcome::answered:
        EXPECT_FALSE(r->body_error) << *r->body_error;
        EXPECT_FALSE(r->body.empty());
        break;
      case Outcome::body_timed_out:
        ASSERT_TRUE(r->body_error);
        EXPECT_EQ(*r->body_error, "timed out reading the response body after 150 ms");
        EXPECT_TRUE(net::is_timeout_error(*r->body_error));
        EXPECT_TRUE(r->body.empty());
        break;
      case Outcome::body_failed:
        ASSERT_TRUE(r->body_error);
        EXPECT_FALSE(net::is_timeout_error(*r->body_error)) << *r->body_error;
        EXPECT_TRUE(r->body.empty());
        break;
      case Outcome::failed:
        break;
    }
  }

  // No head within the request's own limit: a failed request even when body errors are
  // reported, and one that never connected likewise.
  HttpRequest slow_head = get("/late-head");
  slow_head.timeout = 150ms;
  slow_head.report_body_errors = true;
  Result<net::HttpResponse> late = loop.run(send(slow_head));
  ASSERT_FALSE(late);
  EXPECT_TRUE(net::is_timeout_error(late.error())) << late.error();
  HttpRequest nowhere;
  nowhere.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  nowhere.report_body_errors = true;
  Result<net::HttpResponse> refused = loop.run(send(nowhere));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("HTTP request failed: ", 0), 0u) << refused.error();
}

}  // namespace quorvel::testing
