// RemoteCommand: the commands of a cloud poll answer.
#include <gtest/gtest.h>

#include "json/document.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "records/remote_command.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace {

// Runs the two steps of reading commands, text to value and value to list, and captures stderr
// around the second step only. The captured text goes to err_output if one is given and is dropped
// otherwise, so tests that care about silence or messages must pass a string.
std::vector<RemoteCommand> parse(const char* commands, std::string* err_output = nullptr) {
  auto value = json::parse_value(commands);
  EXPECT_TRUE(value.ok()) << value.error();
  ::testing::internal::CaptureStderr();
  auto list = parse_remote_commands(*value);
  std::string err = ::testing::internal::GetCapturedStderr();
  if (err_output) *err_output = err;
  return list;
}

// The command's name may come under type, command or cmd. The array shape is name, payload, cmdId,
// timestamp and needs all four places, with null for what is absent; in an object the last three
// may be missing or null.
TEST(RemoteCommand, AliasesAndOptionalFields) {
  std::string err;
  auto list = parse(R"([
    {"type":"panic-close","cmdId":"c1","timestamp":1700000000000,"payload":{"b":1,"a":[1]}},
    {"command":"scan"},
    {"cmd":"stop","payload":null,"cmdId":null,"timestamp":null,"extra":{"x":[]}},
    {"cmd":"batch","payload":[1,2]},
    ["create-order",{"symbol":"BTCUSDT"},"c9",5],
    ["noop",null,null,null]
  ])",
                    &err);
  EXPECT_EQ(err, "");
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].cmd, "panic-close");
  EXPECT_EQ(list[0].cmdId, "c1");
  EXPECT_EQ(list[0].timestamp, 1700000000000);
  // JSON objects compare equal whatever the order of their keys, so the payload matches although
  // it was sent with b first.
  EXPECT_EQ(*list[0].payload, nlohmann::json::parse(R"({"a":[1],"b":1})"));
  EXPECT_EQ(list[1].cmd, "scan");
  EXPECT_FALSE(list[1].payload || list[1].cmdId || list[1].timestamp);
  EXPECT_EQ(list[2].cmd, "stop");
  EXPECT_FALSE(list[2].payload || list[2].cmdId || list[2].timestamp);
  // The payload is not limited to objects; a list is passed on as it is.
  EXPECT_TRUE(list[3].payload->is_array());
  EXPECT_EQ(list[4].cmd, "create-order");
  EXPECT_EQ(list[4].timestamp, 5);
  EXPECT_EQ(list[5].cmd, "noop");
  EXPECT_FALSE(list[5].payload || list[5].cmdId || list[5].timestamp);
}

// A bad item costs only itself: of twelve items the two good ones are returned in their original
// order, and the other ten give one line each on stderr.
TEST(RemoteCommand, MalformedItemsAreReportedAndSkipped) {
  std::string err;
  // The faults cover a doubled name, wrong types, wrong array lengths, a missing name and a number
  // out of range: 9223372036854775808 is 2^63, one more than a signed 64-bit timestamp can hold. A
  // negative timestamp is in range and is kept.
  auto list = parse(R"([
    {"cmd":"a","command":"b"},
    {"cmd":"keep-1"},
    {"cmd":"c","timestamp":"1700000000000"},
    42,
    ["only-name"],
    ["x",null,null,null,null],
    {"cmd":"d","timestamp":1.5},
    {"cmd":"e","timestamp":9223372036854775808},
    {"cmd":null},
    {"cmdId":"c2"},
    {"cmd":"f","cmdId":7},
    {"cmd":"keep-2","timestamp":-5}
  ])",
                    &err);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].cmd, "keep-1");
  EXPECT_EQ(list[1].cmd, "keep-2");
  EXPECT_EQ(list[1].timestamp, -5);
  // The lines are compared as one string, so their order and the final line break count too. They
  // give no column because the items are read from a value that is already parsed.
  const char* expected =
      "⚠️ [SyncGateway] Skipping malformed remote command item: duplicate field `cmd` "
      "({\"cmd\":\"a\",\"command\":\"b\"})\n"
      "⚠️ [SyncGateway] Skipping malformed remote command item: invalid type: string "
      "\"1700000000000\", expected i64 ({\"cmd\":\"c\",\"timestamp\":\"1700000000000\"})\n"
      "⚠️ [SyncGateway] Skipping malformed remote command item: invalid type: integer `42`, "
      "expected struct RemoteCommand (42)\n"
      "⚠️ [SyncGateway] Skipping malformed remote command item: invalid length 1, expected "
      "struct RemoteCommand with 4 elements ([\"only-name\"])\n"
      "⚠️ [SyncGateway] Skipping malformed remote command item: invalid length 5, expected "
      "fewer elements in array ([\"x\",null,null,null,null])\n"
      "⚠️ [SyncGateway] Skipping malformed remote command item: invalid type: floating point "
      "`1.5`, expected i64 ({\"cmd\":\"d\",\"timestamp\":1.5})\n"
      "⚠️ [SyncGateway] Skipping malformed remote command item: invalid value: integer "
      "`9223372036854775808`, expected i64 ({\"cmd\":\"e\",\"timestamp\":9223372036854775808})\n"
      "⚠️ [SyncGateway] Skipping malformed remote command item: invalid type: null, expected a "
      "string ({\"cmd\":null})\n"
      "⚠️ [SyncGateway] Skipping malformed remote command item: missing field `cmd` "
      "({\"cmdId\":\"c2\"})\n"
      "⚠️ [SyncGateway] Skipping malformed remote command item: invalid type: integer `7`, "
      "expected a string ({\"cmd\":\"f\",\"cmdId\":7})\n";
  EXPECT_EQ(err, expected);
}

// A skipped command's payload may carry the user's exchange keys (an unsealed key update, with
// its time stamp as text): the line names the command and the fault, never the payload.
TEST(RemoteCommand, ASkippedItemsPayloadStaysOutOfTheOutput) {
  std::string err;
  // The secrets sit in three different places: an object under payload, the second element of an
  // array, and a plain string. Each item is made invalid by another member, so the skip line gets
  // printed.
  auto list = parse(R"([
    {"cmd":"UPDATE_CREDENTIALS","cmdId":"k1","timestamp":"1700000000000","payload":{"apiKey":"KEY-123","secretKey":"SECRET-456"}},
    ["UPDATE_CREDENTIALS",{"apiKey":"KEY-123","secretKey":"SECRET-456"},"k2",1.5],
    {"cmd":"UPDATE_CREDENTIALS","cmdId":7,"payload":"SECRET-456"}
  ])",
                    &err);
  EXPECT_TRUE(list.empty());
  // Searched for on their own as well, so a leak is caught even if someone later adapts the
  // expected text below to new output.
  EXPECT_EQ(err.find("KEY-123"), std::string::npos) << err;
  EXPECT_EQ(err.find("SECRET-456"), std::string::npos) << err;
  // The payload is replaced by a fixed word whatever its type, while name, id and timestamp are
  // still printed to identify the command. In objects the payload comes before the timestamp
  // because the printed keys are sorted.
  const char* expected =
      "⚠️ [SyncGateway] Skipping malformed remote command item: invalid type: string "
      "\"1700000000000\", expected i64 ({\"cmd\":\"UPDATE_CREDENTIALS\",\"cmdId\":\"k1\",\"payload\":\"(withheld)\","
      "\"timestamp\":\"1700000000000\"})\n"
      "⚠️ [SyncGateway] Skipping malformed remote command item: invalid type: floating point "
      "`1.5`, expected i64 ([\"UPDATE_CREDENTIALS\",\"(withheld)\",\"k2\",1.5])\n"
      "⚠️ [SyncGateway] Skipping malformed remote command item: invalid type: integer `7`, "
      "expected a string ({\"cmd\":\"UPDATE_CREDENTIALS\",\"cmdId\":7,\"payload\":\"(withheld)\"})\n";
  EXPECT_EQ(err, expected);
}

// Something other than a list at the top means that there are no commands, which is not reported
// as a fault. This includes null, so an answer that carries no list stays quiet.
TEST(RemoteCommand, NonListGivesNothingSilently) {
  for (const char* v : {"null", "{}", R"("x")", "3", "true"}) {
    std::string err;
    EXPECT_TRUE(parse(v, &err).empty()) << v;
    EXPECT_EQ(err, "") << v;
  }
}

// A poll answer is outside text: it is read with parse_document, whose nesting limit keeps
// a hostile payload from ever becoming a value (its commands are copied, printed and freed).
TEST(RemoteCommand, PollAnswersAreReadWithANestingLimit) {
  // Builds an answer whose payload is empty lists nested to the given depth, closed properly, so
  // depth is the one thing that can make it fail.
  auto answer = [](std::size_t payload_levels) {
    return R"({"commands":[{"cmd":"panic-close","payload":)" + std::string(payload_levels, '[') +
           std::string(payload_levels, ']') + "}]}";
  };
  // The answer's object, its list and the command's object leave 125 levels to the payload.
  auto deepest = json::parse_document(answer(125));
  ASSERT_TRUE(deepest.ok()) << deepest.error();
  ::testing::internal::CaptureStderr();
  auto list = parse_remote_commands(deepest->at("commands"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].cmd, "panic-close");
  // Printing the payload again shows that the deepest accepted value passes through reading,
  // copying and writing with its 125 levels intact.
  EXPECT_EQ(json::to_text(*list[0].payload), std::string(125, '[') + std::string(125, ']'));

  // The text before the payload is 44 characters long, so the 126th bracket stands at column 170.
  // A million levels fail at the very same column, which shows that reading stops at the limit and
  // does not go through the rest first.
  for (std::size_t levels : {126u, 1'000'000u}) {
    auto hostile = json::parse_document(answer(levels));
    ASSERT_FALSE(hostile.ok());
    EXPECT_EQ(hostile.error(), "recursion limit exceeded at line 1 column 170");
  }
}

// type and cmd fill the same field, so giving both is an error even in one otherwise valid object,
// and the message uses the name `cmd` whichever alias came second.
TEST(RemoteCommand, TypeAndCmdInOneObjectIsADuplicate) {
  auto r = read_remote_command(nlohmann::json::parse(R"({"type":"a","cmd":"b"})"));
  EXPECT_EQ(r.error(), "duplicate field `cmd`");
  // Read from text, members come in document order and failures carry a position.
  auto t = json::parse_text<RemoteCommand>(R"({"type":"a","cmd":"b"})");
  EXPECT_EQ(t.error(), "duplicate field `cmd` at line 1 column 17");
}

}  // namespace
