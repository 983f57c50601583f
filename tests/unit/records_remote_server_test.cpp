// Remote server records: the SSH settings read from the interface and the status, progress
// and result records written back.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "records/remote_server.hpp"
#include "support/read_cases.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace {

using Case = quorvel::testing::ReadCase;

// TEST_P derives its test from this fixture and INSTANTIATE_TEST_SUITE_P finds the suite by its
// name, so the class and both macros must keep the same identifier.
class RemoteConfigRead : public quorvel::testing::ReadTable {};

// Every row is parsed into a JSON value before it is read, so the expected errors carry no line or
// column. The text reader, which adds positions, is covered in DefaultsAndValues.
TEST_P(RemoteConfigRead, ReadsOrFailsWithExactText) {
  const auto& c = GetParam();
  quorvel::testing::expect_read_outcome(read_remote_server_config(nlohmann::json::parse(c.text)),
                                        c);
}

// A row holds the test name, the JSON text and the expected error, with nullptr for text that must
// read. Absent and null differ: a missing port or username takes a default, but null there is a
// type error, while the password and key fields accept null. For the port, 65535 passes, 70000 and
// -1 are invalid values, and text or 22.5 are invalid types. Arrays are read by position and may
// stop after the host, but an empty one or a seventh element fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteConfigRead,
    ::testing::Values(
        Case{"host_only", R"({"host":"10.0.0.5"})", nullptr},
        Case{"no_host", R"({"port":22})", "missing field `host`"},
        Case{"host_null", R"({"host":null})", "invalid type: null, expected a string"},
        Case{"port_text", R"({"host":"h","port":"2222"})",
             "invalid type: string \"2222\", expected u16"},
        Case{"port_too_large", R"({"host":"h","port":70000})",
             "invalid value: integer `70000`, expected u16"},
        Case{"port_negative", R"({"host":"h","port":-1})",
             "invalid value: integer `-1`, expected u16"},
        Case{"port_fraction", R"({"host":"h","port":22.5})",
             "invalid type: floating point `22.5`, expected u16"},
        Case{"port_null", R"({"host":"h","port":null})", "invalid type: null, expected u16"},
        Case{"port_highest", R"({"host":"h","port":65535})", nullptr},
        Case{"username_null", R"({"host":"h","username":null})",
             "invalid type: null, expected a string"},
        Case{"password_null", R"({"host":"h","password":null,"privateKeyPath":null,)"
                              R"("privateKeyContent":null})",
             nullptr},
        Case{"key_content_number", R"({"host":"h","privateKeyContent":1})",
             "invalid type: integer `1`, expected a string"},
        Case{"unknown_key", R"({"host":"h","timeout":{"s":[30]}})", nullptr},
        Case{"array_of_one", R"(["h"])", nullptr},
        Case{"array_of_six", R"(["h",2222,"ubuntu","pw",null,null])", nullptr},
        Case{"array_empty", "[]",
             "invalid length 0, expected struct RemoteServerConfig with 6 elements"},
        Case{"array_of_seven", R"(["h",22,"root",null,null,null,1])",
             "invalid length 7, expected fewer elements in array"},
        Case{"text", R"("h:22")",
             "invalid type: string \"h:22\", expected struct RemoteServerConfig"}),
    quorvel::testing::read_case_name);

// A plain TEST can reuse the RemoteConfigRead name because the table's suite is registered with
// its prefix, as Cases/RemoteConfigRead.
TEST(RemoteConfigRead, DefaultsAndValues) {
  auto bare = read_remote_server_config(nlohmann::json::parse(R"({"host":"10.0.0.5"})"));
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(*bare, (RemoteServerConfig{"10.0.0.5", 22, "root", std::nullopt, std::nullopt,
                                       std::nullopt}));

  // The keys are not in member order here, so the result is right only if values are matched by
  // name.
  auto full = read_remote_server_config(nlohmann::json::parse(
      R"({"privateKeyContent":"-----BEGIN-----","port":2222,"host":"h","username":"ubuntu",)"
      R"("password":"pw","privateKeyPath":"/home/u/.ssh/id"})"));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(*full, (RemoteServerConfig{"h", 2222, "ubuntu", "pw", "/home/u/.ssh/id",
                                       "-----BEGIN-----"}));

  // The short array fills host and port by position, and the username it leaves off falls back to
  // the same default as in the object form.
  auto pair = read_remote_server_config(nlohmann::json::parse(R"(["h",2200])"));
  ASSERT_TRUE(pair.ok()) << pair.error();
  EXPECT_EQ(pair->port, 2200);
  EXPECT_EQ(pair->username, "root");

  // A parsed JSON object holds one value per key, so a repeated key can only be caught while the
  // text itself is read. Column 18 is the closing quote of the second `host`.
  auto twice = parse_remote_server_config(R"({"host":"a","host":"b"})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "duplicate field `host` at line 1 column 18");
  auto wide_port = parse_remote_server_config("{\"host\":\"a\",\n\"port\":70000}");
  ASSERT_FALSE(wide_port.ok());
  EXPECT_EQ(wide_port.error(), "invalid value: integer `70000`, expected u16 at line 2 column 12");
  // The text reader stops at the seventh element, column 31, and so words the error differently
  // from the value reader, which reports the array's whole length.
  auto seven = parse_remote_server_config(R"(["h",22,"root",null,null,null,1])");
  ASSERT_FALSE(seven.ok());
  EXPECT_EQ(seven.error(), "trailing characters at line 1 column 31");
}

// Odd answers from the engine never fail here; each field that can't be used falls back by itself.
// Only a boolean true counts as online, so the text "true" gives false. The platform stands in for
// an absent hostType but not for one of the wrong type: hostType 5 gives null even with a platform
// present. Uptime must be a whole number from 0 to 18446744073709551615, so -1 and 12.5 become
// null.
TEST(HostStatus, FromEngineStatusAnswer) {
  struct StatusCase {
    const char* name;
    const char* answer;
    const char* written;
  };
  const StatusCase cases[] = {
      {"full",
       R"({"active":true,"hostType":"vds","platform":"linux","version":"3.1.0",)"
       R"("uptimeSeconds":3600})",
       R"({"isOnline":true,"hostType":"vds","userCode":"U1","version":"3.1.0",)"
       R"("uptimeSeconds":3600})"},
      {"active_as_text", R"({"active":"true"})",
       R"({"isOnline":false,"hostType":null,"userCode":"U1","version":null,"uptimeSeconds":null})"},
      {"platform_when_host_type_absent", R"({"active":false,"platform":"linux"})",
       R"({"isOnline":false,"hostType":"linux","userCode":"U1","version":null,)"
       R"("uptimeSeconds":null})"},
      {"host_type_not_text", R"({"hostType":5,"platform":"linux"})",
       R"({"isOnline":false,"hostType":null,"userCode":"U1","version":null,"uptimeSeconds":null})"},
      {"uptime_negative", R"({"uptimeSeconds":-1,"version":3})",
       R"({"isOnline":false,"hostType":null,"userCode":"U1","version":null,"uptimeSeconds":null})"},
      {"uptime_fraction", R"({"uptimeSeconds":12.5})",
       R"({"isOnline":false,"hostType":null,"userCode":"U1","version":null,"uptimeSeconds":null})"},
      {"uptime_largest", R"({"uptimeSeconds":18446744073709551615})",
       R"({"isOnline":false,"hostType":null,"userCode":"U1","version":null,)"
       R"("uptimeSeconds":18446744073709551615})"},
      {"not_an_object", "[1]",
       R"({"isOnline":false,"hostType":null,"userCode":"U1","version":null,"uptimeSeconds":null})"},
  };
  for (const StatusCase& c : cases) {
    EXPECT_EQ(serialize_host_status(
                  host_status_from_engine_status(nlohmann::json::parse(c.answer), "U1")),
              c.written)
        << c.name;
  }
  // The user code comes from the caller, not from the answer, and is written as null when there is
  // none.
  EXPECT_EQ(serialize_host_status(host_status_from_engine_status(nlohmann::json::object(),
                                                                 std::nullopt)),
            R"({"isOnline":false,"hostType":null,"userCode":null,"version":null,)"
            R"("uptimeSeconds":null})");
}

TEST(ProvisionRecords, WrittenInDeclaredOrder) {
  // The unset last member leaves no key at all in the progress record, unlike errorStep in the
  // result record below, which is written as null. The quotes inside the message must come out
  // escaped.
  EXPECT_EQ(serialize_provision_progress(
                ProvisionProgress{3, 9, "Install core", "running", "Copying \"core\"", std::nullopt}),
            R"({"step":3,"totalSteps":9,"stepName":"Install core","status":"running",)"
            R"("message":"Copying \"core\""})");
  EXPECT_EQ(serialize_provision_result(
                ProvisionResult{false, "Failed", {"Connect", "Upload"}, "Start service"}),
            R"({"success":false,"message":"Failed","stepsCompleted":["Connect","Upload"],)"
            R"("errorStep":"Start service"})");
  // An empty step list is still written as [], so a reader finds the same four keys on success and
  // on failure.
  EXPECT_EQ(serialize_provision_result(ProvisionResult{true, "Done", {}, std::nullopt}),
            R"({"success":true,"message":"Done","stepsCompleted":[],"errorStep":null})");
  EXPECT_EQ(serialize_remote_stop_result(RemoteStopResult{true, "Stopped", false}),
            R"({"success":true,"message":"Stopped","isActive":false})");
}

}  // namespace
