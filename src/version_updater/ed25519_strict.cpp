#include "version_updater/ed25519_strict.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace quorvel::version_updater {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;

Bn bn() { return Bn(BN_new()); }

// The field of the curve and its constants, computed once.
struct Curve {
  Bn p = bn();             // 2^255 - 19
  Bn d = bn();             // -121665 / 121666 mod p
  Bn half_p_minus_1 = bn();  // (p - 1) / 2, the exponent of Euler's criterion
  // y coordinates of the points of order 1, 2, 4 and 8: every point with one of these y
  // has an order that divides 8.
  Bn small_y[5] = {bn(), bn(), bn(), bn(), bn()};
  bool ready = false;
};

const Curve& curve() {
  static const Curve c = [] {
    Curve k;
    BnCtx ctx(BN_CTX_new());
    if (!ctx) return k;
    bool ok = BN_set_bit(k.p.get(), 255) && BN_sub_word(k.p.get(), 19);
    Bn num = bn(), den = bn(), inv = bn();
    ok = ok && BN_set_word(num.get(), 121665) && BN_set_word(den.get(), 121666);
    ok = ok && BN_mod_inverse(inv.get(), den.get(), k.p.get(), ctx.get()) != nullptr;
    ok = ok && BN_mod_mul(k.d.get(), num.get(), inv.get(), k.p.get(), ctx.get());
    ok = ok && BN_sub(k.d.get(), k.p.get(), k.d.get());
    ok = ok && BN_copy(k.half_p_minus_1.get(), k.p.get()) && BN_sub_word(k.half_p_minus_1.get(), 1) &&
         BN_rshift1(k.half_p_minus_1.get(), k.half_p_minus_1.get());
    // 0 (order 4), 1 (the identity), p - 1 (order 2) and the two roots y^2 of
    // d*y^4 + 2*y^2 - 1 = 0 (order 8).
    BN_zero(k.small_y[0].get());
    ok = ok && BN_one(k.small_y[1].get());
    ok = ok && BN_copy(k.small_y[2].get(), k.p.get()) && BN_sub_word(k.small_y[2].get(), 1);
    BIGNUM* y8a = k.small_y[3].get();
    BIGNUM* y8b = k.small_y[4].get();
    ok = ok && BN_dec2bn(&y8a, "2707385501144840649318225287225658788936804267575313519463743609750303402022");
    ok = ok && BN_dec2bn(&y8b, "55188659117513257062467267217118295137698188065244968500265048394206261417927");
    k.ready = ok;
    return k;
  }();
  return c;
}

struct Decoded {
  Bn y = bn();
  bool negative_x = false;
};

// The y coordinate (little-endian, top bit cleared) and the sign bit of x.
Decoded split(std::string_view encoded) {
  unsigned char bytes[kEd25519KeySize];
  for (std::size_t i = 0; i < kEd25519KeySize; ++i) bytes[i] = static_cast<unsigned char>(encoded[i]);
  Decoded out;
  out.negative_x = (bytes[31] & 0x80) != 0;
  bytes[31] &= 0x7f;
  BN_lebin2bn(bytes, sizeof bytes, out.y.get());
  return out;
}

std::string openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

}  // namespace

Status check_ed25519_point(std::string_view encoded) {
  if (encoded.size() != kEd25519KeySize) return fail("point encoding must be 32 bytes");
  const Curve& c = curve();
  BnCtx ctx(BN_CTX_new());
  if (!c.ready || !ctx) return fail("field arithmetic unavailable");
  Decoded pt = split(encoded);
  if (BN_cmp(pt.y.get(), c.p.get()) >= 0) return fail("y coordinate is not below the field prime");
  // x^2 = (y^2 - 1) / (d*y^2 + 1); d is no square, so the denominator never vanishes.
  Bn y2 = bn(), u = bn(), v = bn(), vinv = bn(), x2 = bn(), euler = bn();
  bool ok = BN_mod_sqr(y2.get(), pt.y.get(), c.p.get(), ctx.get());
  ok = ok && BN_copy(u.get(), y2.get()) && BN_add(u.get(), u.get(), c.p.get()) && BN_sub_word(u.get(), 1) &&
       BN_nnmod(u.get(), u.get(), c.p.get(), ctx.get());
  ok = ok && BN_mod_mul(v.get(), c.d.get(), y2.get(), c.p.get(), ctx.get()) && BN_add_word(v.get(), 1) &&
       BN_nnmod(v.get(), v.get(), c.p.get(), ctx.get());
  ok = ok && BN_mod_inverse(vinv.get(), v.get(), c.p.get(), ctx.get()) != nullptr;
  ok = ok && BN_mod_mul(x2.get(), u.get(), vinv.get(), c.p.get(), ctx.get());
  if (!ok) return fail("field arithmetic failed");
  if (BN_is_zero(x2.get())) {
    if (pt.negative_x) return fail("x coordinate is zero but its sign bit is set");
    return {};
  }
  if (!BN_mod_exp(euler.get(), x2.get(), c.half_p_minus_1.get(), c.p.get(), ctx.get()))
    return fail("field arithmetic failed");
  if (!BN_is_one(euler.get())) return fail("no point of the curve has this y coordinate");
  return {};
}

bool is_small_order_ed25519_point(std::string_view encoded) {
  if (encoded.size() != kEd25519KeySize || !check_ed25519_point(encoded)) return false;
  const Curve& c = curve();
  Decoded pt = split(encoded);
  for (const auto& y : c.small_y)
    if (BN_cmp(pt.y.get(), y.get()) == 0) return true;
  return false;
}

Status verify_ed25519_strict(std::string_view public_key, std::string_view message,
                             std::string_view signature) {
  if (public_key.size() != kEd25519KeySize) return fail("public key must be 32 bytes");
  if (signature.size() != kEd25519SignatureSize) return fail("signature must be 64 bytes");
  if (auto st = check_ed25519_point(public_key); !st) return fail("malformed public key: " + st.error());
  if (is_small_order_ed25519_point(public_key)) return fail("public key of small order");
  const std::string_view r = signature.substr(0, 32);
  if (auto st = check_ed25519_point(r); !st) return fail("malformed R: " + st.error());
  if (is_small_order_ed25519_point(r)) return fail("R of small order");

  // OpenSSL checks the equation and that S is below the group order.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()),
      &EVP_PKEY_free);
  if (!key) return fail(openssl_error("public key not accepted"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return fail(openssl_error("verifier not available"));
  const int rc = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size());
  ERR_clear_error();
  if (rc != 1) return fail("signature does not verify");
  return {};
}

}  // namespace quorvel::version_updater
