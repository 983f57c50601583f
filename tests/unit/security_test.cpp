/*
 * Exercises encoding, text handling, crypto, secret comparison and the list of allowed origins,
 * mostly through tables of inputs and expected answers. Failures come back as values, so the tests
 * compare error texts instead of expecting exceptions. Only the origin tests depend on outside
 * state: their fixture clears the environment settings behind the list before each test, and one
 * test then sets the domain itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "security/compare.hpp"
#include "security/crypto.hpp"
#include "security/encoding.hpp"
#include "security/text.hpp"
#include "support/scoped_env.hpp"

namespace quorvel::security {
namespace {
using testing::ScopedEnv;

std::string unhex(std::string_view h) { return *hex_decode(h); }

// Lengths 0 to 39 go through each form of padding. The cast keeps the low eight bits, so the bytes
// vary over the whole range: n = 7 gives 259, stored as 3.
TEST(Base64, RoundTripsEveryLengthAndRejectsMalformedText) {
  std::string bytes;
  for (int n = 0; n < 40; ++n) {
    auto text = base64_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
    bytes += static_cast<char>(n * 37);
  }
  // QUJDR has one character after a full group: six bits, less than a byte. In QUJ= the J stands
  // for 9, binary 001001, whose two lowest bits belong to no byte and should be zero. The last row
  // uses the URL alphabet, which is refused.
  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {"QUJD RA==", "Invalid symbol 32, offset 4."},
      {"QUJDRA", "Invalid padding"},
      {"QUJDR", "Invalid input length."},
      {"QUI=A===", "Invalid symbol 61, offset 3."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"QQ=", "Invalid padding"},
      {"-_8=", "Invalid symbol 45, offset 0."},
  };
  for (const auto& c : bad) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_EQ(*base64_decode(""), "");
}

TEST(Hex, EitherCaseInEvenLengthOnly) {
  // The length is passed because the first byte is zero and would end a plain C string.
  EXPECT_EQ(hex_encode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(*hex_decode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  \t\r\nabc \n"), "abc");
  EXPECT_EQ(trim("\u00a0\u3000 a b\u2028"), "a b");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(trim("x\xff"), "x\xff");  // malformed bytes are kept, not stepped over
  EXPECT_TRUE(is_valid_utf8("çğş✓"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));      // cut short
}

TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hmac_sha256_hex("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // NIST GCM test case 14: zero key, zero nonce, one zero block.
  const std::string key(32, '\0'), nonce(12, '\0'), block(16, '\0');
  auto ct = aes256gcm_encrypt(key, nonce, block);
  ASSERT_TRUE(ct);
  EXPECT_EQ(hex_encode(*ct),
            "cea7403d4d606b6e074ec5d3baf39d18"
            "d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(*aes256gcm_decrypt(key, nonce, *ct), block);
}

TEST(Crypto, GcmRefusesTamperingWrongKeyAndShortInput) {
  const std::string key = unhex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  auto sealed = aes256gcm_seal(key, "secret text", "aad");
  ASSERT_TRUE(sealed);
  // Sealed data is nonce, ciphertext, tag: 12 + 11 + 16 = 39 bytes. Index 13 in the table below is
  // thus the second ciphertext byte, and 12 + 15 bytes cannot hold a whole tag.
  EXPECT_EQ(sealed->size(), 12u + 11u + 16u);
  EXPECT_EQ(*aes256gcm_open(key, *sealed, "aad"), "secret text");

  struct Case {
    const char* name;
    std::string key;
    std::string data;
    std::string aad;
  } cases[] = {
      {"flipped ciphertext bit", key, [&] { auto s = *sealed; s[13] ^= 1; return s; }(), "aad"},
      {"flipped tag bit", key, [&] { auto s = *sealed; s.back() ^= 1; return s; }(), "aad"},
      {"wrong key", std::string(32, 'k'), *sealed, "aad"},
      {"other associated data", key, *sealed, "AAD"},
      {"shorter than the tag", key, sealed->substr(0, 12 + 15), "aad"},
      {"nonce only", key, sealed->substr(0, 12), "aad"},
      {"shorter than the nonce", key, sealed->substr(0, 5), "aad"},
  };
  for (const auto& c : cases) {
    auto r = aes256gcm_open(c.key, c.data, c.aad);
    ASSERT_FALSE(r) << c.name;
    // All causes share one text, so the caller does not learn which part was wrong.
    EXPECT_EQ(r.error(), "authentication failed") << c.name;
  }
  EXPECT_EQ(aes256gcm_encrypt("short", std::string(12, 0), "x").error(), "invalid key length");
  EXPECT_EQ(aes256gcm_encrypt(key, "short", "x").error(), "invalid nonce length");
}

TEST(Crypto, RandomBytesDiffer) {
  auto a = random_bytes(32), b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

// Two empty strings count as unequal, so a missing value does not match another missing one. The
// last row differs only after a zero byte and catches a comparison that stops there.
TEST(SecureEquals, Cases) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"s3cret", "s3cret", true},
      {"", "", false},
      {"", "x", false},
      {"x", "", false},
      {"s3cret ", "s3cret", false},
      {"s3cret", "s3creT", false},
      {"a", "ab", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(secure_equals(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
}

class Origins : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("QUORVEL_VENDOR_DOMAIN");
    env_.unset("QUORVEL_SHELL_SCHEME");
    env_.unset("QUORVEL_SHELL_LOCAL_HOST");
  }
  ScopedEnv env_;
};

// Outer spaces, letter case and trailing slashes are evened out; then the whole origin has to
// match an entry. So :443 is refused although it is the https default, as are a path or an
// unlisted subdomain.
TEST_F(Origins, SevenAllowedOriginsAfterNormalisation) {
  EXPECT_EQ(allowed_origins().size(), 7u);
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"quorvel://localhost", true},
      {"http://quorvel.localhost", true},
      {"https://quorvel.localhost", true},
      {"https://quorvel.com", true},
      {"https://www.quorvel.com", true},
      {"https://app.quorvel.com", true},
      {"https://m.quorvel.com", true},
      {"  HTTPS://APP.Quorvel.COM//  ", true},
      {"https://m.quorvel.com/", true},
      {"https://app.quorvel.com:443", false},
      {"https://app.quorvel.com/path", false},
      {"http://quorvel.com", false},
      {"http://www.quorvel.com", false},
      {"https://api.quorvel.com", false},
      {"https://evil.quorvel.com", false},
      {"https://quorvel.com.evil.test", false},
      {"null", false},
      {"", false},
      {"///", false},
      {"http://localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_origin(c.origin), c.allowed) << c.origin;
}

// The setting replaces the default domain instead of adding to it, and its own capitals are
// lowered before comparing.
TEST_F(Origins, FollowTheVendorDomainSetting) {
  env_.set("QUORVEL_VENDOR_DOMAIN", "Vendor.Test");
  EXPECT_TRUE(is_allowed_origin("https://app.vendor.test"));
  EXPECT_FALSE(is_allowed_origin("https://app.quorvel.com"));
}

}  // namespace
}  // namespace quorvel::security
