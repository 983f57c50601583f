#pragma once
// The two JSON sources that record readers read from:
//   TextReader  - streams over JSON text (files, request and answer bodies); its failures
//                 end with " at line {} column {}", the place where it stopped;
//   ValueReader - walks an in-memory value (an element of a larger parsed answer); object
//                 members come in byte order of their keys and failures carry no position.
// Both offer the same operations, so a record reader is written once as a template over
// the source (see json/record.hpp). Each operation returns false on failure; the first
// failure is kept in error() and every later call is meaningless.
//
// Failure texts are our peers' exact texts, e.g. "invalid type: string \"5\", expected u64",
// "missing field `symbol`", "trailing characters at line 1 column 9".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::json {

// Arrays and objects nested deeper than this fail with "recursion limit exceeded". Readers
// of the core's settings, commands, signals and trade prices allow 128 levels; the readers
// of trades, orders and positions allow 127 (kExchangeRecordDepth), as do the paper
// account, on-chain and token readers.
inline constexpr int kMaxDepth = 128;
inline constexpr int kExchangeRecordDepth = 127;

struct ReadError {
  std::string message;
  std::size_t line = 0;  // 0: no position (in-memory values, or not yet placed)
  std::size_t column = 0;
  // The message, plus " at line {} column {}" when it has a position.
  std::string text() const;
};

enum class Shape : std::uint8_t { object, array };

class SimdReader;  // json/simd_reader.hpp

class TextReader {
 public:
  static constexpr bool kReadsInPlace = false;  // see json::read_record
  explicit TextReader(std::string_view text, int max_depth = kMaxDepth) noexcept
      : s_(text), max_depth_(max_depth) {}

  bool failed() const noexcept { return failed_; }
  const ReadError& error() const noexcept { return err_; }
  std::string error_text() const { return err_.text(); }

  // After the top-level value: only blanks, tabs, line feeds and carriage returns may
  // follow, else "trailing characters".
  bool finish();

  // One whole JSON value of the named kind at the current position. A text field of a
  // special form (a date) names its own expectation for the wrong-kind failure.
  bool read_string(std::string& out, std::string_view expected = "a string");
  bool read_bool(bool& out);
  bool read_f64(double& out);  // any JSON number
  bool read_i64(std::int64_t& out);
  bool read_u64(std::uint64_t& out);
  bool read_i32(std::int32_t& out);
  bool read_u32(std::uint32_t& out);
  bool read_u16(std::uint16_t& out);
  // For optional fields: when the next value is null, consumes it and sets was_null.
  bool take_null(bool& was_null);
  bool read_any(nlohmann::json& out);
  bool skip_value();
  // An unsigned 64-bit id given as a JSON number or as a decimal text.
  bool read_number_text(std::uint64_t& out);

  // Containers. begin_record accepts an object or an array (the two shapes of a record)
  // and otherwise fails with "invalid type: {}, expected {expected}".
  bool begin_record(std::string_view expected, Shape& shape);
  bool begin_array(std::string_view expected = "a sequence");
  bool begin_object(std::string_view expected = "a map");
  // Next element of the open array; more=false at its end.
  bool next_element(bool& more);
  // Next key of the open object; more=false at its end. The key stays valid until the next
  // read. Then call enter_member_value() and read the value, or skip_member_value().
  bool next_key(bool& more, std::string_view& key);
  bool enter_member_value();
  bool skip_member_value();
  // Closes the open container. With ok=false (a failure inside) it only tidies up and
  // places the pending failure; it then returns false.
  bool end_array(bool ok = true);
  bool end_object(bool ok = true);

  // A failure of the record layer (missing field, duplicate field, invalid length, ...).
  // It is placed where the enclosing container's reading stops.
  bool fail_custom(std::string message);

  // Position in the text (bytes consumed so far).
  std::size_t offset() const noexcept { return i_; }

 private:
  enum class NumKind : std::uint8_t { u64, i64, f64 };
  struct Number {
    NumKind kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
  };

  int peek_ws();  // skips whitespace; the next byte or -1 at the end
  bool fail_at(std::size_t index, std::string message);
  bool fail_here(std::string message) { return fail_at(i_, std::move(message)); }
  bool fail_peek(std::string message);
  bool fail_invalid_type(std::string_view expected);
  bool parse_ident(std::string_view rest);
  bool parse_number(Number& out);
  bool skip_number();
  bool parse_str(std::string* out);  // after the opening quote
  bool parse_escape(std::string* out);
  bool decode_hex(std::uint16_t& out);
  template <class T>
  bool read_integer(T& out, std::string_view type_name);
  bool enter_container();
  bool begin_container(char open, std::string_view expected);
  // Moves to the next member of the open array or object: `more` false at its closing
  // bracket, else `c` is the member's first byte.
  bool step_to_next(char open, char close, std::string_view eof_text, std::string_view comma_text,
                    bool& more, int& c);
  void end_seq_quietly();
  void end_map_quietly();
  void place_pending();

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  int max_depth_;
  bool failed_ = false;
  bool pending_ = false;  // failed with a custom failure not yet placed
  ReadError err_;
  std::string scratch_;
};

class ValueReader {
 public:
  static constexpr bool kReadsInPlace = false;
  explicit ValueReader(const nlohmann::json& value) noexcept : cur_(&value) {}

  bool failed() const noexcept { return failed_; }
  const ReadError& error() const noexcept { return err_; }
  std::string error_text() const { return err_.text(); }

  bool read_string(std::string& out, std::string_view expected = "a string");
  bool read_bool(bool& out);
  bool read_f64(double& out);
  bool read_i64(std::int64_t& out);
  bool read_u64(std::uint64_t& out);
  bool read_i32(std::int32_t& out);
  bool read_u32(std::uint32_t& out);
  bool read_u16(std::uint16_t& out);
  bool take_null(bool& was_null);
  bool read_any(nlohmann::json& out);
  bool skip_value() { return true; }
  bool read_number_text(std::uint64_t& out);

  bool begin_record(std::string_view expected, Shape& shape);
  bool begin_array(std::string_view expected = "a sequence");
  bool begin_object(std::string_view expected = "a map");
  bool next_element(bool& more);
  bool next_key(bool& more, std::string_view& key);
  bool enter_member_value() { return true; }
  bool skip_member_value() { return true; }
  // An array with elements left over fails with
  // "invalid length {}, expected fewer elements in array".
  bool end_array(bool ok = true);
  bool end_object(bool ok = true);
  bool fail_custom(std::string message);

 private:
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::object_t::const_iterator it;
    std::size_t index;
  };
  bool fail_invalid_type(std::string_view expected);
  template <class T>
  bool read_integer(T& out, std::string_view type_name);

  const nlohmann::json* cur_;
  std::vector<Frame> frames_;
  bool failed_ = false;
  ReadError err_;
};

// How a found value is named in "invalid type: {}, expected {}" texts: null,
// boolean `true`, integer `5`, floating point `5.0`, string "x", sequence, map.
std::string describe_value(const nlohmann::json& v);
// A text as our peers quote it in error messages: "x", with \" \\ \n \r \t \0 escaped.
std::string quote_for_error(std::string_view s);

// parse_number_text on an already read value: a whole number from 0 to 2^64-1, or a text
// of decimal digits with an optional leading '+'. Errors: "Invalid number",
// "Expected string or number", "cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type".
bool number_from_value(const nlohmann::json& v, std::uint64_t& out, std::string& error);
bool number_from_text(std::string_view text, std::uint64_t& out, std::string& error);

}  // namespace quorvel::json
