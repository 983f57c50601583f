// The in-app browser's navigation hook (the reader script's private requests) and the check
// of addresses handed to the system browser.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <mutex>

#include "bin/desktop/browser/url_checks.hpp"
#include "desktop_shell_double.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"

namespace quorvel::desktop {
namespace {

// One recorded start of a reader task. The defaulted equality lets a matcher compare all four
// strings at once, and the stream operator makes a failed match print readable values.
struct Started {
  std::string kind, window, lang, text;
  bool operator==(const Started&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Started& s) {
    return os << s.kind << "(" << s.window << ", lang '" << s.lang << "', text '" << s.text << "')";
  }
};

class ReaderRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // Builds the task factory for one kind of request. The inner lambda captures the kind by value
    // because it runs long after this outer call has returned. The strings are taken by value so
    // that they live in the coroutine's own frame.
    auto record = [this](std::string kind) {
      return [this, kind](ShellHost&, std::string window, std::string lang,
                          std::string text) -> runtime::Task<void> {
        std::lock_guard lock(mutex_);
        started_.push_back({kind, std::move(window), std::move(lang), std::move(text)});
        co_return;
      };
    };
    set_reader_request_tasks(runtime_.executor(), record("translate"), record("speak"));
    shell_.open_window("news_browser");
  }
  // The installed tasks capture this fixture, so they are taken out before it is destroyed.
  void TearDown() override { set_reader_request_tasks(runtime_.executor(), nullptr, nullptr); }

  // Gives back the hook's verdict: true lets the page load, false means that the request was
  // consumed. The address must be a full URI with a scheme, since the parsed result is
  // dereferenced.
  bool navigate(std::string_view address) {
    auto parsed = boost::urls::parse_uri(address);
    EXPECT_TRUE(parsed) << address;
    return handle_news_browser_request(shell_, *parsed);
  }
  // Polls until at least the expected number of starts is recorded, then returns a copy made under
  // the lock. The outcome of the polling is not checked here, so a shortage shows up in the
  // caller's comparison. With 0 it does not wait.
  std::vector<Started> started(size_t expected) {
    quorvel::testing::eventually([&] {
      std::lock_guard lock(mutex_);
      return started_.size() >= expected;
    });
    std::lock_guard lock(mutex_);
    return started_;
  }

  runtime::Runtime runtime_{2};
  testing::RecordingShell shell_;
  std::mutex mutex_;
  std::vector<Started> started_;
};

TEST_F(ReaderRequests, PrivateSchemesStartTheirTaskAndStop) {
  // "Merhaba dünya" in Base64 holds '+' and '/' and '=', percent-encoded by the reader script.
  EXPECT_FALSE(navigate("quorvel-translate://translate?lang=EN&text=TWVyaGFiYSBk%2Bw%2FueWE%3D"));
  EXPECT_FALSE(navigate("quorvel-tts://speak?text=aGVsbG8%3D"));
  // Of the repeated keys the last value counts, so lang is RU and text is "Yg=="; the unknown key
  // x has no effect.
  EXPECT_FALSE(navigate("quorvel-tts://speak?lang=TR&lang=RU&text=YQ%3D%3D&text=Yg%3D%3D&x=1"));
  // The scheme matches in any letter case, and a missing text arrives as an empty string.
  EXPECT_FALSE(navigate("QUORVEL-TTS://speak?lang=a+b"));
  // Each request is a task of its own: they may start in any order.
  EXPECT_THAT(started(4), ::testing::UnorderedElementsAre(
                              Started{"translate", "news_browser", "EN", "TWVyaGFiYSBk+w/ueWE="},
                              Started{"speak", "news_browser", "", "aGVsbG8="},
                              Started{"speak", "news_browser", "RU", "Yg=="},  // the later pair wins
                              Started{"speak", "news_browser", "a b", ""}));   // plus is a blank
}

// The scheme has to match as a whole: "quorvel-translatex" begins like a private scheme but still
// navigates.
TEST_F(ReaderRequests, OrdinaryPagesNavigate) {
  for (std::string_view address : {"https://news.example.com/article?id=1", "http://example.com/",
                                   "about:blank", "quorvel-translatex://translate?text=a",
                                   "data:text/html,hi"}) {
    EXPECT_TRUE(navigate(address)) << address;
  }
  EXPECT_TRUE(started(0).empty());
}

TEST_F(ReaderRequests, RequestsAreConsumedWhenTheWindowIsGone) {
  shell_.close_window("news_browser", true);
  EXPECT_FALSE(navigate("quorvel-translate://translate?lang=EN&text=YQ%3D%3D"));
  EXPECT_FALSE(navigate("quorvel-tts://speak?lang=EN&text=YQ%3D%3D"));
  // That nothing happens cannot be polled for, so a wrongly started task gets 20 ms to record
  // itself before the list is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(started(0).empty());
}

TEST(ExternalUrls, OnlyHttpAndHttpsPass) {
  struct Case {
    std::string in;
    std::string result;  // the address given back, or
    std::string error;
  } cases[] = {
      {"  https://www.binance.com/en/my/settings/api-management \n",
       "https://www.binance.com/en/my/settings/api-management", ""},
      {"http://example.com/a?b=c", "http://example.com/a?b=c", ""},
      {"HTTPS://Example.COM", "https://example.com/", ""},
      {"https://example.com/a/./b/../c?q=%7e", "https://example.com/a/c?q=~", ""},
      {"https://example.com/page#section-2", "https://example.com/page#section-2", ""},
      {"http://Example.com:8080?a=1#top", "http://example.com:8080/?a=1#top", ""},
      {"https:", "", "Invalid URL: empty host"},
      {"https:/only/a/path", "", "Invalid URL: empty host"},
      {"file:///etc/passwd", "", "Blocked URL scheme: file"},
      {"mailto:support@example.com", "", "Blocked URL scheme: mailto"},
      {"javascript:alert(1)", "", "Blocked URL scheme: javascript"},
      {"https://exa\tmple.com/", "", "Invalid URL"},
      {"https://example.com/\x7f", "", "Invalid URL"},
      {"https://exa\xc2\x85mple.com/", "", "Invalid URL"},  // U+0085, a C1 control
      {"https://example.com/\xc2\x85", "https://example.com/", ""},  // ... which at an end is trimmed
      {"", "", "Invalid URL"},
      {" \t\n ", "", "Invalid URL"},
  };
  // An empty error marks a row that must pass. Passing addresses come back normalised:
  // "/a/./b/../c?q=%7e" becomes "/a/c?q=~", host letters become lower case and an empty path
  // becomes "/".
  for (const auto& c : cases) {
    auto got = validate_external_url(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error();
      EXPECT_EQ(std::string(got->buffer()), c.result);
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error(), c.error) << c.in;
    }
  }
  for (std::string_view not_absolute : {"example.com/path", "/relative/path", "https://exa mple.com/"}) {
    auto got = validate_external_url(not_absolute);
    ASSERT_FALSE(got.ok()) << not_absolute;
    // Only the prefix is fixed. The next check asks that some reason follows it, without tying the
    // test to its wording.
    EXPECT_EQ(got.error().rfind("Invalid URL: ", 0), 0u) << got.error();
    EXPECT_GT(got.error().size(), std::string("Invalid URL: ").size());
  }
}

}  // namespace
}  // namespace quorvel::desktop
