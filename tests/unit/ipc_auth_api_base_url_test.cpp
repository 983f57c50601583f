/*
 * Runs get_api_base_url over a table of candidate addresses and compares both the returned address
 * and the log. The candidate is the argument or, if that is missing or blank, the API_URL
 * variable. An accepted candidate comes back without outer spaces and trailing slashes, while a
 * refused one is replaced by the default address. Two further tests cover a variable that is not
 * UTF-8 and the settings that move the default and the accepted domain. The result depends on the
 * process environment, so each test sets or clears the variables before it makes the call.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/log.hpp"
#include "ipc_auth/api_base_url.hpp"
#include "support/scoped_env.hpp"

namespace quorvel::ipc_auth {
namespace {
using testing::ScopedEnv;

constexpr const char* kDefault = "https://api.quorvel.com";

// This text and the next one leave the candidate out, while the untrusted message quotes it. The
// comparison is exact, so a change of wording in the library has to be repeated here.
const std::string kInvalid = std::string("⚠️ Invalid API_URL rejected; falling back to ") + kDefault;
const std::string kUnsafe =
    std::string("⚠️ Unsafe API_URL authority rejected; falling back to ") + kDefault;
std::string untrusted(const std::string& candidate) {
  return "🚫 Untrusted API_URL '" + candidate + "' rejected; locked to " + kDefault;
}

// One row of the table. In the two optional fields {} means that no value is given, while "" is a
// value that happens to be empty; the first two rows show that both lead to the default without a
// warning.
struct Case {
  // Becomes part of the test name, so it must be unique in the table and hold only letters, digits
  // and underscores.
  const char* name;
  std::optional<std::string> explicit_value;
  std::optional<std::string> api_url_env;
  std::string expected;
  std::string warning;  // the one warning logged, or empty for none
};
// Test names carry the case; print only that instead of the raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }


// Clears the three variables before each row, so that settings in the developer's shell cannot
// change the default address, the accepted domain or the candidate.
class ApiBaseUrl : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    env_.unset("QUORVEL_VENDOR_DOMAIN");
    env_.unset("QUORVEL_CLOUD_URL");
    env_.unset("API_URL");
  }
  ScopedEnv env_;
};

TEST_P(ApiBaseUrl, AcceptsOnlyTheVendorsHttpsHosts) {
  const Case& c = GetParam();
  env_.set("API_URL", c.api_url_env);
  log::Capture capture;
  // The view borrows the text from the row, which outlives the call. It stays empty for a row
  // without an explicit value, which lets API_URL take its turn.
  std::optional<std::string_view> explicit_value;
  if (c.explicit_value) explicit_value = *c.explicit_value;

  EXPECT_EQ(get_api_base_url(explicit_value), c.expected);

  auto records = capture.records();
  // An empty warning demands complete silence, even where the candidate was dropped: the row
  // space_inside expects the default address and no record. The streamed front() is evaluated only
  // when the check fails, thus only when there is a record to show.
  if (c.warning.empty()) {
    EXPECT_TRUE(records.empty()) << records.front().message;
    return;
  }
  // Has to stop the test on a mismatch, because the lines below index the first record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].target, "quorvel_lib::ipc_auth");
  EXPECT_EQ(records[0].message, c.warning);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApiBaseUrl,
    ::testing::Values(
        Case{"nothing_given", {}, {}, kDefault, ""},
        Case{"empty_explicit_and_env", "", "", kDefault, ""},
        Case{"api_host", "https://api.quorvel.com", {}, "https://api.quorvel.com", ""},
        Case{"www_host", "https://www.quorvel.com", {}, "https://www.quorvel.com", ""},
        Case{"bare_domain", "https://quorvel.com", {}, "https://quorvel.com", ""},
        Case{"upper_case_host_and_slash_kept_as_written", "https://API.Quorvel.COM/", {},
             "https://API.Quorvel.COM", ""},
        Case{"upper_case_scheme", "HTTPS://api.quorvel.com", {}, "HTTPS://api.quorvel.com",
             ""},
        Case{"every_trailing_slash_removed", "https://api.quorvel.com///", {},
             "https://api.quorvel.com", ""},
        Case{"port_and_path_unchanged", "https://api.quorvel.com:8443/v1/", {},
             "https://api.quorvel.com:8443/v1", ""},
        Case{"surrounding_spaces_trimmed", "  https://quorvel.com  ", {}, "https://quorvel.com",
             ""},
        Case{"env_used_without_explicit", {}, "https://www.quorvel.com/", "https://www.quorvel.com",
             ""},
        Case{"blank_explicit_falls_back_to_env", "   ", "https://quorvel.com", "https://quorvel.com",
             ""},
        Case{"explicit_wins_over_env", "https://quorvel.com", "https://www.quorvel.com",
             "https://quorvel.com", ""},
        Case{"space_inside", "https://api.quor vel.com", {}, kDefault, ""},
        Case{"tab_inside", "https://api.quorvel.com\t/x", {}, kDefault, ""},
        Case{"control_inside", "https://api.quorvel.com/\x01", {}, kDefault, ""},
        Case{"no_break_space_inside", "https://api.quorvel.com/\xC2\xA0x", {}, kDefault,
             ""},
        Case{"not_a_url", "quorvel.com", {}, kDefault, kInvalid},
        Case{"no_scheme", "://api.quorvel.com", {}, kDefault, kInvalid},
        Case{"scheme_without_host", "https://", {}, kDefault, kInvalid},
        Case{"backslash", "https://api.quorvel.com\\@evil.example", {}, kDefault, kInvalid},
        Case{"user_name", "https://user@api.quorvel.com", {}, kDefault, kUnsafe},
        Case{"user_and_password", "https://user:pw@api.quorvel.com", {}, kDefault, kUnsafe},
        Case{"non_web_scheme_without_host", "mailto:ops@quorvel.com", {}, kDefault, kUnsafe},
        Case{"http_scheme", "http://api.quorvel.com", {}, kDefault, untrusted("http://api.quorvel.com")},
        Case{"other_host", "https://evil.example", {}, kDefault, untrusted("https://evil.example")},
        Case{"other_subdomain", "https://app.quorvel.com", {}, kDefault, untrusted("https://app.quorvel.com")},
        Case{"vendor_domain_as_prefix", "https://api.quorvel.com.evil.example", {}, kDefault,
             untrusted("https://api.quorvel.com.evil.example")},
        Case{"lookalike_suffix", "https://evilquorvel.com", {}, kDefault, untrusted("https://evilquorvel.com")},
        Case{"ip_address", "https://127.0.0.1:8443", {}, kDefault, untrusted("https://127.0.0.1:8443")},
        Case{"refused_env_value", {}, "http://quorvel.com/", kDefault, untrusted("http://quorvel.com")},
        // Ports: digits only, at most 65535; none at all is allowed.
        Case{"port_too_large", "https://api.quorvel.com:99999", {}, kDefault, kInvalid},
        Case{"port_just_too_large", "https://api.quorvel.com:65536/v1", {}, kDefault, kInvalid},
        Case{"port_not_a_number", "https://api.quorvel.com:abc", {}, kDefault, kInvalid},
        Case{"port_negative", "https://api.quorvel.com:-1", {}, kDefault, kInvalid},
        Case{"two_ports", "https://api.quorvel.com:1:2", {}, kDefault, kInvalid},
        Case{"port_after_user_info", "https://u@api.quorvel.com:99999", {}, kDefault, kInvalid},
        Case{"largest_port", "https://api.quorvel.com:65535", {}, "https://api.quorvel.com:65535", ""},
        Case{"port_zero", "https://api.quorvel.com:0", {}, "https://api.quorvel.com:0", ""},
        Case{"port_with_leading_zeros", "https://api.quorvel.com:00443", {},
             "https://api.quorvel.com:00443", ""},
        Case{"empty_port", "https://api.quorvel.com:/v1", {}, "https://api.quorvel.com:/v1", ""},
        // Paths, queries and fragments are taken as the URL Standard takes them.
        Case{"path_with_signs", "https://api.quorvel.com/a|b^{c}`\"d\"", {},
             "https://api.quorvel.com/a|b^{c}`\"d\"", ""},
        Case{"path_with_bad_escape", "https://api.quorvel.com/%zz/%", {},
             "https://api.quorvel.com/%zz/%", ""},
        Case{"backslash_in_path", "https://api.quorvel.com/v1\\x", {},
             "https://api.quorvel.com/v1\\x", ""},
        // A query or a fragment is refused: every request appends its own path and query.
        Case{"query_and_fragment", "https://api.quorvel.com?x=<y>#[z]", {}, kDefault, kInvalid},
        Case{"fragment", "https://api.quorvel.com#x", {}, kDefault, kInvalid},
        Case{"query_after_path", "https://api.quorvel.com/v1?x=1", {}, kDefault, kInvalid},
        Case{"empty_query", "https://api.quorvel.com?", {}, kDefault, kInvalid},
        Case{"fragment_before_slashes", "https://api.quorvel.com#/", {}, kDefault, kInvalid},
        Case{"fragment_on_untrusted_host", "https://evil.example#x", {}, kDefault, kInvalid},
        Case{"unicode_path", "https://api.quorvel.com/ş", {}, "https://api.quorvel.com/ş", ""},
        // Hosts.
        Case{"no_slashes_before_host", "https:api.quorvel.com", {}, kDefault, kInvalid},
        Case{"one_slash_before_host", "https:/api.quorvel.com", {}, kDefault, kInvalid},
        Case{"empty_host_with_port", "https://:443", {}, kDefault, kInvalid},
        Case{"user_info_without_host", "https://user@", {}, kDefault, kInvalid},
        Case{"forbidden_host_sign", "https://api<quorvel.com", {}, kDefault, kInvalid},
        Case{"escaped_percent_in_host", "https://a%25b.quorvel.com", {}, kDefault, kInvalid},
        Case{"bad_ipv4", "https://1.2.3.999", {}, kDefault, kInvalid},
        Case{"name_ending_in_a_number", "https://api.quorvel.1", {}, kDefault, kInvalid},
        Case{"unclosed_ipv6", "https://[::1", {}, kDefault, kInvalid},
        Case{"bad_ipv6", "https://[::g]", {}, kDefault, kInvalid},
        Case{"short_ipv4", "https://0x7f.1", {}, kDefault, untrusted("https://0x7f.1")},
        Case{"ipv6_host", "https://[::1]:8443", {}, kDefault, untrusted("https://[::1]:8443")},
        Case{"escaped_vendor_host_not_decoded", "https://api%2Equorvel.com", {}, kDefault,
             untrusted("https://api%2Equorvel.com")},
        Case{"empty_user_info", "https://@api.quorvel.com", {}, kDefault, kUnsafe},
        Case{"other_scheme_with_vendor_host", "foo://api.quorvel.com", {}, kDefault,
             untrusted("foo://api.quorvel.com")},
        Case{"other_scheme_without_host", "foo://", {}, kDefault, kUnsafe},
        Case{"file_address", "file:///etc/passwd", {}, kDefault, kUnsafe}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApiBaseUrlEnv, ValueThatIsNotUtf8CountsAsMissing) {
  ScopedEnv env;
  env.unset("QUORVEL_VENDOR_DOMAIN");
  env.unset("QUORVEL_CLOUD_URL");
  env.set("API_URL", std::string("https://www.quorvel.com/\xff"));
  log::Capture capture;
  EXPECT_EQ(get_api_base_url(), kDefault);
  EXPECT_TRUE(capture.records().empty());
}

// One setting names the domain whose hosts are accepted, the other gives the default address. The
// default here is an IP address outside vendor.test and is still returned, so it does not have to
// belong to the accepted domain.
TEST(ApiBaseUrlEnv, DefaultAndAcceptedHostsFollowTheSettings) {
  ScopedEnv env;
  env.set("QUORVEL_VENDOR_DOMAIN", "vendor.test");
  // The slash at the end is there to show that the default is trimmed like a candidate: both calls
  // below expect it without the slash.
  env.set("QUORVEL_CLOUD_URL", "https://127.0.0.1:9443/");
  env.unset("API_URL");
  EXPECT_EQ(default_api_base_url(), "https://127.0.0.1:9443");
  EXPECT_EQ(get_api_base_url(), "https://127.0.0.1:9443");
  EXPECT_EQ(get_api_base_url("https://api.vendor.test"), "https://api.vendor.test");
  // Created this late so that it holds only what the refused call logs.
  log::Capture capture;
  // The built-in domain is refused once another is configured: the setting replaces it and does
  // not add to it. The fallback and the warning both name the configured default.
  EXPECT_EQ(get_api_base_url("https://api.quorvel.com"), "https://127.0.0.1:9443");
  EXPECT_TRUE(capture.contains("locked to https://127.0.0.1:9443"));
}

}  // namespace
}  // namespace quorvel::ipc_auth
