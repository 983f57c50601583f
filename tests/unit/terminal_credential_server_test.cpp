#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "base/files.hpp"
#include "base/log.hpp"
#include "credential_manager.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/net/raw_client.hpp"
#include "support/secret_home.hpp"
#include "support/slow_clients.hpp"
#include "terminal_credential_server/server.hpp"

namespace quorvel::terminal_credential_server {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RawClient;

constexpr const char* kBadToken =
    "Oturum belirteci (token) geçersiz veya süresi dolmuş. Lütfen masaüstü uygulamasından scripti "
    "yeniden oluşturun.";
constexpr const char* kSaved = "Binance API anahtarları kalıcı ve şifreli olarak başarıyla kaydedildi.";

// The exact answer a client must see for a JSON body.
std::string json_answer(const std::string& status_line, const std::string& body) {
  return "HTTP/1.1 " + status_line + "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
std::string result(const std::string& status_line, const std::string& message, bool success = false) {
  return json_answer(status_line, R"({"message":")" + message + R"(","success":)" + (success ? "true" : "false") + "}");
}

std::string post(const std::string& target, const std::string& body, const std::string& extra_headers = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A listening socket that keeps a port taken.
struct PortHolder {
  int fd = -1;
  explicit PortHolder(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);  // taken by someone else already: taken all the same
      fd = -1;
    }
  }
  ~PortHolder() {
    if (fd >= 0) ::close(fd);
  }
};

class Intake : public testing::SecretHome {
 protected:
  void SetUp() override {
    SecretHome::SetUp();
    start();
  }
  void TearDown() override {
    server_.reset();
    SecretHome::TearDown();
  }

  void start() {
    IntakeServices services;
    services.clock = clock_;
    services.tokens = &tokens_;
    services.mark_account_has_keys = [this](std::string user_code) -> runtime::Task<Status> {
      std::lock_guard lock(mu_);
      marked_.push_back(user_code);
      Status out;
      if (fail_mark_) out = fail("Failed to update API key status after 3 attempts");
      co_return out;
    };
    services.emit_event = [this](std::string_view event, const nlohmann::json& payload) -> Status {
      std::lock_guard lock(mu_);
      events_.push_back(std::string(event) + " " + payload.dump());
      if (fail_emit_) return fail("no window");
      return {};
    };
    auto server = run_terminal_credential_server(std::move(services), rt_.executor(), kFirstPort, kLastPort, &port_);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }

  RawClient connect(std::chrono::milliseconds timeout = 3000ms) {
    RawClient c;
    RawClient::Options o;
    o.timeout = timeout;
    EXPECT_TRUE(c.connect(port_.load(), o)) << c.error();
    return c;
  }
  // Everything the server sends until it closes.
  static std::string read_all(RawClient& c) {
    std::string out;
    for (std::string part = c.receive_some(); !part.empty(); part = c.receive_some()) out += part;
    return out;
  }
  std::string exchange(const std::string& request) {
    RawClient c = connect();
    EXPECT_TRUE(c.send(request));
    return read_all(c);
  }
  std::string saved_pair(const std::string& file) {
    auto text = files::read_all(storage() / file);
    if (!text) return "<none>";
    return *credential_manager::decrypt_credentials_text(*text);
  }
  std::string status_body() const { return R"({"port":)" + std::to_string(port_.load()) + R"(,"status":"ok"})"; }

  runtime::Runtime rt_{2};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  SetupTokenSlot tokens_{clock_};
  std::atomic<std::uint16_t> port_{kFirstPort};
  std::unique_ptr<net::HttpServer> server_;
  std::mutex mu_;
  std::vector<std::string> marked_, events_;
  bool fail_mark_ = false, fail_emit_ = false;
};

TEST_F(Intake, RoutesAnswerExactly) {
  const std::string not_found = result("404 Not Found", "Not Found");
  const std::string browser = result("403 Forbidden", "Browser cross-origin requests are forbidden");
  const std::string bare = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
  const std::string status = json_answer("200 OK", status_body());
  const std::string empty_fields = result("400 Bad Request", "UserCode, API Key ve Secret Key boş bırakılamaz.");
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"health", "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n", status},
      {"status", "GET /api/status HTTP/1.1\r\n\r\n", status},
      {"lower-case method, no protocol version", "get /api/health\r\n\r\n", status},
      {"status with a query", "GET /api/status?x=1 HTTP/1.1\r\n\r\n", not_found},
      {"POST to the status route", post("/api/status", "{}"), not_found},
      {"unknown method", "PUT /api/save-credentials HTTP/1.1\r\n\r\n", not_found},
      {"OPTIONS with an Origin", "OPTIONS /api/health HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n", bare},
      {"options in lower case, any path", "oPtIoNs /whatever HTTP/1.1\r\n\r\n", bare},
      {"Origin header", "GET /api/health HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n", browser},
      {"sec-fetch header in any case", "GET /nowhere HTTP/1.1\r\nSEC-FETCH-MODE: cors\r\n\r\n", browser},
      {"a body line that begins with origin:", post("/api/save-credentials", "x\norigin: y"), browser},
      {"save route with a query and a longer path",
       post("/api/save-credentials-extra?a=1", R"({"userCode":"U","apiKey":" ","secretKey":"S"})"), empty_fields},
      {"head and body separated by LF LF",
       "POST /api/save-credentials HTTP/1.1\nContent-Length: 46\n\n" + std::string(R"({"userCode":"U","apiKey":"\t","secretKey":"S"})"),
       empty_fields},
      {"request line of one word", "GARBAGE\r\n\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.answer) << c.name;
}

TEST_F(Intake, BodiesThatAreNotARequestGetTheJsonError) {
  struct Case {
    const char* name;
    std::string body;
    std::string fault;  // the reader's description begins so
  } cases[] = {
      {"missing secret_key", R"({"userCode":"U","apiKey":"A"})", "missing field `secret_key`"},
      {"key given twice", R"({"userCode":"U","user_code":"V","apiKey":"A","secretKey":"S"})", "duplicate field `user_code`"},
      {"wrong type", R"({"userCode":1,"apiKey":"A","secretKey":"S"})", "invalid type"},
      {"trailing text", R"({"userCode":"U","apiKey":"A","secretKey":"S"} x)", "trailing characters"},
      {"empty body", "", ""},
  };
  for (const auto& c : cases) {
    const std::string answer = exchange(post("/api/save-credentials", c.body));
    const std::string prefix = R"({"message":"Geçersiz JSON formatı: )" + c.fault;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.name << ": " << answer;
    EXPECT_NE(answer.find("\r\n\r\n" + prefix), std::string::npos) << c.name << ": " << answer;
    const auto body_at = answer.find("\r\n\r\n") + 4;
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(answer.size() - body_at) + "\r\n"), std::string::npos)
        << c.name;
  }
  // A POST whose head never ends has an empty body: judged once the time is up.
  RawClient c = connect();
  ASSERT_TRUE(c.send("POST /api/save-credentials HTTP/1.1\r\nHost: x"));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(5s);
  EXPECT_TRUE(read_all(c).starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

TEST_F(Intake, SaveStoresTheKeysOnceAndTellsTheCloudAndTheWindows) {
  const std::string token = tokens_.issue("  usr42 ");
  const std::string body = R"({"userCode":" usr42 ","apiKey":"  AK-42 ","secretKey":" SK-42\t","token":")" + token + R"(","extra":1})";
  EXPECT_EQ(exchange(post("/api/save-credentials", body)), result("200 OK", kSaved, true));
  EXPECT_EQ(saved_pair("USR42_credentials.enc"),
            R"({"apiKey":"AK-42","secretKey":"SK-42","apiSecret":"SK-42","testnet":false})");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(marked_, std::vector<std::string>{"USR42"});
    EXPECT_EQ(events_, std::vector<std::string>{
                           R"(credentials-saved-from-terminal {"hasApiKey":true,"hasSecretKey":true,"userCode":"USR42"})"});
  }
  // The token is spent.
  EXPECT_EQ(exchange(post("/api/save-credentials", body)), result("401 Unauthorized", kBadToken));
}

TEST_F(Intake, OnlyTheLiveTokenOfTheSameUserIsAccepted) {
  auto save = [&](const std::string& user, const std::string& token_json) {
    return exchange(post("/api/save-credentials", R"({"user_code":")" + user +
                                                      R"(","api_key":"AK","secret_key":"SK","token":)" + token_json + "}"));
  };
  const std::string ok = result("200 OK", kSaved, true);
  const std::string refused = result("401 Unauthorized", kBadToken);
  const std::string token = tokens_.issue("USR1");
  const std::string quoted = "\"" + token + "\"";
  EXPECT_EQ(save("USR1", "\"00000000-0000-4000-8000-000000000000\""), refused);
  EXPECT_EQ(save("USR1", "null"), refused);
  EXPECT_EQ(save("USR1", "\"\""), refused);
  EXPECT_EQ(save("USR2", quoted), refused);  // another user's token
  EXPECT_EQ(exchange(post("/api/save-credentials", R"({"userCode":"USR1","apiKey":"   ","secretKey":"SK","token":)" +
                                                       quoted + "}")),
            result("400 Bad Request", "UserCode, API Key ve Secret Key boş bırakılamaz."));
  clock_->advance(599s);
  EXPECT_EQ(save("usr1", "\" " + token + " \""), ok);  // still alive, and now spent
  EXPECT_EQ(save("USR1", quoted), refused);

  // A new token makes the one before it worthless.
  const std::string first = tokens_.issue("USR1");
  const std::string second = tokens_.issue("USR1");
  EXPECT_EQ(save("USR1", "\"" + first + "\""), refused);
  EXPECT_EQ(save("USR1", "\"" + second + "\""), ok);
}

TEST_F(Intake, TokenDiesSixHundredSecondsAfterItsIssue) {
  log::Capture logs;
  const std::string token = tokens_.issue("USR7");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  clock_->advance(600s);
  EXPECT_TRUE(tokens_.holds_token());  // exactly at the end it still lives
  clock_->advance(1s);
  EXPECT_EQ(exchange(post("/api/save-credentials",
                          R"({"userCode":"OTHER","apiKey":"AK","secretKey":"SK","token":")" + token + "\"}")),
            result("401 Unauthorized", kBadToken));
  EXPECT_TRUE(logs.contains("⚠️ [TerminalCredentialServer] Setup token expired"));
  EXPECT_FALSE(tokens_.holds_token());  // dropped whoever asked
  EXPECT_FALSE(fs::exists(storage() / "USR7_credentials.enc"));
}

TEST_F(Intake, AFailedStoreIsA500AndTheTokenStaysSpent) {
  fs::create_directories(storage() / "USR5_credentials.enc" / "in-the-way");
  const std::string token = tokens_.issue("USR5");
  const std::string body = R"({"userCode":"USR5","apiKey":"AK","secretKey":"SK","token":")" + token + "\"}";
  const std::string answer = exchange(post("/api/save-credentials", body));
  EXPECT_EQ(answer, result("500 Internal Server Error", "Yerel anahtar kaydedilemedi: Failed to write credentials"));
  fs::remove_all(storage() / "USR5_credentials.enc");
  EXPECT_EQ(exchange(post("/api/save-credentials", body)), result("401 Unauthorized", kBadToken));
  std::lock_guard lock(mu_);
  EXPECT_TRUE(marked_.empty());
  EXPECT_TRUE(events_.empty());
}

TEST_F(Intake, CloudAndEventFailuresDoNotFailTheSave) {
  log::Capture logs;
  fail_mark_ = true;
  fail_emit_ = true;
  const std::string token = tokens_.issue("USR6");
  EXPECT_EQ(exchange(post("/api/save-credentials",
                          R"({"userCode":"USR6","apiKey":"AK","secretKey":"SK","token":")" + token + "\"}")),
            result("200 OK", kSaved, true));
  EXPECT_TRUE(logs.contains(
      "⚠️ [TerminalCredentialServer] Failed to update DB status via API: Failed to update API key status after 3 attempts"));
  EXPECT_TRUE(logs.contains("⚠️ [TerminalCredentialServer] Failed to emit frontend event: no window"));
  EXPECT_NE(saved_pair("USR6_credentials.enc"), "<none>");
}

TEST_F(Intake, ARequestSplitOverSegmentsIsReadWhole) {
  const std::string token = tokens_.issue("USR8");
  const std::string request =
      post("/api/save-credentials", R"({"userCode":"USR8","apiKey":"AK","secretKey":"SK","token":")" + token + "\"}");
  RawClient c = connect();
  std::size_t sent = 0;
  for (std::size_t at : {std::size_t(10), std::size_t(60), request.size() - 5, request.size()}) {
    ASSERT_TRUE(c.send(request.substr(sent, at - sent)));
    sent = at;
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_EQ(read_all(c), result("200 OK", kSaved, true));
}

TEST_F(Intake, SlowAndSilentClientsMeetTheFiveSecondLimit) {
  // Nothing sent: closed unanswered once five seconds have passed, not before.
  RawClient silent = connect(300ms);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(4900ms);
  EXPECT_FALSE(silent.wait_closed());
  clock_->advance(100ms);
  EXPECT_TRUE(testing::wait_for([&] { return silent.wait_closed(); }, 3000ms));

  // A body that has not all come within the limit is judged on what came.
  const std::string token = tokens_.issue("USR9");
  const std::string request =
      post("/api/save-credentials", R"({"userCode":"USR9","apiKey":"AK","secretKey":"SK","token":")" + token + "\"}");
  RawClient slow = connect();
  ASSERT_TRUE(slow.send(request.substr(0, request.size() - 10)));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(5s);
  EXPECT_TRUE(read_all(slow).starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_FALSE(fs::exists(storage() / "USR9_credentials.enc"));
  EXPECT_TRUE(tokens_.holds_token());  // a body that never arrived spends no token
}

TEST_F(Intake, ARequestOverTheLimitIsJudgedOnItsFirst8192Bytes) {
  const std::string token = tokens_.issue("USR3");
  std::string body = R"({"userCode":"USR3","apiKey":"AK","secretKey":")" + std::string(9000, 'S') + R"(","token":")" +
                     token + "\"}";
  const std::string answer = exchange(post("/api/save-credentials", body));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer.substr(0, 200);
  EXPECT_NE(answer.find("Geçersiz JSON formatı: "), std::string::npos);
  EXPECT_TRUE(tokens_.holds_token());
}

TEST_F(Intake, TheSeventeenthConnectionTakesTheLongestIdleOnesPlace) {
  std::vector<RawClient> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(connect(500ms));
    std::this_thread::sleep_for(5ms);  // an order of arrival
  }
  ASSERT_TRUE(testing::wait_for([&] { return server_->connections_open() == 16; }));
  EXPECT_EQ(exchange("GET /api/health HTTP/1.1\r\n\r\n"), json_answer("200 OK", status_body()));
  EXPECT_TRUE(testing::wait_for([&] { return idle.front().wait_closed(); }, 3000ms));
  EXPECT_FALSE(idle.back().wait_closed());
}

TEST_F(Intake, SlowClientsThatReconnectWhenCutNeverKeepTheScriptOut) {
  // More slow clients than slots, each trickling its head and connecting again the moment it
  // is cut: every request sent whole at once is still answered, because at the cap the
  // connection open longest without a whole request gives way.
  testing::SlowClients slow(port_.load(), kMaxConnections + 8, "GET /api/health HTTP/1.1\r\nX-Pad: ");
  ASSERT_TRUE(testing::wait_for([&] { return slow.ever_connected() == kMaxConnections + 8; }, 5000ms));
  int answered = 0;
  for (int i = 0; i < 80; ++i) {
    slow.trickle();
    if (exchange("GET /api/health HTTP/1.1\r\n\r\n") == json_answer("200 OK", status_body())) ++answered;
  }
  EXPECT_EQ(answered, 80);
  EXPECT_GE(slow.cuts(), 80u);  // each answered request cut a slow client
}

TEST_F(Intake, AConnectionCutAtTheCapIsNotJudgedOnWhatItSent) {
  // A save whose body has not all come (its JSON whole, its declared length not) is the
  // oldest connection without a whole request when the cap fills: it gives way and is not
  // judged, so nothing is stored and the token stays.
  const std::string token = tokens_.issue("USR7");
  const std::string body = R"({"userCode":"USR7","apiKey":"AK","secretKey":"SK","token":")" + token + "\"}";
  RawClient cut = connect();
  ASSERT_TRUE(cut.send("POST /api/save-credentials HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size() + 5) + "\r\n\r\n" + body));
  ASSERT_TRUE(testing::wait_for([&] { return server_->connections_open() == 1; }));
  std::vector<RawClient> newcomers;
  for (std::size_t i = 0; i < kMaxConnections; ++i) newcomers.push_back(connect());
  EXPECT_TRUE(cut.wait_closed());
  EXPECT_EQ(cut.receive_some(), "");
  ASSERT_TRUE(testing::wait_for([&] { return server_->connections_open() == kMaxConnections; }));
  EXPECT_FALSE(fs::exists(storage() / "USR7_credentials.enc"));
  EXPECT_TRUE(tokens_.holds_token());
}

TEST(IntakePorts, TheFirstFreePortOfTheRangeIsTaken) {
  runtime::Runtime rt(2);
  auto holder = std::make_unique<PortHolder>(kFirstPort);
  std::atomic<std::uint16_t> port{kFirstPort};
  auto server = run_terminal_credential_server(IntakeServices(), rt.executor(), kFirstPort, kLastPort, &port);
  ASSERT_TRUE(server) << server.error();
  EXPECT_GT(port.load(), kFirstPort);
  EXPECT_LE(port.load(), kLastPort);
  EXPECT_EQ((*server)->port(), port.load());
  RawClient c;
  ASSERT_TRUE(c.connect(port.load()));
  ASSERT_TRUE(c.send("GET /api/status HTTP/1.1\r\n\r\n"));
  auto answer = c.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"port":)" + std::to_string(port.load()) + R"(,"status":"ok"})");
}

TEST(IntakePorts, NoFreePortMeansNoServerAndThePortStaysPut) {
  log::Capture logs;
  runtime::Runtime rt(2);
  std::vector<std::unique_ptr<PortHolder>> holders;
  for (std::uint16_t p = kFirstPort; p <= kLastPort; ++p) holders.push_back(std::make_unique<PortHolder>(p));
  std::atomic<std::uint16_t> port{kFirstPort};
  auto server = run_terminal_credential_server(IntakeServices(), rt.executor(), kFirstPort, kLastPort, &port);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(), "🚫 [TerminalCredentialServer] Failed to bind to any port between 8766 and 8775!");
  EXPECT_EQ(port.load(), kFirstPort);
  int errors = 0;
  for (const auto& r : logs.records())
    if (r.message == server.error()) ++errors;
  EXPECT_EQ(errors, 1);
}

TEST(IntakeText, FindHttpBody) {
  struct Case {
    std::string request, body;
  } cases[] = {
      {"POST / HTTP/1.1\r\nA: b\r\n\r\n{\"x\":1}", "{\"x\":1}"},
      {"POST / HTTP/1.1\nA: b\n\n{}", "{}"},
      {"POST / HTTP/1.1\r\nA: b\r\n", ""},
      {"POST /\n\nfirst\r\n\r\nsecond", "second"},  // CR LF CR LF is looked for first
  };
  for (const auto& c : cases) EXPECT_EQ(find_http_body(c.request), c.body) << c.request;
  EXPECT_EQ(utf8_lossy("a\xff" "b\xc3\xa7"), "a\xEF\xBF\xBD" "b\xc3\xa7");
}

}  // namespace
}  // namespace quorvel::terminal_credential_server
