#pragma once
// The control routes of the quorvel-exchange-sim program: what a test does to the simulator
// in process (prices, clock, accounts, orders, faults, streams), offered on its REST address
// under /control/ to programs and scripts. Every route wants the control token in the header
// X-Control-Token and answers 403 without it; bodies and answers are JSON, and a refused ask
// answers 400 (404 for an unknown symbol or order) with {"error": "..."}.
//
// The routes, their bodies and answers are listed in kExchangeSimControlHelp, which the
// program's --help prints.

#include <string>

#include "support/net/exchange_sim.hpp"

namespace quorvel::testing {

extern const char* const kExchangeSimControlHelp;

// Adds the routes to the simulator's REST server; the simulator outlives them.
void add_exchange_sim_control_routes(ExchangeSim& sim, std::string control_token);

}  // namespace quorvel::testing
