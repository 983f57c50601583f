#pragma once
// The scanner's universe: 150 USDT-margined futures symbols in three risk tiers, each with the
// 24 h quote volume a symbol needs and the score cut-offs of its signals.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::opportunity_scanner {

struct SymbolTier {
  std::string name;  // "low", "medium", "high"
  std::vector<std::string> symbols;  // in scanning order
  double min_quote_volume = 0;       // USDT over 24 h; equal passes
};

// The three tiers in scanning order: low, medium, high.
std::span<const SymbolTier> symbol_tiers();

// The cut-offs belong to the tier's name: "low" 75/25, "medium" 80/20, any other 85/15. A
// score strictly above the long cut-off is a long signal, strictly below the short one a short.
double long_cutoff(std::string_view tier_name);
double short_cutoff(std::string_view tier_name);

// "long", "short", or "" (no signal) for a score in the tier.
std::string_view signal_direction(std::string_view tier_name, double score);

}  // namespace quorvel::opportunity_scanner
