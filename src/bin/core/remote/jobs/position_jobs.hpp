#pragma once
// The close and reverse jobs of the position commands, live on the exchange and on the paper
// account. Each runs as a task of its own, reports on the console and, when the command has an
// id, caches its acknowledgement and pushes it to the cloud.

#include "bin/core/remote/acknowledge.hpp"
#include "bin/core/remote/jobs.hpp"
#include "runtime/task.hpp"

namespace quorvel::core::remote {

// Closes the leg (all of it, a ratio of it or a quantity, never more than the leg) with a
// market order: position side in hedge mode, reduce-only in one-way mode.
runtime::Task<void> close_position_real_job(CommandContext ctx, ClosePositionJob job);
// The same on the paper account, at the symbol's last price (else the leg's entry price).
runtime::Task<void> close_position_paper_job(CommandContext ctx, ClosePositionJob job);

// Turns the net position to the other side with one market order of the net size plus a
// ratio of it (or the given quantity), towards the given target side or away from the
// position's.
runtime::Task<void> reverse_position_real_job(CommandContext ctx, ReversePositionJob job);
// The same as one paper LIMIT order at the symbol's last price, left to the paper fill loop.
runtime::Task<void> reverse_position_paper_job(CommandContext ctx, ReversePositionJob job);

}  // namespace quorvel::core::remote
