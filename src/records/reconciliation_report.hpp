#pragma once
// The result of one reconciliation run; it only travels outwards, as a JSON value.

#include <cstdint>

#include <nlohmann/json.hpp>

namespace quorvel::records {

struct ReconciliationReport {
  std::uint64_t live_open_orders_count = 0;
  std::uint64_t missing_orders_created = 0;
  std::uint64_t fills_detected = 0;
  std::int64_t timestamp = 0;  // start of the run, ms since the Unix epoch (UTC)
};

nlohmann::json reconciliation_report_to_value(const ReconciliationReport& report);

}  // namespace quorvel::records
