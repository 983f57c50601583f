// Signing, query texts, the server clock and the timestamp retry, the used-weight headers and
// the error texts; the wire parts against the exchange simulator (real TLS on loopback).

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/transport/call_scope.hpp"
#include "binance/transport/client.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/request.hpp"
#include "binance/transport/signing.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/binance_doubles.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_suite.hpp"

namespace quorvel::binance {
namespace {

using namespace std::chrono_literals;
using testing::ExchangeHostsEnv;
using testing::ExchangeSim;
using testing::hosts_env_for;
using testing::test_credentials;
using testing::trusting_http_options;
using testing::SimFault;
using testing::SimMarket;

// --- signature --------------------------------------------------------------------------

TEST(BinanceSigning, BinanceDocumentedExample) {
  // The HMAC example of Binance's API documentation (signed endpoint security).
  EXPECT_EQ(sign_query("symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&"
                       "recvWindow=5000&timestamp=1499827319559",
                       "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j"),
            "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");
}

// Two checks in sequence: first the text that gets signed, then its digest, so a wrong order or a
// wrong parameter set shows up separately from a wrong HMAC.
TEST(BinanceSigning, WebSocketApiDocumentedExample) {
  // The HMAC example of the WebSocket API's documentation: the parameters in the request's
  // order, "signature" among them, are signed sorted by name and unencoded.
  const std::string api_key = "vmPLEP7gr2FT1KVMc9BdGHoEl7iYO1ncxt0AvVooNUSi1anPtm13s5Jv54oqMd1P";
  // The pairs go in unsorted. The "signature" entry is dropped from the result, since a signature
  // cannot cover itself, while "apiKey" stays and is signed like the other parameters.
  const std::string payload = ws_api_signature_payload({{"symbol", "BTCUSDT"},
                                                         {"side", "SELL"},
                                                         {"type", "LIMIT"},
                                                         {"timeInForce", "GTC"},
                                                         {"quantity", "0.01000000"},
                                                         {"price", "52000.00"},
                                                         {"newOrderRespType", "ACK"},
                                                         {"recvWindow", "100"},
                                                         {"timestamp", "1645423376532"},
                                                         {"apiKey", api_key},
                                                         {"signature", "------ FILL ME ------"}});
  // The order is by byte value, so upper case sorts before lower case: "timeInForce" and
  // "timestamp" share "time", and 'I' (0x49) comes before 's' (0x73). "type" follows both because
  // 'y' is greater than 'i'.
  EXPECT_EQ(payload, "apiKey=" + api_key +
                         "&newOrderRespType=ACK&price=52000.00&quantity=0.01000000&recvWindow=100&side=SELL&"
                         "symbol=BTCUSDT&timeInForce=GTC&timestamp=1645423376532&type=LIMIT");
  EXPECT_EQ(sign_query(payload, "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j"),
            "cc15477742bd704c29492d96c7ead9414dfd8e0ec4a00f947bb5bb454ddbd08a");
}

TEST(BinanceSigning, Rfc4231Vectors) {
  // The key and data are strings rather than literals because several vectors are one byte
  // repeated, such as 20 times 0x0b.
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // Keys longer than the block size (131 bytes) are hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key "
       "needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    std::string mac = sign_query(c.data, c.key);
    EXPECT_EQ(mac, c.mac);
    // HMAC-SHA256 yields 32 bytes, and each byte is written as two hex digits, hence 64
    // characters.
    EXPECT_EQ(mac.size(), 64u);
  }
  // Only the length is checked here. The value for an empty key with an empty text is compared
  // with OpenSSL in PreparedKeysMatchOneShotHmac, whose lists both start with length 0.
  EXPECT_EQ(sign_query("", "").size(), 64u);  // an empty key is still a key
}

// OpenSSL's own one-shot HMAC-SHA256, as the reference for the signer's prepared key state.
std::string reference_hmac(std::string_view data, std::string_view key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  static const unsigned char empty = 0;
  // An empty string_view may carry a null data() pointer, and OpenSSL can take a null key to mean
  // that no key was given. Pointing at a real byte with length 0 passes an empty key instead.
  const auto* k = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
  // EVP_Q_mac returns null on failure. This has to be EXPECT and not ASSERT, because ASSERT
  // returns without a value and this function returns a string. After a failure the caller's
  // comparison fails as well, since no full digest is returned.
  EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, key.size(),
                      reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, sizeof mac, &len),
            nullptr);
  std::string hex;
  // The zero padding keeps two digits per byte: 0x0b becomes "0b", as in the signer's output.
  for (std::size_t i = 0; i < len; ++i) hex += fmt::format("{:02x}", mac[i]);
  return hex;
}

// Both sides are computed, so there are no fixed digests to maintain when a length is added to
// either list. The first part runs on one thread, the second repeats the comparison on four
// threads at once.
TEST(BinanceSigning, PreparedKeysMatchOneShotHmac) {
  // Keys and texts around the 64-byte block; secrets changing from one signature to the next
  // (the prepared state of one secret never signs for another).
  std::vector<std::string> keys;
  // 63, 64 and 65 straddle the HMAC block size: up to 64 bytes a key is padded with zeros, from 65
  // on it is hashed first.
  for (std::size_t n : {0, 1, 32, 63, 64, 65, 131}) {
    std::string k;
    // Adding n makes the first byte depend on the length, so no key is a prefix of another: length
    // 63 starts at 63 % 50 = 13, which is 'N', and length 64 at 14, which is 'O'. The characters
    // stay between 'A' and 'r'.
    for (std::size_t i = 0; i < n; ++i) k.push_back(static_cast<char>('A' + (i * 7 + n) % 50));
    keys.push_back(k);
  }
  // Index 4 is the 64-byte key, so the list above must keep its order. The generator stops at 'r',
  // so 'x' is sure to differ from the byte it replaces. Key state looked up by length or by a
  // prefix alone would sign wrongly here.
  keys.push_back(keys[4].substr(0, 63) + "x");  // one byte apart from a 64-byte key
  std::vector<std::string> texts;
  // SHA-256 padding needs 9 bytes, so 55 bytes still fit in one 64-byte block (55 + 9 = 64) and 56
  // spill into another. 119 and 120 are the same edge one block later.
  for (std::size_t n : {0, 1, 55, 56, 63, 64, 119, 120, 137, 1000}) texts.push_back(std::string(n, 'q'));
  for (const auto& text : texts) {
    // The keys form the inner loop so that the secret changes with every signature. With the loops
    // swapped, one secret would sign ten texts in a row and state left over from the previous
    // secret would be exercised far less.
    for (const auto& key : keys) {
      EXPECT_EQ(sign_query(text, key), reference_hmac(text, key)) << key.size() << " byte key, " << text.size();
    }
  }
  // Every thread keeps its own prepared state.
  std::vector<std::thread> threads;
  // The workers only count, and the single assertion runs on the main thread after the joins. The
  // counter is atomic because all four threads may increment it.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which holds because keys is only read and the joins come before the
    // end of the test.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // With eight keys, the threads use four different secrets at the same i: at i = 6 they
        // take keys 6, 7, 0 and 1. Each thread also moves to another secret at every step.
        const std::string& key = keys[static_cast<std::size_t>(t + i) % keys.size()];
        const std::string text = "timestamp=" + std::to_string(1700000000000 + i);
        if (sign_query(text, key) != reference_hmac(text, key)) ++mismatches;
      }
    });
  }
  // Joining must come before the counter is read and before the vector is destroyed: destroying a
  // thread that is still joinable ends the process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(BinanceSigning, SortingKeepsEqualKeysInOrder) {
  Query q;
  // Even numbers go under "a" and odd ones under "b", 15 pairs each, with falling values. A sort
  // that also compared values, or one that was not stable, would turn "a=30&a=28" around.
  for (int i = 30; i > 0; --i) q.add(i % 2 ? "b" : "a", std::int64_t{i});
  std::string expected;
  for (int i = 30; i > 0; i -= 2) expected += (expected.empty() ? "" : "&") + std::string("a=") + std::to_string(i);
  for (int i = 29; i > 0; i -= 2) expected += "&b=" + std::to_string(i);
  EXPECT_EQ(q.sorted_by_key().text(), expected);  // more pairs than are sorted on the stack
  Query few;
  // The short list covers the small case: a=2 was added before a=4 and has to stay ahead of it,
  // although "m" stood between them.
  few.add("z", "1").add("a", "2").add("m", "3").add("a", "4");
  EXPECT_EQ(few.sorted_by_key().text(), "a=2&a=4&m=3&z=1");
  EXPECT_EQ(Query().sorted_by_key().text(), "");
}

// --- query text -------------------------------------------------------------------------

TEST(BinanceSigning, QueryValuesArePercentEncoded) {
  // Letters, digits and "-", ".", "_", "~" pass unchanged and the other bytes become %XX. A space
  // is sent as %20 and not as "+", and a plus sign as %2B. A character of several bytes is encoded
  // byte by byte, so "ş" (C5 9F) gives "%C5%9F".
  struct Case {
    std::string value;
    const char* sent;
  } cases[] = {
      {"BTCUSDT", "BTCUSDT"},          {"0.012", "0.012"},  {"-2.5", "-2.5"},
      {"GTC", "GTC"},                  {"a_b.c~d", "a_b.c~d"},
      {"BTCUSDT&side=SELL", "BTCUSDT%26side%3DSELL"},      // cannot add a parameter
      {"x y+z", "x%20y%2Bz"},          {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"ş", "%C5%9F"},                 {"", ""},
  };
  for (const auto& c : cases) {
    Query q;
    q.add("symbol", c.value);
    EXPECT_EQ(q.text(), std::string("symbol=") + c.sent) << c.value;
  }
  // The explicit integer types choose the overload of add(). A negative number keeps its sign and
  // a bool is written as "true", not as 1.
  Query q;
  q.add("symbol", "BTCUSDT").add("limit", std::uint32_t{500}).add("startTime", std::int64_t{-1}).add("reduceOnly", true);
  EXPECT_EQ(q.text(), "symbol=BTCUSDT&limit=500&startTime=-1&reduceOnly=true");
}

TEST(BinanceSigning, LimitOrderLayoutSortsByKey) {
  ApiRequest request;
  request.params.add("symbol", "BTCUSDT").add("side", "buy").add("type", "LIMIT").add("quantity", "0.012")
      .add("price", "65000.1").add("timeInForce", "GTC").add("positionSide", "LONG");
  // Sorting takes place after timestamp and recvWindow have been added, so both land among the
  // caller's parameters: recvWindow after quantity, timestamp after timeInForce.
  request.sort_params = true;
  EXPECT_EQ(build_signed_query_text(request, 1700000000000, 5000),
            "positionSide=LONG&price=65000.1&quantity=0.012&recvWindow=5000&side=buy&symbol=BTCUSDT&"
            "timeInForce=GTC&timestamp=1700000000000&type=LIMIT");
  // Unsorted, the caller's order is kept and timestamp, then recvWindow, go at the end. The server
  // checks the signature against the text as sent, so the order signed and the order sent must be
  // the same.
  request.sort_params = false;
  EXPECT_EQ(build_signed_query_text(request, 1, 10000),
            "symbol=BTCUSDT&side=buy&type=LIMIT&quantity=0.012&price=65000.1&timeInForce=GTC&positionSide=LONG&"
            "timestamp=1&recvWindow=10000");
  // With no parameters of its own the text must not begin with "&". Turning send_recv_window off
  // drops the pair altogether, even though a window is still passed in.
  ApiRequest bare;
  EXPECT_EQ(build_signed_query_text(bare, 42, 5000), "timestamp=42&recvWindow=5000");
  bare.send_recv_window = false;
  EXPECT_EQ(build_signed_query_text(bare, 42, 5000), "timestamp=42");
}

TEST(BinanceSigning, RedactSignature) {
  // Only a whole parameter name counts, so "mysignature" is left alone. The value is masked up to
  // the next "&" or the end of the text, and later parameters stay readable.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://h/fapi/v1/order?a=1&signature=abcdef", "https://h/fapi/v1/order?a=1&signature=***"},
      {"https://h/x?signature=abc&b=2", "https://h/x?signature=***&b=2"},
      {"https://h/x?mysignature=abc", "https://h/x?mysignature=abc"},
      {"https://h/x?a=1", "https://h/x?a=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_signature(c.in), c.out);
}

// --- texts ------------------------------------------------------------------------------

TEST(BinanceSigning, StatusAndApiErrorTexts) {
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(418), "418 I'm a teapot");
  EXPECT_EQ(status_text(599, "Odd"), "599 Odd");
  // A code without a known phrase uses the reason passed in. Without one, the number stands alone
  // with no trailing space.
  EXPECT_EQ(status_text(599), "599");

  // The URL is passed with its signature, and the expected texts hold the masked form:
  // format_api_error has to do the masking itself, as its callers hand over the raw URL.
  const std::string url = "https://fapi.binance.com/fapi/v2/balance?timestamp=1&signature=deadbeef";
  const std::string shown_url = "https://fapi.binance.com/fapi/v2/balance?timestamp=1&signature=***";
  std::string ascii600(600, 'a');
  // 499 ASCII bytes then a 2-byte character across the 500th byte.
  std::string split = std::string(499, 'b') + "ç" + "tail";
  // The rules covered are: the body is trimmed and its line breaks become spaces; it is cut at 500
  // bytes with "…" added, but never inside a character, so split keeps 499 bytes; an HTML body is
  // replaced by a message of its own; location appears only when there is one.
  struct Case {
    int status;
    std::optional<std::string> location;
    std::string body;
    std::string text;
  } cases[] = {
      {400, std::nullopt, "  {\"code\":-1}\r\n", "API request failed. status=400 Bad Request, url=" + shown_url +
                                                     ", body={\"code\":-1}"},
      {302, std::string("https://x/y"), "line1\nline2",
       "API request failed. status=302 Found, url=" + shown_url + ", location=https://x/y, body=line1 line2"},
      {400, std::nullopt, ascii600,
       "API request failed. status=400 Bad Request, url=" + shown_url + ", body=" + std::string(500, 'a') + "…"},
      {400, std::nullopt, split,
       "API request failed. status=400 Bad Request, url=" + shown_url + ", body=" + std::string(499, 'b') + "…"},
      {403, std::nullopt, "<!DOCTYPE HTML><html><body>blocked</body></html>",
       "Binance API HTML yanıtı (muhtemel redirect/engelleme). status=403 Forbidden, url=" + shown_url},
      {403, std::string("https://www.binance.com/en/error"), "<title>Binance</title>",
       "Binance API HTML yanıtı (muhtemel redirect/engelleme). status=403 Forbidden, url=" + shown_url +
           ", location=https://www.binance.com/en/error"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_api_error(c.status, url, c.location, c.body), c.text);
}

// --- weight headers ---------------------------------------------------------------------

TEST(BinanceSigning, UsedWeightHeaders) {
  // The 1m header wins over the plain one (300, not 900), and header names match in any letter
  // case. A leading "+" is accepted; a space, a trailing letter, an empty value or a number beyond
  // 64 bits leaves the estimate as it was.
  struct Case {
    net::HttpHeaders headers;
    std::optional<std::uint64_t> recorded;  // none: estimate unchanged
  } cases[] = {
      {{{"x-mbx-used-weight-1m", "300"}, {"x-mbx-used-weight", "900"}}, 300},
      {{{"X-MBX-USED-WEIGHT", "900"}}, 900},
      {{{"X-MBX-USED-WEIGHT-1M", "+12"}}, 12},
      {{{"x-mbx-used-weight-1m", "12a"}}, std::nullopt},
      {{{"x-mbx-used-weight-1m", ""}}, std::nullopt},
      {{{"x-mbx-used-weight-1m", "99999999999999999999"}}, std::nullopt},  // overflow
      {{{"x-mbx-used-weight-1m", "12\xc3\xa9"}}, 0},  // a byte above 126 reads as "0"
      {{{"x-mbx-used-weight-1m", " 12"}}, std::nullopt},
      {{{"content-type", "application/json"}}, std::nullopt},
  };
  auto clock = std::make_shared<runtime::ManualClock>();
  for (const auto& c : cases) {
    // Each case gets fresh shared state, because the estimate lives there and a value from one
    // case would otherwise carry over into the next.
    BinanceClient client = create_binance_client(make_exchange_shared({clock, std::nullopt}));
    // 777 appears in none of the headers, so an unchanged estimate can be told apart from one set
    // to 0, which the case with the bytes c3 a9 expects.
    record_used_weight(client, 777);
    update_weight_from_headers(client, c.headers);
    EXPECT_EQ(client.shared().used_weight.load(), c.recorded.value_or(777));
  }
  // The order creation's form reads the 1m header alone and only a clean number.
  BinanceClient client = create_binance_client(make_exchange_shared({clock, std::nullopt}));
  record_used_weight(client, 777);
  update_weight_from_1m_header(client, {{"x-mbx-used-weight", "900"}});
  EXPECT_EQ(client.shared().used_weight.load(), 777u);
  // This is where the two forms differ: a byte above 126 makes the general form record 0, while
  // this one ignores the header and keeps 777.
  update_weight_from_1m_header(client, {{"x-mbx-used-weight-1m", "1\x80"}});
  EXPECT_EQ(client.shared().used_weight.load(), 777u);
  update_weight_from_1m_header(client, {{"x-mbx-used-weight-1m", "+15"}});
  EXPECT_EQ(client.shared().used_weight.load(), 15u);
}

// --- against the simulator --------------------------------------------------------------

constexpr const char* kApiKey = "simKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcd";
constexpr const char* kSecret = "simSecret0123456789abcdefABCDEF0123456789abcdefABCDEF012345678";

// Fixture for a client talking to a simulator of its own. Tests build a request, run it to
// completion with rt.block_on, then compare the answer with what the simulator recorded.
class SimSigningTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, and the order matters: env and the
  // CA file need sim, and client needs shared. rt comes last, so it is destroyed before anything
  // its work might still use.
  ExchangeSim sim;
  ExchangeHostsEnv env = hosts_env_for(sim);
  std::shared_ptr<ExchangeShared> shared =
      make_exchange_shared({runtime::system_clock(), trusting_http_options(sim.ca_file())});
  BinanceClient client = create_binance_client(shared);
  runtime::Runtime rt{2};

  // The same key pair goes to both sides. The simulator can then verify each signature, and a test
  // that gets status 200 has also shown that the signature was accepted.
  void SetUp() override {
    sim.add_api_key(kApiKey, kSecret);
    set_credentials(client, test_credentials(kApiKey, kSecret));
  }

  // The path follows the client's market type: "/fapi/v1/openOrders" for futures,
  // "/api/v3/openOrders" for spot. Passing nullopt as the symbol sends the request without
  // parameters of its own.
  Result<ApiResponse> open_orders(ClockRetry retry, std::optional<std::string> symbol = "BTCUSDT") {
    ApiRequest request;
    request.path = "/" + get_api_version(client) + "/openOrders";
    if (symbol) request.params.add("symbol", *symbol);
    request.clock_retry = retry;
    return rt.block_on(call_api(client, std::move(request)));
  }

  std::size_t requests_to(const std::string& path) const { return sim.request_count(path); }
};

TEST_F(SimSigningTest, ExactQueryTextsAndTheSignatureCoverThem) {
  // prefix and window are the fixed parts on either side of the timestamp, the only part of the
  // signed text that changes from run to run.
  struct Case {
    const char* market;
    std::optional<std::string> symbol;
    const char* path;
    const char* prefix;
    const char* window;
  } cases[] = {
      {"futures", "BTCUSDT", "/fapi/v1/openOrders", "symbol=BTCUSDT&timestamp=", "&recvWindow=5000"},
      {"futures", std::nullopt, "/fapi/v1/openOrders", "timestamp=", "&recvWindow=5000"},
      {"spot", "BTCUSDT", "/api/v3/openOrders", "symbol=BTCUSDT&timestamp=", "&recvWindow=10000"},
  };
  for (const auto& c : cases) {
    set_market_type(client, c.market);
    // Clearing the record first makes requests[0] this case's request, and the size check below
    // then also rules out a second send.
    sim.rest_server().clear_requests();
    Result<ApiResponse> answer = open_orders(ClockRetry::none, c.symbol);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->body, "[]");
    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.header("X-MBX-APIKEY"), std::string(kApiKey));
    // The signature must come last, since everything before it is what was signed. 11 is the
    // length of "&signature=".
    auto sig = r.query.find("&signature=");
    ASSERT_NE(sig, std::string::npos);
    std::string signed_text = r.query.substr(0, sig);
    EXPECT_EQ(r.query.substr(sig + 11), sign_query(signed_text, kSecret));
    EXPECT_EQ(signed_text.rfind(c.prefix, 0), 0u) << signed_text;
    EXPECT_NE(signed_text.find(c.window), std::string::npos) << signed_text;
    // 13 is the digit count of a current millisecond timestamp. The exact length rules out further
    // parameters: without a symbol it is 10 + 13 + 16 = 39.
    EXPECT_EQ(signed_text.size(), std::string(c.prefix).size() + 13 + std::string(c.window).size());
    // The log form of the URL hides the signature.
    EXPECT_EQ(answer->url_for_log.find(r.query.substr(sig + 11)), std::string::npos);
    EXPECT_NE(answer->url_for_log.find("&signature=***"), std::string::npos);
  }
}

TEST_F(SimSigningTest, TimestampErrorResynchronisesAndRetriesOnce) {
  sim.set_clock_skew(-30s);  // the exchange is 30 s behind us: every local timestamp is ahead
  // The path taken: the first send is refused for its timestamp, the server time is read once, the
  // offset is stored, and the request is signed again and sent. This gives the two order requests
  // and one time request counted below.
  Result<ApiResponse> answer = open_orders(ClockRetry::resync);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_TRUE(answer->retried);
  EXPECT_EQ(requests_to("/fapi/v1/openOrders"), 2u);
  EXPECT_EQ(requests_to("/fapi/v1/time"), 1u);
  EXPECT_EQ(sim.counters().timestamp_errors, 1u);
  // The offset is local time minus exchange time, so it is positive when our clock is ahead, here
  // about 30,000 ms. The 5 s on either side leave room for a slow run, since the measurement
  // includes a real round trip.
  std::int64_t offset = get_time_offset(client);
  EXPECT_GT(offset, 25'000);
  EXPECT_LT(offset, 35'000);

  // The next request of the same client (and of its copies) signs with the corrected offset.
  BinanceClient copy = client;
  Result<ApiResponse> next = rt.block_on(call_api(copy, [] {
    ApiRequest r;
    r.path = "/fapi/v1/openOrders";
    r.clock_retry = ClockRetry::resync;
    return r;
  }()));
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->status, 200);
  EXPECT_FALSE(next->retried);
  EXPECT_EQ(sim.counters().timestamp_errors, 1u);
  // Another client of the process keeps its own offset.
  EXPECT_EQ(get_time_offset(create_binance_client(shared)), 0);
}

TEST_F(SimSigningTest, ACallClientsResynchronisationServesTheClientAndEveryOtherCall) {
  sim.set_clock_skew(-3s);  // our clock 3 s ahead: beyond the 1 s the exchange allows
  auto read = [&](const BinanceClient& c) {
    ApiRequest r;
    r.path = "/fapi/v1/openOrders";
    r.clock_retry = ClockRetry::resync;
    return rt.block_on(call_api(c, std::move(r)));
  };
  // Both call clients are made before any offset is known. running therefore shows that a
  // correction reaches a client that already existed, not just those made later, such as next.
  const CallScope scope = take_call_scope(client);
  BinanceClient call = scoped_client(client, scope);
  BinanceClient running = scoped_client(client, scope);  // a command already under way

  Result<ApiResponse> first = read(call);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->status, 200) << first->body;
  EXPECT_TRUE(first->retried);
  const std::int64_t offset = get_time_offset(call);
  EXPECT_GT(offset, 2'000);
  EXPECT_LT(offset, 4'000);
  EXPECT_LT(timestamp_error_ms(call), kMaxTimestampErrorMs);  // measured now

  // The call's next request, the client itself, the call running beside it and a call made
  // after it: all sign with the offset learned, with its measurement's error.
  BinanceClient next = scoped_client(client, scope);
  // Pointers, so that the loop reads through the four clients themselves and not through copies
  // made after the correction.
  for (const BinanceClient* c : {&call, &client, &running, &next}) {
    EXPECT_EQ(get_time_offset(*c), offset);
    EXPECT_EQ(timestamp_error_ms(*c), timestamp_error_ms(call));
    Result<ApiResponse> again = read(*c);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->status, 200) << again->body;
    EXPECT_FALSE(again->retried);
  }
  // Five reads have been made by now, and only the very first was refused. One time request served
  // all the clients.
  EXPECT_EQ(sim.counters().timestamp_errors, 1u);
  EXPECT_EQ(requests_to("/fapi/v1/time"), 1u);
  // Another client of the process keeps its own offset.
  EXPECT_EQ(get_time_offset(create_binance_client(shared)), 0);
}

TEST_F(SimSigningTest, SecondTimestampErrorIsFinal) {
  // Five faults are more than the two sends need. If a third send were made, it would be refused
  // too and show up in the count, instead of succeeding.
  sim.script_fault(SimFault::exchange_error(-1021).on("/fapi/v1/openOrders").times(5));
  Result<ApiResponse> answer = open_orders(ClockRetry::resync);
  // ok() means that an answer arrived, not that the exchange accepted the request: a refusal comes
  // back as a result with status 400 and its body.
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->status, 400);
  EXPECT_TRUE(answer->retried);
  EXPECT_NE(answer->body.find("-1021"), std::string::npos);
  EXPECT_EQ(requests_to("/fapi/v1/openOrders"), 2u);  // exactly one retry
  EXPECT_EQ(requests_to("/fapi/v1/time"), 1u);
}

TEST_F(SimSigningTest, DirectFormLeavesTheOffsetAndNoRetryFormSendsOnce) {
  sim.set_clock_skew(-30s);
  // This form uses the server time for the one retry only. The request succeeds, but the client's
  // offset stays 0.
  Result<ApiResponse> direct = open_orders(ClockRetry::futures_server_time);
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_EQ(direct->status, 200) << direct->body;
  EXPECT_TRUE(direct->retried);
  EXPECT_EQ(get_time_offset(client), 0);

  sim.rest_server().clear_requests();
  Result<ApiResponse> plain = open_orders(ClockRetry::none);
  ASSERT_TRUE(plain.ok());
  // The skew is still in place and the previous call stored nothing, so this request is refused
  // again. With ClockRetry::none that refusal goes straight to the caller, without a time request.
  EXPECT_EQ(plain->status, 400);
  EXPECT_FALSE(plain->retried);
  EXPECT_EQ(requests_to("/fapi/v1/openOrders"), 1u);
  EXPECT_EQ(requests_to("/fapi/v1/time"), 0u);

  // An answer the endpoint keeps for itself is not retried either.
  sim.rest_server().clear_requests();
  ApiRequest kept;
  kept.path = "/fapi/v1/openOrders";
  kept.clock_retry = ClockRetry::resync;
  // The predicate sees the first answer and takes precedence over clock_retry: a timestamp error
  // it claims is returned as it is, although resync was asked for.
  kept.keep_first_answer = [](const ApiResponse& a) { return a.body.find("-1021") != std::string::npos; };
  Result<ApiResponse> k = rt.block_on(call_api(client, std::move(kept)));
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->status, 400);
  EXPECT_EQ(requests_to("/fapi/v1/openOrders"), 1u);
}

TEST_F(SimSigningTest, ServerTimeReadsAndRefusals) {
  Result<std::int64_t> futures = rt.block_on(get_futures_server_time(client));
  ASSERT_TRUE(futures.ok()) << futures.error();
  // The wide tolerance checks that the value is the simulator's clock in milliseconds, not how
  // exact it is. A value in seconds would miss by far.
  EXPECT_NEAR(static_cast<double>(*futures), static_cast<double>(sim.now_ms()), 60'000.0);
  Result<std::int64_t> spot = rt.block_on(get_spot_server_time(client));
  ASSERT_TRUE(spot.ok()) << spot.error();

  // error is the expected start of the message, because the parse failures go on with the parser's
  // own text. A fraction, a quoted number and 2^64 - 1, which does not fit the signed 64-bit
  // result, are all reported as a missing serverTime.
  struct Case {
    const char* path;
    int status;
    const char* body;
    const char* error;
  } cases[] = {
      {"/fapi/v1/time", 200, "{\"serverTime\":1.5}", "serverTime missing"},
      {"/fapi/v1/time", 200, "{\"serverTime\":\"1700000000000\"}", "serverTime missing"},
      {"/fapi/v1/time", 200, "{\"serverTime\":18446744073709551615}", "serverTime missing"},
      {"/fapi/v1/time", 503, "oops", "Server time request failed: 503 Service Unavailable oops"},
      {"/fapi/v1/time", 200, "not json", "Failed to parse server time json: "},
      {"/api/v3/time", 200, "{}", "Invalid spot server time response"},
      {"/api/v3/time", 500, "down", "Spot server time error: 500 Internal Server Error down"},
      {"/api/v3/time", 200, "[", "Failed to parse spot server time: "},
  };
  for (const auto& c : cases) {
    SimFault fault;
    fault.path = c.path;
    testing::ScriptedResponse response;
    response.status = c.status;
    response.body = c.body;
    fault.response = response;
    sim.script_fault(fault);
    bool futures_path = std::string(c.path) == "/fapi/v1/time";
    Result<std::int64_t> r = futures_path ? rt.block_on(get_futures_server_time(client))
                                          : rt.block_on(get_spot_server_time(client));
    // ASSERT ends the test here, because the next line reads error(), which only makes sense on a
    // failed result.
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
  }
  // A failed resynchronisation leaves the offset unchanged.
  set_time_offset(client, 1234);
  SimFault down = SimFault::error(500, -1000, "unknown");
  sim.script_fault(down.on("/fapi/v1/time"));
  // 1234 was set beforehand so that an offset reset to 0 by the failure would be noticed as well.
  EXPECT_FALSE(rt.block_on(sync_server_time(client)).ok());
  EXPECT_EQ(get_time_offset(client), 1234);
}

TEST_F(SimSigningTest, ServerTimeLineAtMostEveryFiveMinutes) {
  // The capture has to exist before the first read, or the one expected line would be missed.
  log::Capture capture;
  ASSERT_TRUE(rt.block_on(get_futures_server_time(client)).ok());
  ASSERT_TRUE(rt.block_on(get_futures_server_time(client)).ok());
  int lines = 0;
  // Other log lines are ignored; only those starting with the server time text count. Exactly one
  // is expected from two reads in a row, so both a missing line and a repeated one fail the test.
  for (const auto& r : capture.records())
    if (r.message.rfind("Sunucu zamanı alındı: ", 0) == 0) {
      ++lines;
      EXPECT_EQ(r.level, log::Level::warn);
    }
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace quorvel::binance
