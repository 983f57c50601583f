/*
 * Checks a JSON value against one of four record types by running that record's reader and keeping
 * only whether it succeeded; the record it read is dropped.
 */
#include "bin/desktop/dispatch/record_kinds.hpp"

#include <fmt/format.h>

#include "records/binance_credentials.hpp"
#include "records/grid.hpp"
#include "records/remote_server.hpp"
#include "records/token_data.hpp"

namespace quorvel::desktop {

namespace {

// The record readers walk the value the call already carries (no position: it is not text).
template <class R>
Status checked(const Result<R>& read) {
  if (!read) return Error(read.error());
  return {};
}

}  // namespace

Status check_record_kind(ArgKind kind, const nlohmann::json& value) {
  switch (kind) {
    case ArgKind::TokenData:
      return checked(records::read_token_data(value));
    case ArgKind::BinanceCredentials:
      return checked(records::read_binance_credentials(value));
    case ArgKind::GridBotParams:
      return checked(records::read_grid_bot_params(value));
    case ArgKind::RemoteServerConfig:
      return checked(records::read_remote_server_config(value));
    // A kind without a case above is answered with an error naming it, so a newly added record
    // kind is refused at run time until it gets its own case.
    default:
      return Error(fmt::format("{} is not a record kind", arg_kind_name(kind)));
  }
}

}  // namespace quorvel::desktop
