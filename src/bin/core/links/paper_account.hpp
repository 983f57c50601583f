#pragma once
// The core's paper account behind the seam its shared state holds (core_state.hpp): the
// summary and margin arithmetic of the paper account module on one real account.

#include <memory>

#include "bin/core/core_state.hpp"
#include "paper_trading/account.hpp"

namespace quorvel::core {

std::shared_ptr<PaperAccount> make_paper_account_seam(paper_trading::PaperAccount account);

}  // namespace quorvel::core
