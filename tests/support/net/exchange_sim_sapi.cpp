// The exchange simulator's /sapi reads that ordinary clients make when they load the
// exchange: the coins with their networks and the account's balances
// (GET /sapi/v1/capital/config/getall, signed), the cross margin pairs
// (GET /sapi/v1/margin/allPairs, API key only) and the isolated margin pairs
// (GET /sapi/v1/margin/isolated/allPairs, signed). Each /sapi endpoint counts its own IP weight.

#include <set>

#include "support/net/exchange_sim_state.hpp"

namespace quorvel::testing::sim {

namespace {


// Answers the three /sapi reads from the simulator's state without changing it. For the coin list,
// the assets named by balances and by both sets of books are merged, and each is given its free
// and locked amounts plus a fixed table of networks. The two margin reads walk the spot books,
// keep the pairs that pass one shared test on the quote asset, and turn each into JSON. With a
// symbol they check that single pair and still answer an array. add_sapi_endpoints ties these
// builders to their paths, weights and security levels.
struct Network {
  const char* network;
  const char* name;
  const char* address_regex;
  // Empty means the network takes no memo; network_json turns that into withdrawTag false. Of the
  // networks below, only XRP's sets it.
  const char* memo_regex;
  // Amounts stay as text so that they reach the JSON digit for digit, with no rounding through a
  // double.
  const char* withdraw_fee;
  const char* withdraw_min;
  // Used three times in the answer: as the withdrawal step, the internal withdrawal minimum and
  // the deposit dust limit.
  const char* multiple;
  int min_confirm;
  int unlock_confirm;
  int arrival_minutes;
};

// The networks the exchange offers for the coins the simulator lists (the first is the
// default); a coin not named here has one network of its own name.
std::vector<Network> networks_of(const std::string& coin) {
  // Fee and minimum belong to a coin and a network together. This entry serves ETH, while USDT
  // spells out its own ETH network with a fee of 4 in place of 0.0004, so reusing it for another
  // coin would carry over the wrong amounts.
  static const Network kEvm{"ETH", "Ethereum (ERC20)", "^(0x)[0-9A-Fa-f]{40}$", "", "0.0004", "0.0008",
                            "0.00000001", 6, 64, 5};
  // Holds the BSC amounts for BTC; BNB and USDT write their own BSC entries because their fees and
  // minimums differ.
  static const Network kBsc{"BSC", "BNB Smart Chain (BEP20)", "^(0x)[0-9A-Fa-f]{40}$", "", "0.0000046", "0.0000092",
                            "0.00000001", 5, 0, 1};
  if (coin == "BTC") {
    return {{"BTC", "Bitcoin", "^[13][a-km-zA-HJ-NP-Z1-9]{25,34}$|^(bc1)[0-9A-Za-z]{39,59}$", "", "0.00002",
             "0.0001", "0.00000001", 1, 2, 10},
            kBsc};
  }
  if (coin == "ETH") return {kEvm, {"ARBITRUM", "Arbitrum One", "^(0x)[0-9A-Fa-f]{40}$", "", "0.00008", "0.0002",
                                    "0.00000001", 120, 120, 2}};
  if (coin == "BNB") return {{"BSC", "BNB Smart Chain (BEP20)", "^(0x)[0-9A-Fa-f]{40}$", "", "0.0005", "0.01",
                              "0.00000001", 5, 0, 1}};
  if (coin == "SOL") return {{"SOL", "Solana", "^[0-9a-zA-Z]{32,44}$", "", "0.001", "0.01", "0.00000001", 1, 0, 1}};
  if (coin == "XRP") return {{"XRP", "Ripple", "^r[1-9A-HJ-NP-Za-km-z]{25,34}$", "^((?!0)[0-9]{1,10})$", "0.2",
                              "2", "0.000001", 1, 1, 1}};
  if (coin == "DOGE") return {{"DOGE", "DOGE", "^(D|A|9)[a-km-zA-HJ-NP-Z1-9]{33,34}$", "", "4", "20",
                               "0.00000001", 50, 50, 5}};
  // The order matters: TRX stands first, so coins_json marks it as the default network for USDT.
  if (coin == "USDT") {
    return {{"TRX", "Tron (TRC20)", "^T[1-9A-HJ-NP-Za-km-z]{33}$", "", "1", "10", "0.000001", 1, 0, 1},
            {"ETH", "Ethereum (ERC20)", "^(0x)[0-9A-Fa-f]{40}$", "", "4", "8", "0.000001", 6, 64, 5},
            {"BSC", "BNB Smart Chain (BEP20)", "^(0x)[0-9A-Fa-f]{40}$", "", "0", "10", "0.00000001", 5, 0, 1}};
  }
  // With an empty list, coins_json reports the coin with an empty networkList and with
  // depositAllEnable and withdrawAllEnable both false.
  return {};
}

bool is_fiat(const std::string& coin) { return coin == "TRY" || coin == "EUR" || coin == "USD"; }

// The caller decides is_default from the position in the list, since a Network entry does not know
// its place.
Json network_json(const std::string& coin, const Network& n, bool is_default) {
  Json j;
  j["network"] = n.network;
  j["coin"] = coin;
  j["withdrawIntegerMultiple"] = n.multiple;
  j["isDefault"] = is_default;
  j["depositEnable"] = true;
  j["withdrawEnable"] = true;
  j["depositDesc"] = "";
  j["withdrawDesc"] = "";
  j["specialTips"] = "";
  j["specialWithdrawTips"] = "";
  j["name"] = n.name;
  j["resetAddressStatus"] = false;
  j["addressRegex"] = n.address_regex;
  j["memoRegex"] = n.memo_regex;
  j["withdrawFee"] = n.withdraw_fee;
  j["withdrawMin"] = n.withdraw_min;
  j["withdrawMax"] = "9999999999";
  j["withdrawInternalMin"] = n.multiple;
  j["depositDust"] = n.multiple;
  j["minConfirm"] = n.min_confirm;
  j["unLockConfirm"] = n.unlock_confirm;
  j["sameAddress"] = false;
  // Derived from the pattern so the flag and memoRegex cannot disagree.
  j["withdrawTag"] = std::string(n.memo_regex).size() > 0;
  j["estimatedArrivalTime"] = n.arrival_minutes;
  j["busy"] = false;
  j["contractAddressUrl"] = "";
  j["contractAddress"] = "";
  return j;
}

// The set removes duplicates and sorts the coins, so the answer has a stable alphabetical order
// whatever the books' order.
Json coins_json(State& s) {
  std::set<std::string> coins;
  for (const auto& [asset, bal] : s.spot_balances) coins.insert(asset);
  // Futures books count too, so an asset traded only there is listed even when the account holds
  // none of it.
  for (auto* books : {&s.spot_books, &s.futures_books}) {
    for (const auto& [name, b] : *books) {
      coins.insert(b.spec.base_asset);
      coins.insert(b.spec.quote_asset);
    }
  }
  Json out = Json::array();
  for (const std::string& coin : coins) {
    // A coin known only from a book has no balance entry and keeps these zeros; find is used so
    // that a read does not add an entry to the balances.
    double free = 0, locked = 0;
    if (auto it = s.spot_balances.find(coin); it != s.spot_balances.end()) {
      free = it->second.first;
      locked = it->second.second;
    }
    Json networks = Json::array();
    auto list = networks_of(coin);
    for (std::size_t i = 0; i < list.size(); ++i) networks.push_back(network_json(coin, list[i], i == 0));
    Json j;
    j["coin"] = coin;
    j["depositAllEnable"] = !list.empty();
    j["withdrawAllEnable"] = !list.empty();
    j["name"] = coin;
    j["free"] = plain(free);
    j["locked"] = plain(locked);
    j["freeze"] = "0";
    j["withdrawing"] = "0";
    j["ipoing"] = "0";
    j["ipoable"] = "0";
    j["storage"] = "0";
    j["isLegalMoney"] = is_fiat(coin);
    j["trading"] = true;
    j["networkList"] = std::move(networks);
    out.push_back(std::move(j));
  }
  return out;
}

// The pair's id on the exchange: stable per symbol, large like the exchange's.
std::int64_t pair_id(const std::string& symbol) {
  // A polynomial hash kept below 1,000,000,000, so h * 131 stays far inside 64 bits. For "AB" the
  // steps give 65, then 65 * 131 + 66 = 8581, hence the id 351637150141008581. Two symbols can in
  // principle share an id, as nothing checks for collisions.
  std::int64_t h = 0;
  // The cast keeps bytes above 127 from turning negative where char is signed, which would make
  // the id depend on the platform.
  for (char c : symbol) h = (h * 131 + static_cast<unsigned char>(c)) % 1'000'000'000;
  return 351637150141000000 + h;
}

// The allow flags are constants; the pair's assets, symbol and id come from the book, and the id
// is recomputed on each call instead of being stored.
Json margin_pair_json(const Book& b) {
  Json j;
  j["base"] = b.spec.base_asset;
  j["id"] = pair_id(b.spec.symbol);
  j["isBuyAllowed"] = true;
  j["isMarginTrade"] = true;
  j["isSellAllowed"] = true;
  j["quote"] = b.spec.quote_asset;
  j["symbol"] = b.spec.symbol;
  return j;
}

// Both margin endpoints use this one test, for the full list and for a single symbol, so a pair
// missing from the list is also refused when asked for by name.
bool margin_tradable(const Book& b) { return b.spec.quote_asset == "USDT"; }

// An isolated pair as the exchange lists it: no id, the flags and the two assets.
Json isolated_pair_json(const Book& b) {
  Json j;
  j["base"] = b.spec.base_asset;
  j["isBuyAllowed"] = true;
  j["isMarginTrade"] = true;
  j["isSellAllowed"] = true;
  j["quote"] = b.spec.quote_asset;
  j["symbol"] = b.spec.symbol;
  return j;
}

}  // namespace

// The handlers capture nothing and receive the state on each call, so they answer from the
// balances and books as they are at that moment.
void add_sapi_endpoints(State& s) {
  add_endpoint(s, Endpoint{"GET", "/sapi/v1/capital/config/getall", SimMarket::spot, Security::signed_, fixed_weight(10),
                           [](State& st, Ctx&) { return json_response(coins_json(st)); }});
  // A market data read, yet the exchange wants the API key with it.
  add_endpoint(s, Endpoint{"GET", "/sapi/v1/margin/allPairs", SimMarket::spot, Security::user_stream, fixed_weight(1),
                           [](State& st, Ctx& c) {
                             Json out = Json::array();
                             // A single symbol still gives an array, of one element, so a client
                             // can parse both forms alike.
                             if (c.params.has("symbol")) {
                               const Book& b = book_of_request(st, c, SimMarket::spot);
                               // A pair that has a spot book but is not quoted in USDT is refused
                               // here rather than answered with an empty array.
                               if (!margin_tradable(b)) throw ApiError(400, -1121, "Invalid symbol.");
                               out.push_back(margin_pair_json(b));
                               return json_response(out);
                             }
                             // With no USDT-quoted book this leaves the array empty, which is a
                             // normal answer and not an error.
                             for (const auto& [name, b] : st.spot_books) {
                               if (margin_tradable(b)) out.push_back(margin_pair_json(b));
                             }
                             return json_response(out);
                           }});
  add_endpoint(s, Endpoint{"GET", "/sapi/v1/margin/isolated/allPairs", SimMarket::spot, Security::signed_, fixed_weight(10),
                           [](State& st, Ctx& c) {
                             Json out = Json::array();
                             // Takes the same two paths as the cross margin read above; only the
                             // element builder differs, so a change to the filtering belongs in
                             // both handlers.
                             if (c.params.has("symbol")) {
                               const Book& b = book_of_request(st, c, SimMarket::spot);
                               if (!margin_tradable(b)) throw ApiError(400, -1121, "Invalid symbol.");
                               out.push_back(isolated_pair_json(b));
                               return json_response(out);
                             }
                             for (const auto& [name, b] : st.spot_books) {
                               if (margin_tradable(b)) out.push_back(isolated_pair_json(b));
                             }
                             return json_response(out);
                           }});
}

}  // namespace quorvel::testing::sim
