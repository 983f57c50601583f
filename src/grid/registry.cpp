#include "grid/registry.hpp"

#include "base/log.hpp"

namespace quorvel::grid {
namespace {

constexpr std::string_view kLogTarget = "quorvel::grid";

std::chrono::system_clock::time_point wall(const runtime::Clock& clock) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock.now_ms()));
}

Result<std::string> set_status(SessionMap& sessions, const std::string& id, records::GridStatus status,
                               const runtime::Clock& clock, std::string_view verb, std::string_view done) {
  auto it = sessions.find(id);
  if (it == sessions.end()) return Error(fmt::format("Failed to {} grid session: Session not found: {}", verb, id));
  records::set_grid_session_status(it->second, status, wall(clock));
  log::info(kLogTarget, "Grid bot session {}: {}", done, id);
  return fmt::format("Grid session {} successfully", done);
}

}  // namespace

Result<records::GridSession> create_grid_session(SessionMap& sessions, const records::GridBotParams& params,
                                                 const runtime::Clock& clock) {
  // Two readings of the clock: the start stamp first, then the creation time.
  const auto start_time = wall(clock);
  const auto created_at = wall(clock);
  auto session = records::build_grid_session(params, start_time, created_at);
  if (!session) return session;
  sessions[session->id] = *session;
  log::info(kLogTarget, "Grid bot session created: {}", session->id);
  return session;
}

std::optional<records::GridSession> get_grid_session(const SessionMap& sessions, const std::string& id) {
  auto it = sessions.find(id);
  if (it == sessions.end()) return std::nullopt;
  return it->second;
}

std::vector<records::GridSession> get_all_grid_sessions(const SessionMap& sessions) {
  std::vector<records::GridSession> out;
  out.reserve(sessions.size());
  for (const auto& [id, session] : sessions) out.push_back(session);
  return out;
}

Result<std::string> start_grid_session(SessionMap& sessions, const std::string& id, const runtime::Clock& clock) {
  return set_status(sessions, id, records::GridStatus::active, clock, "start", "started");
}
Result<std::string> pause_grid_session(SessionMap& sessions, const std::string& id, const runtime::Clock& clock) {
  return set_status(sessions, id, records::GridStatus::paused, clock, "pause", "paused");
}
Result<std::string> stop_grid_session(SessionMap& sessions, const std::string& id, const runtime::Clock& clock) {
  return set_status(sessions, id, records::GridStatus::stopped, clock, "stop", "stopped");
}

}  // namespace quorvel::grid
