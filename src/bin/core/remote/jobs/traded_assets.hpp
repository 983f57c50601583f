#pragma once
// The symbol-list upkeep after a manual order: a symbol the user traded by hand joins the
// non-checked futures list (unless the engine already tracks it as a checked symbol), so the
// panel keeps showing it, and it leaves the plain "traded" list.

#include <string>

#include <nlohmann/json.hpp>

#include "bin/core/remote/acknowledge.hpp"
#include "runtime/task.hpp"

namespace quorvel::core::remote {

// Under the asset lists' lock: unless the normalised symbol is on /checked/futures, adds it
// to /nonchecked/futures when it is missing there (the text entries kept sorted) and takes it
// off /traded/futures. A changed document is written back at once and saved to the cloud by
// a task of its own, which the caller does not wait for. True when the document changed.
runtime::Task<bool> record_traded_asset(CommandContext ctx, std::string user_code, std::string device_id,
                                        std::string symbol);

// The change itself, on a document (made the empty lists document when it is not an
// object); true when it changed.
bool add_traded_symbol(nlohmann::json& assets, const std::string& symbol);

}  // namespace quorvel::core::remote
