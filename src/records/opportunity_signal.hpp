#pragma once
// One result of the opportunity scanner as kept in opportunity_signals.json, which the core
// reads back at start-up.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/reader.hpp"

namespace quorvel::records {

struct OpportunitySignal {
  std::string symbol;
  std::string risk;       // "low", "medium" or "high" (not checked on reading)
  std::string direction;  // "long" or "short" (not checked on reading)
  double score = 0.0;
  double price = 0.0;
  double volume_24h = 0.0;
  double change_percent = 0.0;
  std::int32_t match_count = 0;  // conditions matched, out of 15
  std::int64_t timestamp = 0;    // ms since the Unix epoch

  bool operator==(const OpportunitySignal&) const = default;
};

bool read_value(json::TextReader& in, OpportunitySignal& signal);
bool read_value(json::ValueReader& in, OpportunitySignal& signal);

Result<OpportunitySignal> parse_opportunity_signal(std::string_view text);
// The kept file: one JSON array of signals; the first failing element fails the list.
Result<std::vector<OpportunitySignal>> parse_opportunity_signals(std::string_view text);

}  // namespace quorvel::records
