#pragma once
// The supervisor's state push: the tray's state, the push document (the status document
// under "miniState" with its main values repeated at the top level) and the heartbeat.

#include <memory>

#include <nlohmann/json.hpp>

#include "bin/core/core_state.hpp"
#include "bin/core/supervisor/status_document.hpp"
#include "bin/core/supervisor/status_views.hpp"
#include "bin/core/supervisor/supervisor_pass.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

// "RUNNING" when the algo or the automatic orders are reported on, else "PAUSED".
const char* heartbeat_status_text(const StatusViews& views);

// The push document around the status document; "lastFilledOrderTime" is read again and
// "timestamp" is the clock's time, each at the moment its key is set.
nlohmann::json build_push_document(nlohmann::json status_document, const SupervisorPass& pass,
                                   const StatusViews& views, const StatusDocumentInputs& inputs,
                                   const std::atomic<std::int64_t>& last_filled_order_time,
                                   const runtime::Clock& clock);

// Tray, push, heartbeat, one after the other; holds no lock of the shared state while it
// waits for the cloud. The push and the heartbeat each pause after the cloud failed (1 s,
// doubling up to 60 s; a refusal of the document itself, such as 413, does not pause): a
// pass within the pause skips that request. A failed push costs a line on standard error,
// a line that repeats is written once a minute with its count; the heartbeat goes out
// whatever the push gave, and its own failure is silent. Without a sync gateway neither is
// sent; without a tray the tray step is skipped.
runtime::Task<void> push_supervisor_state(std::shared_ptr<CoreState> state, nlohmann::json status_document,
                                          const SupervisorPass& pass, const StatusViews& views,
                                          const StatusDocumentInputs& inputs);

}  // namespace quorvel::core
