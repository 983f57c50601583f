#pragma once
// Seeded byte mutations for the tests that hold two readers of one text against each other:
// an xorshift sequence (the same seed gives the same texts on every run) and one to
// `max_edits` edits a text, each changing, inserting or removing a byte of `alphabet`.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::testing {

class ByteMutator {
 public:
  // `if_empty`: the text a mutation that removed every byte becomes.
  ByteMutator(std::uint64_t seed, std::string_view alphabet, std::string if_empty)
      : state_(seed), alphabet_(alphabet), if_empty_(std::move(if_empty)) {}

  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  std::string mutate(const std::string& seed, int max_edits) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(next() % static_cast<std::uint64_t>(max_edits));
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = next() % text.size();
      const char b = alphabet_[next() % alphabet_.size()];
      switch (next() % 3) {
        case 0: text[at] = b; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), b); break;
        default: text.erase(at, 1); break;
      }
      if (text.empty()) text = if_empty_;
    }
    return text;
  }

 private:
  std::uint64_t state_;
  std::string_view alphabet_;
  std::string if_empty_;
};

}  // namespace quorvel::testing
