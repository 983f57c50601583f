// The trust checks of a downloaded update: the address allow-list, the SHA-256 check of the
// file and the Ed25519 release signature, with keys and signatures made here.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "security/crypto.hpp"
#include "security/encoding.hpp"
#include "settings.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "version_updater/download_trust.hpp"
#include "version_updater/ed25519_strict.hpp"

namespace quorvel::version_updater {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Exercises the three gates a downloaded update has to pass: its address, its SHA-256 digest and
// its Ed25519 release signature. Most tests are tables of inputs with the exact error code and
// message expected, since the checks return either a result or a VerificationError. The signature
// tests make their own keys and sign with OpenSSL, then bend valid signatures through helpers that
// redo the curve arithmetic on big numbers. A plain OpenSSL check serves as the yardstick that
// shows which refusals come from the stricter rules. Settings are read from the environment, so
// each test that depends on them fixes them before calling.
std::string unhex(std::string_view hex) {
  auto bytes = security::hex_decode(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or("");
}

std::string b64(std::string_view bytes) { return security::base64_encode(bytes); }

// An Ed25519 key pair made for one test, and signing with it.
struct TestKey {
  // Kept after the key is made because identity_r_signature derives the secret scalar from it.
  std::string seed;
  std::string public_key;
  // Owns the OpenSSL key, which makes TestKey movable but not copyable.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, &EVP_PKEY_free};

  static TestKey from_seed(const std::string& seed) {
    TestKey k;
    k.seed = seed;
    // OpenSSL takes the 32-byte seed as the raw private key and derives the public half itself.
    k.pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
    unsigned char pub[32];
    // Goes in as the buffer size and comes back as the number of bytes written.
    size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(k.pkey.get(), pub, &len);
    k.public_key.assign(reinterpret_cast<char*>(pub), len);
    return k;
  }
  static TestKey fresh() { return from_seed(*security::random_bytes(32)); }

  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing. For the same reason the
    // message is signed in one EVP_DigestSign call rather than fed in pieces.
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey.get());
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return std::string(reinterpret_cast<char*>(sig), len);
  }
};

// What OpenSSL alone says of a signature: the cofactorless equation and S below the order,
// nothing more. The small-order vectors below pass it, so the strict checks are what refuse them.
bool openssl_alone_accepts(std::string_view key, std::string_view message, std::string_view sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), 32),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pk.get());
  // Only 1 means a valid signature; 0 and negative error results both become false.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Little-endian 32-byte form of a number below 2^256.
std::string le32(const BIGNUM* n) {
  unsigned char out[32];
  // Pads with zero bytes up to 32. Without the padding a small number would give a shorter string,
  // and the signature built from it would not have 64 bytes.
  BN_bn2lebinpad(n, out, sizeof out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// L, the prime order of the Ed25519 base point, in decimal for BN_dec2bn. A canonical S is below
// it.
const char* kGroupOrder = "7237005577332262213973186563042994240857116359379907606001950938285454250989";

// A signature whose R is the identity point (small order) that still satisfies the
// cofactorless equation [S]B = R + [k]A: with R the identity, S = k * a mod L where a is the
// key's secret scalar (the clamped first half of SHA-512 of the seed).
std::string identity_r_signature(const TestKey& key, std::string_view message) {
  unsigned char h[64];
  SHA512(reinterpret_cast<const unsigned char*>(key.seed.data()), key.seed.size(), h);
  // The clamping of Ed25519: clearing the low three bits makes the scalar a multiple of 8, then
  // bit 255 is cleared and bit 254 set. The result must equal the scalar behind public_key, or the
  // equation would not hold.
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  std::string r(32, '\0');
  r[0] = 1;  // y = 1, x = 0: the identity
  // The challenge k is SHA-512 over R, the public key and the message, in that order. R is fixed
  // first, so S can be computed from k afterwards.
  std::string hashed = r + key.public_key + std::string(message);
  unsigned char k[64];
  SHA512(reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size(), k);

  BN_CTX* ctx = BN_CTX_new();
  // Only the first 32 bytes of the hash are the scalar. The other half normally feeds the nonce,
  // which is not needed here because R is chosen directly.
  BIGNUM* a = BN_lebin2bn(h, 32, nullptr);
  BIGNUM* kn = BN_lebin2bn(k, 64, nullptr);
  // Starting from null makes BN_dec2bn allocate the number, which is then freed below.
  BIGNUM* l = nullptr;
  BN_dec2bn(&l, kGroupOrder);
  BIGNUM* s = BN_new();
  // The public key is A = [a]B, so S = k * a gives [S]B = [k]A, and the identity as R adds
  // nothing. Reducing mod L keeps S in the canonical range, so the range check cannot be what
  // refuses this signature.
  BN_mod_mul(s, kn, a, l, ctx);
  std::string sig = r + le32(s);
  BN_free(a);
  BN_free(kn);
  BN_free(l);
  BN_free(s);
  BN_CTX_free(ctx);
  return sig;
}

// S + L: the same point equation, S no longer below the group order.
std::string with_s_plus_order(std::string sig) {
  // The second half of the signature, bytes 32 to 63, is S in little-endian form.
  BIGNUM* s = BN_lebin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr);
  BIGNUM* l = nullptr;
  BN_dec2bn(&l, kGroupOrder);
  // A plain addition without reduction. [L]B is the identity, so the point equation is unchanged.
  // The sum stays below 2L, which is under 2^254, so it still fits the 32 bytes that le32 writes.
  BN_add(s, s, l);
  sig = sig.substr(0, 32) + le32(s);
  BN_free(s);
  BN_free(l);
  return sig;
}

// ---- is_trusted_update_url ----------------------------------------------------------------

TEST(TrustedUpdateUrl, DefaultHostsAcceptExactlyTheSixHostsOverHttps) {
  ScopedEnv env;
  // With both settings removed, the built-in domain and host list apply whatever the machine
  // running the tests has set.
  env.unset("QUORVEL_UPDATE_TRUSTED_HOSTS").unset("QUORVEL_VENDOR_DOMAIN");
  struct Case {
    const char* url;
    bool trusted;
  } cases[] = {
      {"https://quorvel.com/downloads/QUORVEL_12.2.0_x64-setup.run", true},
      {"https://www.quorvel.com/downloads/x", true},
      {"https://api.quorvel.com/downloads/x", true},
      {"https://github.com/quorvel/app/releases/download/v12.2.0/x", true},
      {"https://objects.githubusercontent.com/x", true},
      {"https://release-assets.githubusercontent.com/x?sig=1#frag", true},
      {"HTTPS://Api.QUORVEL.Com/downloads/x", true},        // host and scheme in capitals
      {"  https://www.quorvel.com/x \t", true},              // surrounding blanks
      {"https://api.quorvel.com:8443/downloads/x", true},   // the port is not looked at
      {"https://api.quorvel.com:/downloads/x", true},       // an empty port
      {"https://api.quorvel.com:65535/x", true},
      {"https://api.quorvel.com:65536/x", false},            // no port: no URL
      {"https://api.quorvel.com:0000008443/x", true},       // leading zeros
      {"https://api.quorvel.com:99999999999999999999/x", false},
      {"https://user:pw@quorvel.com/x", true},               // nor the user information
      {"https://quorvel%2Ecom/x", true},                     // percent-encoded host, decoded
      {"http://api.quorvel.com/downloads/x", false},         // not https
      {"ftp://quorvel.com/x", false},
      {"https://cdn.api.quorvel.com/x", false},              // a further label in front
      {"https://evil.quorvel.com/x", false},
      {"https://quorvel.com.evil.example/x", false},
      {"https://evilquorvel.com/x", false},
      {"https://quorvel.com./x", false},                     // trailing dot: another name
      {"https://gist.github.com/x", false},
      {"https://quorvel.com@evil.example/x", false},         // the host is evil.example
      {"https://evil.example/#@quorvel.com", false},
      {"https://evil.example/?u=https://quorvel.com", false},
      {"https://127.0.0.1/x", false},                        // IP addresses never
      {"https://[::1]/x", false},
      {"/downloads/x", false},                               // no absolute URL
      {"quorvel.com/downloads/x", false},
      {"", false},
      {"   ", false},
      {"https://", false},
      {"https:quorvel.com/x", false},                        // no authority
  };
  for (const auto& c : cases) EXPECT_EQ(is_trusted_update_url(c.url), c.trusted) << c.url;
}

TEST(TrustedUpdateUrl, HostsFollowTheVendorDomainAndTheHostListSetting) {
  {
    ScopedEnv env;
    // The vendor domain moves the bare, www and api hosts together, while the GitHub host stays.
    // The former domain is no longer accepted.
    env.unset("QUORVEL_UPDATE_TRUSTED_HOSTS").set("QUORVEL_VENDOR_DOMAIN", "example.org");
    EXPECT_TRUE(is_trusted_update_url("https://example.org/x"));
    EXPECT_TRUE(is_trusted_update_url("https://www.example.org/x"));
    EXPECT_TRUE(is_trusted_update_url("https://api.example.org/x"));
    EXPECT_TRUE(is_trusted_update_url("https://github.com/x"));
    EXPECT_FALSE(is_trusted_update_url("https://quorvel.com/x"));
    EXPECT_FALSE(is_trusted_update_url("https://api.quorvel.com/x"));
  }
  {
    // The list replaces the default hosts instead of adding to them, so github.com is refused
    // below. Blanks around entries and the empty entry between the two commas do no harm, and
    // capitals are ignored.
    ScopedEnv env("QUORVEL_UPDATE_TRUSTED_HOSTS", " localhost, Updates.Test ,,127.0.0.1");
    EXPECT_TRUE(is_trusted_update_url("https://localhost:9443/downloads/x"));
    EXPECT_TRUE(is_trusted_update_url("https://updates.test/x"));
    EXPECT_FALSE(is_trusted_update_url("https://github.com/x"));
    EXPECT_FALSE(is_trusted_update_url("https://127.0.0.1/x"));  // listed, still an address
    EXPECT_FALSE(is_trusted_update_url("http://localhost/x"));
  }
}

// ---- verify_sha256 ------------------------------------------------------------------------

TEST(VerifySha256, ExpectedDigestFormsAndOutcomes) {
  TempDir dir;
  const auto file = dir / "QUORVEL_12.2.0_x64-setup.run";
  const std::string content = "an update package\n";
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the file is hashed. Binary mode keeps the bytes equal to those hashed from the string.
  std::ofstream(file, std::ios::binary) << content;
  const std::string digest = security::sha256_hex(content);
  std::string upper = digest;
  // The inner cast matters because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other = security::sha256_hex("something else");
  std::string other_upper = other;
  for (char& c : other_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::string missing =
      "Missing SHA-256 digest from version server; refusing unverified installer execution (fail-closed).";
  struct Case {
    const char* name;
    // An absent digest and an empty one are separate inputs, yet both must end as sha256_missing.
    // So must a malformed one: 63 or 65 digits count as no digest at all, not as a mismatch.
    std::optional<std::string> expected;
    const char* code;  // "" when the file passes
    std::string message;
  } cases[] = {
      {"lower case", digest, "", ""},
      {"upper case with a trailing blank", upper + " ", "", ""},
      {"surrounding white space", "\t " + digest + "\n", "", ""},
      {"absent", std::nullopt, "sha256_missing", missing},
      {"empty", std::string(), "sha256_missing", missing},
      {"blank", std::string("   "), "sha256_missing", missing},
      {"63 digits", digest.substr(1), "sha256_missing", missing},
      {"65 digits", digest + "0", "sha256_missing", missing},
      {"a g inside", "g" + digest.substr(1), "sha256_missing", missing},
      {"inner blank", digest.substr(0, 32) + " " + digest.substr(33), "sha256_missing", missing},
      {"another file's digest, upper case", other_upper,
       "sha256_mismatch", "SHA-256 integrity mismatch (expected " + other + ", got " + digest + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_sha256(file, c.expected);
    if (*c.code == '\0') {
      // The streamed part is evaluated only when the assertion fails, and then the variant does
      // hold the error, so std::get cannot throw on the passing path.
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << std::get<VerificationError>(r).message;
      // The returned digest is the lower-case one, whatever form the expected digest was given in.
      // The mismatch message likewise shows an upper-case digest in lower case.
      EXPECT_EQ(std::get<std::string>(r), digest);
    } else {
      ASSERT_TRUE(std::holds_alternative<VerificationError>(r));
      EXPECT_EQ(std::get<VerificationError>(r).code, c.code);
      EXPECT_EQ(std::get<VerificationError>(r).message, c.message);
    }
  }
}

TEST(VerifySha256, UnreadableFileIsAReadErrorOnlyWhenTheDigestIsWellFormed) {
  TempDir dir;
  const std::string digest = security::sha256_hex("x");
  struct Case {
    // One path does not exist and one is a directory. Both give the same code, and the message
    // ends with the system's reason.
    std::filesystem::path path;
    std::optional<std::string> expected;
    const char* code;
    std::string message;
  } cases[] = {
      {dir / "absent.run", digest, "sha256_read_error",
       "Failed to read downloaded update file for SHA-256 check: No such file or directory"},
      {dir.path(), digest, "sha256_read_error",
       "Failed to read downloaded update file for SHA-256 check: Is a directory"},
      // A malformed digest is refused before the file is looked at.
      {dir / "absent.run", digest.substr(2), "sha256_missing",
       "Missing SHA-256 digest from version server; refusing unverified installer execution (fail-closed)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = verify_sha256(c.path, c.expected);
    ASSERT_TRUE(std::holds_alternative<VerificationError>(r));
    EXPECT_EQ(std::get<VerificationError>(r).code, c.code);
    EXPECT_EQ(std::get<VerificationError>(r).message, c.message);
  }
}

// ---- verify_release_signature -------------------------------------------------------------

TEST(ReleaseSignature, BuiltInSettingsAreUsable) {
  ScopedEnv env;
  env.unset("QUORVEL_UPDATE_PUBLIC_KEY").unset("QUORVEL_UPDATE_SIGNING_DOMAIN");
  const std::string domain = settings::update_signing_domain();
  EXPECT_EQ(domain.size(), 18u);
  // Allows 0x21 to 0x7e only. The domain is the first line of the signed message, so a line feed
  // inside it would shift the lines after it.
  for (char c : domain) EXPECT_TRUE(c > 0x20 && c < 0x7f) << domain;
  const std::string key_text = settings::update_public_key();
  // 32 bytes in base64 take 11 groups of 4 characters, so 44 with padding.
  EXPECT_EQ(key_text.size(), 44u);
  auto key = security::base64_decode(key_text);
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(key->size(), 32u);
  // A key that is no curve point or is of small order would have every release signature refused,
  // so the built-in one must pass both checks.
  EXPECT_TRUE(check_ed25519_point(*key).ok());
  EXPECT_FALSE(is_small_order_ed25519_point(*key));
}

TEST(ReleaseSignature, SignedMessageLayout) {
  ScopedEnv env("QUORVEL_UPDATE_SIGNING_DOMAIN", "QUORVEL-TESTING-V1");
  const std::string digest(64, 'a');
  // The digest is trimmed and lower-cased before it goes into the message, and no line feed
  // follows it. Signer and checker must agree on these exact bytes.
  EXPECT_EQ(signed_update_message("QUORVEL_1.2.3_x64-setup.run", " " + std::string(64, 'A') + "\n"),
            "QUORVEL-TESTING-V1\nQUORVEL_1.2.3_x64-setup.run\n" + digest);
}

TEST(ReleaseSignature, OutcomesOverOwnKeyAndMessages) {
  ScopedEnv env("QUORVEL_UPDATE_SIGNING_DOMAIN", "QUORVEL-TESTING-V1");
  const TestKey key = TestKey::fresh();
  const TestKey other = TestKey::fresh();
  const std::string name = "QUORVEL_12.2.0_x64-setup.run";
  const std::string digest = security::sha256_hex("package bytes");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string domain = "QUORVEL-TESTING-V1";
  // The reference signature over domain, name and digest joined by single line feeds. Several rows
  // below change one part of that message and must fail against the same key.
  const std::string good = b64(key.sign(domain + "\n" + name + "\n" + digest));
  const std::string pub = b64(key.public_key);
  const std::string failed = "Ed25519 release signature verification failed for " + name;

  struct Case {
    const char* what;
    std::string digest;
    std::optional<std::string> sig;
    std::optional<std::string> key;
    // Decides only what happens when the signature or the key is absent: an error if true, a plain
    // false result if not. A signature that is present but wrong is an error either way, as the
    // mismatch rows with false show.
    bool demand;
    // True means verified and false means nothing was checked. The pair holds the code and message
    // of an expected error.
    std::variant<bool, std::pair<const char*, std::string>> want;
  };
  using Err = std::pair<const char*, std::string>;
  const Err missing{"ed25519_missing", "Missing Ed25519 release signature or embedded public key (fail-closed)."};
  const Case cases[] = {
      {"verified", digest, good, pub, false, true},
      {"verified when demanded", digest, good, pub, true, true},
      {"digest in upper case with blanks", " " + upper + " ", good, pub, false, true},
      {"signature and key with surrounding blanks", digest, " " + good + "\n", "\t" + pub + " ", false, true},
      {"no signature, none demanded", digest, std::nullopt, pub, false, false},
      {"empty signature, none demanded", digest, std::string(), pub, false, false},
      {"blank signature, none demanded", digest, std::string("  "), pub, false, false},
      {"no key, none demanded", digest, good, std::nullopt, false, false},
      {"no signature, demanded", digest, std::nullopt, pub, true, missing},
      {"empty signature, demanded", digest, std::string(" "), pub, true, missing},
      {"no key, demanded", digest, good, std::string(), true, missing},
      {"without the domain line", digest, b64(key.sign(name + "\n" + digest)), pub, false,
       Err{"ed25519_mismatch", failed}},
      {"blank line after the domain line", digest, b64(key.sign(domain + "\n\n" + name + "\n" + digest)), pub,
       false, Err{"ed25519_mismatch", failed}},
      {"trailing line feed", digest, b64(key.sign(domain + "\n" + name + "\n" + digest + "\n")), pub, false,
       Err{"ed25519_mismatch", failed}},
      {"signed in upper case", digest, b64(key.sign(domain + "\n" + name + "\n" + upper)), pub, false,
       Err{"ed25519_mismatch", failed}},
      {"another domain line", digest, b64(key.sign("QUORVEL-RELEASE-V1\n" + name + "\n" + digest)), pub, false,
       Err{"ed25519_mismatch", failed}},
      {"another file name", digest, b64(key.sign(domain + "\nQUORVEL_12.1.9_x64-setup.run\n" + digest)), pub,
       false, Err{"ed25519_mismatch", failed}},
      {"another digest", security::sha256_hex("other"), good, pub, false, Err{"ed25519_mismatch", failed}},
      {"another key", digest, good, b64(other.public_key), false, Err{"ed25519_mismatch", failed}},
      {"signature of 63 bytes", digest, b64(key.sign("x").substr(0, 63)), pub, false,
       Err{"ed25519_mismatch", "Ed25519 signature must be 64 bytes"}},
      {"signature of 65 bytes", digest, b64(key.sign("x") + "z"), pub, false,
       Err{"ed25519_mismatch", "Ed25519 signature must be 64 bytes"}},
      {"signature not base64", digest, std::string("abc!"), pub, false,
       Err{"ed25519_mismatch", "Invalid Ed25519 signature base64: Invalid symbol 33, offset 3."}},
      {"key of 31 bytes", digest, good, b64(key.public_key.substr(0, 31)), false,
       Err{"ed25519_invalid_key", "Ed25519 public key must be 32 bytes"}},
      {"key not base64", digest, good, std::string("ub68/3G/x48Toa9IL4WR9dsemtx+61LazKHP9xk6QIg"), false,
       Err{"ed25519_invalid_key", "Invalid Ed25519 public key base64: Invalid padding"}},
      // Key bytes that are no point: y = p + 1 (not canonical), y = 2 (no x), x = -0.
      {"key with y above the prime", digest, good,
       b64(unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")), false,
       Err{"ed25519_invalid_key", "Malformed Ed25519 public key: y coordinate is not below the field prime"}},
      {"key off the curve", digest, good,
       b64(unhex("0200000000000000000000000000000000000000000000000000000000000000")), false,
       Err{"ed25519_invalid_key", "Malformed Ed25519 public key: no point of the curve has this y coordinate"}},
      {"key with a negative zero x", digest, good,
       b64(unhex("0100000000000000000000000000000000000000000000000000000000000080")), false,
       Err{"ed25519_invalid_key", "Malformed Ed25519 public key: x coordinate is zero but its sign bit is set"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = verify_release_signature(name, c.digest, c.sig, c.key, c.demand);
    // The kind of the expected value picks the branch, so a row that wants false still fails if an
    // error comes back.
    if (std::holds_alternative<bool>(c.want)) {
      ASSERT_TRUE(std::holds_alternative<bool>(r)) << std::get<VerificationError>(r).message;
      EXPECT_EQ(std::get<bool>(r), std::get<bool>(c.want));
    } else {
      ASSERT_TRUE(std::holds_alternative<VerificationError>(r));
      EXPECT_EQ(std::get<VerificationError>(r).code, std::get<Err>(c.want).first);
      EXPECT_EQ(std::get<VerificationError>(r).message, std::get<Err>(c.want).second);
    }
  }
}

// Signatures that satisfy the plain equation but not the strict rules.
TEST(ReleaseSignature, StrictRulesRefuseNonCanonicalSAndSmallOrderPoints) {
  ScopedEnv env("QUORVEL_UPDATE_SIGNING_DOMAIN", "QUORVEL-TESTING-V1");
  const TestKey key = TestKey::fresh();
  const std::string name = "QUORVEL_12.2.0_x64-setup.run";
  const std::string digest = security::sha256_hex("package bytes");
  // Built by the function under test so that only the signatures vary here; its layout is pinned
  // by the SignedMessageLayout test.
  const std::string message = signed_update_message(name, digest);
  // The encoding of the point with y = 1 and x = 0. It serves both as a key and as the R half of a
  // signature.
  const std::string identity = unhex("0100000000000000000000000000000000000000000000000000000000000000");
  const std::string zero_sig = identity + std::string(32, '\0');  // R = identity, S = 0

  struct Case {
    const char* what;
    std::string key;
    std::string sig;
    // False for S plus the order, since OpenSSL refuses that itself. The two true rows are the
    // ones where only the strict check stands in the way.
    bool openssl_alone;  // what the plain check says of it
  } cases[] = {
      {"S plus the group order", key.public_key, with_s_plus_order(key.sign(message)), false},
      {"R of small order (the identity)", key.public_key, identity_r_signature(key, message), true},
      {"key and R the identity, S zero: passes for every message", identity, zero_sig, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Confirms the premise of the row first. If OpenSSL began to refuse these vectors, the refusal
    // below would no longer show anything about the strict rules.
    EXPECT_EQ(openssl_alone_accepts(c.key, message, c.sig), c.openssl_alone);
    // A signature is demanded here, so the call cannot end in the plain false result of an absent
    // one.
    auto r = verify_release_signature(name, digest, b64(c.sig), b64(c.key), true);
    ASSERT_TRUE(std::holds_alternative<VerificationError>(r));
    EXPECT_EQ(std::get<VerificationError>(r).code, "ed25519_mismatch");
    // The caller sees the general failure text, not which strict rule was broken; the tests of
    // verify_ed25519_strict below check the specific reasons.
    EXPECT_EQ(std::get<VerificationError>(r).message, "Ed25519 release signature verification failed for " + name);
  }
  // The untouched signature passes, so each refusal above is the strict rule's.
  auto ok = verify_release_signature(name, digest, b64(key.sign(message)), b64(key.public_key), true);
  ASSERT_TRUE(std::holds_alternative<bool>(ok));
  EXPECT_TRUE(std::get<bool>(ok));
}

TEST(ReleaseSignature, EverySmallOrderKeyIsRefused) {
  // The canonical encodings of the eight points whose order divides 8.
  const char* small_order[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",  // identity
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
      "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
  };
  const TestKey signer = TestKey::fresh();
  const std::string message = "any message";
  // Encodings that differ only in the top bit of the last byte, such as 05 and 85, share y and
  // have opposite signs of x.
  for (const char* hex : small_order) {
    SCOPED_TRACE(hex);
    const std::string key = unhex(hex);
    // Each encoding is a proper curve point, so the point check lets it through and only the
    // small-order rule can refuse it.
    EXPECT_TRUE(check_ed25519_point(key).ok());
    EXPECT_TRUE(is_small_order_ed25519_point(key));
    // The signature is well formed but made with another key. The error names the key's order, so
    // that rule is applied before the equation is tried.
    auto st = verify_ed25519_strict(key, message, signer.sign(message));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "public key of small order");
    // The same points as R, under a sound key.
    auto as_r = verify_ed25519_strict(signer.public_key, message, key + std::string(32, '\0'));
    ASSERT_FALSE(as_r.ok());
    // S is zero and therefore in range, so the refusal comes from R alone.
    EXPECT_EQ(as_r.error(), "R of small order");
  }
  // An ordinary key must not be caught, or the rule would refuse good releases too.
  EXPECT_FALSE(is_small_order_ed25519_point(signer.public_key));
  // y = 3 lies on the curve and is of large order.
  EXPECT_FALSE(is_small_order_ed25519_point(unhex("0300000000000000000000000000000000000000000000000000000000000000")));
}

TEST(ReleaseSignature, Rfc8032Vectors) {
  struct Case {
    const char* public_key;
    const char* message;
    const char* signature;
  } cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.public_key);
    const std::string key = unhex(c.public_key);
    const std::string msg = unhex(c.message);
    const std::string sig = unhex(c.signature);
    EXPECT_TRUE(verify_ed25519_strict(key, msg, sig).ok());
    // One more byte in the message changes the challenge k, so the same signature no longer fits.
    EXPECT_FALSE(verify_ed25519_strict(key, msg + "x", sig).ok());
    std::string flipped = sig;
    // Byte 10 lies in the R half. The xor yields an int, hence the cast back to char.
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    EXPECT_FALSE(verify_ed25519_strict(key, msg, flipped).ok());
  }
}

}  // namespace
}  // namespace quorvel::version_updater
