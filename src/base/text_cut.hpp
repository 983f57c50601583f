#pragma once
// Outside text kept to a bounded size where it is echoed (log lines, progress messages): its
// first and last bytes with a marker between them that says how much was left out. A
// server's output or a command's input can be megabytes; the ends are what tell.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::text_cut {

// How much of each end an echo keeps.
inline constexpr std::size_t kEchoEndBytes = 4 * 1024;

// The length of the longest start of the text of at most `limit` bytes that ends between two
// UTF-8 characters (a byte that is no character counts as one of its own).
std::size_t whole_characters_within(std::string_view text, std::size_t limit);

// The text unchanged when it holds at most 2 × end_bytes plus the marker's length; else its
// first and last end_bytes (never inside a UTF-8 character) joined by
// " …[<n> bytes left out]… ".
std::string cut_middle(std::string_view text, std::size_t end_bytes = kEchoEndBytes);

}  // namespace quorvel::text_cut
