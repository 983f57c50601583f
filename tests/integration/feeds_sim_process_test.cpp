// quorvel-feeds-sim run as a real process: the public data services answer as the real ones
// do (the index's limit, JSON-RPC errors as 200 with an error object, Retry-After with every
// 429), and its control routes (behind the control token) set the values and the faults.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/net/program_client.hpp"
#include "support/process.hpp"

namespace quorvel::testing {
namespace feeds_sim_process_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Given to the process on its command line and sent with the control calls. SetUp also searches
// the printed output for it, so it has to be a text that could not turn up there by chance.
constexpr const char* kToken = "feeds-control-token-0123456789";

// gtest builds a new fixture for each test, and SetUp starts a new process, so bodies, faults and
// request counts set by one test never reach another.
class FeedsSimProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessOptions options;
    options.env["PATH"] = "/usr/bin:/bin";
    options.args = {"--control-token", kToken};
    sim_ = std::make_unique<ChildProcess>(built_program("tests/quorvel-feeds-sim"), options);
    // The address and the CA file are read from the printed output further down, so this wait has
    // to come first. On failure the output so far shows how far the start got.
    ASSERT_TRUE(sim_->wait_for_output("Ctrl+C stops it.", 20s)) << sim_->out_so_far();
    const std::string out = sim_->out_so_far();
    EXPECT_EQ(out.find(kToken), std::string::npos) << "a given token is not echoed";
    client_ = std::make_unique<ProgramClient>(printed_value(out, "address"),
                                              printed_value(out, "CA file"));
    ASSERT_TRUE(client_->ready());
  }
  // The client goes before the process it talks to. Exit status 0 after SIGTERM is checked here,
  // which makes an orderly stop part of each test in this fixture.
  void TearDown() override {
    client_.reset();
    sim_->send_signal(SIGTERM);
    EXPECT_EQ(sim_->wait(20s).exit_code, 0);
  }

  // Sends one control request with the token and checks the status; refused asks pass 400 as
  // expected. ASSERT leaves just this helper, so the test goes on after a transport failure.
  void control(const std::string& target, const std::string& body, int expected = 200) {
    auto r = client_->control("POST", target, kToken, body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, expected) << target << ": " << r->body;
  }

  // ASSERT cannot be used in a function that returns a value. A transport failure is therefore
  // recorded with EXPECT, and the caller gets an empty response whose own checks then fail too.
  net::HttpResponse get(const std::string& target) {
    auto r = client_->send("GET", target);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : net::HttpResponse{};
  }

  // Posts a raw body, so that a test can also send text that is no JSON. Transport failures are
  // handled as in get().
  net::HttpResponse call(const std::string& endpoint, const std::string& body) {
    auto r = client_->send("POST", endpoint, {{"Content-Type", "application/json"}}, body);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : net::HttpResponse{};
  }

  // Declared before client_, so that the client is destroyed first even when TearDown did not get
  // to its end.
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ProgramClient> client_;
};

TEST_F(FeedsSimProcess, TheIndexHonoursLimitAsTheServiceDoes) {
  Json data = Json::array();
  // Forty readings, newest first: values 10 to 49, each a day older than the one before. The value
  // 10 at index 0 is what the loop below looks for.
  for (int i = 0; i < 40; ++i)
    data.push_back({{"value", std::to_string(10 + i)}, {"value_classification", "Fear"}, {"timestamp", std::to_string(1700000000 - i * 86400)}});
  control("/control/body?feed=fearGreed", Json{{"name", "Fear and Greed Index"}, {"data", data}}.dump());

  // With 40 readings set, no limit or an unreadable one (x) gives 1 point, 0 gives all 40, and 500
  // is cut to the 40 there are.
  struct Case {
    const char* query;
    std::size_t points;
  } cases[] = {{"", 1}, {"?limit=30", 30}, {"?limit=3", 3}, {"?limit=0", 40}, {"?limit=500", 40}, {"?limit=x", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Json answer = ProgramClient::json_of(get(std::string("/fng/") + c.query));
    ASSERT_TRUE(answer.contains("data")) << answer.dump();
    ASSERT_EQ(answer["data"].size(), c.points);
    EXPECT_EQ(answer["data"][0]["value"], "10");  // the newest first
  }
}

// Without a body set, the index holds a reading a day back to its first day, as the service
// does: a limit gets as many as it asks for, 0 (or more than there are) all of them.
TEST_F(FeedsSimProcess, TheDefaultIndexServesAsManyPointsAsAsked) {
  // The newest reading is at 1700000000 and the first day starts at 1517443200. The difference of
  // 182556800 seconds holds 2112 whole days of 86400, and the newest reading itself makes 2113.
  const std::size_t all = 2113;  // 2018-02-01 to the newest reading, one a day
  struct Case {
    const char* query;
    std::size_t points;
  } cases[] = {{"", 1}, {"?limit=30", 30}, {"?limit=500", 500}, {"?limit=0", all}, {"?limit=5000", all}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Json answer = ProgramClient::json_of(get(std::string("/fng/") + c.query));
    ASSERT_TRUE(answer.contains("data")) << answer.dump().substr(0, 500);
    const Json& data = answer["data"];
    ASSERT_EQ(data.size(), c.points);
    EXPECT_EQ(data[0]["value"], "62");
    EXPECT_EQ(data[0]["timestamp"], "1700000000");
    // Each pair of neighbours must be exactly one day apart, so a gap, a duplicate or a wrong
    // order fails. ASSERT ends the test at the first bad point instead of reporting thousands.
    for (std::size_t i = 1; i < data.size(); ++i) {
      ASSERT_EQ(std::stoll(data[i - 1]["timestamp"].get<std::string>()) - std::stoll(data[i]["timestamp"].get<std::string>()),
                86400)
          << i;
      const int value = std::stoi(data[i]["value"].get<std::string>());
      ASSERT_TRUE(value >= 0 && value <= 100) << value;
      ASSERT_FALSE(data[i]["value_classification"].get<std::string>().empty());
    }
  }
  const Json everything = ProgramClient::json_of(get("/fng/?limit=0"));
  // The oldest point is 1700000000 - 2112 * 86400 = 1517523200, which is still on the first day;
  // one more step back would fall before it.
  EXPECT_GE(std::stoll(everything["data"].back()["timestamp"].get<std::string>()), 1517443200);  // 2018-02-01

  // A fault whose numbers are of another type or out of range is refused, naming the member.
  struct Bad {
    const char* body;
    const char* error;
  } bad[] = {{R"({"fault":"timeout","count":"3"})", "\"count\" must be a whole number from -1 (every request) to 1000000"},
             {R"({"fault":"timeout","lateByMs":-5})", "\"lateByMs\" must be a whole number from 0 to 3600000"},
             {R"({"fault":"tooManyRequests","retryAfter":1.5})", "\"retryAfter\" must be a whole number from 0 to 86400"}};
  for (const Bad& b : bad) {
    // Uses the client directly because the error text in the reply is needed, which control() does
    // not return.
    auto r = client_->control("POST", "/control/fault?feed=fearGreed", kToken, b.body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 400) << b.body;
    EXPECT_EQ(ProgramClient::json_of(*r)["error"], b.error) << r->body;
  }
  // A fault taken from one of the refused bodies would hit this request, and the two points would
  // be missing.
  EXPECT_EQ(ProgramClient::json_of(get("/fng/?limit=2"))["data"].size(), 2u);  // no fault was taken
}

TEST_F(FeedsSimProcess, JsonRpcErrorsAreAnsweredWith200AndAnErrorObject) {
  // The codes are those of JSON-RPC 2.0: -32700 for text that cannot be parsed, -32600 for an
  // invalid request, -32601 for an unknown method. The id is null where the body could not be
  // read, and otherwise comes back with its own type, number or text.
  struct Case {
    const char* name;
    std::string body;
    Json id;
    int code;
  } cases[] = {
      {"not JSON", "{\"jsonrpc\":", nullptr, -32700},
      {"not a call", R"({"jsonrpc":"2.0","id":4})", 4, -32600},
      {"another method", R"({"jsonrpc":"2.0","id":7,"method":"eth_blockNumber","params":[]})", 7, -32601},
      {"a text id", R"({"jsonrpc":"2.0","id":"a1","method":"eth_getBalance","params":[]})", "a1", -32601},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const net::HttpResponse r = call("/rpc/1", c.body);
    EXPECT_EQ(r.status, 200);
    const Json answer = ProgramClient::json_of(r);
    EXPECT_EQ(answer["jsonrpc"], "2.0");
    EXPECT_EQ(answer["id"], c.id);
    EXPECT_EQ(answer["error"]["code"], c.code);
    EXPECT_TRUE(answer["error"]["message"].is_string());
    EXPECT_FALSE(answer.contains("result"));
  }

  // A served call echoes its id; a batch is answered call by call.
  const Json served = ProgramClient::json_of(call("/rpc/2", R"({"jsonrpc":"2.0","id":9,"method":"eth_gasPrice","params":[]})"));
  EXPECT_EQ(served["id"], 9);
  EXPECT_EQ(served["result"], "0x6fc23ac00");
  // One call of the batch is served and the other is not. The refusal of the second must leave the
  // first one's result in place, and the answers are expected in the order of the calls.
  const Json batch = ProgramClient::json_of(call(
      "/rpc/3", R"([{"jsonrpc":"2.0","id":1,"method":"eth_gasPrice"},{"jsonrpc":"2.0","id":2,"method":"eth_chainId"}])"));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]["result"], "0x6fc23ac00");
  EXPECT_EQ(batch[1]["error"]["code"], -32601);

  // The endpoint's own failure, set from outside: still 200, with the error in the body.
  control("/control/fault?feed=ethRpc1", R"({"fault":"rpcError","count":1})");
  const net::HttpResponse limited = call("/rpc/1", R"({"jsonrpc":"2.0","id":3,"method":"eth_gasPrice","params":[]})");
  EXPECT_EQ(limited.status, 200);
  EXPECT_EQ(ProgramClient::json_of(limited)["error"]["code"], -32005);
  // 0x3b9aca00 is 1000000000 wei, or 1 gwei, which differs from the default and so proves that the
  // value was taken.
  control("/control/gas?feed=ethRpc1", R"({"result":"0x3b9aca00"})");
  EXPECT_EQ(ProgramClient::json_of(call("/rpc/1", R"({"jsonrpc":"2.0","id":5,"method":"eth_gasPrice"})"))["result"],
            "0x3b9aca00");
}

TEST_F(FeedsSimProcess, ValuesAndFaultsAreSetFromOutsideAndEvery429SaysWhenToComeBack) {
  // Control routes name a feed, while clients use its public path: chainStats is served at /stats,
  // defiTvl at /charts and fearGreed at /fng/.
  control("/control/body?feed=chainStats", R"({"n_tx":123456,"market_price_usd":1.5})");
  EXPECT_EQ(ProgramClient::json_of(get("/stats"))["n_tx"], 123456);

  // Two requests use up the count, and the third gets a normal answer. The 12 given as retryAfter
  // must come back as the Retry-After header of both refusals.
  control("/control/fault?feed=defiTvl", R"({"fault":"tooManyRequests","count":2,"retryAfter":12})");
  for (int i = 0; i < 2; ++i) {
    const net::HttpResponse r = get("/charts");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.header("Retry-After"), "12");
  }
  EXPECT_EQ(get("/charts").status, 200);

  control("/control/fault?feed=fearGreed", R"({"fault":"serverError"})");
  EXPECT_EQ(get("/fng/").status, 503);
  EXPECT_EQ(get("/fng/").status, 503);  // no count: every request
  control("/control/clear-faults", "");
  EXPECT_EQ(get("/fng/").status, 200);

  // Refused asks: unknown feed or fault, a JSON-RPC fault on a plain feed, no token.
  control("/control/fault?feed=weather", R"({"fault":"timeout"})", 400);
  control("/control/fault?feed=stats", R"({"fault":"sunspots"})", 400);
  control("/control/fault?feed=chainStats", R"({"fault":"rpcError"})", 400);
  // The feed and the body are valid, so the missing token is the one reason for the 403. The plain
  // 200 from /stats afterwards shows that no fault was set.
  auto bare = client_->send("POST", "/control/fault?feed=chainStats", {}, R"({"fault":"timeout"})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->status, 403);
  EXPECT_EQ(get("/stats").status, 200);

  auto log = client_->control("GET", "/control/requests", kToken);
  ASSERT_TRUE(log) << log.error();
  // The three requests to /charts above, two answered with 429 and one with 200: requests that met
  // a fault are counted as well.
  EXPECT_EQ(ProgramClient::json_of(*log)["counts"]["defiTvl"], 3);
}

}  // namespace feeds_sim_process_test
}  // namespace quorvel::testing
