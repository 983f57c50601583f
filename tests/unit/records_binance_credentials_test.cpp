// BinanceCredentials: the unsealed content of the credential files.
#include <gtest/gtest.h>

#include "records/binance_credentials.hpp"
#include "support/read_cases.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace {

using Case = quorvel::testing::ReadCase;

class CredentialsRead : public quorvel::testing::ReadTable {};

TEST_P(CredentialsRead, ReadsOrFailsWithExactText) {
  const auto& c = GetParam();
  quorvel::testing::expect_read_outcome(parse_binance_credentials(c.text), c);
}

// The three texts are required and apiKey is refused when null, whereas testnet may be absent or
// null in an object. An array has to hold all four elements: ["k","s","s",null] reads, but without
// the null it fails at its closing bracket, column 13. Unknown keys are skipped together with
// their nested content, and since letter case counts, APIKEY is such a key and apiKey is then
// reported missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialsRead,
    ::testing::Values(
        Case{"written_form", R"({"apiKey":"k","secretKey":"s","apiSecret":"s","testnet":false})",
             nullptr},
        Case{"no_api_secret", R"({"apiKey":"k","secretKey":"s"})",
             "missing field `apiSecret` at line 1 column 30"},
        Case{"declared_order", R"({"secretKey":"s","apiSecret":"s"})",
             "missing field `apiKey` at line 1 column 33"},
        Case{"api_key_null", R"({"apiKey":null})",
             "invalid type: null, expected a string at line 1 column 14"},
        Case{"testnet_null", R"({"apiKey":"k","secretKey":"s","apiSecret":"s","testnet":null})",
             nullptr},
        Case{"testnet_text", R"({"testnet":"true"})",
             "invalid type: string \"true\", expected a boolean at line 1 column 17"},
        Case{"api_key_twice", R"({"apiKey":"a","apiKey":"a"})",
             "duplicate field `apiKey` at line 1 column 22"},
        Case{"extra_label",
             R"({"label":{"name":"main","tags":["x"]},"apiKey":"k","secretKey":"s","apiSecret":"s"})",
             nullptr},
        Case{"array_4", R"(["k","s","s",null])", nullptr},
        Case{"array_3", R"(["k","s","s"])",
             "invalid length 3, expected struct BinanceCredentials with 4 elements at line 1 "
             "column 13"},
        Case{"array_5", R"(["k","s","s",true,1])", "trailing characters at line 1 column 19"},
        Case{"trailing", R"({"apiKey":"k","secretKey":"s","apiSecret":"s"} x)",
             "trailing characters at line 1 column 48"},
        Case{"empty", "", "EOF while parsing a value at line 1 column 0"},
        Case{"blank", " \n ", "EOF while parsing a value at line 2 column 1"},
        Case{"string", R"("k:s")",
             "invalid type: string \"k:s\", expected struct BinanceCredentials at line 1 column 5"},
        Case{"keys_case_sensitive", R"({"APIKEY":"k","secretKey":"s","apiSecret":"s"})",
             "missing field `apiKey` at line 1 column 46"}),
    quorvel::testing::read_case_name);

TEST(Credentials, WrittenFormReadsBack) {
  // Takes the key and one secret, and writes the secret under both secretKey and apiSecret with
  // testnet false. The quote and the backslash need escaping: the single backslash in the secret
  // is doubled in the text and must be single again after reading.
  const std::string text = serialize_binance_credentials("key\"1", "sec\\ret");
  EXPECT_EQ(text, R"({"apiKey":"key\"1","secretKey":"sec\\ret","apiSecret":"sec\\ret","testnet":false})");
  auto r = parse_binance_credentials(text);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->apiKey, "key\"1");
  EXPECT_EQ(r->secretKey, "sec\\ret");
  EXPECT_EQ(r->apiSecret, r->secretKey);
  EXPECT_EQ(r->testnet, false);
  // With different secrets in the input each member keeps its own text; the reader does not copy
  // one over the other. The absent testnet reads as false.
  auto no_testnet = parse_binance_credentials(R"({"apiKey":"k","secretKey":"s","apiSecret":"t"})");
  ASSERT_TRUE(no_testnet.ok());
  EXPECT_FALSE(no_testnet->testnet);
  EXPECT_EQ(no_testnet->apiSecret, "t");
}

TEST(Credentials, SecretValuesNeverAppearInErrors) {
  // Wrong kinds elsewhere name what they found; the key texts themselves are strings and
  // are never quoted back.
  auto r = parse_binance_credentials(R"({"apiKey":"AKIA-secret","secretKey":"S3CR3T","apiSecret":5})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().find("S3CR3T"), std::string::npos);
  EXPECT_EQ(r.error().find("AKIA-secret"), std::string::npos);
}

}  // namespace
