#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bin/core/startup/config.hpp"
#include <fstream>

#include "ipc_auth/auth_token.hpp"
#include "support/scoped_env.hpp"
#include "support/secret_home.hpp"

namespace quorvel::core {
namespace {
using testing::ScopedEnv;

constexpr const char* kDefaultUrl = "https://api.quorvel.com";

// Every variable the configuration reads, cleared for each case.
const char* const kVariables[] = {"QUORVEL_MODE", "QUORVEL_DEVICE_ID", "QUORVEL_USER_CODE",
                                  "QUORVEL_USER_NAME", "API_URL",      "QUORVEL_PORT",
                                  "QUORVEL_LANG",  "QUORVEL_VENDOR_DOMAIN", "QUORVEL_CLOUD_URL"};

struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  std::vector<std::string> flags;             // after the program path
  std::optional<SavedIdentity> saved;         // the saved sign-in token's identity
  CoreConfig expected;
};
// Test names carry the case; print only that instead of the raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }


CoreConfig defaults() {
  CoreConfig c;
  c.mode = "local";
  c.api_url = kDefaultUrl;
  c.language = "TR";
  c.port = 8765;
  return c;
}

template <class F>
CoreConfig with(F change) {
  CoreConfig c = defaults();
  change(c);
  return c;
}

class CoreConfigTable : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    for (const char* v : kVariables) env_.unset(v);
  }
  ScopedEnv env_;
};

TEST_P(CoreConfigTable, BuildsFromEnvironmentFlagsAndSavedToken) {
  const Case& c = GetParam();
  for (const auto& [name, value] : c.env) env_.set(name, value);
  std::vector<std::string> args{"/opt/quorvel/quorvel-core"};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  int token_reads = 0;
  CoreConfig got = build_core_config(args, [&] {
    ++token_reads;
    return c.saved;
  });

  EXPECT_EQ(got.mode, c.expected.mode);
  EXPECT_EQ(got.device_id, c.expected.device_id);
  EXPECT_EQ(got.user_code, c.expected.user_code);
  EXPECT_EQ(got.user_name, c.expected.user_name);
  EXPECT_EQ(got.api_url, c.expected.api_url);
  EXPECT_EQ(got.language, c.expected.language);
  EXPECT_EQ(got.port, c.expected.port);
  EXPECT_EQ(got.paper, c.expected.paper);
  EXPECT_EQ(token_reads, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CoreConfigTable,
    ::testing::Values(
        Case{"nothing_given", {}, {}, {}, defaults()},
        // Port grammar, environment and flag.
        Case{"env_port_not_a_number", {{"QUORVEL_PORT", "abc"}}, {}, {}, defaults()},
        Case{"env_port", {{"QUORVEL_PORT", "9000"}}, {}, {}, with([](auto& c) { c.port = 9000; })},
        Case{"env_port_with_space", {{"QUORVEL_PORT", " 9000"}}, {}, {}, defaults()},
        Case{"env_port_above_range", {{"QUORVEL_PORT", "65536"}}, {}, {}, defaults()},
        Case{"bad_flag_keeps_env_port", {{"QUORVEL_PORT", "9000"}}, {"--port", "abc"}, {},
             with([](auto& c) { c.port = 9000; })},
        Case{"flag_port_with_plus", {}, {"--port", "+9001"}, {}, with([](auto& c) { c.port = 9001; })},
        Case{"flag_port_above_range_ignored", {}, {"--port", "70000"}, {}, defaults()},
        Case{"flag_port_zero", {}, {"--port", "0"}, {}, with([](auto& c) { c.port = 0; })},
        Case{"flag_port_highest", {}, {"--port", "65535"}, {}, with([](auto& c) { c.port = 65535; })},
        Case{"flag_port_leading_zeros", {}, {"--port", "00080"}, {}, with([](auto& c) { c.port = 80; })},
        Case{"flag_port_minus", {}, {"--port", "-1"}, {}, defaults()},
        Case{"flag_port_sign_alone", {}, {"--port", "+"}, {}, defaults()},
        Case{"flag_port_two_signs", {}, {"--port", "++1"}, {}, defaults()},
        Case{"flag_port_empty", {}, {"--port", ""}, {}, defaults()},
        Case{"flag_port_wins_over_env", {{"QUORVEL_PORT", "9000"}}, {"--port", "9100"}, {},
             with([](auto& c) { c.port = 9100; })},
        // Language and mode: flags are normalized, variables kept as written.
        Case{"flag_lang_trimmed_upper", {}, {"--lang", " en "}, {},
             with([](auto& c) { c.language = "EN"; })},
        Case{"flag_language_alias", {}, {"--language", "de"}, {},
             with([](auto& c) { c.language = "DE"; })},
        Case{"env_lang_unchanged", {{"QUORVEL_LANG", "en"}}, {}, {},
             with([](auto& c) { c.language = "en"; })},
        Case{"flag_mode_lowered", {}, {"--mode", "VDS"}, {}, with([](auto& c) { c.mode = "vds"; })},
        Case{"env_mode_unchanged", {{"QUORVEL_MODE", "VDS"}}, {}, {},
             with([](auto& c) { c.mode = "VDS"; })},
        // Flag grammar: exact names, next argument taken whatever it is, last one wins.
        Case{"value_flag_takes_a_flag_as_value", {}, {"--user-code", "--paper"}, {},
             with([](auto& c) { c.user_code = "--paper"; })},
        Case{"paper_flag", {}, {"--paper"}, {}, with([](auto& c) { c.paper = true; })},
        Case{"trailing_value_flag_ignored", {{"QUORVEL_DEVICE_ID", "AB12CD"}}, {"--device-id"}, {},
             with([](auto& c) { c.device_id = "AB12CD"; })},
        Case{"last_occurrence_wins", {}, {"--port", "9001", "--port", "9002"}, {},
             with([](auto& c) { c.port = 9002; })},
        Case{"user_name_aliases_last_wins", {}, {"--user-name", "Ali", "--username", "Veli"}, {},
             with([](auto& c) { c.user_name = "Veli"; })},
        Case{"equals_form_not_a_flag", {}, {"--mode=vds", "--port=9000"}, {}, defaults()},
        Case{"flags_are_case_sensitive", {}, {"--Paper", "--PORT", "9000"}, {}, defaults()},
        Case{"unknown_words_skipped", {}, {"serve", "--verbose", "--paper"}, {},
             with([](auto& c) { c.paper = true; })},
        Case{"flag_user_code_wins_over_env", {{"QUORVEL_USER_CODE", "USR1"}}, {"--user-code", "USR2"},
             {}, with([](auto& c) { c.user_code = "USR2"; })},
        Case{"values_kept_unchanged", {}, {"--user-code", " usr1 ", "--user-name", " Ali "}, {},
             with([](auto& c) {
               c.user_code = " usr1 ";
               c.user_name = " Ali ";
             })},
        // Device id normalization.
        Case{"device_id_normalized", {}, {"--device-id", "ab-12-cd"}, {},
             with([](auto& c) { c.device_id = "AB12CD"; })},
        Case{"device_id_seven_characters", {}, {"--device-id", "abc1234"}, {}, defaults()},
        Case{"device_id_four_characters", {{"QUORVEL_DEVICE_ID", "ab12"}}, {}, {}, defaults()},
        // Cloud address: through get_api_base_url.
        Case{"api_url_flag_trailing_slash", {}, {"--api-url", "https://www.quorvel.com/"}, {},
             with([](auto& c) { c.api_url = "https://www.quorvel.com"; })},
        Case{"api_url_flag_refused", {}, {"--api-url", "http://evil.example"}, {}, defaults()},
        Case{"api_url_env", {{"API_URL", "https://quorvel.com"}}, {}, {},
             with([](auto& c) { c.api_url = "https://quorvel.com"; })},
        Case{"blank_api_url_flag_falls_back_to_env", {{"API_URL", "https://quorvel.com"}},
             {"--api-url", "  "}, {}, with([](auto& c) { c.api_url = "https://quorvel.com"; })},
        // The saved sign-in token fills only what is still empty.
        Case{"token_fills_user", {}, {}, SavedIdentity{"USR9", "Ayse"},
             with([](auto& c) {
               c.user_code = "USR9";
               c.user_name = "Ayse";
             })},
        Case{"env_user_code_wins_over_token", {{"QUORVEL_USER_CODE", "USR1"}}, {},
             SavedIdentity{"USR9", "Ayse"},
             with([](auto& c) {
               c.user_code = "USR1";
               c.user_name = "Ayse";
             })},
        Case{"flag_user_name_wins_over_token", {}, {"--username", "Can"}, SavedIdentity{"USR9", "Ayse"},
             with([](auto& c) {
               c.user_code = "USR9";
               c.user_name = "Can";
             })},
        Case{"token_with_empty_values", {}, {}, SavedIdentity{"", ""}, defaults()},
        Case{"env_value_not_utf8_counts_as_missing", {{"QUORVEL_USER_CODE", "USR\xff"}}, {},
             SavedIdentity{"USR9", ""}, with([](auto& c) { c.user_code = "USR9"; })}),
    [](const auto& info) { return std::string(info.param.name); });

// The real sign-in token store in a temporary local data folder.
class CoreConfigSavedToken : public testing::SecretHome {
 protected:
  void SetUp() override {
    SecretHome::SetUp();
    for (const char* v : kVariables) env_.unset(v);
  }
  void save_token(const std::string& user_code, const std::string& user_name) {
    records::TokenData token;
    token.access_token = "access";
    token.refresh_token = "refresh";
    token.user_code = user_code;
    token.user_name = user_name;
    token.email = "ayse@example.test";
    ASSERT_TRUE(ipc_auth::save_auth_token(token));
  }
  CoreConfig load(std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), "quorvel-core");
    return build_core_config(flags, load_saved_identity);
  }
};

TEST_F(CoreConfigSavedToken, NoTokenLeavesUserEmpty) {
  EXPECT_EQ(load_saved_identity(), std::nullopt);
  CoreConfig c = load();
  EXPECT_EQ(c.user_code, "");
  EXPECT_EQ(c.user_name, "");
}

TEST_F(CoreConfigSavedToken, SavedTokenFillsWhatIsMissing) {
  save_token("USR9", "Ayse");
  CoreConfig from_token = load();
  EXPECT_EQ(from_token.user_code, "USR9");
  EXPECT_EQ(from_token.user_name, "Ayse");

  env_.set("QUORVEL_USER_CODE", "USR1");
  CoreConfig env_wins = load();
  EXPECT_EQ(env_wins.user_code, "USR1");
  EXPECT_EQ(env_wins.user_name, "Ayse");
}

TEST_F(CoreConfigSavedToken, UnreadableTokenIsIgnoredQuietly) {
  std::filesystem::create_directories(config());
  std::ofstream(config() / "auth_token.enc") << "not a token\n";
  CoreConfig c = load({"--user-name", "Can"});
  EXPECT_EQ(c.user_code, "");
  EXPECT_EQ(c.user_name, "Can");
}

TEST(CoreConfigParts, NormalizeDeviceId) {
  struct Row {
    const char* raw;
    const char* expected;
  } rows[] = {
      {"ab-12-cd", "AB12CD"}, {"AB12CD", "AB12CD"}, {" a b 1 2 c d ", "AB12CD"},
      {"abc1234", ""},        {"ab12", ""},         {"", ""},
      {"ab12çd9", "AB12D9"},  // non-ASCII letters are dropped, not kept
  };
  for (const auto& r : rows) EXPECT_EQ(normalize_device_id(r.raw), r.expected) << r.raw;
}

TEST(CoreConfigParts, ProcessArgumentsStartWithTheProgram) {
  auto args = process_arguments();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(std::filesystem::path(args[0]).filename(), std::filesystem::read_symlink("/proc/self/exe").filename());
}

}  // namespace
}  // namespace quorvel::core
