#pragma once
// simdjson's DOM parser, for the hot paths: exchange answers read into records and market
// stream frames. It is only ever a fast road to the result the exact readers give: a text
// it refuses is read again by the exact reader (TextReader, or nlohmann for whole values),
// which then succeeds or fails with its own texts. So it must never accept a text the exact
// reader refuses, and what it reads must equal what the exact reader reads:
//   - nesting: it accepts at most kMaxDepth levels, no more than any reader allows;
//   - "-0": it reads the integer literal -0 as the integer 0, where our readers see a float,
//     so callers that used an integer zero ask has_negative_zero() before trusting it;
//   - everything else (UTF-8, escapes, numbers, white space, trailing text) it checks as
//     strictly as the exact readers, or refuses (a byte order mark, integers above 2^64-1,
//     numbers out of a double's range), which is safe.
// Include this header only where the parse is done: simdjson.h is large.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace quorvel::json::simd {

// Levels of nesting the fast parser accepts; readers that allow more read deeper texts
// through their exact road.
inline constexpr std::size_t kMaxDepth = 127;

// The largest text a thread's own parser reads. Its buffers come to about ten times the text
// and stay with the thread; a larger text gets a parser of its own, freed after the reading.
inline constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;

// One parsed text. Each thread reuses one parser; a parse made while that one is in use (a
// parse inside a reading), or of a text larger than kKeptCapacity, takes a parser of its own.
// The root and every element taken from it are valid while the Parsed lives.
class Parsed {
 public:
  explicit Parsed(std::string_view text);
  // Without a copy when the string's capacity leaves room for the parser's padding.
  explicit Parsed(const std::string& text);
  ~Parsed();
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  bool ok() const noexcept { return ok_; }
  simdjson::dom::element root() const noexcept { return root_; }

 private:
  Parsed(std::string_view text, bool padded);

  simdjson::dom::parser* parser_ = nullptr;
  std::unique_ptr<simdjson::dom::parser> own_;
  bool leased_ = false;
  bool ok_ = false;
  simdjson::dom::element root_;
};

// Whether the text may hold the integer literal -0 (a "-0" not followed by a digit, a
// point or an exponent). Strings are not told apart: a "-0" inside one also counts, which
// only costs the exact road.
bool has_negative_zero(std::string_view text) noexcept;

// The element as an in-memory value, as our readers build it: a non-negative integer is
// unsigned, a negative one signed; of two equal keys the later one stays. Sets saw_zero
// when an integer 0 was met (it may have been written -0).
void to_value(simdjson::dom::element element, nlohmann::json& out, bool& saw_zero);

}  // namespace quorvel::json::simd
