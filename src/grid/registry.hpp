#pragma once
// The grid session registry: the grid bots the interface designed, kept in memory for the
// run (nothing written to a file, nothing sent to the cloud). A status change is bookkeeping
// the interface reads back; the registry places no orders.
//
// Callers hold the program's registry lock and then the session map's lock around each call
// (always in that order), so the operations run one after the other.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "records/grid.hpp"
#include "runtime/clock.hpp"

namespace quorvel::grid {

using SessionMap = std::map<std::string, records::GridSession>;

// A new stopped session with its levels, stored under its fresh id. Errors:
// "Failed to create grid session: {cause}"; nothing is stored then.
Result<records::GridSession> create_grid_session(SessionMap& sessions, const records::GridBotParams& params,
                                                 const runtime::Clock& clock);

std::optional<records::GridSession> get_grid_session(const SessionMap& sessions, const std::string& id);
std::vector<records::GridSession> get_all_grid_sessions(const SessionMap& sessions);

// Sets the status (stopping renews stopTs). Errors: "Failed to start grid session: Session not
// found: {id}" (pause, stop alike).
Result<std::string> start_grid_session(SessionMap& sessions, const std::string& id, const runtime::Clock& clock);
Result<std::string> pause_grid_session(SessionMap& sessions, const std::string& id, const runtime::Clock& clock);
Result<std::string> stop_grid_session(SessionMap& sessions, const std::string& id, const runtime::Clock& clock);

}  // namespace quorvel::grid
