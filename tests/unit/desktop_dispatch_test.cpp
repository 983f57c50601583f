// The command dispatcher as the pages reach it: invoke_handler with a call, the shell's
// handle (a recording double) and the shared runtime; command implementations registered
// the way the program's modules register theirs.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bin/desktop/dispatch/command_table.hpp"
#include "bin/desktop/dispatch/dispatcher.hpp"
#include "bin/desktop/first_run/start_flags.hpp"
#include "desktop_shell_double.hpp"
#include "ipc_auth/core_ipc_secret.hpp"
#include "ipc_auth/device_secret.hpp"
#include "records/token_data.hpp"
#include "runtime/runtime.hpp"
#include "support/secret_home.hpp"

namespace quorvel::desktop {
namespace {

using nlohmann::json;
using testing::PendingAnswer;
using testing::RecordingShell;

// The static is built on the first call and never deleted, so the executor that each SetUp hands
// to the dispatcher belongs to one runtime that stays valid across all the tests in the process.
runtime::Runtime& shared_runtime() {
  // Lives for the whole test program: command tasks may still be queued on it at exit.
  static auto* rt = new runtime::Runtime(2);
  return *rt;
}

// Implementations that echo the arguments they received, for the commands the cases use.
std::atomic<int> echo_runs{0};

// Sends back the arguments as the dispatcher passed them on, not as the page sent them, so a test
// can see dropped keys and rewritten items. The window label shows that the call's origin
// travelled with it, and the counter lets a test prove that a refused call never got this far.
runtime::Task<Result<json>> echo(CommandContext& ctx, const json& args) {
  echo_runs.fetch_add(1);
  json out;
  out["args"] = args;
  out["window"] = ctx.origin.window_label;
  co_return out;
}

// get_app_version must stay out of this list: NamesMatchExactlyAndTheShellAnswersTheRest relies on
// it being in the command table without a registered implementation. Commands that answer with
// their real implementation, such as the token and device secret ones, are left out too, since
// echo would take their place.
constexpr std::string_view kEchoed[] = {
    "save_credentials", "set_backend_ban_until", "sync_ban_from_binance", "restore_screen_resolution",
    "save_database_credentials", "get_futures_order", "get_futures_order_history", "cancel_futures_order",
    "create_futures_limit_order",
    "connect_binance_websocket", "get_futures_all_orders_with_start_time", "cancel_futures_orders_bulk",
    "export_trades_to_xlsx", "apply_vds_window_mode", "set_binance_credentials", "create_grid_session",
    "provision_remote_vds_server", "create_futures_limit_order_smart", "get_futures_positions",
    "get_server_time", "show_main_window"};

// Gives each test a secret home, an executor for the commands that run as tasks, and echo behind
// the listed names. The registrations go through free functions and not through the fixture, so in
// one process the same names are registered again before every test.
class Dispatcher : public quorvel::testing::SecretHome {
 protected:
  // The base SetUp has to be called by hand because this override hides it; without it the secret
  // home would not be prepared before the commands use it.
  void SetUp() override {
    SecretHome::SetUp();
    set_command_executor(shared_runtime().executor());
    for (auto name : kEchoed) register_command(name, echo);
  }

  // What one call produced. When `handled` is false nobody waited for an answer, so `answer` is
  // empty; it can also be empty after a handled call if the wait ended without one, which is why
  // tests check it before reading it.
  struct Outcome {
    bool handled = false;
    bool answered_inline = false;
    std::optional<Result<json>> answer;
  };

  // Plays the shell's part for one call: builds it, passes it to invoke_handler and collects the
  // answer. It blocks until a handled call is answered, so a test that needs two calls open at
  // once has to build the first one itself, as CallsOfOneCommandDoNotWaitForEachOther does.
  Outcome call(std::string name, json args, CallOrigin origin = testing::local_origin()) {
    PendingAnswer pending;
    CommandCall c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.origin = std::move(origin);
    c.answer = pending.channel();
    Outcome out;
    out.handled = invoke_handler(shell_, nullptr, std::move(c));
    // Read straight after invoke_handler returns and before the wait. After the wait an answer
    // from a task would look the same as one given inside the call.
    out.answered_inline = pending.answered_now();
    // An unhandled call leaves its answer channel alone, so waiting on it would be waiting for
    // something that never comes.
    if (out.handled) out.answer = pending.wait();
    return out;
  }

  RecordingShell shell_;
};

// Builds the token through the records serializer, so the JSON has the field names and time format
// that belong to the record. Only the expiry differs between callers.
std::string token_json(records::UtcInstant expires) {
  records::TokenData t;
  t.access_token = "acc";
  t.refresh_token = "ref";
  t.expires_at = expires;
  t.user_code = "U1";
  t.user_name = "user";
  t.email = "u@example.com";
  return records::serialize_token_data(t);
}

// Takes negative durations as well, which is how the expired token is made. It reads the real
// clock, so callers must keep well away from any boundary they test.
records::UtcInstant now_plus(std::chrono::seconds s) {
  return records::utc_instant_from(std::chrono::system_clock::now() + s);
}

// Every variant here differs from a real name by case, surrounding space, a missing part or an
// added one. None may be matched loosely: invoke_handler returns false without answering, and the
// shell then replies with command_not_found_text, which repeats the name exactly as it was sent,
// spaces included.
TEST_F(Dispatcher, NamesMatchExactlyAndTheShellAnswersTheRest) {
  for (std::string name : {"get_app_version ", "GET_APP_VERSION", "Get_App_Version", "get_app",
                           "get_app_version_x", " get_app_version", ""}) {
    auto out = call(name, json::object());
    EXPECT_FALSE(out.handled) << "'" << name << "'";
    EXPECT_FALSE(out.answered_inline);
    EXPECT_EQ(command_not_found_text(name), "Command " + name + " not found");
  }
  // A name in the table counts as handled even when nothing is registered for it. The page then
  // gets an error that names the command, and not the `not found` text that an unknown name gets.
  auto known = call("get_app_version", json::object());
  EXPECT_TRUE(known.handled);
  ASSERT_TRUE(known.answer);
  // Not registered in this test program: the table knows it, the build does not carry it.
  ASSERT_FALSE(known.answer->ok());
  EXPECT_EQ(known.answer->error(), "get_app_version is not available in this version");
}

// Each row calls one command and checks either what echo received or the exact error text. Many
// rows sit on the edge of a kind: u32 takes 4294967295 but refuses 4294967296 and -1, u16 takes
// 65535 but refuses 65536, and i64 refuses 9223372036854775808, one above its maximum. Integer
// kinds refuse a floating-point number even when it is whole, so 1e3 parsed from text fails as
// `1000.0`.
TEST_F(Dispatcher, ArgumentKindsAndTheirErrors) {
  struct Case {
    const char* name;
    // The arguments as the page sends them. An optional argument sent as null is dropped, so
    // banUntil null reaches set_backend_ban_until as an empty object, while the same null is an
    // error for sync_ban_from_binance, where it is required. A null inside a list item, such as an
    // order's marketType, is passed on.
    json args;
    // `{}` in this position is an empty optional and means that the call must fail, while
    // json::object() means that it must succeed with no arguments. Swapping the two turns a
    // success row into one that expects an error.
    std::optional<json> passed;  // the arguments the command receives, or
    // Compared in full, and only when `passed` is empty, so changing a single word of a dispatcher
    // message fails its row.
    std::string error;           // the call's error text
  };
  const json token = json::parse(token_json(now_plus(std::chrono::hours(48))));
  // Brace depth decides the JSON: nlohmann reads a list made up only of pairs that start with a
  // string as an object, and other lists as arrays. So {{{"symbol", "X"}}} is an array holding one
  // object, while {{"symbol", "X"}, {"orderId", 7}} is one object and draws the `invalid type:
  // map` error. Items in array form are spelled out with json::array, because {{"X", 7}} would
  // become the object {"X": 7}. They are read by position: ["X", 7] reaches the command as symbol
  // X with orderId 7.
  const Case cases[] = {
      // text
      {"save_credentials", {{"apiKey", "k"}}, {}, "command save_credentials missing required key secretKey"},
      {"save_credentials", {{"apiKey", "k"}, {"secretKey", 5}}, {},
       "invalid args `secretKey` for command `save_credentials`: invalid type: integer `5`, expected a string"},
      {"save_credentials", {{"apiKey", "k"}, {"secretKey", nullptr}}, {},
       "invalid args `secretKey` for command `save_credentials`: invalid type: null, expected a string"},
      {"save_credentials", {{"apiKey", "k"}, {"secretKey", "s"}}, json{{"apiKey", "k"}, {"secretKey", "s"}}, ""},
      // i64, optional and required
      {"set_backend_ban_until", {{"banUntil", nullptr}}, json::object(), ""},
      {"set_backend_ban_until", json::object(), json::object(), ""},
      {"set_backend_ban_until", {{"banUntil", -5}}, json{{"banUntil", -5}}, ""},
      {"sync_ban_from_binance", {{"banUntil", nullptr}}, {},
       "invalid args `banUntil` for command `sync_ban_from_binance`: invalid type: null, expected i64"},
      {"sync_ban_from_binance", {{"banUntil", 9223372036854775807LL}}, json{{"banUntil", 9223372036854775807LL}}, ""},
      {"sync_ban_from_binance", {{"banUntil", 9223372036854775808ULL}}, {},
       "invalid args `banUntil` for command `sync_ban_from_binance`: invalid value: integer `9223372036854775808`, expected i64"},
      {"sync_ban_from_binance", {{"banUntil", 1.5}}, {},
       "invalid args `banUntil` for command `sync_ban_from_binance`: invalid type: floating point `1.5`, expected i64"},
      // u32
      {"restore_screen_resolution", {{"width", -1}, {"height", 1}}, {},
       "invalid args `width` for command `restore_screen_resolution`: invalid value: integer `-1`, expected u32"},
      {"restore_screen_resolution", {{"width", 4294967296ULL}, {"height", 1}}, {},
       "invalid args `width` for command `restore_screen_resolution`: invalid value: integer `4294967296`, expected u32"},
      {"restore_screen_resolution", {{"width", 4294967295ULL}, {"height", 1}},
       json{{"width", 4294967295ULL}, {"height", 1}}, ""},
      // as the shell delivers them: parsed from the page's text
      {"restore_screen_resolution", json::parse(R"({"width":-1,"height":1})"), {},
       "invalid args `width` for command `restore_screen_resolution`: invalid value: integer `-1`, expected u32"},
      {"restore_screen_resolution", json::parse(R"({"width":4294967295,"height":0})"),
       json{{"width", 4294967295ULL}, {"height", 0}}, ""},
      {"restore_screen_resolution", json::parse(R"({"width":1920,"height":1e3})"), {},
       "invalid args `height` for command `restore_screen_resolution`: invalid type: floating point `1000.0`, expected u32"},
      // u16 (optional)
      {"save_database_credentials",
       {{"server", "s"}, {"database", "d"}, {"username", "u"}, {"password", "p"}, {"port", 65536}}, {},
       "invalid args `port` for command `save_database_credentials`: invalid value: integer `65536`, expected u16"},
      {"save_database_credentials",
       {{"server", "s"}, {"database", "d"}, {"username", "u"}, {"password", "p"}, {"port", 1.0}}, {},
       "invalid args `port` for command `save_database_credentials`: invalid type: floating point `1.0`, expected u16"},
      {"save_database_credentials",
       {{"server", "s"}, {"database", "d"}, {"username", "u"}, {"password", "p"}, {"port", 65535}},
       json{{"server", "s"}, {"database", "d"}, {"username", "u"}, {"password", "p"}, {"port", 65535}}, ""},
      // u64
      {"get_futures_order", {{"userCode", "U"}, {"symbol", "BTCUSDT"}, {"orderId", 18446744073709551615ULL}},
       json{{"userCode", "U"}, {"symbol", "BTCUSDT"}, {"orderId", 18446744073709551615ULL}}, ""},
      {"get_futures_order", {{"userCode", "U"}, {"symbol", "BTCUSDT"}, {"orderId", "12"}}, {},
       "invalid args `orderId` for command `get_futures_order`: invalid type: string \"12\", expected u64"},
      // number
      {"create_futures_limit_order", {{"symbol", "X"}, {"side", "BUY"}, {"quantity", 2}, {"price", 1.25}},
       json{{"symbol", "X"}, {"side", "BUY"}, {"quantity", 2}, {"price", 1.25}}, ""},
      {"create_futures_limit_order", {{"symbol", "X"}, {"side", "BUY"}, {"quantity", "2"}, {"price", 1}}, {},
       "invalid args `quantity` for command `create_futures_limit_order`: invalid type: string \"2\", expected f64"},
      // list of text
      {"connect_binance_websocket", {{"symbols", {"A", 1}}}, {},
       "invalid args `symbols` for command `connect_binance_websocket`: invalid type: integer `1`, expected a string"},
      {"connect_binance_websocket", {{"symbols", "A"}}, {},
       "invalid args `symbols` for command `connect_binance_websocket`: invalid type: string \"A\", expected a sequence"},
      {"connect_binance_websocket", {{"symbols", json::array()}}, json{{"symbols", json::array()}}, ""},
      // object
      {"get_futures_all_orders_with_start_time", {{"userCode", "U"}, {"assetStartTimes", json::array()}}, {},
       "invalid args `assetStartTimes` for command `get_futures_all_orders_with_start_time`: invalid type: "
       "sequence, expected a map"},
      {"get_futures_all_orders_with_start_time", {{"userCode", "U"}, {"assetStartTimes", {{"BTC", 1}}}},
       json{{"userCode", "U"}, {"assetStartTimes", {{"BTC", 1}}}}, ""},
      {"get_futures_all_orders_with_start_time", {{"userCode", "U"}, {"assetOrderIds", {{"BTC", -1}}}}, {},
       "invalid args `assetOrderIds` for command `get_futures_all_orders_with_start_time`: invalid value: "
       "integer `-1`, expected u64"},
      // list of {symbol, orderId}
      {"cancel_futures_orders_bulk", {{"userCode", "U"}, {"orders", {{{"symbol", "X"}}}}}, {},
       "invalid args `orders` for command `cancel_futures_orders_bulk`: missing field `orderId`"},
      {"cancel_futures_orders_bulk", {{"userCode", "U"}, {"orders", {{{"symbol", "X"}, {"orderId", -1}}}}}, {},
       "invalid args `orders` for command `cancel_futures_orders_bulk`: invalid value: integer `-1`, expected u64"},
      {"cancel_futures_orders_bulk", {{"userCode", "U"}, {"orders", {{{"symbol", "X"}, {"orderId", 7}}}}},
       json{{"userCode", "U"}, {"orders", {{{"symbol", "X"}, {"orderId", 7}}}}}, ""},
      // an item's own market: text or null
      {"cancel_futures_orders_bulk", {{"userCode", "U"}, {"orders", {{{"symbol", "X"}, {"orderId", 7}, {"marketType", 1}}}}},
       {}, "invalid args `orders` for command `cancel_futures_orders_bulk`: invalid type: integer `1`, expected a string"},
      {"cancel_futures_orders_bulk",
       {{"userCode", "U"}, {"orders", {{{"symbol", "X"}, {"orderId", 7}, {"marketType", "spot"}}, {{"symbol", "Y"}, {"orderId", 8}, {"marketType", nullptr}}}}},
       json{{"userCode", "U"}, {"orders", {{{"symbol", "X"}, {"orderId", 7}, {"marketType", "spot"}}, {{"symbol", "Y"}, {"orderId", 8}, {"marketType", nullptr}}}}}, ""},
      // an item in array form: exactly its symbol and order id, read as the object
      {"cancel_futures_orders_bulk", {{"userCode", "U"}, {"orders", json::array({json::array({"X", 7})})}},
       json{{"userCode", "U"}, {"orders", {{{"symbol", "X"}, {"orderId", 7}}}}}, ""},
      {"cancel_futures_orders_bulk", {{"userCode", "U"}, {"orders", json::array({json::array({"X"})})}}, {},
       "invalid args `orders` for command `cancel_futures_orders_bulk`: invalid length 1, expected struct "
       "CancelFuturesOrderBulkItem with 2 elements"},
      {"cancel_futures_orders_bulk", {{"userCode", "U"}, {"orders", json::array({json::array({"X", 7, 8})})}}, {},
       "invalid args `orders` for command `cancel_futures_orders_bulk`: invalid length 3, expected struct "
       "CancelFuturesOrderBulkItem with 2 elements"},
      {"cancel_futures_orders_bulk", {{"userCode", "U"}, {"orders", json::array({json::array({7, "X"})})}}, {},
       "invalid args `orders` for command `cancel_futures_orders_bulk`: invalid type: integer `7`, expected a string"},
      {"cancel_futures_orders_bulk", {{"userCode", "U"}, {"orders", json::array({"X"})}}, {},
       "invalid args `orders` for command `cancel_futures_orders_bulk`: invalid type: string \"X\", expected struct "
       "CancelFuturesOrderBulkItem"},
      {"cancel_futures_orders_bulk", {{"userCode", "U"}, {"orders", {{"symbol", "X"}, {"orderId", 7}}}}, {},
       "invalid args `orders` for command `cancel_futures_orders_bulk`: invalid type: map, expected a sequence"},
      // the market a cancel or an order read names for itself
      {"cancel_futures_order", {{"userCode", "U"}, {"symbol", "X"}, {"orderId", 7}, {"marketType", true}}, {},
       "invalid args `marketType` for command `cancel_futures_order`: invalid type: boolean `true`, expected a string"},
      {"get_futures_order", {{"userCode", "U"}, {"symbol", "X"}, {"orderId", 7}, {"marketType", "spot"}},
       json{{"userCode", "U"}, {"symbol", "X"}, {"orderId", 7}, {"marketType", "spot"}}, ""},
      {"get_futures_order_history", {{"symbol", "X"}, {"marketType", nullptr}}, json{{"symbol", "X"}}, ""},
      // list of {marketType, symbol}
      {"export_trades_to_xlsx", {{"userCode", "U"}, {"selections", {{{"marketType", "futures"}}}}, {"outputPath", "/x"}},
       {}, "invalid args `selections` for command `export_trades_to_xlsx`: missing field `symbol`"},
      {"export_trades_to_xlsx", {{"userCode", "U"}, {"selections", json::array({json::array({"spot", "BTCUSDT"})})}, {"outputPath", "/x"}},
       json{{"userCode", "U"}, {"selections", {{{"marketType", "spot"}, {"symbol", "BTCUSDT"}}}}, {"outputPath", "/x"}}, ""},
      {"export_trades_to_xlsx", {{"userCode", "U"}, {"selections", json::array({json::array()})}, {"outputPath", "/x"}},
       {}, "invalid args `selections` for command `export_trades_to_xlsx`: invalid length 0, expected struct "
       "TradeExportSelection with 2 elements"},
      {"export_trades_to_xlsx", {{"userCode", "U"}, {"selections", json::array({json::array({"spot", 1})})}, {"outputPath", "/x"}},
       {}, "invalid args `selections` for command `export_trades_to_xlsx`: invalid type: integer `1`, expected a string"},
      // bool
      {"apply_vds_window_mode", {{"enabled", "true"}}, {},
       "invalid args `enabled` for command `apply_vds_window_mode`: invalid type: string \"true\", expected a boolean"},
      {"apply_vds_window_mode", {{"enabled", true}, {"showAssets", nullptr}}, json{{"enabled", true}}, ""},
      // records
      {"create_grid_session", {{"params", json::array()}}, {},
       "invalid args `params` for command `create_grid_session`: invalid length 0, expected struct GridBotParams with 12 elements"},
      {"provision_remote_vds_server", {{"config", json::object()}, {"deviceId", "D"}}, {},
       "invalid args `config` for command `provision_remote_vds_server`: missing field `host`"},
      {"provision_remote_vds_server", {{"config", {{"host", "203.0.113.5"}, {"password", "p"}}}, {"deviceId", "D"}}, {},
       "command provision_remote_vds_server missing required key userCode"},
      // extraction order: the first failing argument in table order decides
      {"create_futures_limit_order_smart", {{"symbol", 5}}, {},
       "command create_futures_limit_order_smart missing required key userCode"},
      // extra keys change nothing
      {"get_futures_positions", {{"userCode", "U"}, {"marketType", "futures"}, {"market_type", 5}},
       json{{"userCode", "U"}, {"marketType", "futures"}}, ""},
      // a call without named arguments
      {"get_server_time", {{"anything", 1}}, json::object(), ""},
      {"get_server_time", json::binary({1, 2, 3}), json::object(), ""},
      {"save_credentials", json::binary({1, 2, 3}), {},
       "command save_credentials expected a value for key apiKey but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    // Many rows share a command, so the trace carries the arguments as well to tell which row
    // failed.
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    // The counter runs on across rows and tests, so a snapshot is compared and not a fixed number.
    // This works because call waits for each answer, which leaves no earlier echo still running.
    const int runs_before = echo_runs.load();
    auto out = call(c.name, c.args);
    ASSERT_TRUE(out.handled);
    ASSERT_TRUE(out.answer) << "no answer";
    if (c.passed) {
      ASSERT_TRUE(out.answer->ok()) << out.answer->error();
      // The comparison is exact, so an extra key that got through fails the row too:
      // get_futures_positions is sent market_type as well as marketType, and only the latter may
      // arrive.
      EXPECT_EQ(out.answer->value()["args"], *c.passed);
    } else {
      ASSERT_FALSE(out.answer->ok());
      EXPECT_EQ(out.answer->error(), c.error);
      // The argument check has to finish before the command starts; an order command that ran and
      // then reported bad arguments would already have acted.
      EXPECT_EQ(echo_runs.load(), runs_before) << "the command ran despite the argument error";
    }
  }
}

// Record arguments are checked by their own readers, and the dispatcher puts the argument and
// command names in front of the reader's message. The test fixes only that front part and requires
// some text after it, so a reader can reword its errors without breaking this test.
TEST_F(Dispatcher, RecordArgumentsGoThroughTheirReaders) {
  const std::string prefix = "invalid args `credentials` for command `set_binance_credentials`: ";
  auto bad = call("set_binance_credentials", {{"credentials", "not a record"}});
  ASSERT_TRUE(bad.answer && !bad.answer->ok());
  // rfind with position 0 can match only at the start of the text, so a result of 0 means that the
  // error begins with the prefix.
  EXPECT_EQ(bad.answer->error().rfind(prefix, 0), 0u) << bad.answer->error();
  EXPECT_GT(bad.answer->error().size(), prefix.size());

  // The record is compared whole after the round trip, so a reader that dropped, renamed or added
  // a key would fail here. secretKey and apiSecret carry the same value.
  json creds = {{"apiKey", "k"}, {"secretKey", "s"}, {"apiSecret", "s"}, {"testnet", false}};
  auto good = call("set_binance_credentials", {{"credentials", creds}});
  ASSERT_TRUE(good.answer && good.answer->ok()) << good.answer->error();
  EXPECT_EQ(good.answer->value()["args"]["credentials"], creds);

  // A token with only access_token is incomplete, so its reader refuses it before the validity
  // rule is applied.
  auto token = call("auth_is_token_valid", {{"tokenData", {{"access_token", "a"}}}});
  ASSERT_TRUE(token.answer && !token.answer->ok());
  EXPECT_EQ(token.answer->error().rfind("invalid args `tokenData` for command `auth_is_token_valid`: ", 0), 0u)
      << token.answer->error();
}

// Runs the token rules through the dispatcher against the real clock. The offsets stay an hour or
// more from both boundaries, expiry and one day left, so the time spent between building the token
// and checking it cannot change a result. TokenRules covers the exact boundaries.
TEST_F(Dispatcher, TokenCommandsAnswerInline) {
  struct Case {
    std::chrono::seconds from_now;
    bool valid;
    bool needs_refresh;
  } cases[] = {
      {-std::chrono::hours(24), false, true},  // expired yesterday
      {std::chrono::hours(1), true, true},
      {std::chrono::hours(25), true, false},
  };
  for (const auto& c : cases) {
    const json token = json::parse(token_json(now_plus(c.from_now)));
    auto valid = call("auth_is_token_valid", {{"tokenData", token}});
    auto refresh = call("auth_needs_refresh", {{"tokenData", token}});
    // Both commands must have answered before invoke_handler returned, with no task on the
    // executor.
    ASSERT_TRUE(valid.answered_inline && refresh.answered_inline);
    EXPECT_EQ(valid.answer->value(), json(c.valid)) << c.from_now.count();
    EXPECT_EQ(refresh.answer->value(), json(c.needs_refresh)) << c.from_now.count();
  }
}

// Passes `now` in explicitly, which makes single nanoseconds testable. A token is valid only while
// its expiry is strictly later than now, and it needs a refresh when less than 86,400 seconds
// remain. With now at 500 ns, an expiry one day on at 500 ns leaves exactly a day and needs none,
// while 499 ns leaves one nanosecond less and does.
TEST(TokenRules, TheDayBoundaryAndTheExpiryInstant) {
  const records::UtcInstant now{1'700'000'000, 500};
  struct Case {
    records::UtcInstant expires;
    bool valid;
    bool needs_refresh;
  } cases[] = {
      {{now.seconds + 86'400, 500}, true, false},  // exactly a day left
      {{now.seconds + 86'400, 499}, true, true},   // a nanosecond less
      {{now.seconds, 501}, true, true},
      {{now.seconds, 500}, false, true},            // expiring now is expired
      {{now.seconds - 1, 0}, false, true},
      {{253'402'300'799, 0}, true, false},          // 9999-12-31T23:59:59Z
  };
  // Only the expiry is filled in; the other fields keep their defaults, so neither rule may come
  // to depend on them without this test being changed.
  for (const auto& c : cases) {
    records::TokenData token;
    token.expires_at = c.expires;
    EXPECT_EQ(token_is_valid(token, now), c.valid) << c.expires.seconds << "." << c.expires.nanoseconds;
    EXPECT_EQ(token_needs_refresh(token, now), c.needs_refresh) << c.expires.seconds << "." << c.expires.nanoseconds;
  }
}

// The secret is saved under ab12cd and must be found as AB12CD and with spaces or a tab around the
// id, so letter case and outer whitespace do not count. An id that is unknown or blank still gets
// a successful answer and not an error, so the page has to look at the value itself.
TEST_F(Dispatcher, DeviceSecretCommandsUseTheSecretStore) {
  auto saved = call("save_device_secret_cmd", {{"deviceId", "ab12cd"}, {"secret", "s3cret"}});
  ASSERT_TRUE(saved.answered_inline);
  ASSERT_TRUE(saved.answer->ok()) << saved.answer->error();
  // Saving has nothing to return, and the page receives that as JSON null.
  EXPECT_EQ(saved.answer->value(), json(nullptr));
  EXPECT_TRUE(std::filesystem::exists(config() / "device_secrets.json"));

  struct Case {
    const char* id;
    const char* answer;
  } cases[] = {{"AB12CD", "s3cret"}, {"  ab12cd\t", "s3cret"}, {"ZZ99ZZ", ""}, {"   ", ""}, {"", ""},
               {".:/", ""}};  // names no device, so not the secret stored last
  for (const auto& c : cases) {
    auto got = call("get_device_secret_cmd", {{"deviceId", c.id}});
    ASSERT_TRUE(got.answered_inline);
    ASSERT_TRUE(got.answer->ok());
    EXPECT_EQ(got.answer->value(), json(c.answer)) << "'" << c.id << "'";
  }

  // The secret is two spaces, so the emptiness check looks at the trimmed text and not at its
  // length.
  auto empty = call("save_device_secret_cmd", {{"deviceId", "ab12cd"}, {"secret", "  "}});
  ASSERT_FALSE(empty.answer->ok());
  EXPECT_EQ(empty.answer->error(), "Device secret cannot be empty");
}

TEST_F(Dispatcher, BlankDeviceIdReadsNothing) {
  // With DEVICE_SECRET set, any lookup would answer it: the blank id must not look.
  env_.set("DEVICE_SECRET", "from-environment");
  auto blank = call("get_device_secret_cmd", {{"deviceId", " \t "}});
  EXPECT_EQ(blank.answer->value(), json(""));
  // Shows that the variable really is in effect: this test stores no secret, so the value can come
  // only from the environment. Without this second lookup the blank case could pass merely because
  // nothing was set.
  auto named = call("get_device_secret_cmd", {{"deviceId", "AB12CD"}});
  EXPECT_EQ(named.answer->value(), json("from-environment"));
}

// Both calls must return the value that ipc_auth itself holds, so the secret is made once per
// process and not once per call. A fresh value for each call would leave the page holding one that
// no longer matches.
TEST_F(Dispatcher, CoreSecretIsTheProcessSecret) {
  auto first = call("get_core_ipc_secret", json::object());
  auto second = call("get_core_ipc_secret", json::object());
  ASSERT_TRUE(first.answered_inline && first.answer->ok());
  EXPECT_EQ(first.answer->value(), json(ipc_auth::core_ipc_secret()));
  EXPECT_EQ(first.answer->value(), second.answer->value());
  EXPECT_GE(first.answer->value().get<std::string>().size(), 32u);
}

// The flag goes off, on and off again to show that it is read on each call and not remembered from
// the first. Ending on false also leaves the global cleared for the tests that follow in the same
// process.
TEST_F(Dispatcher, PreflightFlagIsAnsweredInline) {
  for (bool flag : {false, true, false}) {
    UNINSTALL_PREFLIGHT.store(flag);
    auto out = call("is_uninstall_preflight_mode", json::object());
    ASSERT_TRUE(out.answered_inline);
    EXPECT_EQ(out.answer->value(), json(flag));
  }
}

// Two conditions must hold together: the window is `main` and the page in it is local. The rows
// break them one at a time and both at once, so a check on the label alone would admit the remote
// page in main, and a check on the origin alone would admit splash.
TEST_F(Dispatcher, SecretCommandsAnswerOnlyTheMainWindowsOwnPages) {
  struct Case {
    CallOrigin origin;
    bool admitted;
  } cases[] = {
      {testing::local_origin("main"), true},
      {testing::remote_origin("news_browser", "https://news.example.com/a"), false},
      {testing::local_origin("news_browser"), false},
      {testing::remote_origin("main", "https://evil.example.com/"), false},
      {testing::local_origin("splash"), false},
  };
  for (std::string name : {"get_core_ipc_secret", "get_device_secret_cmd"}) {
    for (const auto& c : cases) {
      // Both commands are sent deviceId so that one loop can serve them; get_core_ipc_secret takes
      // no such argument and ignores it. No secret is stored for the id, which does not matter,
      // because an admitted lookup succeeds either way.
      auto out = call(name, {{"deviceId", "AB12CD"}}, c.origin);
      // A refusal still counts as handled. Returning false would make the shell report the command
      // as not found.
      ASSERT_TRUE(out.handled);
      ASSERT_TRUE(out.answered_inline);
      if (c.admitted) {
        EXPECT_TRUE(out.answer->ok()) << name << " " << c.origin.window_label;
      } else {
        ASSERT_FALSE(out.answer->ok()) << name << " " << c.origin.window_label;
        EXPECT_EQ(out.answer->error(), "Command " + name + " not allowed by ACL");
      }
    }
  }
}

// Uses an ordinary command, not one of the secret ones, to show that a remote page is refused
// whatever it asks for. The second half is the contrast: splash, which
// SecretCommandsAnswerOnlyTheMainWindowsOwnPages shows being turned away from the secrets, may
// call this one.
TEST_F(Dispatcher, RemotePagesReachNoCommand) {
  const int runs_before = echo_runs.load();
  auto out = call("show_main_window", json::object(), testing::remote_origin("news_browser", "https://x.example/"));
  ASSERT_TRUE(out.answer && !out.answer->ok());
  EXPECT_EQ(out.answer->error(), "Command show_main_window not allowed by ACL");
  // The origin is checked before the command starts, so a refused call leaves no side effect
  // behind.
  EXPECT_EQ(echo_runs.load(), runs_before);
  // A local page of another window reaches the program's commands.
  auto splash = call("show_main_window", json::object(), testing::local_origin("splash"));
  ASSERT_TRUE(splash.answer && splash.answer->ok());
  EXPECT_EQ(splash.answer->value()["window"], "splash");
}

// Set by the test thread and read by the command's task on the runtime, so it has to be atomic.
std::atomic<bool> release_blocked{false};

// Holds a call open when its userCode is `slow` and answers any other at once, so one command can
// be both stuck and quick. `args` is read again after the waits, so the caller must keep the
// arguments alive until the task has finished.
runtime::Task<Result<json>> blocked_until_released(CommandContext&, const json& args) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  if (args.contains("userCode") && args["userCode"] == "slow") {
    // Polls every 5 ms through an awaited timer. Each co_await gives the thread back to the
    // runtime; a sleeping loop would occupy it and could hold up the very call that this test
    // expects to get through.
    while (!release_blocked.load()) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
  co_return json(args.value("userCode", ""));
}

// Opens a call that cannot finish, then makes a second call of the same command and expects it to
// be answered. If the dispatcher queued calls by command, the second would sit behind the first,
// which is released only afterwards.
TEST_F(Dispatcher, CallsOfOneCommandDoNotWaitForEachOther) {
  register_command("check_engine_heartbeat", blocked_until_released);
  release_blocked = false;
  // Built by hand because call waits for the answer, and this one comes only after release_blocked
  // is set further down.
  PendingAnswer slow;
  CommandCall first;
  first.name = "check_engine_heartbeat";
  first.args = {{"userCode", "slow"}};
  first.origin = testing::local_origin();
  first.answer = slow.channel();
  ASSERT_TRUE(invoke_handler(shell_, nullptr, std::move(first)));
  EXPECT_FALSE(slow.answered_now());  // spawned, not run inline

  auto fast = call("check_engine_heartbeat", {{"userCode", "fast"}});
  ASSERT_TRUE(fast.answer && fast.answer->ok());
  EXPECT_EQ(fast.answer->value(), json("fast"));
  // Still unanswered after the fast call has finished, which proves that the two overlapped and
  // did not just run quickly one after the other.
  EXPECT_FALSE(slow.answered_now());

  release_blocked = true;
  auto late = slow.wait();
  ASSERT_TRUE(late && late->ok());
  EXPECT_EQ(late->value(), json("slow"));
  // The late answer must arrive once; a second one would reply to a call that the page has already
  // settled.
  EXPECT_EQ(slow.times_answered(), 1);
}

runtime::Task<Result<json>> failing(CommandContext&, const json&) {
  co_return Error("Failed to connect to core: connection refused");
}

// The text must arrive exactly as the command wrote it. Argument errors get the argument and
// command names put in front, but a failure from the command itself gets nothing added.
TEST_F(Dispatcher, CommandErrorsReachThePageUnchanged) {
  register_command("check_core_status", failing);
  auto out = call("check_core_status", json::object());
  ASSERT_TRUE(out.answer && !out.answer->ok());
  EXPECT_EQ(out.answer->error(), "Failed to connect to core: connection refused");
}

// EXPECT_EXIT runs each block in a child process, so ending it does not end the test program. The
// exit code tells what happened: 7 means that the command sent an answer, 8 that invoke_handler
// returned, and any other value comes from the command itself. std::_Exit skips destructors and
// exit handlers, so nothing can replace the code on the way out.
TEST(DispatcherExit, ForceExitEndsTheProcessAtOnce) {
  RecordingShell shell;
  EXPECT_EXIT(
      {
        CommandCall c;
        c.name = "force_exit_process";
        c.args = json::object();
        c.origin = testing::local_origin();
        c.answer = [](Result<json>) { std::_Exit(7); };  // an answer would be wrong
        invoke_handler(shell, nullptr, std::move(c));
        std::_Exit(8);
      },
      ::testing::ExitedWithCode(0),
      "🔴 Force exit process command received - terminating immediately\\.\\.\\.");
  // This command ends the process as well, but with code 1, so whoever started the program can
  // tell a cancelled uninstall from a forced exit, which gives 0.
  EXPECT_EXIT(
      {
        CommandCall c;
        c.name = "cancel_uninstall_preflight";
        c.args = json::object();
        c.origin = testing::local_origin();
        c.answer = [](Result<json>) { std::_Exit(7); };
        invoke_handler(shell, nullptr, std::move(c));
        std::_Exit(8);
      },
      ::testing::ExitedWithCode(1), "");
}

// Compares addresses and not just names: find_command must return the very entry that
// command_table holds. A name entered twice therefore fails, since one lookup can return only one
// of the two entries.
TEST(CommandTable, EveryCommandIsFoundByItsOwnName) {
  for (const auto& entry : command_table()) {
    EXPECT_EQ(find_command(entry.name), &entry) << entry.name;
    for (const auto& arg : entry.args) EXPECT_FALSE(arg.key.empty()) << entry.name;
  }
  // An unknown name gives a null pointer, so callers have to test the result before using it.
  EXPECT_EQ(find_command("not_a_command"), nullptr);
}

}  // namespace
}  // namespace quorvel::desktop
