#include "base/text_cut.hpp"

#include "base/utf8.hpp"

namespace quorvel::text_cut {
namespace {

// The marker is at most this long (the count has at most 20 digits).
constexpr std::size_t kMarkerRoom = 48;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The start of the tail: at most `limit` bytes before the end, on a sequence's first byte.
std::size_t tail_start(std::string_view text, std::size_t limit) {
  std::size_t start = text.size() - limit;
  for (int steps = 0; steps < 4 && start < text.size() && continuation(text[start]); ++steps) ++start;
  return start;
}

}  // namespace

std::size_t whole_characters_within(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t n = utf8::sequence_length_at(text, end);
    if (n == 0) n = 1;  // a byte that is no character goes alone
    if (end + n > limit) break;
    end += n;
  }
  return end;
}

std::string cut_middle(std::string_view text, std::size_t end_bytes) {
  if (text.size() <= 2 * end_bytes + kMarkerRoom) return std::string(text);
  const std::size_t head = whole_characters_within(text, end_bytes);
  const std::size_t tail = tail_start(text, end_bytes);
  std::string out;
  out.reserve(2 * end_bytes + kMarkerRoom);
  out.append(text.substr(0, head));
  out += " …[";
  out += std::to_string(tail - head);
  out += " bytes left out]… ";
  out.append(text.substr(tail));
  return out;
}

}  // namespace quorvel::text_cut
