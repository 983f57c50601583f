#include "json/document.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/simd.hpp"

namespace quorvel::json {

namespace {

// nlohmann's SAX events built into a value as its own parser builds it, with one change:
// opening a container one level deeper than allowed stops the parse. nlohmann's parser
// itself keeps no call stack per level, so the stop comes before anything deep exists.
class BoundedBuilder {
 public:
  BoundedBuilder(nlohmann::json& root, int max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(std::int64_t v) { return put(v) != nullptr; }
  bool number_unsigned(std::uint64_t v) { return put(v) != nullptr; }
  bool number_float(double v, const std::string&) { return put(v) != nullptr; }
  bool string(std::string& v) { return put(std::move(v)) != nullptr; }
  bool binary(nlohmann::json::binary_t& v) {
    return put(nlohmann::json::binary(std::move(v))) != nullptr;
  }
  bool start_object(std::size_t) { return open(nlohmann::json::object()); }
  bool key(std::string& k) {
    slot_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(nlohmann::json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    message_ = e.what();
    return false;
  }

  bool too_deep() const noexcept { return too_deep_; }
  const std::string& message() const noexcept { return message_; }

 private:
  template <class V>
  nlohmann::json* put(V&& v) {
    if (stack_.empty()) {
      root_ = nlohmann::json(std::forward<V>(v));
      return &root_;
    }
    nlohmann::json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.get_ref<nlohmann::json::array_t&>().emplace_back(std::forward<V>(v));
      return &parent.get_ref<nlohmann::json::array_t&>().back();
    }
    *slot_ = nlohmann::json(std::forward<V>(v));
    return slot_;
  }
  bool open(nlohmann::json container) {
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(put(std::move(container)));
    return true;
  }

  nlohmann::json& root_;
  int max_depth_;
  std::vector<nlohmann::json*> stack_;
  nlohmann::json* slot_ = nullptr;
  bool too_deep_ = false;
  std::string message_;
};

// "recursion limit exceeded at line {} column {}" at the bracket that opens level
// max_depth + 1, placed as the record readers place it (the column just after the bracket).
// The text before that bracket was read as valid JSON, so brackets inside strings are the
// only ones to leave out.
std::string recursion_failure(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  std::size_t line = 1;
  std::size_t start_of_line = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '\n') {
      ++line;
      start_of_line = k + 1;
      continue;
    }
    if (in_string) {
      if (c == '\\') {
        ++k;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth)
        return fmt::format("recursion limit exceeded at line {} column {}", line, k + 1 - start_of_line);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return "recursion limit exceeded";
}

}  // namespace

namespace detail {

bool parse_document_fast(std::string_view text, nlohmann::json& out) {
  simd::Parsed parsed(text);
  if (!parsed.ok()) return false;
  bool saw_zero = false;
  nlohmann::json value;
  simd::to_value(parsed.root(), value, saw_zero);
  if (saw_zero && simd::has_negative_zero(text)) return false;
  out = std::move(value);
  return true;
}

Result<nlohmann::json> parse_document_exact(std::string_view text, int max_depth) {
  nlohmann::json root;
  BoundedBuilder builder(root, max_depth);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  if (ok) return root;
  if (builder.too_deep()) return fail(recursion_failure(text, max_depth));
  return fail(builder.message());
}

}  // namespace detail

Result<nlohmann::json> parse_document(std::string_view text, int max_depth) {
  if (max_depth >= static_cast<int>(simd::kMaxDepth)) {
    nlohmann::json value;
    if (detail::parse_document_fast(text, value)) return value;
  }
  return detail::parse_document_exact(text, max_depth);
}

}  // namespace quorvel::json
