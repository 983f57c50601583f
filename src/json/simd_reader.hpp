#pragma once
// SimdReader: the third source of record readers (beside TextReader and ValueReader), over a
// text parsed by simdjson. It offers the same operations and takes members in document
// order, as TextReader does, so a record reader written once reads the same record from it.
// It keeps no failure text: parse_text_fast reads a text with it and, when anything fails,
// reads the text again with TextReader, whose result and failure texts are the ones returned.
// So the exchange answers on the hot paths keep their exact texts and positions.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/simd.hpp"

namespace quorvel::json {

class SimdReader {
 public:
  // Only parse_text_fast reads with it, into fresh values, and it drops everything read when
  // anything fails: records are filled in place (see json::read_record).
  static constexpr bool kReadsInPlace = true;

  explicit SimdReader(simdjson::dom::element root) noexcept : cur_(root) {}

  bool failed() const noexcept { return failed_; }
  // Whether an integer 0 was taken as a value: it may have been written -0, which the text
  // reader takes as a float (see simd.hpp).
  bool saw_zero() const noexcept { return saw_zero_; }

  bool read_string(std::string& out, std::string_view = "a string") {
    std::string_view s;
    if (failed_ || cur_.get_string().get(s) != simdjson::SUCCESS) return fail();
    out.assign(s.data(), s.size());
    return true;
  }
  // An optional text (most fields of the exchange's records) with one look at the kind.
  bool read_optional_string(std::optional<std::string>& out) {
    if (failed_) return false;
    switch (cur_.type()) {
      case element_type::NULL_VALUE: out.reset(); return true;
      case element_type::STRING: {
        const std::string_view s = cur_.get_string().value_unsafe();
        if (out) {
          out->assign(s.data(), s.size());
        } else {
          out.emplace(s.data(), s.size());
        }
        return true;
      }
      default: return fail();
    }
  }
  bool read_bool(bool& out) {
    if (failed_ || cur_.type() != element_type::BOOL) return fail();
    out = cur_.get_bool().value_unsafe();
    return true;
  }
  bool read_f64(double& out) {
    if (failed_) return false;
    switch (cur_.type()) {
      case element_type::DOUBLE: out = cur_.get_double().value_unsafe(); return true;
      case element_type::INT64: {
        const std::int64_t v = cur_.get_int64().value_unsafe();
        if (v == 0) saw_zero_ = true;
        out = static_cast<double>(v);
        return true;
      }
      case element_type::UINT64: out = static_cast<double>(cur_.get_uint64().value_unsafe()); return true;
      default: return fail();
    }
  }
  bool read_i64(std::int64_t& out) { return read_integer(out); }
  bool read_u64(std::uint64_t& out) { return read_integer(out); }
  bool read_i32(std::int32_t& out) { return read_integer(out); }
  bool read_u32(std::uint32_t& out) { return read_integer(out); }
  bool take_null(bool& was_null) {
    if (failed_) return false;
    was_null = cur_.type() == element_type::NULL_VALUE;
    return true;
  }
  bool read_any(nlohmann::json& out) {
    if (failed_) return false;
    simd::to_value(cur_, out, saw_zero_);
    return true;
  }
  // The parser has checked every value already.
  bool skip_value() { return !failed_; }
  bool read_number_text(std::uint64_t& out) {
    if (failed_) return false;
    switch (cur_.type()) {
      case element_type::INT64: {
        const std::int64_t v = cur_.get_int64().value_unsafe();
        if (v < 0) return fail();
        if (v == 0) saw_zero_ = true;
        out = static_cast<std::uint64_t>(v);
        return true;
      }
      case element_type::UINT64: out = cur_.get_uint64().value_unsafe(); return true;
      case element_type::STRING: {
        std::string error;
        std::string_view s = cur_.get_string().value_unsafe();
        return number_from_text(s, out, error) || fail();
      }
      default: return fail();
    }
  }

  bool begin_record(std::string_view, Shape& shape) {
    if (failed_) return false;
    const element_type t = cur_.type();
    if (t == element_type::OBJECT) {
      shape = Shape::object;
      return open_object();
    }
    if (t == element_type::ARRAY) {
      shape = Shape::array;
      return open_array();
    }
    return fail();
  }
  bool begin_array(std::string_view = "a sequence") {
    if (failed_ || cur_.type() != element_type::ARRAY) return fail();
    return open_array();
  }
  // Elements of the array opened last (read_list reserves room for them).
  std::size_t array_length() const noexcept { return frames_.back().length; }
  bool begin_object(std::string_view = "a map") {
    if (failed_ || cur_.type() != element_type::OBJECT) return fail();
    return open_object();
  }
  bool next_element(bool& more) {
    if (failed_) return false;
    Frame& f = frames_.back();
    more = f.element != f.elements_end;
    if (more) {
      cur_ = *f.element;
      ++f.element;
    }
    return true;
  }
  bool next_key(bool& more, std::string_view& key) {
    if (failed_) return false;
    Frame& f = frames_.back();
    more = f.member != f.members_end;
    if (more) {
      key = f.member.key();
      cur_ = f.member.value();
      ++f.member;
    }
    return true;
  }
  bool enter_member_value() { return !failed_; }
  bool skip_member_value() { return !failed_; }
  // An array with elements left after a record's last field fails, as the text reader's
  // "trailing characters" does.
  bool end_array(bool ok = true) {
    const bool rest = frames_.back().element != frames_.back().elements_end;
    frames_.pop_back();
    if (!ok || failed_) return false;
    return !rest || fail();
  }
  bool end_object(bool ok = true) {
    frames_.pop_back();
    return ok && !failed_;
  }
  bool fail_custom(std::string) { return fail(); }

 private:
  using element_type = simdjson::dom::element_type;

  struct Frame {
    simdjson::dom::array::iterator element, elements_end;
    simdjson::dom::object::iterator member, members_end;
    std::size_t length = 0;
  };

  bool fail() {
    failed_ = true;
    return false;
  }
  bool open_array() {
    simdjson::dom::array a = cur_.get_array().value_unsafe();
    Frame& f = frames_.emplace_back();
    f.element = a.begin();
    f.elements_end = a.end();
    f.length = a.size();
    return true;
  }
  bool open_object() {
    simdjson::dom::object o = cur_.get_object().value_unsafe();
    Frame& f = frames_.emplace_back();
    f.member = o.begin();
    f.members_end = o.end();
    return true;
  }
  // As the text reader reads integers: a whole number in the type's range; a float fails.
  template <class T>
  bool read_integer(T& out) {
    if (failed_) return false;
    switch (cur_.type()) {
      case element_type::INT64: {
        const std::int64_t v = cur_.get_int64().value_unsafe();
        if (v == 0) saw_zero_ = true;
        if constexpr (std::is_unsigned_v<T>) {
          if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return fail();
        } else {
          if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return fail();
        }
        out = static_cast<T>(v);
        return true;
      }
      case element_type::UINT64: {
        const std::uint64_t v = cur_.get_uint64().value_unsafe();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail();
        out = static_cast<T>(v);
        return true;
      }
      default: return fail();
    }
  }

  simdjson::dom::element cur_;
  std::vector<Frame> frames_;
  bool failed_ = false;
  bool saw_zero_ = false;
};

inline bool read_value(SimdReader& in, std::optional<std::string>& v) { return in.read_optional_string(v); }

// parse_text with the fast road first: the text is read with SimdReader and, when that fails
// or the text may hold a -0 it read as an integer, again with TextReader. The result is always
// the one parse_text gives; only its cost differs. Needs read_value(SimdReader&, T&).
namespace detail {
template <class T, class Text>
Result<T> parse_text_fast(const Text& text, int max_depth) {
  // A text larger than the parser a thread keeps would need buffers of its own (about ten
  // times its size, fresh pages each time): the text reader is as fast there and keeps
  // nothing.
  if (max_depth >= static_cast<int>(simd::kMaxDepth) && text.size() <= simd::kKeptCapacity) {
    simd::Parsed parsed(text);
    if (parsed.ok()) {
      SimdReader in(parsed.root());
      T value{};
      if (read_value(in, value) && !(in.saw_zero() && simd::has_negative_zero(text))) return value;
    }
  }
  return parse_text<T>(text, max_depth);
}
}  // namespace detail

template <class T>
Result<T> parse_text_fast(std::string_view text, int max_depth = kMaxDepth) {
  return detail::parse_text_fast<T>(text, max_depth);
}
// The same; an answer body held in a std::string is parsed without a copy when it can be.
template <class T>
Result<T> parse_text_fast(const std::string& text, int max_depth = kMaxDepth) {
  return detail::parse_text_fast<T>(text, max_depth);
}

}  // namespace quorvel::json
