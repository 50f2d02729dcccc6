/*
 * Builds the contract of a US stock and gives readable names for security type codes. The two
 * functions share no state, and the name table is fixed at compile time.
 */
#include "tws/contract.hpp"

#include <array>
#include <utility>

namespace tollvane::tws {

Contract stock_contract(std::string symbol) {
  Contract contract;
  contract.symbol = std::move(symbol);
  contract.sec_type = "STK";
  contract.exchange = "SMART";
  contract.currency = "USD";
  return contract;
}

std::string security_type_name(std::string_view sec_type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kNames{{
      {"STK", "Stock"},
      {"OPT", "Option"},
      {"FUT", "Future"},
      {"IND", "Index"},
      {"FOP", "FuturesOption"},
      {"CASH", "ForexPair"},
      {"BAG", "Spread"},
      {"WAR", "Warrant"},
      {"BOND", "Bond"},
      {"CMDTY", "Commodity"},
      {"NEWS", "News"},
      {"FUND", "MutualFund"},
      {"CRYPTO", "Crypto"},
      {"CFD", "CFD"},
  }};
  // The match is exact and case-sensitive: "STK" gives Stock, while "stk" falls through the loop
  // and gives Other("stk").
  for (const auto& [code, name] : kNames) {
    if (code == sec_type) return std::string(name);
  }
  return "Other(\"" + std::string(sec_type) + "\")";
}

}  // namespace tollvane::tws
