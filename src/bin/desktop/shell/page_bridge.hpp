#pragma once
// The page bridge (`window.quorvel.invoke / listen / emit`) in two halves. The page's half
// runs in the page's own script world and gives the pages the object; the other half runs
// in a script world of its own, which page scripts cannot reach, and is the only one that
// can post to the program. It forwards each request with what it sees of the document that
// made it (address, origin, place among the frames), and hands the program's events on
// only to documents of the program's own origin. No secret passes through the page's world:
// what a call may do is decided from the sending frame, not from anything the page holds.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::desktop {

// The command key under which a page's event is admitted.
inline constexpr std::string_view kPageEmitCommand = "plugin:event|emit";

// The document that sent a bridge message, as the bridge's own world sees it.
struct SendingFrame {
  std::string url;                            // the document's address
  std::string origin;                         // its security origin ("null" when opaque)
  bool top = false;                           // the view's top frame
  std::vector<std::string> ancestor_origins;  // the frames above it, nearest first
};

// One request of a page.
struct BridgeMessage {
  enum class Kind { invoke, emit };
  Kind kind = Kind::invoke;
  std::string name;        // invoke: the command
  nlohmann::json args;     // invoke: the named arguments (an object)
  std::string event;       // emit: the event's name
  nlohmann::json payload;  // emit: its payload
  SendingFrame frame;
};

// The page's half, injected at document start in the page's world.
std::string bridge_script();

// The bridge world's half, injected at document start in that world.
std::string bridge_world_script();

// Reads what the bridge world posted; none when it is not a well-formed request.
std::optional<BridgeMessage> read_bridge_message(std::string_view text);

// Whether a call from this window and page counts as the program's own content: `main`
// showing a page of the program's scheme.
bool is_local_origin(std::string_view window_label, std::string_view page_url);

// Whether a call from this frame counts as the program's own content: the frame and every
// frame above it are of the program's origin, the top one shows a page of the program, and
// the view of window `main` shows one too.
bool is_local_frame(std::string_view window_label, const SendingFrame& frame, std::string_view view_url);

}  // namespace quorvel::desktop
