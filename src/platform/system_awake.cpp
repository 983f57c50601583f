#include "platform/system_awake.hpp"

#include <mutex>

#include "platform/session_inhibit.hpp"

namespace quorvel::platform {
namespace {

std::mutex& backend_mutex() {
  static std::mutex m;
  return m;
}
SystemAwakeBackend& backend() {
  static SystemAwakeBackend b;
  return b;
}

}  // namespace

void set_system_awake_backend(SystemAwakeBackend b) {
  std::lock_guard lock(backend_mutex());
  backend() = std::move(b);
}

Status keep_system_awake(bool keep_awake) {
  SystemAwakeBackend b;
  {
    std::lock_guard lock(backend_mutex());
    b = backend();
  }
  if (b) {
    if (b(keep_awake)) return {};
    return fail("the system refused");
  }
  if (!keep_awake) {
    release_sleep_inhibitor();
    return {};
  }
  return hold_sleep_inhibitor();
}

bool request_system_awake(bool keep_awake) { return keep_system_awake(keep_awake).ok(); }

bool register_application_restart(std::string_view) { return false; }

bool unregister_application_restart() { return false; }

}  // namespace quorvel::platform
