// The exchange simulator's request pipeline: IP ban, scripted faults, request weight,
// API-key and signature checks, then the endpoint; plus the number and parameter helpers
// every endpoint uses.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "support/net/exchange_sim_state.hpp"

namespace quorvel::testing::sim {

// ---------------------------------------------------------------------------------------
// Numbers

std::optional<Decimal> parse_decimal(std::string_view text) {
  // Accepts an optional sign, digits, and an optional dot with more digits, and nothing else: "5."
  // and ".5" parse, while "", "." and "1e3" give nullopt. The sign is kept apart in negative, so
  // units stays zero or above. units counts steps of 1e-8: "1.25" gives frac 25, padded by six
  // zeros to 25000000, hence units 125000000 and decimals 2.
  Decimal d;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    d.negative = text[i] == '-';
    ++i;
  }
  std::size_t int_digits = 0;
  std::int64_t whole = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    if (++int_digits > 10) return std::nullopt;  // below 1e10: units stay inside 64 bits
    whole = whole * 10 + (text[i] - '0');
  }
  std::int64_t frac = 0;
  int frac_digits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      ++frac_digits;
      if (frac_digits > 20) return std::nullopt;
      // Digits past the eighth are dropped from the value, not rounded, but still counted:
      // "0.123456789" gives units 12345678 and decimals 9, so a caller can still see that the text
      // was too precise.
      if (frac_digits <= 8) frac = frac * 10 + (text[i] - '0');
    }
    if (frac_digits == 0 && int_digits == 0) return std::nullopt;
  }
  if (i != text.size() || (int_digits == 0 && frac_digits == 0)) return std::nullopt;
  for (int k = std::min(frac_digits, 8); k < 8; ++k) frac *= 10;
  d.units = whole * 100000000 + frac;
  d.decimals = frac_digits;
  return d;
}

// Counts the characters after the first dot, trailing zeros included, so "0.0010" gives 4. The
// text is not validated here.
int decimals_of(std::string_view text) {
  auto dot = text.find('.');
  return dot == std::string_view::npos ? 0 : static_cast<int>(text.size() - dot - 1);
}

std::string fixed(double value, int decimals) {
  if (!std::isfinite(value)) value = 0;
  std::string out = fmt::format("{:.{}f}", value, std::max(decimals, 0));
  // Rounding a small negative can leave a bare sign: -0.004 at 2 decimals formats as "-0.00" and
  // goes out as "0.00". Text with any digit other than zero keeps its minus.
  if (out.front() == '-' && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
  return out;
}

// Gives the shortest fixed-point text that reads back as the same double, by trying more places
// until strtod returns the value: 0.25 fails as "0" and "0.2" and stops at "0.25". No exponent is
// ever written. The zero stripping sits behind the dot check because without it "100" would shrink
// to "1".
std::string plain(double value) {
  if (!std::isfinite(value)) return "0";
  for (int p = 0; p <= 17; ++p) {
    std::string s = fmt::format("{:.{}f}", value, p);
    if (std::strtod(s.c_str(), nullptr) == value) {
      if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
      }
      if (s == "-0") s = "0";
      return s;
    }
  }
  return fmt::format("{:.17f}", value);
}

// ---------------------------------------------------------------------------------------
// Parameters

std::string percent_decode(std::string_view text) {
  // Decodes form encoding, where '+' means a space. A '%' without two hex digits after it is
  // copied as it stands, so "a%20b+c%" becomes "a b c%" and bad input is not an error.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      int v = 0;
      std::from_chars(text.data() + i + 1, text.data() + i + 3, v, 16);
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

bool looks_like_form(const std::string& body) {
  return !body.empty() && body.front() != '{' && body.front() != '[' &&
         body.find('=') != std::string::npos;
}

// Splits on '&' and '=' before decoding, so an encoded %26 or %3D stays inside its value instead
// of starting a new pair. Empty pairs are skipped and a key without '=' gets an empty value:
// "a=1&&b" gives (a, 1) and (b, ""). Order and duplicates are kept.
void split_pairs(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(percent_decode(pair), std::string());
      } else {
        out.emplace_back(percent_decode(pair.substr(0, eq)), percent_decode(pair.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
}

// The signed payload: the query string and the form body as sent, concatenated, with the
// signature pair taken out wherever it stands. Also returns the signature found.
std::string without_signature(std::string_view raw, std::string& signature) {
  // Works on the raw text, because the client signed the encoded bytes; decoding and encoding
  // again could change them. "a=1&signature=ab&b=2" gives "a=1&b=2" and the signature ab. Empty
  // pairs drop out, and if the signature stands twice the last one is returned.
  std::string out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    if (pair.rfind("signature=", 0) == 0) {
      signature = percent_decode(pair.substr(10));
    } else if (!pair.empty()) {
      if (!out.empty()) out.push_back('&');
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    raw.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

// The first match wins. parse_params puts the query before the body, so a key sent in both takes
// its value from the query. The pointer refers into items and is valid only while items is
// unchanged.
const std::string* Params::find(std::string_view key) const {
  for (const auto& [k, v] : items) {
    if (k == key) return &v;
  }
  return nullptr;
}

Params parse_params(const RecordedRequest& req) {
  Params p;
  split_pairs(req.query, p.items);
  if (looks_like_form(req.body)) split_pairs(req.body, p.items);
  return p;
}

// Lowercase hex, two characters per byte, so 64 for SHA-256. authenticate lowers the received
// signature to compare it with this form.
std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[mac[i] >> 4]);
    out.push_back(hex[mac[i] & 15]);
  }
  return out;
}

// An absent key gives nullopt and a key sent empty gives an empty string; require refuses both.
std::optional<std::string> Ctx::get(std::string_view key) const {
  const std::string* v = params.find(key);
  if (!v) return std::nullopt;
  return *v;
}

std::string Ctx::require(std::string_view key) const {
  const std::string* v = params.find(key);
  if (!v || v->empty()) {
    throw ApiError(400, -1102,
                   fmt::format("Mandatory parameter '{}' was not sent, was empty/null, or malformed.", key));
  }
  return *v;
}

std::optional<std::int64_t> Ctx::get_int(std::string_view key) const {
  const std::string* v = params.find(key);
  if (!v) return std::nullopt;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole value must be one number: "12x", "", " 5" and "+5" are refused, and so is a number
  // beyond 64 bits, which from_chars reports through ec. A leading minus does pass, so callers
  // check the range themselves, as limit_param and the recvWindow test do.
  if (v->empty() || ec != std::errc() || ptr != v->data() + v->size()) {
    throw ApiError(400, -1100,
                   fmt::format("Illegal characters found in parameter '{}'; legal range is '^[0-9]{{1,20}}$'.", key));
  }
  return n;
}

// Letter case is ignored, so "TRUE" passes, but "1", "0" and an empty value are refused rather
// than read as a boolean.
std::optional<bool> Ctx::get_bool(std::string_view key) const {
  const std::string* v = params.find(key);
  if (!v) return std::nullopt;
  std::string lower;
  for (char c : *v) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "true") return true;
  if (lower == "false") return false;
  throw ApiError(400, -1116, fmt::format("Invalid {}.", key));
}

ScriptedResponse json_response(const Json& body, int status) {
  ScriptedResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json;charset=UTF-8");
  r.body = body.dump();
  return r;
}

ScriptedResponse error_response(int status, int code, std::string_view msg) {
  Json body;
  body["code"] = code;
  body["msg"] = msg;
  return json_response(body, status);
}

// ---------------------------------------------------------------------------------------
// The pipeline

namespace {

bool key_format_ok(const std::string& key) {
  return !key.empty() && key.size() <= 128 &&
         std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// An empty path or method in the fault matches anything. The path must otherwise be equal in full,
// with no prefix matching; the method is compared without regard to case.
bool fault_matches(const SimFault& f, const RecordedRequest& req) {
  if (!f.path.empty() && f.path != req.path) return false;
  if (!f.method.empty() && lower(f.method) != lower(req.method)) return false;
  return true;
}

// Serves at most one fault per request, the first in list order that matches and has no skips
// left. Each match that is still skipping uses up one skip and lets the search go on, so a later
// fault may serve the same request. Faults behind the one served are not reached and keep their
// skip.
std::optional<SimFault> take_fault(State& s, const RecordedRequest& req) {
  for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
    if (!fault_matches(*it, req)) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    // The copy is taken before the entry is counted down and perhaps erased. Returning straight
    // after the erase also means the invalid iterator is not used again. A fault with count 3
    // serves three requests and is then gone.
    SimFault f = *it;
    if (--it->count <= 0) s.faults.erase(it);
    ++s.counters.faults_served;
    return f;
  }
  return std::nullopt;
}

// API key, timestamp window and signature of a signed request.
void authenticate(State& s, Ctx& ctx, Security sec) {
  auto header = ctx.req.header("X-MBX-APIKEY");
  std::string key = header ? *header : std::string();
  if (!key_format_ok(key)) {
    ++s.counters.key_errors;
    throw ApiError(401, -2014, "API-key format invalid.");
  }
  // An unknown key and an IP-restricted one get the same refusal. The api_key is set on the
  // context only after this test, and a user_stream request is finished at that point: it needs no
  // timestamp or signature.
  auto found = s.keys.find(key);
  if (found == s.keys.end() || found->second.ip_restricted) {
    ++s.counters.key_errors;
    throw ApiError(401, -2015, "Invalid API-key, IP, or permissions for action.");
  }
  ctx.api_key = key;
  if (sec != Security::signed_) return;

  auto ts = ctx.get_int("timestamp");
  if (!ts) {
    throw ApiError(400, -1102,
                   "Mandatory parameter 'timestamp' was not sent, was empty/null, or malformed.");
  }
  // The window defaults to 5000 ms and may be 1 to 60000. With the server at 10000 and the
  // default, timestamps 5000 to 10999 pass, while 4999 and 11000 are refused. These tests come
  // before the signature, so a request that is both stale and wrongly signed gets -1021, not
  // -1022.
  std::int64_t recv_window = ctx.get_int("recvWindow").value_or(5000);
  if (recv_window > 60000 || recv_window <= 0) {
    throw ApiError(400, -1131, "recvWindow must be less than 60000");
  }
  // The exchange's rule: timestamp < serverTime + 1000 and serverTime - timestamp <= recvWindow.
  if (*ts >= ctx.now + 1000) {
    ++s.counters.timestamp_errors;
    throw ApiError(400, -1021, "Timestamp for this request was 1000ms ahead of the server's time.");
  }
  if (ctx.now - *ts > recv_window) {
    ++s.counters.timestamp_errors;
    throw ApiError(400, -1021, "Timestamp for this request is outside of the recvWindow.");
  }

  std::string sig_query, sig_body;
  std::string payload = without_signature(ctx.req.query, sig_query);
  // The two parts are joined with no '&' between them: query "a=1" and body "b=2" must be signed
  // as "a=1b=2". A JSON body does not enter the payload, just as parse_params takes no parameters
  // from it.
  if (looks_like_form(ctx.req.body)) payload += without_signature(ctx.req.body, sig_body);
  // A signature in the query is preferred over one in the body. Lowering it lets uppercase hex
  // pass.
  std::string given = lower(!sig_query.empty() ? sig_query : sig_body);
  if (given.empty()) {
    throw ApiError(400, -1102,
                   "Mandatory parameter 'signature' was not sent, was empty/null, or malformed.");
  }
  std::string expected = hmac_sha256_hex(found->second.secret, payload);
  // The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both sides
  // and would run past a shorter signature.
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    ++s.counters.bad_signatures;
    throw ApiError(400, -1022, "Signature for this request is not valid.");
  }
  ++s.counters.signed_ok;
}

// The gateway's part of a request: its weight, key, signature and timestamp. The refusal,
// when there is one.
std::optional<ScriptedResponse> admit(State& s, const Endpoint& ep, Ctx& ctx, std::int64_t now) {
  // Logging and weight come before authentication, so a request later refused for its key or
  // signature has been logged and has gone through the weight charge as well.
  log_request(s, ep, ctx, now);
  if (auto refused = charge_weight(s, ep, ctx, now)) return refused;
  try {
    if (ep.security == Security::user_stream || ep.security == Security::signed_) {
      authenticate(s, ctx, ep.security);
    }
  } catch (const ApiError& e) {
    return error_response(e.status, e.code, e.what());
  } catch (const std::exception& e) {
    return error_response(500, -1000, "An unknown error occured while processing the request.");
  }
  return std::nullopt;
}

// Turns whatever the endpoint throws into an answer, so an exception derived from std::exception
// does not escape into the server. State the handler changed before throwing is not rolled back
// here.
ScriptedResponse handle(State& s, const Endpoint& ep, Ctx& ctx) {
  try {
    return ep.handler(s, ctx);
  } catch (const ApiError& e) {
    return error_response(e.status, e.code, e.what());
  } catch (const std::exception& e) {
    return error_response(500, -1000, "An unknown error occured while processing the request.");
  }
}

ScriptedResponse process(State& s, const Endpoint& ep, const RecordedRequest& req, std::int64_t now) {
  // The empty api_key is filled in by authenticate, and stays empty for endpoints that need no
  // key. Refusals get the weight headers too, since those are added after either path.
  Ctx ctx{req, parse_params(req), {}, now};
  std::optional<ScriptedResponse> refused = admit(s, ep, ctx, now);
  ScriptedResponse r = refused ? std::move(*refused) : handle(s, ep, ctx);
  add_weight_headers(s, ep, r);
  return r;
}

// Taken by the gateway now, processed later (release_held_requests); answered with the
// fault's own answer, or with the gateway's refusal.
ScriptedResponse hold(State& s, const Endpoint& ep, const RecordedRequest& req, std::int64_t now,
                      const SimFault& fault) {
  // Weight, key, timestamp and signature are settled at arrival; only the endpoint's own work
  // waits. The admitted api_key is stored with the request, so its release needs no second check,
  // which a long hold would fail on the timestamp. A refused request is not queued, though it has
  // used up one count of the fault.
  Ctx ctx{req, parse_params(req), {}, now};
  if (std::optional<ScriptedResponse> refused = admit(s, ep, ctx, now)) {
    add_weight_headers(s, ep, *refused);
    return std::move(*refused);
  }
  s.held_requests.push_back(HeldRequest{ep, req, ctx.api_key, now + fault.hold.count()});
  if (fault.response || fault.drop) return fault_response(fault);
  // No answer of its own: the gateway handed the request on and got no answer in time, in the
  // futures API's documented form of an execution status that is unknown (it may still execute).
  return error_response(503, -1000, "Unknown error, please check your request or try again later.");
}

ScriptedResponse run(State& s, const Endpoint& ep, const RecordedRequest& req) {
  // The lock is held for the whole request, so requests run one at a time and the helpers called
  // from here rely on it instead of locking for themselves.
  std::lock_guard lk(s.mu);
  ++s.counters.rest_requests;
  std::int64_t now = s.now();
  // Held requests that are due run first, so this request sees their effects. The ban test comes
  // before take_fault, so a banned request does not use up a scripted fault.
  release_held_requests(s);
  if (auto banned = ban_refusal(s, ep, now)) return std::move(*banned);
  std::optional<SimFault> fault = take_fault(s, req);
  if (fault && fault->hold.count() > 0) return hold(s, ep, req, now, *fault);
  bool replaces = fault && (fault->response || fault->drop);
  // Here the request is answered without being logged, weighed or handed to the endpoint. With
  // after_processing it goes through process first and only its answer is replaced, which is how a
  // test gets an order that took effect but whose reply was lost.
  if (replaces && !fault->after_processing) return fault_response(*fault);

  ScriptedResponse r = process(s, ep, req, now);
  if (!fault) return r;
  if (replaces) return fault_response(*fault);
  // A fault with no answer of its own leaves the endpoint's real answer in place and changes only
  // how it is delivered.
  if (fault->delay.count() > 0) r.delay = fault->delay;
  if (fault->body_chunk > 0) {
    r.body_chunk = fault->body_chunk;
    r.body_chunk_interval = fault->body_chunk_interval;
  }
  if (fault->cut_body) cut_short(r);
  return r;
}

}  // namespace

// Runs what has fallen due by the time of the call, in list order and not by release_at: of two
// due entries, the one queued first goes first. Nothing here runs on a timer; a held request waits
// until this function is next called. The context carries the time of release, not of arrival.
void release_held_requests(State& s) {
  const std::int64_t now = s.now();
  while (!s.held_requests.empty()) {
    auto due = std::find_if(s.held_requests.begin(), s.held_requests.end(),
                            [&](const HeldRequest& h) { return h.release_at <= now; });
    if (due == s.held_requests.end()) return;
    // The entry leaves the list before its handler runs, and the search starts afresh each round,
    // so no iterator is kept across the call.
    HeldRequest held = std::move(*due);
    s.held_requests.erase(due);
    Ctx ctx{held.request, parse_params(held.request), held.api_key, now};
    handle(s, held.endpoint, ctx);  // nobody waits for its answer any more
  }
}

void cut_short(ScriptedResponse& r) {
  auto is_length = [](const std::pair<std::string, std::string>& h) {
    std::string name = h.first;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name == "content-length";
  };
  // The length is taken before the body is halved: a body of 101 bytes is announced as 101 and
  // sent as 50, so the client sees the connection end early. The header name is matched without
  // regard to case, and a length already present is left as it is.
  if (std::none_of(r.headers.begin(), r.headers.end(), is_length))
    r.headers.emplace_back("Content-Length", std::to_string(r.body.size()));
  r.body.resize(r.body.size() / 2);
  r.keep_alive = false;
}

// The fault must have drop or response set, as the callers check first; otherwise the dereference
// below would read an empty optional. A drop wins over everything else, so a delay or cut on the
// same fault has no effect.
ScriptedResponse fault_response(const SimFault& fault) {
  if (fault.drop) {
    ScriptedResponse r;
    r.drop_connection = true;
    return r;
  }
  ScriptedResponse r = *fault.response;
  if (fault.delay.count() > 0) r.delay = fault.delay;
  if (fault.body_chunk > 0) {
    r.body_chunk = fault.body_chunk;
    r.body_chunk_interval = fault.body_chunk_interval;
  }
  if (fault.cut_body) cut_short(r);
  return r;
}

WeightFn fixed_weight(int weight) {
  return [weight](const Ctx&) { return weight; };
}

WeightFn symbol_weight(int with_symbol, int without) {
  return [=](const Ctx& c) { return c.params.has("symbol") ? with_symbol : without; };
}

// A missing or empty symbol gives -1102 from require; a symbol without a book in this market gives
// -1121.
Book& book_of_request(State& s, const Ctx& c, SimMarket market) {
  std::string symbol = c.require("symbol");
  Book* b = s.book(market, symbol);
  if (!b) throw ApiError(400, -1121, "Invalid symbol.");
  return *b;
}

int limit_param(const Ctx& c, int def, int max) {
  auto v = c.get_int("limit");
  if (!v) return def;
  if (*v <= 0) throw ApiError(400, -1130, "Data sent for parameter 'limit' is not valid.");
  // Too large a limit is lowered to max without an error: limit=5000 with max 1000 gives 1000. The
  // minimum is taken in 64 bits, before the cast, so a huge value cannot wrap round in int.
  return static_cast<int>(std::min<std::int64_t>(*v, max));
}

void add_endpoint(State& s, Endpoint ep) {
  // The route's callback outlives this call, so it shares ownership of the endpoint. The State is
  // held by plain pointer and must live as long as the route can be called.
  auto shared = std::make_shared<const Endpoint>(std::move(ep));
  State* sp = &s;
  s.rest->route(shared->method, shared->path,
                [sp, shared](const RecordedRequest& req) { return run(*sp, *shared, req); });
}

}  // namespace quorvel::testing::sim

// ---------------------------------------------------------------------------------------
// Faults

namespace quorvel::testing {

// This and the modifiers after it return a changed copy and leave the original alone, so they can
// be chained and one fault can serve as a base for several.
SimFault SimFault::on(std::string p, std::string m) const {
  SimFault f = *this;
  f.path = std::move(p);
  f.method = std::move(m);
  return f;
}

SimFault SimFault::times(int n) const {
  SimFault f = *this;
  f.count = n;
  return f;
}

// With after(2) and times(3), the first two matching requests go through, the third to fifth get
// the fault, and then it is removed.
SimFault SimFault::after(int n) const {
  SimFault f = *this;
  f.skip = n;
  return f;
}

SimFault SimFault::processed() const {
  SimFault f = *this;
  f.after_processing = true;
  return f;
}

// The request is admitted now and executed once this time has passed. Combined with dropped(), the
// client loses the connection although the request still runs later. A hold of zero is no hold,
// because run tests for more than zero.
SimFault SimFault::held(std::chrono::milliseconds by) const {
  SimFault f = *this;
  f.hold = by;
  return f;
}

SimFault SimFault::cut() const {
  SimFault f = *this;
  f.cut_body = true;
  return f;
}

SimFault SimFault::rate_limited(std::optional<int> retry_after_s, SimMarket market) {
  SimFault f;
  // The limit in the text comes from the default options, not from those of a running simulator.
  // Only the answer is scripted; no request weight is touched.
  int limit = market == SimMarket::futures ? ExchangeSimOptions{}.futures_weight_limit
                                           : ExchangeSimOptions{}.spot_weight_limit;
  f.response = sim::error_response(429, -1003, sim::rate_limit_text(market, "127.0.0.1", limit));
  if (retry_after_s) f.response->headers.emplace_back("Retry-After", std::to_string(*retry_after_s));
  return f;
}

// Scripts the answer alone and records no ban, so once the fault's count is used up the next
// request is handled as usual.
SimFault SimFault::banned(std::int64_t until_ms, std::optional<int> retry_after_s, SimMarket market) {
  SimFault f;
  f.response = sim::error_response(418, -1003, sim::ban_text(market, "127.0.0.1", until_ms));
  if (retry_after_s) f.response->headers.emplace_back("Retry-After", std::to_string(*retry_after_s));
  return f;
}

SimFault SimFault::too_many_orders(SimMarket market) {
  SimFault f;
  f.response = sim::error_response(429, -1015, sim::order_count_text(market));
  return f;
}

SimFault SimFault::error(int http_status, int code, std::string msg) {
  SimFault f;
  f.response = sim::error_response(http_status, code, msg);
  return f;
}

// Gives a known code its usual status and text; any other code becomes a 400 with a generic
// message, so a test may use codes that are not in the table.
ScriptedResponse sim_error_response(int code) {
  struct Known {
    int code;
    int status;
    const char* msg;
  };
  static const Known known[] = {
      {-1000, 500, "An unknown error occured while processing the request."},
      {-1001, 503, "Internal error; unable to process your request. Please try again."},
      {-1003, 429,
       "Too many requests; current limit of IP(127.0.0.1) is 2400 requests per minute. Please use "
       "the websocket for live updates to avoid polling the API."},
      {-1013, 400, "Filter failure: LOT_SIZE"},
      {-1015, 429, "Too many new orders; current limit is 300 orders per TEN_SECONDS."},
      {-1021, 400, "Timestamp for this request is outside of the recvWindow."},
      {-1022, 400, "Signature for this request is not valid."},
      {-1102, 400, "Mandatory parameter 'symbol' was not sent, was empty/null, or malformed."},
      {-1111, 400, "Precision is over the maximum defined for this asset."},
      {-1121, 400, "Invalid symbol."},
      {-1125, 400, "This listenKey does not exist."},
      {-2010, 400, "Account has insufficient balance for requested action."},
      {-2011, 400, "Unknown order sent."},
      {-2014, 401, "API-key format invalid."},
      {-2015, 401, "Invalid API-key, IP, or permissions for action."},
      {-2019, 400, "Margin is insufficient."},
      {-2022, 400, "ReduceOnly Order is rejected."},
      {-2027, 400, "Exceeded the maximum allowable position at current leverage."},
      {-4003, 400, "Quantity less than or equal to zero."},
      {-4061, 400, "Order's position side does not match user's setting."},
      {-4164, 400, "Order's notional must be no smaller than 5 (unless you choose reduce only)."},
  };
  for (const auto& k : known) {
    if (k.code == code) return sim::error_response(k.status, k.code, k.msg);
  }
  return sim::error_response(400, code, "Simulated error.");
}

SimFault SimFault::exchange_error(int code) {
  SimFault f;
  f.response = sim_error_response(code);
  return f;
}

// An answer that is not JSON, for testing how a client copes with an error page where it expects a
// code and msg.
SimFault SimFault::html(int http_status) {
  SimFault f;
  ScriptedResponse r;
  r.status = http_status;
  r.headers.emplace_back("Content-Type", "text/html");
  r.body =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Binance</title>"
      "</head><body><h1>" +
      std::to_string(http_status) +
      " ERROR</h1><p>The request could not be satisfied.</p>"
      "<script src=\"/errorpages/error.js\"></script></body></html>\n";
  f.response = std::move(r);
  return f;
}

SimFault SimFault::slow_body(std::size_t chunk, std::chrono::milliseconds interval) {
  SimFault f;
  // A chunk of 0 would mean no chunking at all where the fault is applied, so the smallest slow
  // body goes out one byte at a time.
  f.body_chunk = chunk == 0 ? 1 : chunk;
  f.body_chunk_interval = interval;
  return f;
}

SimFault SimFault::delayed(std::chrono::milliseconds delay) {
  SimFault f;
  f.delay = delay;
  return f;
}

// Used alone, the request does not reach the endpoint. Add processed() to have it take effect
// before the connection is dropped.
SimFault SimFault::dropped() {
  SimFault f;
  f.drop = true;
  return f;
}

}  // namespace quorvel::testing
