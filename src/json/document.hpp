#pragma once
// Outside JSON text as an in-memory value: exchange answers, stream frames, cloud answers and
// remote commands. Every parse of text that comes from outside the process into a value goes
// through parse_document, so nesting is limited everywhere: a hostile answer of a million
// nested arrays fails as a read error instead of exhausting the stack when the value is
// later copied, printed or freed. (Record readers of text have their own limit; see
// json/reader.hpp.)
//
// Malformed text fails with the parser's message as nlohmann gives it, e.g.
// "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while
// parsing value - invalid literal; last read: 'x'"; nesting deeper than the limit fails with
// "recursion limit exceeded at line {} column {}", placed at the bracket that opened one
// level too many.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "json/reader.hpp"

namespace quorvel::json {

// Values are read as nlohmann reads them (non-negative integers unsigned, the later of two
// equal keys kept, a leading byte order mark skipped); simdjson reads the text when it can.
Result<nlohmann::json> parse_document(std::string_view text, int max_depth = kMaxDepth);

namespace detail {
// The two roads of parse_document, for the tests that hold them to the same results:
// simdjson's (false when it does not take the text, which then goes the exact road) and
// nlohmann's, which decides every text.
bool parse_document_fast(std::string_view text, nlohmann::json& out);
Result<nlohmann::json> parse_document_exact(std::string_view text, int max_depth);
}  // namespace detail

}  // namespace quorvel::json
