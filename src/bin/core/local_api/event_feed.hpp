#pragma once
// The live event feed: a local client's WebSocket receives every event the core publishes on
// its event channel after the client connected, one JSON text frame per event, in channel
// order, until the client leaves. The client's pings are answered with its own payload; its
// other frames are ignored. A client that falls more than the channel's capacity behind is
// told how many events it lost ({"lost": n, "type": "lagged", ...}) and goes on from the
// oldest event the channel still holds.

#include <memory>
#include <string>

#include "bin/core/core_state.hpp"
#include "net/http_server.hpp"
#include "runtime/task.hpp"

namespace quorvel::core::local_api {

inline constexpr std::string_view kWelcomeMessage = "QUORVEL Headless Core Event Stream v10.0.4";

// {"message":"QUORVEL Headless Core Event Stream v10.0.4","timestamp":<ms>,"type":"welcome"}
std::string welcome_frame(std::int64_t now_ms);
// {"lost":<n>,"message":"...","timestamp":<ms>,"type":"lagged"}
std::string lagged_frame(std::uint64_t lost, std::int64_t now_ms);

// Runs on an accepted WebSocket; returns when the client closed its side, its stream ended,
// or an event could not be sent.
runtime::Task<void> run_ipc_websocket_session(std::shared_ptr<net::ServerWebSocket> ws,
                                              std::shared_ptr<CoreState> state);

}  // namespace quorvel::core::local_api
