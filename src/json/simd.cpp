/*
 * Reads JSON text through a simdjson DOM parser kept per thread and copies parsed elements into
 * nlohmann values. Constructing a Parsed borrows the thread's parser, or makes its own when that
 * is busy or the text is large, and the destructor hands a borrowed one back. A failed step just
 * leaves ok_ false. has_negative_zero scans the raw text because the parsed integer no longer
 * shows its sign.
 */
#include "json/simd.hpp"

#include <cstring>
#include <string>

namespace quorvel::json::simd {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

constexpr std::size_t kFirstCapacity = std::size_t{1} << 14;

struct ThreadParser {
  simdjson::dom::parser parser;
  bool busy = false;
  bool ready = false;
};

thread_local ThreadParser t_parser;

// Allocating up front is what puts kMaxDepth in force; simdjson's default limit is 1024 levels.
bool prepare(simdjson::dom::parser& parser) {
  return parser.allocate(kFirstCapacity, kMaxDepth) == simdjson::SUCCESS;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Parsed::Parsed(std::string_view text) : Parsed(text, false) {}

// A std::string that has room for the parser's padding behind its text is read where it is,
// as simdjson reads strings itself; otherwise the text is copied into the parser's buffer.
Parsed::Parsed(const std::string& text)
    : Parsed(std::string_view(text), text.capacity() - text.size() >= simdjson::SIMDJSON_PADDING) {}

Parsed::Parsed(std::string_view text, bool padded) {
  if (!t_parser.busy && text.size() <= kKeptCapacity) {
    if (!t_parser.ready) t_parser.ready = prepare(t_parser.parser);
    if (!t_parser.ready) return;
    // Set only after prepare succeeded, so a failed allocation is tried again by the next Parsed.
    // The destructor clears the flag of the thread it runs on, so a Parsed must die on the thread
    // that made it.
    t_parser.busy = true;
    leased_ = true;
    parser_ = &t_parser.parser;
  } else {
    own_ = std::make_unique<simdjson::dom::parser>();
    if (!prepare(*own_)) return;
    parser_ = own_.get();
  }
  // simdjson may read past the end of the text, so without padding behind it the parser must copy
  // first.
  auto parsed = parser_->parse(text.data(), text.size(), /*realloc_if_needed=*/!padded);
  if (parsed.error() != simdjson::SUCCESS) return;
  root_ = parsed.value_unsafe();
  ok_ = true;
}

Parsed::~Parsed() {
  if (leased_) t_parser.busy = false;
}

// Jumps from one minus sign to the next: in [-0.5,-0] the first is passed over for its point, the
// second counts because ']' follows.
bool has_negative_zero(std::string_view text) noexcept {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const void* hit = std::memchr(p, '-', static_cast<std::size_t>(end - p));
    if (hit == nullptr) return false;
    p = static_cast<const char*>(hit) + 1;
    if (p < end && *p == '0') {
      const char* next = p + 1;
      if (next == end || !(is_digit(*next) || *next == '.' || *next == 'e' || *next == 'E'))
        return true;
    }
  }
  return false;
}

// Recurses once per nesting level. saw_zero is set but never cleared, so one flag serves the whole
// tree.
void to_value(element e, nlohmann::json& out, bool& saw_zero) {
  switch (e.type()) {
    case element_type::ARRAY: {
      out = nlohmann::json::array();
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      const simdjson::dom::array list = e.get_array().value_unsafe();
      for (element child : list) {
        items.emplace_back();
        to_value(child, items.back(), saw_zero);
      }
      return;
    }
    case element_type::OBJECT: {
      out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      const simdjson::dom::object object = e.get_object().value_unsafe();
      for (auto member : object) {
        // operator[] keeps one entry per key: a later equal key replaces the value.
        to_value(member.value, members[std::string(member.key)], saw_zero);
      }
      return;
    }
    case element_type::INT64: {
      const std::int64_t v = e.get_int64().value_unsafe();
      if (v < 0) {
        out = v;
      } else {
        if (v == 0) saw_zero = true;
        // simdjson reports INT64 for whatever fits, so 5 arrives signed; the cast makes nlohmann
        // store it as unsigned.
        out = static_cast<std::uint64_t>(v);
      }
      return;
    }
    case element_type::UINT64: out = e.get_uint64().value_unsafe(); return;
    case element_type::DOUBLE: out = e.get_double().value_unsafe(); return;
    case element_type::STRING: {
      std::string_view s = e.get_string().value_unsafe();
      out = std::string(s);
      return;
    }
    case element_type::BOOL: out = e.get_bool().value_unsafe(); return;
    case element_type::NULL_VALUE: out = nullptr; return;
  }
}

}  // namespace quorvel::json::simd
