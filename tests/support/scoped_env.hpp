#pragma once
// Sets or removes environment variables for the life of the object and restores them
// after. Tests that change the environment do it before starting threads.

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, std::optional<std::string> value) { set(name, std::move(value)); }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& unset(const std::string& name) { return set(name, std::nullopt); }

  // nullopt removes the variable.
  ScopedEnv& set(const std::string& name, std::optional<std::string> value) {
    std::optional<std::string> old;
    if (const char* v = ::getenv(name.c_str())) old = v;
    saved_.emplace_back(name, std::move(old));
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
    return *this;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quorvel::testing
