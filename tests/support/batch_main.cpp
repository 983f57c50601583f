// The main of a test program that holds several test files. ctest runs it once per file with
// --quorvel_cases=<that file's suites>, so each file still runs in a process of its own. A
// filter given by hand as well (GTEST_FILTER or --gtest_filter) picks among that file's cases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

// GoogleTest's pattern rules ('*' any run of characters, '?' any one): its own matcher is not in
// its installed headers.
bool glob_matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool any_matches(std::string_view patterns, std::string_view name) {
  while (true) {
    const std::size_t colon = patterns.find(':');
    if (glob_matches(patterns.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) return false;
    patterns.remove_prefix(colon + 1);
  }
}

// A whole filter: "POSITIVE-NEGATIVE", an empty positive part meaning every case.
bool filter_matches(std::string_view filter, std::string_view name) {
  const std::size_t dash = filter.find('-');
  const std::string_view positive = filter.substr(0, dash);
  if (!positive.empty() && !any_matches(positive, name)) return false;
  return dash == std::string_view::npos || !any_matches(filter.substr(dash + 1), name);
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kCases = "--quorvel_cases=";
  std::string file_cases;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, kCases.size()) == kCases) {
      file_cases = std::string(arg.substr(kCases.size()));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;

  testing::InitGoogleMock(&argc, argv);
  if (file_cases.empty()) return RUN_ALL_TESTS();

  const std::string given = GTEST_FLAG_GET(filter);
  if (given.empty() || given == "*") {
    GTEST_FLAG_SET(filter, file_cases);
  } else {
    // Both filters at once: the file's cases that the given filter picks, by name.
    std::string picked;
    const testing::UnitTest& tests = *testing::UnitTest::GetInstance();
    for (int s = 0; s < tests.total_test_suite_count(); ++s) {
      const testing::TestSuite& suite = *tests.GetTestSuite(s);
      for (int t = 0; t < suite.total_test_count(); ++t) {
        const std::string name = std::string(suite.name()) + "." + suite.GetTestInfo(t)->name();
        if (filter_matches(file_cases, name) && filter_matches(given, name)) {
          if (!picked.empty()) picked += ':';
          picked += name;
        }
      }
    }
    // Nothing picked: a filter that matches no name runs no case, as GoogleTest's own does.
    GTEST_FLAG_SET(filter, picked.empty() ? std::string("-*") : picked);
    if (picked.empty()) return RUN_ALL_TESTS();
  }
  const int failed = RUN_ALL_TESTS();
  // A file whose suites match nothing here would pass with no case run.
  if (!GTEST_FLAG_GET(list_tests) && testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::fprintf(stderr, "no test of this file is in this program (--quorvel_cases=%s)\n", file_cases.c_str());
    return 1;
  }
  return failed;
}
