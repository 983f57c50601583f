/*
 * Builds the query text of exchange requests, signs it, measures the client's clock offset against
 * the exchange, reads the used weight from answer headers and words API errors. A query grows pair
 * by pair, already percent-encoded, and can be put in key order before sign_query; a later change
 * to the text would no longer match its signature. Signing tries the calling thread's prepared
 * HMAC state first and a fresh OpenSSL context second. sync_server_time turns the futures server
 * time into the offset that get_timestamp subtracts, and its fields are written under the
 * ClockOffset mutex so that one measurement stays together.
 */
#include "binance/transport/signing.hpp"

#include <boost/url/rfc/unreserved_chars.hpp>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/request.hpp"
#include "settings.hpp"
#include "security/text.hpp"

namespace quorvel::binance {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// The HMAC algorithm is fetched once: a fetch per signature would cost more than the MAC.
EVP_MAC* hmac_algorithm() {
  // A function-local static is initialised once even when several threads sign first at the same
  // time; the fetched object is shared by them and stays for the life of the process.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

EVP_MD* sha256_algorithm() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

constexpr std::size_t kSha256Block = 64;
constexpr std::size_t kSha256Size = 32;

// HMAC-SHA256 (RFC 2104) with the key's prepared state: the SHA-256 states after the key's
// inner and outer pad blocks are made once per secret and copied for each signature, so a
// signature hashes only the query and one short block. Signing runs on every order, and a
// fresh MAC context with its key set up costs more than the hashing itself. Each thread keeps
// the state of the last secret it signed with.
class PreparedHmac {
 public:
  PreparedHmac() = default;
  // A copy would share the raw contexts, which both destructors would then free, and would leave a
  // second copy of the secret in memory.
  PreparedHmac(const PreparedHmac&) = delete;
  PreparedHmac& operator=(const PreparedHmac&) = delete;
  // Runs at thread exit for the thread_local instance. The secret is wiped before its string gives
  // the memory back; contexts that were never made are null, which EVP_MD_CTX_free accepts.
  ~PreparedHmac() {
    forget();
    EVP_MD_CTX_free(inner_);
    EVP_MD_CTX_free(outer_);
    EVP_MD_CTX_free(work_);
  }

  bool sign(std::string_view secret, std::string_view message, unsigned char (&mac)[kSha256Size]) {
    // ready_ is tested apart from the text because an empty secret_ means either no state or the
    // state of an empty key. The sizes are compared first, so CRYPTO_memcmp reads only bytes both
    // strings have.
    if (!ready_ || secret.size() != secret_.size() ||
        CRYPTO_memcmp(secret.data(), secret_.data(), secret.size()) != 0) {
      if (!prepare(secret)) return false;
    }
    unsigned char inner_hash[kSha256Size];
    unsigned int length = 0;
    // Computes H(outer pad + H(inner pad + message)). The hashing runs in work_, on copies, so
    // inner_ and outer_ still hold just their pad block for the next signature; updating them
    // directly would spoil every later one. When any step fails the result is false and mac must
    // not be used.
    const bool ok = EVP_MD_CTX_copy_ex(work_, inner_) == 1 &&
                    EVP_DigestUpdate(work_, message.data(), message.size()) == 1 &&
                    EVP_DigestFinal_ex(work_, inner_hash, &length) == 1 &&
                    EVP_MD_CTX_copy_ex(work_, outer_) == 1 &&
                    EVP_DigestUpdate(work_, inner_hash, sizeof inner_hash) == 1 &&
                    EVP_DigestFinal_ex(work_, mac, &length) == 1;
    OPENSSL_cleanse(inner_hash, sizeof inner_hash);
    return ok && length == kSha256Size;
  }

 private:
  bool prepare(std::string_view secret) {
    // The old state is dropped first, so a failure further down leaves ready_ false and the next
    // sign prepares again instead of using states of mixed keys.
    forget();
    // The contexts outlive a change of key: they are allocated once and initialised again below.
    // One that could not be allocated is tried again at the next call.
    if (!inner_) inner_ = EVP_MD_CTX_new();
    if (!outer_) outer_ = EVP_MD_CTX_new();
    if (!work_) work_ = EVP_MD_CTX_new();
    EVP_MD* md = sha256_algorithm();
    if (!inner_ || !outer_ || !work_ || !md) return false;
    // A key longer than the block is replaced by its hash; a shorter one is padded with zeros.
    unsigned char key[kSha256Block] = {};
    bool ok = true;
    // An 80-byte secret becomes its 32-byte hash followed by 32 zero bytes; one of exactly 64
    // bytes is used as it is, with no padding.
    if (secret.size() > kSha256Block) {
      unsigned int length = 0;
      ok = EVP_Digest(secret.data(), secret.size(), key, &length, md, nullptr) == 1;
    } else if (!secret.empty()) {
      std::memcpy(key, secret.data(), secret.size());
    }
    unsigned char pad[kSha256Block];
    // The pad is one whole 64-byte block, so the saved state already has the key's block hashed.
    // The inner and outer constants are fixed by the HMAC standard; swapping them gives a
    // different MAC.
    for (std::size_t i = 0; i < kSha256Block; ++i) pad[i] = key[i] ^ 0x36;
    ok = ok && EVP_DigestInit_ex(inner_, md, nullptr) == 1 && EVP_DigestUpdate(inner_, pad, sizeof pad) == 1;
    for (std::size_t i = 0; i < kSha256Block; ++i) pad[i] = key[i] ^ 0x5c;
    ok = ok && EVP_DigestInit_ex(outer_, md, nullptr) == 1 && EVP_DigestUpdate(outer_, pad, sizeof pad) == 1;
    // Both buffers reveal the key (the pad is the key under a known XOR), so they are wiped before
    // the early return on failure too.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pad, sizeof pad);
    if (!ok) return false;
    // Stored only after both states are made, so secret_ and ready_ always describe what inner_
    // and outer_ hold.
    secret_.assign(secret.data(), secret.size());
    ready_ = true;
    return true;
  }

  void forget() {
    // The wipe comes before clear(), which sets the size to 0 and would leave nothing to wipe
    // while the bytes stayed in the buffer.
    if (!secret_.empty()) OPENSSL_cleanse(secret_.data(), secret_.size());
    secret_.clear();
    ready_ = false;
  }

  std::string secret_;  // the key the states were made from
  EVP_MD_CTX* inner_ = nullptr;
  EVP_MD_CTX* outer_ = nullptr;
  EVP_MD_CTX* work_ = nullptr;
  bool ready_ = false;
};

// One instance per thread, so signing needs no lock. A thread that alternates between two secrets
// prepares the state anew at each switch.
thread_local PreparedHmac t_hmac;

// The MAC through a fresh context: the road when the prepared state cannot be made.
bool one_shot_hmac(std::string_view query, std::string_view secret_key, unsigned char (&mac)[kSha256Size]) {
  std::size_t mac_len = 0;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_algorithm());
  char digest[] = "SHA256";
  // Length 0 lets OpenSSL take the length of the digest name from its terminating zero.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // A key pointer is always given (an empty key is a valid HMAC key, a null one is "none").
  static const unsigned char empty_key = 0;
  const auto* key = secret_key.empty() ? &empty_key
                                       : reinterpret_cast<const unsigned char*>(secret_key.data());
  // The chain stops at the first failure, a null context included, and the context is freed on
  // either outcome. The length check below refuses a MAC that is not 32 bytes.
  bool ok = ctx && EVP_MAC_init(ctx, key, secret_key.size(), params) == 1 &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(query.data()), query.size()) == 1 &&
            EVP_MAC_final(ctx, mac, &mac_len, sizeof mac) == 1;
  EVP_MAC_CTX_free(ctx);
  return ok && mac_len == kSha256Size;
}

bool printable_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c <= 126);
  });
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // One leading plus is accepted, so "+12" gives 12. "-1", " 12", "12a", an empty text and a
  // number beyond 64 bits all give none, since from_chars must consume the whole text without an
  // error.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// serverTime: an integer that fits a signed 64-bit value.
std::optional<std::int64_t> server_time_field(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("serverTime");
  if (it == doc.end()) return std::nullopt;
  // The unsigned case has to come first: nlohmann's is_number_integer is also true for unsigned
  // values, and the get below would then skip the range check. Floating-point numbers and strings
  // give none.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

// --- query text ---------------------------------------------------------------------------

void append_encoded(std::string& out, std::string_view value) {
  // plain_from is the start of the run not yet written. Runs of unreserved characters are appended
  // whole and every other byte becomes %XX: "a b/c" gives "a%20b%2Fc". A multi-byte UTF-8
  // character is escaped byte by byte.
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char ch = value[i];
    if (boost::urls::unreserved_chars(ch)) continue;
    out.append(value.data() + plain_from, i - plain_from);
    // Without the cast a byte above 0x7F could be negative where char is signed, and the shift
    // would index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 0x0F]};
    out.append(escaped, 3);
    plain_from = i + 1;
  }
  out.append(value.data() + plain_from, value.size() - plain_from);
}

Query& Query::add(std::string_view key, std::string_view value) {
  // Key and value are both encoded, so a raw '&' or '=' in text_ is always a separator;
  // sorted_by_key splits the text on that rule.
  if (!text_.empty()) text_.push_back('&');
  append_encoded(text_, key);
  text_.push_back('=');
  append_encoded(text_, value);
  return *this;
}

Query& Query::add(std::string_view key, std::int64_t value) {
  if (!text_.empty()) text_.push_back('&');
  append_encoded(text_, key);
  text_.push_back('=');
  // The digits go in unencoded: they and a minus sign are unreserved characters, so encoding would
  // change nothing.
  const fmt::format_int digits(value);
  text_.append(digits.data(), digits.size());
  return *this;
}

Query& Query::add(std::string_view key, std::uint64_t value) {
  if (!text_.empty()) text_.push_back('&');
  append_encoded(text_, key);
  text_.push_back('=');
  const fmt::format_int digits(value);
  text_.append(digits.data(), digits.size());
  return *this;
}

Query Query::sorted_by_key() const {
  // An order has about ten pairs: they are sorted in place on the stack, by insertion (stable,
  // as equal keys must keep their order); a longer query takes a vector.
  constexpr std::size_t kOnStack = 24;
  std::string_view stack_pairs[kOnStack];
  std::vector<std::string_view> heap_pairs;
  std::string_view* pairs = stack_pairs;
  std::size_t count = 0;
  std::string_view rest = text_;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    // The 25th pair moves the first 24 to the vector, and a null `pairs` marks that mode. The
    // pointer into the vector is taken only after the loop, because push_back may move its
    // storage.
    if (count == kOnStack) {
      heap_pairs.assign(stack_pairs, stack_pairs + count);
      pairs = nullptr;
    }
    if (pairs == nullptr) {
      heap_pairs.push_back(rest.substr(0, amp));
    } else {
      pairs[count] = rest.substr(0, amp);
    }
    ++count;
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  if (pairs == nullptr) pairs = heap_pairs.data();
  auto key_of = [](std::string_view pair) { return pair.substr(0, pair.find('=')); };
  if (count > kOnStack) {
    std::stable_sort(pairs, pairs + count,
                     [&](std::string_view a, std::string_view b) { return key_of(a) < key_of(b); });
  }
  // Strict `<` stops at an equal key, which keeps the sort stable: "b=1&a=2&b=0" becomes
  // "a=2&b=1&b=0". Keys are compared in their encoded form, byte by byte. The condition on count
  // skips this loop when stable_sort has already run.
  for (std::size_t i = 1; i < count && count <= kOnStack; ++i) {
    const std::string_view moving = pairs[i];
    const std::string_view key = key_of(moving);
    std::size_t j = i;
    while (j > 0 && key < key_of(pairs[j - 1])) {
      pairs[j] = pairs[j - 1];
      --j;
    }
    pairs[j] = moving;
  }
  Query out;
  out.text_.reserve(text_.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.text_.push_back('&');
    out.text_ += pairs[i];
  }
  return out;
}

// --- signature ----------------------------------------------------------------------------

std::string sign_query(std::string_view query, std::string_view secret_key) {
  unsigned char mac[kSha256Size];
  // Neither road fails with a working OpenSSL; an empty text is refused by the exchange.
  if (!t_hmac.sign(secret_key, query, mac) && !one_shot_hmac(query, secret_key, mac)) return {};
  // Each byte gives two lowercase digits, high half first: 0xAF becomes "af", and the 32 bytes
  // make 64 characters.
  std::string hex(kSha256Size * 2, '0');
  for (std::size_t i = 0; i < kSha256Size; ++i) {
    hex[2 * i] = kLowerHex[mac[i] >> 4];
    hex[2 * i + 1] = kLowerHex[mac[i] & 0x0F];
  }
  return hex;
}

std::string ws_api_signature_payload(std::vector<std::pair<std::string, std::string>> params) {
  // A signature cannot cover itself, so a pair of that name left in the list is dropped. The list
  // is taken by value, so the caller's own order is untouched.
  std::erase_if(params, [](const auto& param) { return param.first == "signature"; });
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    // Names and values are joined as they are, without the percent-encoding of Query::add:
    // symbol=BTCUSDT and apiKey=k give "apiKey=k&symbol=BTCUSDT".
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string redact_signature(std::string_view url) {
  std::string out(url);
  std::size_t from = 0;
  for (;;) {
    auto pos = out.find("signature=", from);
    if (pos == std::string::npos) return out;
    // Only a whole parameter name counts: at the start of the text or after '?' or '&'. A longer
    // name that merely ends in "signature" is stepped over and keeps its value.
    if (pos > 0 && out[pos - 1] != '?' && out[pos - 1] != '&') {
      from = pos + 1;
      continue;
    }
    auto value = pos + std::string_view("signature=").size();
    auto end = out.find('&', value);
    if (end == std::string::npos) end = out.size();
    out.replace(value, end - value, "***");
    // The search goes on behind the "***", so a text with several signatures has each one replaced
    // and the loop ends.
    from = value + 3;
  }
}

// --- clock ----------------------------------------------------------------------------------

std::int64_t get_timestamp(const BinanceClient& client) {
  // The offset is local minus server time, hence the subtraction: a local clock at 10500 with an
  // offset of 500 gives 10000.
  return client.clock().now_ms() - get_time_offset(client);
}

std::int64_t local_time_ms(const BinanceClient& client) { return client.clock().now_ms(); }

std::int64_t get_time_offset(const BinanceClient& client) {
  return client->clock_offset->offset_ms.load(std::memory_order_relaxed);
}

void set_time_offset(const BinanceClient& client, std::int64_t offset_ms) {
  ClockOffset& clock = *client->clock_offset;
  // The lock keeps this store from landing between the stores of a measurement in
  // sync_server_time. Readers of the offset alone take no lock, as the value is atomic.
  std::lock_guard<std::mutex> lock(clock.mutex);
  clock.offset_ms.store(offset_ms, std::memory_order_relaxed);
}

std::int64_t timestamp_error_ms(const BinanceClient& client) {
  ClockOffset& clock = *client->clock_offset;
  std::int64_t round_trip = -1;
  std::int64_t measured_at = 0;
  {
    std::lock_guard<std::mutex> lock(clock.mutex);  // both of one measurement
    round_trip = clock.error_ms.load(std::memory_order_relaxed);
    measured_at = clock.measured_at_ms.load(std::memory_order_relaxed);
  }
  // sync_server_time stores no negative round trip, so a negative value means there is no
  // measurement to judge by and the largest error is assumed.
  if (round_trip < 0) return kMaxTimestampErrorMs;
  const std::int64_t age = std::max<std::int64_t>(0, client.clock().now_ms() - measured_at);
  // The bound grows by 1 ms for every 10 s since the measurement, for clock drift: a round trip of
  // 80 ms measured 600000 ms ago gives 80 + 60 = 140, capped at kMaxTimestampErrorMs.
  return std::min(kMaxTimestampErrorMs, round_trip + age / 10000);
}

runtime::Task<Result<std::int64_t>> get_futures_server_time(const BinanceClient& client) {
  ExchangeShared& shared = client.shared();
  if (shared.global_ban_active.load()) {
    std::int64_t end = normalize_ban_end_ms(shared.global_ban_until_ms.load());
    std::int64_t now = client.clock().now_ms();
    // Whole seconds, rounded down: an end 90500 ms ahead gives 90. When the flag is still set but
    // the end is not in the future, 300 is reported.
    std::int64_t remaining = end > now ? (end - now) / 1000 : 300;
    co_return fail(banned_error_text(remaining));
  }
  net::HttpRequest request;
  request.url = futures_base_url() + "/fapi/v1/time";
  net::SendOutcome sent = co_await send_to_exchange(client, std::move(request));
  Result<net::HttpResponse>& answer = sent.response;
  if (!answer) co_return fail("Failed to get futures server time: " + answer.error());
  if (!answer->ok())
    co_return fail("Server time request failed: " + status_text(answer->status, answer->reason) + " " +
                   answer->body);
  Result<nlohmann::json> parsed_doc = parse_json_body(answer->body, "Failed to parse server time json");
  if (!parsed_doc) co_return parsed_doc.take_error();
  nlohmann::json doc = std::move(*parsed_doc);
  std::optional<std::int64_t> server_time = server_time_field(doc);
  if (!server_time) co_return fail("serverTime missing");

  std::int64_t now_s = std::max<std::int64_t>(0, client.clock().now_ms() / 1000);
  std::int64_t last = shared.last_server_time_log_s.load();
  // Logs only when more than 300 seconds have passed since the last logged time. That time sits in
  // the shared state, so the interval is not counted per call.
  if (now_s - last > 300) {
    log::warn(kLogTarget, "Sunucu zamanı alındı: {}", *server_time);
    shared.last_server_time_log_s.store(now_s);
  }
  co_return *server_time;
}

// Only returns the time; the stored offset is left alone. An answer outside 2xx, a body that is
// not JSON and a missing or unusable serverTime each fail with a text of their own.
runtime::Task<Result<std::int64_t>> get_spot_server_time(const BinanceClient& client) {
  net::HttpRequest request;
  request.url = spot_base_url() + "/api/v3/time";
  net::SendOutcome sent = co_await send_to_exchange(client, std::move(request));
  Result<net::HttpResponse>& answer = sent.response;
  if (!answer) co_return fail("Failed to get spot server time: " + answer.error());
  if (!answer->ok())
    co_return fail("Spot server time error: " + status_text(answer->status, answer->reason) + " " +
                   answer->body);
  Result<nlohmann::json> parsed_doc = parse_json_body(answer->body, "Failed to parse spot server time");
  if (!parsed_doc) co_return parsed_doc.take_error();
  nlohmann::json doc = std::move(*parsed_doc);
  std::optional<std::int64_t> server_time = server_time_field(doc);
  if (!server_time) co_return fail("Invalid spot server time response");
  co_return *server_time;
}

runtime::Task<Result<std::int64_t>> sync_server_time(const BinanceClient& client) {
  const std::int64_t asked = client.clock().now_ms();
  Result<std::int64_t> server_time = co_await get_futures_server_time(client);
  // A failed request returns before a measurement number is taken, so the previous offset and its
  // error stay in use.
  if (!server_time) co_return server_time;
  const std::int64_t local = client.clock().now_ms();
  // Numbered after the answer has arrived, so the number follows the order of finishing. If calls
  // 7 and 8 finish and 8 stores first, 7 finds the larger number below and stores nothing.
  const std::uint64_t measurement = client.shared().clock_measurements.fetch_add(1) + 1;
  ClockOffset& clock = *client->clock_offset;
  {
    std::lock_guard<std::mutex> lock(clock.mutex);
    // Two calls of the client may resynchronise at once: the measurement that finished last
    // stays, whichever stores first.
    if (measurement > clock.measurement) {
      clock.measurement = measurement;
      // `local` is read after the answer came back, so the offset includes its travel time:
      // timestamps made from it lag the exchange by up to the round trip rather than run ahead.
      // That round trip is kept as the error.
      clock.offset_ms.store(local - *server_time, std::memory_order_relaxed);
      clock.error_ms.store(std::max<std::int64_t>(0, local - asked), std::memory_order_relaxed);
      clock.measured_at_ms.store(local, std::memory_order_relaxed);
    }
  }
  co_return server_time;
}

// --- weight headers -------------------------------------------------------------------------

std::optional<std::uint64_t> parse_weight_header(std::string_view value) {
  // A value with bytes other than tab and printable ASCII counts as 0, while printable text that
  // is not a number gives none.
  if (!printable_header_value(value)) return std::uint64_t{0};
  return parse_unsigned(value);
}

void update_weight_from_headers(const BinanceClient& client, const net::HttpHeaders& headers) {
  std::optional<std::string> value = net::header_value(headers, "x-mbx-used-weight-1m");
  if (!value) value = net::header_value(headers, "x-mbx-used-weight");
  if (!value) return;
  if (std::optional<std::uint64_t> weight = parse_weight_header(*value))
    record_used_weight(client, *weight);
}

void update_weight_from_1m_header(const BinanceClient& client, const net::HttpHeaders& headers) {
  std::optional<std::string> value = net::header_value(headers, "x-mbx-used-weight-1m");
  // Differs from update_weight_from_headers in two ways: there is no fallback to the header
  // without "-1m", and an unprintable value records nothing instead of 0.
  if (!value || !printable_header_value(*value)) return;
  if (std::optional<std::uint64_t> weight = parse_unsigned(*value)) record_used_weight(client, *weight);
}

// --- error texts ----------------------------------------------------------------------------

std::string status_text(int status, std::string_view reason) {
  // The standard phrase wins over the one the server sent, which is used only for a status without
  // a standard phrase. With neither, the text is the bare number.
  std::string_view phrase = net::canonical_reason(status);
  if (phrase.empty()) phrase = reason;
  if (phrase.empty()) return std::to_string(status);
  return std::to_string(status) + " " + std::string(phrase);
}

std::string truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[cut] is the first byte left out; while it is a continuation byte the cut would split a
  // character, so it moves back. "aé" with a limit of 2 becomes "a…". The ellipsis comes on top of
  // max_bytes.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

std::string format_api_error(int status, std::string_view url,
                             const std::optional<std::string>& location, std::string_view body) {
  std::string trimmed(security::trim_ascii(body));
  std::string lower = security::ascii_lower(trimmed);
  // The markers are lowercase because they are sought in the lowercased body. A match leaves the
  // body out of the text, so a whole web page does not end up in an error.
  bool html = lower.find("<!doctype html") != std::string::npos ||
              lower.find("<html") != std::string::npos ||
              lower.find("binance</title>") != std::string::npos ||
              lower.find("/errorpages/") != std::string::npos;
  std::string shown = truncate_utf8(security::flatten_lines(trimmed), 500);
  std::string st = status_text(status);
  std::string safe_url = redact_signature(url);
  std::string text = html ? "Binance API HTML yanıtı (muhtemel redirect/engelleme). status=" + st +
                                ", url=" + safe_url
                          : "API request failed. status=" + st + ", url=" + safe_url;
  // The redirect target may repeat the query of the request, so it is redacted like the URL.
  if (location) text += ", location=" + redact_signature(*location);
  if (!html) text += ", body=" + shown;
  return text;
}

}  // namespace quorvel::binance
