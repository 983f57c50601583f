// The byte-level rules of the local interface and the readers of route inputs, on texts
// written by hand: header values, origins, heads, queries, bodies and the route table.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bin/core/local_api/bodies.hpp"
#include "bin/core/local_api/listener.hpp"
#include "bin/core/local_api/request.hpp"
#include "bin/core/local_api/routes.hpp"
#include "support/scoped_env.hpp"

namespace quorvel::core::local_api {
namespace {

using nlohmann::json;
using std::nullopt;
using std::optional;
using std::string;

// Names match without regard to case and blanks around name and value are cut. The line splits at
// its first colon, so "Host: h:8765" gives "h:8765" with the port intact. Of two lines with the
// same name the first wins, and a line without a colon is passed over.
TEST(LocalApiRequest, FindHeaderValue) {
  struct Case {
    string text, name;
    // nullopt means no such header. A header with nothing after its colon gives an empty text
    // instead, and callers can act on the difference.
    optional<string> want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nOrigin:  http://a \r\n\r\n", "origin", "http://a"},
      {"GET / HTTP/1.1\r\nx-core-secret: s\r\n\r\n", "X-CORE-SECRET", "s"},
      {"GET / HTTP/1.1\r\nA: first\r\nA: second\r\n\r\n", "a", "first"},
      {"GET / HTTP/1.1\r\nHost: h:8765\r\n\r\n", "host", "h:8765"},
      {"GET / HTTP/1.1\r\nnot a header\r\nB:\r\n\r\n", "b", ""},
      // Only the head is searched: a header-like line of the body is not found.
      {"POST / HTTP/1.1\r\nA: 1\r\n\r\nOrigin: x", "origin", nullopt},
      {"POST / HTTP/1.1\nA: 1\n\nOrigin: x", "origin", nullopt},
      // The first line is examined like the others.
      {"Origin: first-line\r\n\r\n", "origin", "first-line"},
      {"GET / HTTP/1.1\r\n\r\n", "origin", nullopt},
      {" Origin : spaced \r\n\r\n", "origin", "spaced"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_header_value(c.text, c.name), c.want) << c.text;
}

// Three outcomes to keep apart: no Origin header gives an empty text, so the answer just gets no
// extra lines; an allowed origin gives the lines to add; nullopt means the origin is refused.
// Treating the empty text and nullopt alike would either refuse clients that send no Origin or let
// refused ones through.
TEST(LocalApiRequest, CorsLinesOfAnOrigin) {
  EXPECT_EQ(cors_headers_for_origin(nullopt), "");
  EXPECT_EQ(cors_headers_for_origin(string()), nullopt);  // present but empty: refused
  EXPECT_EQ(cors_headers_for_origin(string("https://evil.example")), nullopt);
  // This is the literal four-letter text, which browsers send for an opaque origin, and not a
  // missing header: it is refused where a missing one is accepted.
  EXPECT_EQ(cors_headers_for_origin(string("null")), nullopt);
  // Allowed after trimming, trailing slashes and case; the lines carry the origin as sent.
  EXPECT_EQ(cors_headers_for_origin(string("HTTPS://App.Quorvel.com/")),
            "Access-Control-Allow-Origin: HTTPS://App.Quorvel.com/\r\nVary: Origin\r\n"
            "Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type, Authorization, X-Core-Secret, X-Device-Secret\r\n");
  EXPECT_TRUE(cors_headers_for_origin(string("http://quorvel.localhost")));
  EXPECT_TRUE(cors_headers_for_origin(string("quorvel://localhost")));
}

// The head end is the offset of the first byte after the blank line, so it can be used directly to
// cut the body. "GET / HTTP/1.1" is 14 bytes: with "\r\n\r\n" the body starts at 18, with "\n\n"
// at 16.
TEST(LocalApiRequest, HeadEndRequestLineAndUpgrade) {
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\n\r\nbody"), 18u);
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\n\nbody"), 16u);
  // "\r\n\r\n" anywhere wins over an earlier "\n\n".
  EXPECT_EQ(find_head_end("A\n\nB\r\n\r\n"), 8u);
  // One line end is no blank line: the head is still incomplete, and the result is nullopt rather
  // than the length of the text.
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nHost: x\r\n"), nullopt);

  struct Case {
    string head;
    // Both are set or both are nullopt. The loop compares only the method's presence and then
    // reads the path too, so a row with a method and no path would dereference an empty optional.
    optional<string> method, path;
  } lines[] = {
      {"GET /api/status?panel=DESKTOP HTTP/1.1\r\nHost: x", "GET", "/api/status?panel=DESKTOP"},
      {"get\t/api/x", "get", "/api/x"},
      {"  POST   /a  ", "POST", "/a"},
      {"GET\r\n/api/status", nullopt, nullopt},  // the path is not on the first line
      {"", nullopt, nullopt},
  };
  for (const auto& c : lines) {
    // The first line is split at runs of blanks or tabs, leading ones skipped. The method keeps
    // its case, and a missing protocol version is accepted.
    auto got = parse_request_line(c.head);
    // ASSERT rather than EXPECT: the dereferences below are valid only when both sides agree on
    // presence.
    ASSERT_EQ(got.has_value(), c.method.has_value()) << c.head;
    if (got) {
      EXPECT_EQ(got->method, *c.method);
      EXPECT_EQ(got->path, *c.path);
    }
  }
  // The check is a search for the words in the whole text, ignoring case. It therefore also hits
  // in a body, and it needs the blank after the colon.
  EXPECT_TRUE(mentions_websocket_upgrade("GET / HTTP/1.1\r\nUPGRADE: WebSocket\r\n"));
  EXPECT_TRUE(mentions_websocket_upgrade("POST /x HTTP/1.1\r\n\r\nupgrade: websocket"));
  EXPECT_FALSE(mentions_websocket_upgrade("GET / HTTP/1.1\r\nUpgrade:websocket\r\n"));
  // The literal is split after \xff because a hex escape takes every hex digit that follows, and
  // "b" is one. The invalid byte becomes U+FFFD (ef bf bd), while the valid pair c3 a9 passes
  // unchanged.
  EXPECT_EQ(decode_utf8_lossy("a\xff" "b\xc3\xa9"), "a\xef\xbf\xbd" "b\xc3\xa9");
}

// Outer blanks and a leading plus are accepted. A missing header, a malformed number and one too
// large for 64 bits all give the same nullopt, so this result alone does not tell them apart.
TEST(LocalApiRequest, ContentLength) {
  struct Case {
    optional<string> value;
    optional<std::uint64_t> want;
  } cases[] = {
      {"10", 10},        {" 2097152 ", 2097152}, {"+5", 5},         {"abc", nullopt}, {"-1", nullopt},
      {"1.5", nullopt},  {"", nullopt},          {nullopt, nullopt}, {"99999999999999999999999", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.value), c.want) << c.value.value_or("(none)");
}

// The key is matched by exact case and the value is percent-decoded: "x%41%2b" becomes "xA+". An
// escape cut short, as in "50%", stays as written. A key without a value gives an empty text, a
// missing key nullopt.
TEST(LocalApiRequest, QuerySecretAndAuthorizationToken) {
  struct Case {
    string path;
    optional<string> want;
  } cases[] = {
      {"/api/status?secret=abc", "abc"},
      {"/api/status?a=1&secret=x%41%2b", "xA+"},
      {"/api/status?secret=wrong&secret=right", "wrong"},  // only the first is tested
      {"/api/status?secret", ""},
      {"/api/status?secret=%ff", ""},  // does not decode to UTF-8: empty
      {"/api/status?secret=50%", "50%"},
      {"/api/status?Secret=abc", nullopt},
      {"/api/status", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(query_secret(c.path), c.want) << c.path;

  // Only the spellings "Bearer" and "bearer" are cut off here; in capitals the word stays part of
  // the token. Blanks around the token go in either case.
  EXPECT_EQ(authorization_token("Bearer tok"), "tok");
  EXPECT_EQ(authorization_token("bearer  tok "), "tok");
  EXPECT_EQ(authorization_token("BEARER tok"), "BEARER tok");
  EXPECT_EQ(authorization_token(" tok "), "tok");
}

TEST(LocalApiRequest, BodiesAsTheRoutesCutThem) {
  // The body is all that follows the first blank line, later blank lines included. Without the end
  // of a head there is no body at all, which is nullopt and not an empty text.
  EXPECT_EQ(request_body("POST / HTTP/1.1\r\nA: 1\r\n\r\n{\"a\":1}\r\n\r\nmore"), "{\"a\":1}\r\n\r\nmore");
  EXPECT_EQ(request_body("POST / HTTP/1.1\nA: 1\n\n{}"), "{}");
  EXPECT_EQ(request_body("POST / HTTP/1.1\r\nA: 1\r\n"), nullopt);
  // The settings and assets routes stop at the next "\r\n\r\n" and need the CRLF form.
  EXPECT_EQ(settings_body("POST / HTTP/1.1\r\n\r\n{\"a\":1}\r\n\r\nmore"), "{\"a\":1}");
  // Unlike request_body, a head without the CRLF form gives an empty text here, not nullopt.
  EXPECT_EQ(settings_body("POST / HTTP/1.1\n\n{\"a\":1}"), "");
}

// OPTIONS is open on any path, but the health path only for GET, with or without a query.
TEST(LocalApiRequest, OpenRequestsAndDesktopPresence) {
  EXPECT_TRUE(is_open_request("OPTIONS", "/anything"));
  EXPECT_TRUE(is_open_request("GET", "/api/health?x=1"));
  EXPECT_FALSE(is_open_request("POST", "/api/health"));
  EXPECT_FALSE(is_open_request("GET", "/api/status"));

  struct Case {
    string path;
    bool stamps;
  } cases[] = {
      {"/api/positions?panel=DESKTOP", true}, {"/api/desktop_heartbeat", true}, {"/api/orders", true},
      {"/api/orders?panel=PWA", false},       {"/api/balance", true},           {"/api/balance?panel=PWA", false},
      {"/api/status", false},                 {"/api/status?panel=desktop", false},
  };
  // Orders and balance stamp without a panel, and panel=PWA takes them out. The status path does
  // not stamp by itself, and a lower-case panel=desktop does not change that.
  for (const auto& c : cases) EXPECT_EQ(stamps_desktop_presence(c.path), c.stamps) << c.path;
}

// The extra header lines go in as given, so they must bring their own "\r\n"; a missing one would
// fuse two headers. Content-Length counts the body's bytes: {"ok":true} is 11.
TEST(LocalApiRequest, AnswerFrame) {
  EXPECT_EQ(frame_answer("200 OK", "Vary: Origin\r\n", "{\"ok\":true}"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nVary: Origin\r\nContent-Length: 11\r\n"
            "Connection: close\r\n\r\n{\"ok\":true}");
  EXPECT_EQ(frame_plain_answer("204 No Content", ""),
            "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The message is escaped as a JSON text, so quotes and line breaks in it cannot break the
  // answer.
  EXPECT_EQ(error_body("a \"b\"\n"), R"({"error":"a \"b\"\n"})");
}

// A path only has to begin with a route's path, which is how queries pass and why "/api/statusx"
// reaches the status route. A new path that begins with an existing one for the same method would
// therefore depend on which is tested first. Method and path are compared by exact case, and HEAD
// does not count as GET.
TEST(LocalApiRoutes, TheTableMatchesByMethodAndPathPrefix) {
  struct Case {
    string method, path;
    Route route;
  } cases[] = {
      {"OPTIONS", "/whatever", Route::options},
      {"GET", "/api/health?x=1", Route::health},
      {"POST", "/api/health", Route::not_found},
      {"HEAD", "/api/health", Route::not_found},
      {"get", "/api/status", Route::not_found},
      {"GET", "/API/STATUS", Route::not_found},
      {"GET", "/api/status?panel=DESKTOP", Route::status},
      {"GET", "/api/statusx", Route::status},
      {"POST", "/api/desktop_heartbeat", Route::desktop_heartbeat},
      {"GET", "/api/orders?panel=PWA", Route::orders},
      {"DELETE", "/api/orders?symbol=BTCUSDT&orderId=1", Route::delete_order},
      {"PUT", "/api/orders", Route::not_found},
      {"GET", "/api/executed-orders", Route::executed_orders_get},
      {"POST", "/api/executed-orders", Route::executed_orders_post},
      {"GET", "/api/refresh-executed-orders?symbols=a,b", Route::refresh_executed_orders},
      {"POST", "/api/missing-orders/run", Route::missing_orders},
      {"POST", "/api/check-missing-orders", Route::missing_orders},
      {"POST", "/api/close-all-positions", Route::panic_close},
      {"POST", "/api/stop?now=1", Route::shutdown},
      {"POST", "/api/shutdownplease", Route::shutdown},
      {"GET", "/api/version/status", Route::version_status},
      {"GET", "/api/version/update_result", Route::version_update_result},
      {"POST", "/api/version/trigger", Route::version_trigger},
      {"GET", "/api/user-settings", Route::user_settings},
      {"GET", "/api/settings", Route::settings_get},
      {"GET", "/api/engine/stats", Route::engine_stats},
      {"GET", "/api/nothing", Route::not_found},
      {"GET", "/", Route::not_found},
  };
  for (const auto& c : cases) EXPECT_EQ(match_route(c.method, c.path), c.route) << c.method << " " << c.path;
}

TEST(LocalApiBodies, JsonBodyIsTrimmedAndBounded) {
  // The no-break space (c2 a0) is no JSON whitespace, so it must be trimmed before parsing or the
  // parser would refuse the body.
  EXPECT_EQ(read_json_body(" \xc2\xa0{\"a\":1}\n"), json::parse(R"({"a":1})"));
  EXPECT_EQ(read_json_body("{\"a\":1} x"), nullopt);
  EXPECT_EQ(read_json_body(""), nullopt);
  // Nesting is accepted to 128 levels and refused from 129. These lines test whether a value came
  // back, not what it holds.
  EXPECT_TRUE(read_json_body(string(128, '[') + string(128, ']')));
  EXPECT_FALSE(read_json_body(string(129, '[') + string(129, ']')));
  // Deep enough to exhaust a recursive parser's stack: refused, not a crash.
  EXPECT_FALSE(read_json_body(string(1'000'000, '[')));
}

// For the language commands without a payload key, one is built that carries the value under both
// "language" and "lang", whichever was sent. Other commands without a payload get nullopt. A body
// that is no object gives an empty request instead of an exception.
TEST(LocalApiBodies, CommandRequests) {
  struct Case {
    const char* body;
    string cmd;
    optional<string> cmd_id;
    // nullopt means no payload, json(nullptr) a payload key holding null; the comparison keeps the
    // two apart.
    optional<json> payload;
    // Found in the payload's userCode or in the body's own user_code, and kept as sent, blanks
    // included: is_user_mismatch does the trimming.
    optional<string> target;
  } cases[] = {
      {R"({"cmd":"SET_LANGUAGE","language":"EN"})", "SET_LANGUAGE", nullopt, json::parse(R"({"language":"EN","lang":"EN"})"),
       nullopt},
      {R"({"command":"setLanguage","lang":"TR","cmdId":"c1"})", "setLanguage", "c1",
       json::parse(R"({"language":"TR","lang":"TR"})"), nullopt},
      // A payload key, even null, passes unchanged.
      {R"({"cmd":"SET_LANGUAGE","language":"EN","payload":null})", "SET_LANGUAGE", nullopt, json(nullptr), nullopt},
      {R"({"cmd":"RESUME","payload":{"userCode":"U2"}})", "RESUME", nullopt, json::parse(R"({"userCode":"U2"})"), "U2"},
      {R"({"cmd":5,"command":"X"})", "", nullopt, nullopt, nullopt},  // first alias present decides
      {R"({"userCode":7,"user_code":"U3"})", "", nullopt, nullopt, nullopt},
      {R"([1,2])", "", nullopt, nullopt, nullopt},
      {R"({"cmdId":12,"cmd":"X","user_code":" u1 "})", "X", nullopt, nullopt, " u1 "},
  };
  for (const auto& c : cases) {
    CommandRequest r = read_command_request(json::parse(c.body));
    EXPECT_EQ(r.cmd, c.cmd) << c.body;
    EXPECT_EQ(r.cmd_id, c.cmd_id) << c.body;
    EXPECT_EQ(r.payload, c.payload) << c.body;
    EXPECT_EQ(r.target_user, c.target) << c.body;
  }
}

// A mismatch needs a user code on both sides; a missing or empty one matches anything. Otherwise
// the whole texts are compared after trimming and without regard to case, so "u1" matches "U1" and
// "U1x" does not.
TEST(LocalApiBodies, UserMatchRule) {
  struct Case {
    optional<string> target;
    string core;
    bool mismatch;
  } cases[] = {
      {"U2", "U1", true},   {"u1", "U1", false}, {"  U1 ", "U1", false}, {"", "U1", false},
      {nullopt, "U1", false}, {"U2", "", false}, {"U1x", "U1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_user_mismatch(c.target, c.core), c.mismatch) << c.target.value_or("(none)") << " vs " << c.core;
}

TEST(LocalApiBodies, CredentialAndStopRequests) {
  auto creds = read_credentials_request(json::parse(R"({"apiKey":"  k1 ","secret_key":"s1","switchToReal":"true"})"));
  EXPECT_EQ(creds.api_key, "k1");
  EXPECT_EQ(creds.secret_key, "s1");
  EXPECT_EQ(creds.switch_to_real, nullopt);  // a text is no boolean
  // The first spelling present decides even when its value is no text: the number under apiKey
  // hides the usable api_key.
  EXPECT_EQ(read_credentials_request(json::parse(R"({"apiKey":1,"api_key":"k"})")).api_key, "");
  // The length is given because the text holds a NUL: without it the string would end after "a"
  // and the case would test nothing.
  EXPECT_TRUE(contains_line_break_or_nul(string("a\0b", 3)));
  EXPECT_TRUE(contains_line_break_or_nul("a\rb"));
  EXPECT_FALSE(contains_line_break_or_nul("a b"));

  struct Case {
    optional<string> body;
    // Either a force that is the boolean true or one of the known reasons, in exact case, confirms
    // the stop. They are alternatives: force false does not veto a known reason.
    bool confirmed;
  } stops[] = {
      {nullopt, false},
      {R"({})", false},
      {R"({"force":"true"})", false},
      {R"({"force":true})", true},
      {R"({"reason":"explicit_stop"})", true},
      {R"({"reason":"Explicit_Stop"})", false},
      {R"({"force":false,"reason":"app_uninstall"})", true},
      {R"({"reason":"pwa_user_stop_service"})", true},
  };
  for (const auto& c : stops) {
    // Left empty when the row has no body, so that a missing body and an empty object are tested
    // as separate inputs.
    optional<json> body;
    if (c.body) body = json::parse(*c.body);
    EXPECT_EQ(read_stop_request(body).confirmed, c.confirmed) << c.body.value_or("(none)");
  }
}

TEST(LocalApiBodies, OrderRouteInputs) {
  // Cancelling is the default, and only a boolean false turns it off. In the last case the text
  // "no" under cancelOrders decides first, counts as no answer and hides the false behind it.
  EXPECT_TRUE(read_cancel_orders_flag(json::object()));
  EXPECT_FALSE(read_cancel_orders_flag(json::parse(R"({"cancel_orders":false})")));
  EXPECT_TRUE(read_cancel_orders_flag(json::parse(R"({"cancelOrders":"no","cancel_orders":false})")));

  auto missing = read_missing_orders_request(json::parse(R"({"isPaperTrading":true,"symbol":" btc "})"));
  EXPECT_EQ(missing.paper, true);
  // The symbol keeps its blanks as sent, but one made only of blanks counts as none.
  EXPECT_EQ(missing.symbol, " btc ");
  EXPECT_EQ(read_missing_orders_request(json::parse(R"({"symbol":"  "})")).symbol, nullopt);
  // The 1 under isPaper is no boolean, yet it hides the paperTradingMode after it: the mode stays
  // unknown rather than becoming paper.
  EXPECT_EQ(read_missing_orders_request(json::parse(R"({"isPaper":1,"paperTradingMode":true})")).paper, nullopt);

  struct Case {
    string path;
    optional<string> symbol;
    // Zero and anything that is no number give nullopt, so an order id that is present is a
    // positive one. An empty symbol is likewise nullopt.
    optional<std::uint64_t> order_id;
  } deletes[] = {
      {"/api/orders?symbol=BTCUSDT&orderId=42", "BTCUSDT", 42},
      {"/api/orders?symbol=A&symbol=B&orderId=1&orderId=2", "B", 2},  // the last value counts
      {"/api/orders?symbol=BTCUSDT&orderId=0", "BTCUSDT", nullopt},
      {"/api/orders?symbol=BTCUSDT&orderId=abc", "BTCUSDT", nullopt},
      {"/api/orders?Symbol=BTCUSDT&OrderId=1", nullopt, nullopt},
      {"/api/orders?symbol=&orderId=5", nullopt, 5},
  };
  for (const auto& c : deletes) {
    auto q = read_delete_order_query(c.path);
    EXPECT_EQ(q.symbol, c.symbol) << c.path;
    EXPECT_EQ(q.order_id, c.order_id) << c.path;
  }
  // Both keys add to one list, with empty entries and case left as sent; the route does the
  // cleaning, since the same symbols come out of it in capitals and without the gap.
  EXPECT_EQ(read_refresh_symbols("/api/refresh-executed-orders?symbols=btcusdt,,ETHUSDT&symbol=sol"),
            (std::vector<string>{"btcusdt", "", "ETHUSDT", "sol"}));
  EXPECT_EQ(debug_list({"BTCUSDT", "a\"b"}), R"(["BTCUSDT", "a\"b"])");
  // A control character reaches a log line escaped, never raw.
  EXPECT_EQ(debug_list({"a\tb", "c\x01" "d"}), R"(["a\tb", "c\u{1}d"])");
}

// An option other than 0 wins over the environment, and 0 means look there. A setting that is
// zero, no number or too large falls back to 64, so a bad value cannot leave the listener with no
// connections.
TEST(LocalApiListener, TheConnectionCapIsASetting) {
  struct Case {
    std::size_t option;
    optional<string> setting;
    std::size_t cap;
  } cases[] = {
      {0, nullopt, 64}, {0, "12", 12}, {0, " 200 ", 200}, {0, "0", 64},
      {0, "abc", 64},   {0, "9999999999999999999999", 64}, {5, "12", 5},
  };
  for (const auto& c : cases) {
    // Set anew for each row before the call: connection_cap must read the environment on every
    // call, as a remembered first value would fail the later rows.
    quorvel::testing::ScopedEnv env("QUORVEL_LOCAL_API_MAX_CONNECTIONS", c.setting);
    EXPECT_EQ(connection_cap(c.option), c.cap) << c.setting.value_or("(unset)");
  }
}

}  // namespace
}  // namespace quorvel::core::local_api
