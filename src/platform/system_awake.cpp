#include "platform/system_awake.hpp"

#include <mutex>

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

bool request_system_awake(bool keep_awake) {
  SystemAwakeBackend b;
  {
    std::lock_guard lock(backend_mutex());
    b = backend();
  }
  return b ? b(keep_awake) : true;
}

bool register_application_restart(std::string_view) { return false; }

bool unregister_application_restart() { return false; }

}  // namespace quorvel::platform
