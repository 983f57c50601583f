#include "records/opportunity_signal.hpp"

#include "json/record.hpp"

namespace quorvel::records {
namespace {

constexpr json::Field kSignalFields[] = {
    {"symbol"}, {"risk"},           {"direction"},   {"score"},     {"price"},
    {"volume_24h"}, {"change_percent"}, {"match_count"}, {"timestamp"},
};
constexpr json::RecordSpec kSignalSpec{"struct OpportunitySignal",
                                 "struct OpportunitySignal with 9 elements", kSignalFields};

template <class Src>
bool read_opportunity_signal_field(Src& in, OpportunitySignal& s, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, s.symbol);
    case 1: return json::read_value(in, s.risk);
    case 2: return json::read_value(in, s.direction);
    case 3: return json::read_value(in, s.score);
    case 4: return json::read_value(in, s.price);
    case 5: return json::read_value(in, s.volume_24h);
    case 6: return json::read_value(in, s.change_percent);
    case 7: return json::read_value(in, s.match_count);
    case 8: return json::read_value(in, s.timestamp);
  }
  return false;
}

}  // namespace

bool read_value(json::TextReader& in, OpportunitySignal& signal) {
  return json::read_record(in, kSignalSpec, signal, read_opportunity_signal_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, OpportunitySignal& signal) {
  return json::read_record(in, kSignalSpec, signal, read_opportunity_signal_field<json::ValueReader>);
}

Result<OpportunitySignal> parse_opportunity_signal(std::string_view text) {
  return json::parse_text<OpportunitySignal>(text);
}

Result<std::vector<OpportunitySignal>> parse_opportunity_signals(std::string_view text) {
  return json::parse_text<std::vector<OpportunitySignal>>(text);
}

}  // namespace quorvel::records
