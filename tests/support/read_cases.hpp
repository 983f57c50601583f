#pragma once
// The read tables of the record tests: each case is a text and the exact error its reader
// must give, or none when it must read.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::testing {

struct ReadCase {
  const char* name;
  std::string text;
  const char* error;  // nullptr: reads
};

using ReadTable = ::testing::TestWithParam<ReadCase>;

// "{<first>,<required>}", or "{<required>}" when `first` is empty: a case puts the field it
// probes first, so its error column is easy to count.
inline std::string object_with(std::string_view first, std::string_view required) {
  std::string out = "{";
  out += first;
  if (!first.empty()) out += ',';
  out += required;
  out += '}';
  return out;
}

template <class T>
void expect_read_outcome(const Result<T>& result, const ReadCase& c) {
  if (c.error == nullptr) {
    EXPECT_TRUE(result.ok()) << result.error();
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
}

inline std::string read_case_name(const ::testing::TestParamInfo<ReadCase>& info) {
  return info.param.name;
}

}  // namespace quorvel::testing
