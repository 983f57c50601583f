// The exchange simulator's streams over real WSS: combined and raw market streams, the
// futures user data stream with its events and listen-key lifecycle, the spot account's
// subscription on the WebSocket API (and the spot listen key's 410), and the scripted
// stream faults.

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_client.hpp"
#include "support/eventually.hpp"

namespace quorvel::testing {
namespace exchange_sim_streams_test {

using nlohmann::json;
using ojson = nlohmann::ordered_json;  // keeps the payload's key order

// The fixture constructor registers this pair with the simulator, which is what lets signed REST
// calls and signed subscriptions pass. The refusal cases use it as well, so that a case fails on
// its intended fault and not on the key.
constexpr const char* kKey = "SimKeyStreams01";
constexpr const char* kSecret = "SimSecretStreams01";

// Polls a condition for up to 5 s (the simulator registers a stream right after the
// handshake, on its own thread).
using quorvel::testing::eventually;

// GoogleTest builds a new fixture for each test, so every test starts with its own simulator:
// counters, subscription ids, prices and balances do not carry over, and the exact values below
// rely on that.
class SimStreams : public ::testing::Test {
 protected:
  SimStreams() { sim.add_api_key(kKey, kSecret); }

  // Signs and sends one REST request. The body is parsed with exceptions off, so text that is not
  // JSON gives a discarded value instead of a throw, and a transport failure gives null. The HTTP
  // status is not checked here: a refused order shows up when the caller reads a field or waits
  // for its event.
  json call(const std::string& method, const std::string& path, const std::string& params = {}) {
    auto r = client.signed_request(method, sim.rest_url() + path, params, kKey, kSecret);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? json::parse(r->body, nullptr, false) : json();
  }
  // Needs only the API key header, no signature. While a key is active the same one comes back, so
  // a caller that wants a different key must first let the old one expire.
  std::string listen_key(const std::string& path) {
    auto r = client.request("POST", sim.rest_url() + path, {{"X-MBX-APIKEY", kKey}});
    EXPECT_TRUE(r.ok());
    return json::parse(r->body)["listenKey"].get<std::string>();
  }
  SimStream connect(const std::string& url) {
    // EXPECT is used in these helpers because the ASSERT macros return without a value, which does
    // not compile in a function that returns one.
    auto s = client.connect(url);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    return std::move(s).value();
  }
  // userDataStream.subscribe.signature signed over its sorted parameters.
  static std::string subscribe_request(const std::string& id, std::int64_t timestamp) {
    // The signed text is the plain query form, with apiKey before timestamp, while the request
    // itself travels as JSON. Both must carry the same timestamp, or the signature no longer
    // matches. For timestamp 5 the text ends in "&timestamp=5".
    const std::string payload = std::string("apiKey=") + kKey + "&timestamp=" + std::to_string(timestamp);
    json request;
    request["id"] = id;
    request["method"] = "userDataStream.subscribe.signature";
    request["params"] = {{"apiKey", kKey}, {"timestamp", timestamp}, {"signature", sim_hmac(kSecret, payload)}};
    return request.dump();
  }
  // The needle is matched against the raw text of a frame, so it has to be written as the JSON is
  // serialized, quotes included where a shorter text would also match another frame. Frames
  // without it are passed over, which is why the waits in a test follow the order in which the
  // frames are sent.
  static json next_event(SimStream& s, const std::string& needle) {
    auto m = s.next_containing(needle);
    EXPECT_TRUE(m.ok()) << needle << ": " << (m.ok() ? "" : m.error());
    return m.ok() ? json::parse(*m) : json();
  }
  // As next_event, but parsed into ordered_json. Plain nlohmann::json sorts object keys, so a
  // check of key order made on it would test the alphabet and not the payload.
  static ojson next_ordered(SimStream& s, const std::string& needle) {
    auto m = s.next_containing(needle);
    EXPECT_TRUE(m.ok()) << needle << ": " << (m.ok() ? "" : m.error());
    return m.ok() ? ojson::parse(*m) : ojson();
  }

  // Declared before the client so that it is destroyed after it: members go in reverse order, and
  // the simulator outlives the client that talks to it.
  ExchangeSim sim;
  SimClient client;
};

TEST_F(SimStreams, CombinedStreamWrapsTickerAndKlinePayloads) {
  SimStream s = connect(sim.stream_url() + "/market/stream?streams=btcusdt@ticker/btcusdt@kline_15m");
  json first = next_event(s, "btcusdt@ticker");  // the current ticker comes at once
  EXPECT_EQ(first["stream"], "btcusdt@ticker");
  // The starting price of BTCUSDT; the change checked below is counted from it.
  EXPECT_EQ(first["data"]["c"], "65000.00");

  sim.set_price("BTCUSDT", 65123.4);
  // One frame per stream for the move; collect both.
  std::map<std::string, json> by_stream;
  // The map is keyed by stream name, so a repeated frame of one stream overwrites its entry and
  // the loop goes on until both streams are seen. A wait that fails yields null and ends the loop,
  // and the count checks below then report which stream is absent.
  while (by_stream.size() < 2) {
    json m = next_event(s, "65123.40");
    if (m.is_null()) break;
    by_stream[m["stream"].get<std::string>()] = m["data"];
  }
  ASSERT_EQ(by_stream.count("btcusdt@ticker"), 1u);
  const json& d = by_stream["btcusdt@ticker"];
  EXPECT_EQ(d["e"], "24hrTicker");
  EXPECT_EQ(d["s"], "BTCUSDT");
  EXPECT_EQ(d["c"], "65123.40");
  for (const char* key : {"c", "p", "P", "v", "h", "l", "o", "q", "w"}) {
    EXPECT_TRUE(d[key].is_string()) << key;  // amounts travel as decimal text
  }
  for (const char* key : {"E", "O", "C", "F", "L", "n"}) EXPECT_TRUE(d[key].is_number_integer()) << key;
  // The change since the start: 65123.40 - 65000.00 = 123.40. The new price is also the highest so
  // far, hence the same figure in "h".
  EXPECT_EQ(d["p"], "123.40");
  EXPECT_EQ(d["h"], "65123.40");

  ASSERT_EQ(by_stream.count("btcusdt@kline_15m"), 1u);
  EXPECT_EQ(by_stream["btcusdt@kline_15m"]["e"], "kline");
  const json& k = by_stream["btcusdt@kline_15m"]["k"];
  EXPECT_EQ(k["i"], "15m");
  EXPECT_EQ(k["c"], "65123.40");
  EXPECT_EQ(k["x"], false);
  // The close time is the last millisecond inside the candle, not the start of the next one: 15 *
  // 60000 - 1 = 899999.
  EXPECT_EQ(k["T"].get<std::int64_t>() - k["t"].get<std::int64_t>(), 15 * 60000 - 1);

  // Raw streams carry the bare payload.
  SimStream raw = connect(sim.stream_url() + "/market/ws/ethusdt@ticker");
  json bare = json::parse(*raw.next());
  EXPECT_EQ(bare["e"], "24hrTicker");
  EXPECT_EQ(bare["s"], "ETHUSDT");
  EXPECT_FALSE(bare.contains("stream"));
}

TEST_F(SimStreams, KlineRollsOverWithAClosedCandle) {
  // Rounds down to a whole minute and goes five minutes on, so the simulator's clock moves
  // forward. With a clock of 600123 ms this gives (10 + 5) * 60000 = 900000. Starting ten seconds
  // into that minute leaves 50 seconds before the candle ends, so the first price change still
  // falls into it.
  std::int64_t minute = (local_now_ms() / 60000 + 5) * 60000;
  sim.set_time(minute + 10000);
  SimStream s = connect(sim.stream_url() + "/market/stream?streams=ethusdt@kline_1m");
  json first = next_event(s, "kline");
  EXPECT_EQ(first["data"]["k"]["t"], minute);
  sim.set_price("ETHUSDT", 3510);
  EXPECT_EQ(next_event(s, "3510.00")["data"]["k"]["x"], false);

  // Moves the clock to 70 seconds after `minute`, ten seconds into the next candle. The price set
  // next therefore belongs to the new candle.
  sim.advance_time(std::chrono::seconds(60));
  sim.set_price("ETHUSDT", 3520);
  json closed = next_event(s, "\"x\":true");
  EXPECT_EQ(closed["data"]["k"]["t"], minute);
  // The closed candle keeps 3510.00, the last price of its own minute; the 3520 that came after
  // the boundary must not leak into it.
  EXPECT_EQ(closed["data"]["k"]["c"], "3510.00");
  json next = next_event(s, "3520.00");
  EXPECT_EQ(next["data"]["k"]["t"], minute + 60000);
  // A new candle opens at the previous close, not at the first price set within it.
  EXPECT_EQ(next["data"]["k"]["o"], "3510.00");
  EXPECT_EQ(next["data"]["k"]["x"], false);
}

TEST_F(SimStreams, SubscribeOnABareConnection) {
  SimStream s = connect(sim.stream_url() + "/market/ws");
  ASSERT_TRUE(s.send(R"({"method":"SUBSCRIBE","params":["solusdt@miniTicker"],"id":7})").ok());
  json reply = next_event(s, "\"id\":7");
  EXPECT_TRUE(reply["result"].is_null());
  sim.set_price("SOLUSDT", 151.5);
  // The needle stops after the first decimal, so it matches however many decimals the symbol's
  // price is written with.
  json mini = next_event(s, "151.5");
  EXPECT_EQ(mini["e"], "24hrMiniTicker");
  ASSERT_TRUE(s.send(R"({"method":"LIST_SUBSCRIPTIONS","id":8})").ok());
  EXPECT_EQ(next_event(s, "\"id\":8")["result"], json::array({"solusdt@miniTicker"}));
}

TEST_F(SimStreams, FuturesAccountStreamReportsAFill) {
  std::string key = listen_key("/fapi/v1/listenKey");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(listen_key("/fapi/v1/listenKey"), key);  // an active key is handed out again
  SimStream s = connect(sim.stream_url() + "/private/ws/" + key);
  // The simulator registers the stream on its own thread after the handshake. Without this wait
  // the order could be placed before the stream is known, and its NEW event would be missed.
  ASSERT_TRUE(eventually([&] { return sim.stream_connections() == 1; }));

  // A sell limit at 66000 lies above this price, so the order rests and the first event is NEW
  // instead of a fill.
  sim.set_price("BTCUSDT", 65000);
  json placed = call("POST", "/fapi/v1/order",
                     "symbol=BTCUSDT&side=SELL&type=LIMIT&timeInForce=GTC&quantity=0.010&price=66000&newClientOrderId=c1");
  std::int64_t id = placed["orderId"].get<std::int64_t>();

  json fresh = next_event(s, "ORDER_TRADE_UPDATE");
  EXPECT_EQ(fresh["o"]["x"], "NEW");
  EXPECT_EQ(fresh["o"]["X"], "NEW");
  EXPECT_EQ(fresh["o"]["i"], id);
  EXPECT_EQ(fresh["o"]["c"], "c1");
  EXPECT_EQ(fresh["o"]["ps"], "BOTH");

  // Crosses the limit of the resting sell. The fill is at the order's own 66000.00, not at 66100,
  // and as the maker. The three events of the fill are then read in the order they are sent:
  // TRADE_LITE, ORDER_TRADE_UPDATE, ACCOUNT_UPDATE.
  sim.set_price("BTCUSDT", 66100);
  json lite = next_event(s, "TRADE_LITE");
  EXPECT_EQ(lite["i"], id);
  EXPECT_EQ(lite["L"], "66000.00");
  EXPECT_EQ(lite["l"], "0.010");
  EXPECT_EQ(lite["m"], true);

  json trade = next_event(s, "ORDER_TRADE_UPDATE");
  const json& o = trade["o"];
  EXPECT_EQ(o["x"], "TRADE");
  EXPECT_EQ(o["X"], "FILLED");
  EXPECT_EQ(o["z"], "0.010");
  EXPECT_EQ(o["N"], "USDT");
  EXPECT_EQ(o["n"], "0.13200000");  // 660 USDT at the maker fee
  EXPECT_TRUE(o["t"].is_number_integer());
  EXPECT_TRUE(trade["T"].is_number_integer());

  json account = next_event(s, "ACCOUNT_UPDATE");
  EXPECT_EQ(account["a"]["m"], "ORDER");
  ASSERT_EQ(account["a"]["B"].size(), 1u);
  EXPECT_EQ(account["a"]["B"][0]["a"], "USDT");
  // Opening the position costs the wallet only the fee: 10000 - 0.132 = 9999.868. The sold
  // quantity shows up as a negative position amount below.
  EXPECT_EQ(account["a"]["B"][0]["wb"], "9999.86800000");
  ASSERT_EQ(account["a"]["P"].size(), 1u);
  EXPECT_EQ(account["a"]["P"][0]["s"], "BTCUSDT");
  EXPECT_EQ(account["a"]["P"][0]["pa"], "-0.010");
  EXPECT_EQ(account["a"]["P"][0]["ps"], "BOTH");

  // A cancel is reported too.
  json resting = call("POST", "/fapi/v1/order", "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.010&price=60000");
  call("DELETE", "/fapi/v1/order", "symbol=BTCUSDT&orderId=" + std::to_string(resting["orderId"].get<std::int64_t>()));
  // The buy at 60000 is far below the market, so it rests until the cancel. Waiting for this
  // status also passes over the NEW event of its placement, which would otherwise satisfy the wait
  // for "NEW" further down.
  json canceled = next_event(s, "\"X\":\"CANCELED\"");
  EXPECT_EQ(canceled["o"]["x"], "CANCELED");

  // An order placed from another client of the account is reported as any placed one; one
  // stored for history is not.
  SimOrder seeded;
  seeded.symbol = "BTCUSDT";
  seeded.side = "BUY";
  seeded.type = "LIMIT";
  seeded.time_in_force = "GTC";
  seeded.price = 58000;
  seeded.orig_qty = 0.01;
  // Must come before the order placed elsewhere. If storing it were announced, its event would be
  // the first "NEW" found below, and the id and the price 59000.00 would not match.
  sim.add_order(seeded);
  SimOrder elsewhere = seeded;
  elsewhere.price = 59000;
  const std::int64_t elsewhere_id = sim.add_order_placed_elsewhere(elsewhere);
  json announced = next_event(s, "\"X\":\"NEW\"");
  EXPECT_EQ(announced["o"]["i"], elsewhere_id);
  EXPECT_EQ(announced["o"]["p"], "59000.00");

  // A wallet balance set from outside is reported as the exchange reports any balance change;
  // setting the same value again reports nothing.
  sim.set_futures_balance("USDT", 12345.5);
  // The repeated value is what proves the silence: three calls must give two events. Were this one
  // reported, the second ADJUSTMENT read below would show 12345.50000000 again and not
  // 12346.00000000.
  sim.set_futures_balance("USDT", 12345.5);
  sim.set_futures_balance("USDT", 12346);
  json adjusted = next_event(s, "\"ADJUSTMENT\"");
  EXPECT_EQ(adjusted["e"], "ACCOUNT_UPDATE");
  ASSERT_EQ(adjusted["a"]["B"].size(), 1u);
  EXPECT_EQ(adjusted["a"]["B"][0]["a"], "USDT");
  EXPECT_EQ(adjusted["a"]["B"][0]["wb"], "12345.50000000");
  EXPECT_TRUE(adjusted["a"]["P"].empty());
  EXPECT_EQ(next_event(s, "\"ADJUSTMENT\"")["a"]["B"][0]["wb"], "12346.00000000");
}

TEST_F(SimStreams, ListenKeyKeepAliveExpiryAndDelete) {
  std::string key = listen_key("/fapi/v1/listenKey");
  SimStream s = connect(sim.stream_url() + "/private/ws/" + key);
  ASSERT_TRUE(eventually([&] { return sim.stream_connections() == 1; }));

  // The keep-alive names no key in the request; the simulator finds the active one by the API key
  // and answers with it.
  auto put = client.request("PUT", sim.rest_url() + "/fapi/v1/listenKey", {{"X-MBX-APIKEY", kKey}});
  EXPECT_EQ(json::parse(put->body)["listenKey"], key);
  EXPECT_EQ(sim.counters().listen_key_keepalives, 1u);

  sim.expire_listen_key(key);
  json expired = next_event(s, "listenKeyExpired");
  EXPECT_EQ(expired["listenKey"], key);
  auto late = client.request("PUT", sim.rest_url() + "/fapi/v1/listenKey", {{"X-MBX-APIKEY", kKey}});
  // With no active key left, a keep-alive is an error and does not create a new key. Only a POST
  // does that.
  EXPECT_EQ(late->status, 400);
  EXPECT_EQ(json::parse(late->body)["code"], -1125);

  // A new key, which lapses by itself on the simulator's clock.
  std::string second = listen_key("/fapi/v1/listenKey");
  EXPECT_NE(second, key);
  SimStream s2 = connect(sim.stream_url() + "/private/ws/" + second);
  // Two, because the first connection still counts: the expiry of its key is announced on it but
  // does not close it.
  ASSERT_TRUE(eventually([&] { return sim.stream_connections() == 2; }));
  // No keep-alive is sent for the second key, so 61 minutes on the simulator's clock take it past
  // its life without a call to expire_listen_key.
  sim.advance_time(std::chrono::minutes(61));
  EXPECT_EQ(json::parse(*s2.next_containing("listenKeyExpired"))["listenKey"], second);
  EXPECT_TRUE(sim.listen_keys(SimMarket::futures).empty());

  // A stream for a dead key is closed at once.
  SimStream dead = connect(sim.stream_url() + "/private/ws/" + key);
  // The handshake still succeeds, so connect passes; the refusal is seen only as the end of the
  // connection on the first read.
  EXPECT_FALSE(dead.next().ok());
}

// The spot account stream is a subscription on the WebSocket API: signed request, answer,
// events in the {"subscriptionId","event"} wrapper, and the subscription's end.
TEST_F(SimStreams, SpotUserStreamIsAWebSocketApiSubscription) {
  SimStream s = connect(sim.ws_api_url() + "/ws-api/v3");
  ASSERT_TRUE(s.send(subscribe_request("a1b2c3d4-0000-4000-8000-00000000abcd", local_now_ms())).ok());
  json answer = next_event(s, "\"status\"");
  // The whole object is compared, so an extra field in the answer fails as well as a wrong one.
  // Subscription ids start at 0.
  EXPECT_EQ(answer, (json{{"id", "a1b2c3d4-0000-4000-8000-00000000abcd"}, {"status", 200},
                          {"result", {{"subscriptionId", 0}}}}));
  EXPECT_EQ(sim.user_subscriptions(), 1u);
  ASSERT_TRUE(s.send(R"({"id":2,"method":"session.subscriptions"})").ok());
  // The inner json{...} makes an object from the name and value, and json::array keeps the outer
  // list an array; plain nested braces could be read as something else.
  EXPECT_EQ(next_event(s, "\"id\":2")["result"], json::array({json{{"subscriptionId", 0}}}));

  sim.set_price(SimMarket::spot, "ETHUSDT", 3500);
  // Below the price of 3500, so the order rests and locks its cost: 0.1 * 3400 = 340 USDT. Only
  // the balance that changed is reported, hence one entry.
  call("POST", "/api/v3/order", "symbol=ETHUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.1000&price=3400");
  json fresh = next_event(s, "executionReport");
  EXPECT_EQ(fresh["subscriptionId"], 0);
  EXPECT_EQ(fresh["event"]["x"], "NEW");
  EXPECT_EQ(fresh["event"]["q"], "0.10000000");
  json locked = next_event(s, "outboundAccountPosition")["event"];
  ASSERT_EQ(locked["B"].size(), 1u);
  EXPECT_EQ(locked["B"][0]["a"], "USDT");
  EXPECT_EQ(locked["B"][0]["l"], "340.00000000");

  // Falls through the limit, and the order fills at its own 3400. The fee is taken in the bought
  // asset, ETH.
  sim.set_price(SimMarket::spot, "ETHUSDT", 3390);
  json trade = next_event(s, "\"x\":\"TRADE\"")["event"];
  EXPECT_EQ(trade["X"], "FILLED");
  EXPECT_EQ(trade["L"], "3400.00000000");
  EXPECT_EQ(trade["N"], "ETH");
  // The fill changes both sides of the pair, ETH and USDT, where the placement touched USDT alone.
  EXPECT_EQ(next_event(s, "outboundAccountPosition")["event"]["B"].size(), 2u);

  // Unsubscribing ends it with eventStreamTerminated; a second unsubscribe finds nothing.
  ASSERT_TRUE(s.send(R"({"id":"u1","method":"userDataStream.unsubscribe","params":{"subscriptionId":0}})").ok());
  // The end event is sent before the answer to the request, so it has to be awaited first.
  json ended = next_event(s, "eventStreamTerminated");
  EXPECT_EQ(ended["subscriptionId"], 0);
  EXPECT_TRUE(ended["event"]["E"].is_number_integer());
  EXPECT_EQ(next_event(s, "\"u1\""), (json{{"id", "u1"}, {"status", 200}, {"result", json::object()}}));
  EXPECT_EQ(sim.user_subscriptions(), 0u);
  ASSERT_TRUE(s.send(R"({"id":"u2","method":"userDataStream.unsubscribe","params":{"subscriptionId":0}})").ok());
  EXPECT_EQ(next_event(s, "\"u2\"")["error"]["code"], -2036);

  // A new subscription on the same connection gets the next id; the exchange can end it.
  ASSERT_TRUE(s.send(subscribe_request("7", local_now_ms())).ok());
  // Ids count up on the connection and are not reused: 0 has ended, yet the next one is 1.
  EXPECT_EQ(next_event(s, "\"7\"")["result"]["subscriptionId"], 1);
  sim.terminate_user_subscriptions();
  EXPECT_EQ(next_event(s, "eventStreamTerminated")["subscriptionId"], 1);

  // So does removing the API key.
  ASSERT_TRUE(s.send(subscribe_request("8", local_now_ms())).ok());
  EXPECT_EQ(next_event(s, "\"8\"")["result"]["subscriptionId"], 2);
  // Kept for the end of the test: once the key is gone, nothing signed with it would be accepted
  // any more.
  sim.remove_api_key(kKey);
  EXPECT_EQ(next_event(s, "eventStreamTerminated")["subscriptionId"], 2);
  // This counter holds the subscriptions opened during the test, ended ones included, while
  // sim.user_subscriptions() gives the number open now.
  EXPECT_EQ(sim.counters().user_subscriptions, 3u);
}

// The spot listen key is withdrawn: every form of the old endpoint answers 410 Gone.
TEST_F(SimStreams, SpotListenKeyEndpointsAreGone) {
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    std::string url = sim.rest_url() + "/api/v3/userDataStream";
    // PUT and DELETE carried the key as a parameter, POST did not. The key here is made up, and
    // the answer is 410 all the same, not an error about the key.
    if (std::string(method) != "POST") url += "?listenKey=abc";
    auto r = client.request(method, url, {{"X-MBX-APIKEY", kKey}});
    ASSERT_TRUE(r.ok()) << method;
    EXPECT_EQ(r->status, 410) << method;
    EXPECT_EQ(json::parse(r->body), (json{{"code", -1016}, {"msg", "This service is no longer available."}})) << method;
  }
  EXPECT_TRUE(sim.listen_keys(SimMarket::spot).empty());
}

// What the WebSocket API refuses, with the exchange's codes.
TEST_F(SimStreams, WebSocketApiRefusesWhatTheExchangeRefuses) {
  // Taken once and shared by the cases and by the requests after the loop. The loop has to finish
  // while this timestamp is still recent enough to be accepted, so it should not be slowed down by
  // sleeps: six seconds of age are already refused.
  const std::int64_t now = local_now_ms();
  // Must build the same text as subscribe_request does, since the signatures of the cases are made
  // over it.
  auto params = [&](std::int64_t ts) { return std::string("apiKey=") + kKey + "&timestamp=" + std::to_string(ts); };
  const std::string good_sig = sim_hmac(kSecret, params(now));
  // Both arguments are pasted in as raw JSON, so an id is passed as 6 or null, and a text id would
  // need its own quotes.
  auto request = [](const std::string& id, const std::string& body) {
    return R"({"id":)" + id + R"(,"method":"userDataStream.subscribe.signature","params":)" + body + "}";
  };
  // Takes the timestamp and the signature apart, so a case can pair a valid signature with a
  // timestamp it was not made for.
  auto signed_params = [&](std::int64_t ts, const std::string& sig) {
    return std::string(R"({"apiKey":")") + kKey + R"(","timestamp":)" + std::to_string(ts) + R"(,"signature":")" +
           sig + R"("})";
  };
  struct Case {
    const char* name;
    std::string message;
    int status;
    int code;
    // The id expected back: echoed where the request had a usable one, null where the id itself is
    // at fault or the message cannot be parsed.
    json id;
  };
  // Cases with several faults fix the order of the checks. An unknown parameter is reported even
  // though the key "x" is unknown too, so names come before the key; an unknown key is reported
  // despite timestamp 1 and a wrong signature, so the key comes before both. The stale and early
  // timestamps are signed correctly, leaving only the time at fault. The long id has 37
  // characters, one past the limit, and 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit
  // integer.
  const Case cases[] = {
      {"not JSON", "{oops", 400, -1135, nullptr},
      {"no id", R"({"method":"session.subscriptions"})", 400, -1102, nullptr},
      {"id too long", R"({"id":"0123456789012345678901234567890123456","method":"session.subscriptions"})", 400,
       -1102, nullptr},
      {"id not alphanumeric", R"({"id":"a b","method":"session.subscriptions"})", 400, -1102, nullptr},
      {"id a fraction", R"({"id":1.5,"method":"session.subscriptions"})", 400, -1102, nullptr},
      {"id past 64 bits", R"({"id":18446744073709551615,"method":"session.subscriptions"})", 400, -1102, nullptr},
      {"unknown method", R"({"id":5,"method":"userDataStream.subscribe.nope"})", 400, -1020, 5},
      {"bad signature", request("6", signed_params(now, std::string(64, '0'))), 400, -1022, 6},
      {"signature of other params", request("7", signed_params(now + 1, good_sig)), 400, -1022, 7},
      {"stale timestamp", request("8", signed_params(now - 6000, sim_hmac(kSecret, params(now - 6000)))), 400, -1021, 8},
      {"timestamp ahead", request("9", signed_params(now + 2000, sim_hmac(kSecret, params(now + 2000)))), 400, -1021,
       9},
      {"unknown key", request("10", R"({"apiKey":"NoSuchKey","timestamp":1,"signature":"00"})"), 401, -2015, 10},
      {"unknown parameter", request("11", R"({"apiKey":"x","timestamp":1,"signature":"00","colour":"red"})"), 400,
       -1103, 11},
      {"no signature", request("12", std::string(R"({"apiKey":")") + kKey + R"(","timestamp":)" + std::to_string(now) + "}"),
       400, -1102, 12},
      {"params not an object", R"({"id":13,"method":"userDataStream.subscribe.signature","params":[]})", 400, -1130,
       13},
  };
  SimStream s = connect(sim.ws_api_url() + "/ws-api/v3");
  for (const Case& c : cases) {
    ASSERT_TRUE(s.send(c.message).ok()) << c.name;
    json r = next_event(s, "\"error\"");
    EXPECT_EQ(r["status"], c.status) << c.name << " -> " << r;
    EXPECT_EQ(r["error"]["code"], c.code) << c.name << " -> " << r;
    EXPECT_EQ(r["id"], c.id) << c.name;
  }
  EXPECT_EQ(sim.user_subscriptions(), 0u);

  // Accepted id forms; a second subscription of the account on the connection is refused.
  ASSERT_TRUE(s.send(request("null", signed_params(now, good_sig))).ok());
  EXPECT_EQ(next_event(s, "\"status\"")["status"], 200);
  // The smallest signed 64-bit integer, -2^63, and an alphanumeric text; the inner quotes make the
  // second one a JSON string.
  for (const char* id : {"-9223372036854775808", "\"AbC123\""}) {
    ASSERT_TRUE(s.send(std::string(R"({"id":)") + id + R"(,"method":"session.subscriptions"})").ok());
    EXPECT_EQ(next_event(s, "\"status\"")["status"], 200) << id;
  }
  // Same timestamp and signature as the accepted request, so the refusal can only come from the
  // subscription that already exists.
  ASSERT_TRUE(s.send(request("14", signed_params(now, good_sig))).ok());
  EXPECT_EQ(next_event(s, "\"id\":14")["error"]["code"], -2035);
  EXPECT_EQ(sim.user_subscriptions(), 1u);
  // The two cases that expect -1022: the all-zero signature and the one made for another
  // timestamp.
  EXPECT_GE(sim.counters().bad_signatures, 2u);
}

// Lists the keys in the order they were received. It takes ordered_json because a plain json would
// already have sorted them.
std::vector<std::string> keys_of(const ojson& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Futures route the book (depth, best bid and ask) under /public and the bare root, trades
// under /market with the rest of the market data; elsewhere a name is taken and stays silent.
TEST_F(SimStreams, FuturesBookAndTradeStreamsFlowOnTheirRoutes) {
  struct Case {
    const char* target;
    const char* needle;
    bool flows;
  };
  const Case cases[] = {
      {"/public/ws/btcusdt@bookTicker", "bookTicker", true},
      {"/ws/btcusdt@bookTicker", "bookTicker", true},
      {"/market/ws/btcusdt@bookTicker", "bookTicker", false},
      {"/public/stream?streams=btcusdt@depth", "depthUpdate", true},
      {"/market/stream?streams=btcusdt@depth@100ms", "depthUpdate", false},
      {"/market/ws/btcusdt@aggTrade", "aggTrade", true},
      {"/public/ws/btcusdt@aggTrade", "aggTrade", false},
      {"/market/ws/btcusdt@trade", "\"e\":\"trade\"", true},
      {"/ws/btcusdt@trade", "\"e\":\"trade\"", false},
  };
  std::vector<SimStream> streams;
  for (const Case& c : cases) streams.push_back(connect(sim.stream_url() + c.target));
  // All connections must be registered before the single step below; a stream that joins later
  // would miss its trade and fail as if its route were silent.
  ASSERT_TRUE(eventually([&] { return sim.stream_connections() == std::size(cases); }));
  sim.step_random_walk();  // a price move with a trade on every symbol
  // The flowing streams are checked first. Once they have their events the step has gone out, so
  // the short wait for silence on the others means something.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].flows) {
      EXPECT_TRUE(streams[i].next_containing(cases[i].needle).ok()) << cases[i].target;
    }
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].flows) continue;
    auto none = streams[i].next_containing(cases[i].needle, std::chrono::milliseconds(300));
    EXPECT_FALSE(none.ok()) << cases[i].target;
    EXPECT_TRUE(streams[i].is_open()) << cases[i].target << ": accepted, only silent";
  }
}

TEST_F(SimStreams, FuturesBookStreamsKeepStepWithTheRestSnapshot) {
  SimStream s = connect(sim.stream_url() +
                        "/public/stream?streams=btcusdt@depth/btcusdt@depth5@100ms/btcusdt@bookTicker");
  // The best bid and ask and the partial book come at once (frames in stream name order); the
  // diff stream waits for a change.
  ojson ticker = next_ordered(s, "btcusdt@bookTicker")["data"];
  EXPECT_EQ(keys_of(ticker), (std::vector<std::string>{"e", "u", "E", "T", "s", "b", "B", "a", "A"}));
  // The book starts one tick of 0.10 on either side of 65000.00: bids from 64999.90 down, asks
  // from 65000.10 up, which puts the fifth ask at 65000.50.
  EXPECT_EQ(ticker["b"], "64999.90");
  EXPECT_EQ(ticker["A"], "1.000");
  ojson partial = next_ordered(s, "btcusdt@depth5@100ms")["data"];
  EXPECT_EQ(keys_of(partial), (std::vector<std::string>{"e", "E", "T", "s", "U", "u", "pu", "b", "a"}));
  ASSERT_EQ(partial["b"].size(), 5u);
  EXPECT_EQ(partial["b"][0], ojson::array({"64999.90", "1.000"}));
  EXPECT_EQ(partial["a"][4], ojson::array({"65000.50", "1.000"}));
  // One update id describes one state of the book, so the best bid and ask, the partial book and
  // the REST snapshot must all show the same one as long as the price stands still.
  EXPECT_EQ(ticker["u"], partial["u"]);

  auto snapshot = client.request("GET", sim.rest_url() + "/fapi/v1/depth?symbol=BTCUSDT&limit=5");
  ASSERT_TRUE(snapshot.ok());
  const std::int64_t last = ojson::parse(snapshot->body)["lastUpdateId"].get<std::int64_t>();
  EXPECT_EQ(partial["u"], last);

  sim.set_price("BTCUSDT", 65000.5);
  EXPECT_EQ(next_ordered(s, "\"stream\":\"btcusdt@bookTicker\"")["data"]["b"], "65000.40");
  // The closing quote in the needle matters: btcusdt@depth alone also begins the name
  // btcusdt@depth5@100ms, whose frames carry the same key order but whole levels instead of
  // changes.
  ojson diff = next_ordered(s, "\"stream\":\"btcusdt@depth\"")["data"];
  EXPECT_EQ(keys_of(diff), (std::vector<std::string>{"e", "E", "T", "s", "U", "u", "pu", "b", "a"}));
  EXPECT_EQ(diff["e"], "depthUpdate");
  EXPECT_EQ(diff["U"], last + 1);
  EXPECT_EQ(diff["u"], last + 1);
  // Each diff names the last id of the one before it, so a client that holds the snapshot with id
  // `last` can tell that it has lost nothing between the two.
  EXPECT_EQ(diff["pu"], last);
  // The price moved five ticks up: those ticks became bids, the asks below the new price went.
  EXPECT_EQ(diff["b"], ojson::parse(R"([["65000.40","1.000"],["65000.30","1.000"],["65000.20","1.000"],
                                       ["65000.10","1.000"],["65000.00","1.000"]])"));
  // A level that goes away is sent with quantity zero, not left out; a client that ignored these
  // entries would keep asks below the new best bid.
  EXPECT_EQ(diff["a"], ojson::parse(R"([["65000.10","0.000"],["65000.20","0.000"],["65000.30","0.000"],
                                       ["65000.40","0.000"],["65000.50","0.000"]])"));
  auto after = ojson::parse(client.request("GET", sim.rest_url() + "/fapi/v1/depth?symbol=BTCUSDT&limit=5")->body);
  EXPECT_EQ(after["lastUpdateId"], diff["u"]);
  EXPECT_EQ(after["bids"][0][0], "65000.40");
  EXPECT_EQ(after["asks"][0][0], "65000.60");

  // The next move continues the sequence.
  sim.set_price("BTCUSDT", 65000.3);
  ojson down = next_ordered(s, "\"stream\":\"btcusdt@depth\"")["data"];
  EXPECT_EQ(down["pu"], diff["u"]);
  EXPECT_EQ(down["U"], diff["u"].get<std::int64_t>() + 1);
  // Two ticks down, from 65000.50 to 65000.30. The bids at 65000.40 and 65000.30 go, and asks
  // appear at 65000.40 and 65000.50. The price itself holds no level, so 65000.30 is only removed.
  EXPECT_EQ(down["b"], ojson::parse(R"([["65000.40","0.000"],["65000.30","0.000"]])"));
  EXPECT_EQ(down["a"], ojson::parse(R"([["65000.40","1.000"],["65000.50","1.000"]])"));
}

TEST_F(SimStreams, TradeStreamsCarryThePathsTradesWithTheirRestIds) {
  SimStream futures = connect(sim.stream_url() + "/market/stream?streams=ethusdt@aggTrade/ethusdt@trade");
  SimStream spot = connect(sim.stream_url(SimMarket::spot) + "/stream?streams=ethusdt@trade/ethusdt@aggTrade");
  ASSERT_TRUE(eventually([&] { return sim.stream_connections() == 2; }));
  sim.step_random_walk();

  // Each trade goes to @trade, then to @aggTrade.
  ojson trade = next_ordered(futures, "ethusdt@trade")["data"];
  EXPECT_EQ(keys_of(trade), (std::vector<std::string>{"e", "E", "T", "s", "t", "p", "q", "X", "m"}));
  ojson agg = next_ordered(futures, "ethusdt@aggTrade")["data"];
  EXPECT_EQ(keys_of(agg), (std::vector<std::string>{"e", "E", "s", "a", "p", "q", "f", "l", "T", "m"}));
  auto rest = client.request("GET", sim.rest_url() + "/fapi/v1/aggTrades?symbol=ETHUSDT&limit=1");
  ASSERT_TRUE(rest.ok());
  // Asks for one trade and takes the last. The price path is not stepped again before this
  // request, so it is the trade just read from the stream.
  ojson newest = ojson::parse(rest->body).back();
  EXPECT_EQ(agg["a"], newest["a"]);
  EXPECT_EQ(agg["p"], newest["p"]);
  EXPECT_EQ(agg["q"], newest["q"]);
  EXPECT_EQ(agg["T"], newest["T"]);
  EXPECT_EQ(agg["m"], newest["m"]);
  // The single trade and its aggregate share one id, so ids from either stream can be matched with
  // the REST list.
  EXPECT_EQ(trade["t"], newest["a"]);

  ojson spot_trade = next_ordered(spot, "ethusdt@trade")["data"];
  EXPECT_EQ(keys_of(spot_trade), (std::vector<std::string>{"e", "E", "s", "t", "p", "q", "T", "m", "M"}));
  EXPECT_TRUE(spot_trade["t"].is_number_integer());
  // Checks for eight decimals whatever the price is, since the step chooses it. The difference
  // counts the point as well: in "3500.00000000" it is 13 - 4 = 9.
  EXPECT_EQ(spot_trade["p"].get<std::string>().size() - spot_trade["p"].get<std::string>().find('.'), 9u);
  ojson spot_agg = next_ordered(spot, "ethusdt@aggTrade")["data"];
  EXPECT_EQ(keys_of(spot_agg), (std::vector<std::string>{"e", "E", "s", "a", "p", "q", "f", "l", "T", "m", "M"}));

  // A fill of the account is a trade of the market too.
  call("POST", "/fapi/v1/order", "symbol=ETHUSDT&side=BUY&type=MARKET&quantity=0.010");
  // Found by quantity, because the stream name would not tell this fill from other trades. The
  // first match is the @trade frame, which is sent before the @aggTrade one.
  ojson filled = next_ordered(futures, "\"q\":\"0.010\"");
  EXPECT_EQ(filled["stream"], "ethusdt@trade");
  EXPECT_EQ(next_ordered(futures, "ethusdt@aggTrade")["data"]["q"], "0.010");
}

TEST_F(SimStreams, SpotBookStreamsInTheSpotForm) {
  SimStream s = connect(sim.stream_url(SimMarket::spot) +
                        "/stream?streams=btcusdt@depth10/btcusdt@bookTicker/btcusdt@depth@100ms");
  // The frames come in order of stream name, not in the order of the URL: bookTicker, then
  // depth10, and the diff stream only after a change.
  ojson ticker = next_ordered(s, "btcusdt@bookTicker")["data"];
  EXPECT_EQ(keys_of(ticker), (std::vector<std::string>{"u", "s", "b", "B", "a", "A"}));
  ojson partial = next_ordered(s, "btcusdt@depth10")["data"];
  EXPECT_EQ(keys_of(partial), (std::vector<std::string>{"lastUpdateId", "bids", "asks"}));
  ASSERT_EQ(partial["bids"].size(), 10u);
  // The spot book has a finer tick of 0.01, so the best bid is 64999.99, and amounts are written
  // with eight decimals.
  EXPECT_EQ(partial["bids"][0], ojson::array({"64999.99000000", "1.00000000"}));
  EXPECT_EQ(ticker["u"], partial["lastUpdateId"]);

  sim.set_price(SimMarket::spot, "BTCUSDT", 64999.98);
  ojson diff = next_ordered(s, "btcusdt@depth@100ms")["data"];
  EXPECT_EQ(keys_of(diff), (std::vector<std::string>{"e", "E", "s", "U", "u", "b", "a"}));
  EXPECT_EQ(diff["U"], partial["lastUpdateId"].get<std::int64_t>() + 1);
  // Two spot ticks down from 65000.00: the bids at 64999.99 and 64999.98 are removed, and the asks
  // start at 64999.99, one tick above the new price.
  EXPECT_EQ(diff["b"], ojson::parse(R"([["64999.99000000","0.00000000"],["64999.98000000","0.00000000"]])"));
  EXPECT_EQ(diff["a"], ojson::parse(R"([["64999.99000000","1.00000000"],["65000.00000000","1.00000000"]])"));
}

TEST_F(SimStreams, SilentDroppedAndRefusingStreams) {
  SimStream live = connect(sim.stream_url() + "/market/stream?streams=btcusdt@ticker");
  // Takes the ticker that arrives on connecting, so that the later wait for silence does not find
  // it in the queue.
  ASSERT_TRUE(live.next().ok());
  EXPECT_TRUE(live.pong_within(std::chrono::seconds(5)));

  sim.set_streams_silent(true);
  // Would normally send a ticker to the live stream; without a change, the silence checked below
  // would prove nothing.
  sim.set_price("BTCUSDT", 64000);
  // Handshakes still succeed in silent mode, so the new connection opens and only its pings go
  // unanswered.
  SimStream quiet = connect(sim.stream_url() + "/market/stream?streams=btcusdt@ticker");
  EXPECT_FALSE(quiet.pong_within(std::chrono::milliseconds(300)));  // pings go unanswered
  auto none = live.next(std::chrono::milliseconds(200));
  ASSERT_FALSE(none.ok());
  // The error text tells the two faults apart: "timed out" means the connection is open but quiet,
  // anything else that it has ended.
  EXPECT_EQ(none.error(), "timed out");
  sim.set_streams_silent(false);

  sim.drop_stream_connections();
  auto dropped = live.next();
  ASSERT_FALSE(dropped.ok());
  EXPECT_NE(dropped.error(), "timed out");

  sim.set_streams_refuse(true);
  // Refusal comes after the handshake: connect succeeds and the first read finds the connection
  // ended, so a client cannot take an opened connection as proof of service.
  SimStream refused = connect(sim.stream_url() + "/market/stream?streams=btcusdt@ticker");
  auto end = refused.next();
  ASSERT_FALSE(end.ok());
  EXPECT_NE(end.error(), "timed out");
  EXPECT_GE(sim.counters().ws_refused, 1u);
}

}  // namespace exchange_sim_streams_test
}  // namespace quorvel::testing
