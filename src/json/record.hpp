#pragma once
// Reading records: the conventions every record reader of the core follows.
//
// A record is read from an object (matched by key, members in the order they come) or from
// an array (the field values in declared order). Keys are compared byte for byte after
// escapes are resolved; a key that no field accepts is skipped with its whole value; a field
// given twice (under its key or an alias, a null included) fails with
// "duplicate field `{}`"; at the end of the object the first missing required field in
// declared order fails with "missing field `{}`". An array that ends before a field without
// a default fails with "invalid length {}, expected {array text}"; a longer array fails
// with "trailing characters" (text) or "invalid length {}, expected fewer elements in array"
// (in-memory value). Any other value fails with "invalid type: {}, expected {record text}".
// Nothing of a partly read record reaches the caller.
//
// Field kinds by C++ type (json::read_value): std::string (a JSON string only), bool,
// double (any JSON number), std::int64_t / std::uint64_t / std::int32_t / std::uint32_t /
// std::uint16_t
// (whole numbers in range only), std::optional<T> (null or missing gives none),
// nlohmann::json (any value), std::vector<T> (a JSON array), std::map<std::string, T>
// (a JSON object; a repeated key replaces the earlier entry), and any record type R for
// which `bool read_value(json::TextReader&, R&)` / `(json::ValueReader&, R&)` are declared
// in R's namespace.
//
// Usage, for a record:
//
//   // futures_order.cpp
//   constexpr json::Field kFields[] = {
//       {"orderId"}, {"symbol"}, ...,
//       {"cumQuote", json::Presence::optional, "cummulativeQuoteQty"},
//       ...,
//       {"clientOrderId", json::Presence::defaulted},  // may be left off an array's end
//   };
//   constexpr json::RecordSpec kSpec{"struct FuturesOrder",
//                                    "struct FuturesOrder with 15 elements", kFields};
//
//   template <class Src>
//   bool read_field(Src& in, FuturesOrder& o, std::size_t field) {
//     switch (field) {
//       case 0: return in.read_number_text(o.orderId);
//       case 1: return json::read_value(in, o.symbol);
//       ...
//     }
//     return false;
//   }
//   bool read_value(json::TextReader& in, FuturesOrder& o) {
//     return json::read_record(in, kSpec, o, read_field<json::TextReader>);
//   }
//   bool read_value(json::ValueReader& in, FuturesOrder& o) {
//     return json::read_record(in, kSpec, o, read_field<json::ValueReader>);
//   }
//   Result<std::vector<FuturesOrder>> parse_futures_orders(std::string_view text) {
//     return json::parse_text<std::vector<FuturesOrder>>(text);
//   }
//
// Fields start from the record's default member values: a defaulted field that is not
// given keeps its default.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "json/reader.hpp"

namespace quorvel::json {

enum class Presence : std::uint8_t {
  required,   // missing: "missing field `{}`"; must stand in an array
  optional,   // missing or null: none; must stand in an array (null allowed there)
  defaulted,  // missing, or beyond an array's end: keeps the record's default value
};

struct Field {
  std::string_view key;  // written key, named by every error
  Presence presence = Presence::required;
  std::string_view alias1 = {};
  std::string_view alias2 = {};
};

struct RecordSpec {
  constexpr RecordSpec(std::string_view record, std::string_view array, std::span<const Field> f)
      : record_text(record), array_text(array), fields(f), slots(slots_of(f)) {}

  std::string_view record_text;  // "struct FuturesOrder"
  std::string_view array_text;   // "struct FuturesOrder with 15 elements"
  std::span<const Field> fields;
  // The field each key and alias hashes to (name_bit): kNoField where none does, kShared where
  // names of two fields do. So most keys are settled by one comparison, the keys a record
  // skips mostly by none.
  static constexpr std::int8_t kNoField = -1;
  static constexpr std::int8_t kShared = -2;
  std::array<std::int8_t, 64> slots;

  static constexpr unsigned name_bit(std::string_view name) {
    return static_cast<unsigned>(name.size() * 7 + static_cast<unsigned char>(name.front()) * 3 +
                                 static_cast<unsigned char>(name.back())) & 63u;
  }
  static constexpr std::array<std::int8_t, 64> slots_of(std::span<const Field> fields) {
    std::array<std::int8_t, 64> out{};
    out.fill(kNoField);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      for (std::string_view name : {f.key, f.alias1, f.alias2}) {
        if (name.empty()) continue;
        std::int8_t& slot = out[name_bit(name)];
        if (slot == kNoField) {
          slot = static_cast<std::int8_t>(i);
        } else if (slot != static_cast<std::int8_t>(i)) {
          slot = kShared;
        }
      }
    }
    return out;
  }

  // Index of the field that accepts `key`, or -1.
  int find(std::string_view key) const {
    if (key.empty()) return -1;
    const std::int8_t slot = slots[name_bit(key)];
    if (slot == kNoField) return -1;
    if (slot >= 0) return accepts(fields[static_cast<std::size_t>(slot)], key) ? slot : -1;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (accepts(fields[i], key)) return static_cast<int>(i);
    return -1;
  }
  static bool accepts(const Field& f, std::string_view key) {
    return same_key(f.key, key) || same_key(f.alias1, key) || same_key(f.alias2, key);
  }
  // Keys are short: compared a word at a time in place rather than through a call to memcmp
  // (the last word overlaps the one before it).
  static bool same_key(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size() || n == 0) return false;
    if (n >= 8) {
      for (std::size_t i = 0; i + 8 < n; i += 8)
        if (word<std::uint64_t>(a, i) != word<std::uint64_t>(b, i)) return false;
      return word<std::uint64_t>(a, n - 8) == word<std::uint64_t>(b, n - 8);
    }
    if (n >= 4) {
      return word<std::uint32_t>(a, 0) == word<std::uint32_t>(b, 0) &&
             word<std::uint32_t>(a, n - 4) == word<std::uint32_t>(b, n - 4);
    }
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  template <class W>
  static W word(std::string_view s, std::size_t at) {
    W w;
    std::memcpy(&w, s.data() + at, sizeof w);
    return w;
  }
  // Elements an array must hold: up to the last field without a default.
  constexpr std::size_t min_array_length() const {
    std::size_t need = 0;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].presence != Presence::defaulted) need = i + 1;
    return need;
  }
};

namespace detail {

// The body of read_record: reads the fields into `rec`, which holds the record's defaults.
template <class Src, class R, class ReadField>
bool read_record_fields(Src& in, const RecordSpec& spec, R& rec, ReadField& read_field) {
  Shape shape;
  if (!in.begin_record(spec.record_text, shape)) return false;
  bool ok = true;
  if (shape == Shape::object) {
    std::uint64_t seen = 0;
    for (;;) {
      bool more = false;
      std::string_view key;
      if (!in.next_key(more, key)) {
        ok = false;
        break;
      }
      if (!more) break;
      const int idx = spec.find(key);
      if (idx < 0) {
        if (!in.skip_member_value()) {
          ok = false;
          break;
        }
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << idx;
      if (seen & bit) {
        in.fail_custom(fmt::format("duplicate field `{}`", spec.fields[idx].key));
        ok = false;
        break;
      }
      seen |= bit;
      if (!in.enter_member_value() ||
          !read_field(in, rec, static_cast<std::size_t>(idx))) {
        ok = false;
        break;
      }
    }
    if (ok) {
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (spec.fields[i].presence == Presence::required && !(seen & (std::uint64_t{1} << i))) {
          in.fail_custom(fmt::format("missing field `{}`", spec.fields[i].key));
          ok = false;
          break;
        }
      }
    }
    if (!in.end_object(ok)) return false;
  } else {
    const std::size_t need = spec.min_array_length();
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      bool more = false;
      if (!in.next_element(more)) {
        ok = false;
        break;
      }
      if (!more) {
        if (i < need) {
          in.fail_custom(fmt::format("invalid length {}, expected {}", i, spec.array_text));
          ok = false;
        }
        break;
      }
      if (!read_field(in, rec, i)) {
        ok = false;
        break;
      }
    }
    if (!in.end_array(ok)) return false;
  }
  return true;
}

}  // namespace detail

template <class Src, class R, class ReadField>
bool read_record(Src& in, const RecordSpec& spec, R& out, ReadField&& read_field) {
  // A source whose readings start from fresh values and are thrown away whole on any
  // failure (SimdReader) fills the record in place; the others build it aside, so a failure
  // leaves `out` as it was.
  if constexpr (Src::kReadsInPlace) {
    return detail::read_record_fields(in, spec, out, read_field);
  } else {
    R rec{};
    if (!detail::read_record_fields(in, spec, rec, read_field)) return false;
    out = std::move(rec);
    return true;
  }
}

// ---- field kinds ---------------------------------------------------------------------

template <class Src> bool read_value(Src& in, std::string& v) { return in.read_string(v); }
template <class Src> bool read_value(Src& in, bool& v) { return in.read_bool(v); }
template <class Src> bool read_value(Src& in, double& v) { return in.read_f64(v); }
template <class Src> bool read_value(Src& in, std::int64_t& v) { return in.read_i64(v); }
template <class Src> bool read_value(Src& in, std::uint64_t& v) { return in.read_u64(v); }
template <class Src> bool read_value(Src& in, std::int32_t& v) { return in.read_i32(v); }
template <class Src> bool read_value(Src& in, std::uint32_t& v) { return in.read_u32(v); }
template <class Src> bool read_value(Src& in, std::uint16_t& v) { return in.read_u16(v); }
template <class Src> bool read_value(Src& in, nlohmann::json& v) { return in.read_any(v); }

template <class Src, class T>
bool read_value(Src& in, std::optional<T>& v);
template <class Src, class T, class A>
bool read_value(Src& in, std::vector<T, A>& v);
template <class Src, class T, class C, class A>
bool read_value(Src& in, std::map<std::string, T, C, A>& v);

// A JSON array, each element read by read_elem(in, T&). The whole list or nothing.
template <class Src, class T, class A, class ReadElem>
bool read_list(Src& in, std::vector<T, A>& out, ReadElem&& read_elem) {
  if (!in.begin_array("a sequence")) return false;
  std::vector<T, A> items;
  // A source that knows the length of the array says so.
  if constexpr (requires { in.array_length(); }) items.reserve(in.array_length());
  bool ok = true;
  for (;;) {
    bool more = false;
    if (!in.next_element(more)) {
      ok = false;
      break;
    }
    if (!more) break;
    // Read in place: a failure drops the whole list anyway.
    if (!read_elem(in, items.emplace_back())) {
      ok = false;
      break;
    }
  }
  if (!in.end_array(ok)) return false;
  out = std::move(items);
  return true;
}

// A JSON object whose values are read by read_elem(in, T&); a later key replaces an
// earlier equal one.
template <class Src, class Map, class ReadElem>
bool read_map(Src& in, Map& out, ReadElem&& read_elem) {
  if (!in.begin_object("a map")) return false;
  Map items;
  bool ok = true;
  for (;;) {
    bool more = false;
    std::string_view key_view;
    if (!in.next_key(more, key_view)) {
      ok = false;
      break;
    }
    if (!more) break;
    std::string key(key_view);
    typename Map::mapped_type item{};
    if (!in.enter_member_value() || !read_elem(in, item)) {
      ok = false;
      break;
    }
    items.insert_or_assign(std::move(key), std::move(item));
  }
  if (!in.end_object(ok)) return false;
  out = std::move(items);
  return true;
}

template <class Src, class T>
bool read_value(Src& in, std::optional<T>& v) {
  bool was_null = false;
  if (!in.take_null(was_null)) return false;
  if (was_null) {
    v.reset();
    return true;
  }
  // Read in place; a failure leaves nothing (the record holding it is dropped anyway).
  if (!read_value(in, v.emplace())) {
    v.reset();
    return false;
  }
  return true;
}

template <class Src, class T, class A>
bool read_value(Src& in, std::vector<T, A>& v) {
  return read_list(in, v, [](Src& s, T& e) { return read_value(s, e); });
}

template <class Src, class T, class C, class A>
bool read_value(Src& in, std::map<std::string, T, C, A>& v) {
  return read_map(in, v, [](Src& s, T& e) { return read_value(s, e); });
}

// ---- whole documents -----------------------------------------------------------------

// Reads one T from the whole text (nothing but whitespace after it); the error text ends
// with " at line {} column {}".
template <class T, class ReadFn>
Result<T> parse_text_with(std::string_view text, ReadFn&& read, int max_depth = kMaxDepth) {
  TextReader in(text, max_depth);
  T value{};
  if (!read(in, value) || !in.finish()) return fail(in.error_text());
  return value;
}

template <class T>
Result<T> parse_text(std::string_view text, int max_depth = kMaxDepth) {
  return parse_text_with<T>(text, [](TextReader& in, T& v) { return read_value(in, v); },
                            max_depth);
}

// Reads one T from an in-memory value; errors carry no position.
template <class T, class ReadFn>
Result<T> from_value_with(const nlohmann::json& value, ReadFn&& read) {
  ValueReader in(value);
  T out{};
  if (!read(in, out)) return fail(in.error_text());
  return out;
}

template <class T>
Result<T> from_value(const nlohmann::json& value) {
  return from_value_with<T>(value, [](ValueReader& in, T& v) { return read_value(in, v); });
}

// The whole text as an in-memory value (objects keep the last of two equal keys).
Result<nlohmann::json> parse_value(std::string_view text, int max_depth = kMaxDepth);

// parse_number_text: reads the JSON value at the reader's position as an unsigned 64-bit
// integer given as a number or a decimal text (see number_from_value).
template <class Src>
bool parse_number_text(Src& in, std::uint64_t& out) {
  return in.read_number_text(out);
}

}  // namespace quorvel::json
