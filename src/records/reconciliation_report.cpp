#include "records/reconciliation_report.hpp"

namespace quorvel::records {

nlohmann::json reconciliation_report_to_value(const ReconciliationReport& r) {
  nlohmann::json v = nlohmann::json::object();
  v["live_open_orders_count"] = r.live_open_orders_count;
  v["missing_orders_created"] = r.missing_orders_created;
  v["fills_detected"] = r.fills_detected;
  v["timestamp"] = r.timestamp;
  return v;
}

}  // namespace quorvel::records
