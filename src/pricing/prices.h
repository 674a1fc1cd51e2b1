// The price table of Claude's models and the cost of token counts, for both programs. The
// table ships as data/prices.json: compiled into the programs as the default, and installed as
// PREFIX/share/wendry/prices.json for an edited copy to start from.
//
// The file is a JSON object: "date" (YYYY-MM-DD, the day the prices were taken from
// Anthropic's published list), and "models", each model's name mapped to its price in US
// dollars per million tokens of each count: "input", "output", "cache_creation" (the price of
// a 5-minute cache write) and "cache_read". Prices are decimal numbers with at most six
// places, read exactly, so costs are exact sums and round only when shown.
#pragma once

#include "base/error.h"
#include "session/scan_line.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace wendry {

// Millionths of a dollar per million tokens: "18.75" is 18,750,000, and one token at such a
// price costs that many millionths of a millionth of a dollar (picodollars).
struct ModelPrice {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_creation = 0;
  int64_t cache_read = 0;
};

// Wide enough for any int64 token count times any price the table holds, and for any sum of
// such products that could be met.
__extension__ typedef __int128 Picodollars;

// An amount in picodollars (10^-12 dollars).
struct Cost {
  Picodollars picodollars = 0;

  Cost& operator+=(const Cost& other) {
    picodollars += other.picodollars;
    return *this;
  }
  friend bool operator==(const Cost&, const Cost&) = default;
};

// Return the cost of `tokens` at `price`: each count times its price, exactly.
Cost CostOf(const ModelPrice& price, const ScanTokens& tokens);

// Return `cost` in dollars with `decimals` places (0 to 12), rounded half away from zero:
// "12.35" for two. Negative amounts (from negative counts in a log) keep their sign.
std::string FormatDollars(const Cost& cost, int decimals);

// Return `cost` as a JSON number of dollars: exact to the millionth, without trailing zeros
// ("1.5", "0", "12.000001").
std::string JSONDollars(const Cost& cost);

// Claude Code's stand-in for a reply that failed before reaching a model: it has no price,
// and is never reported as a model without one.
inline constexpr std::string_view kSyntheticModel = "<synthetic>";

class PriceTable {
 public:
  // Read a table from the text of a price file (see above); fails (kBadInput) naming the
  // member at fault: "models.claude-x.output: expected a price in dollars with at most six
  // decimal places, got -1".
  static Result<PriceTable> Parse(std::string_view text);

  // Read the price file at `path` (a regular file of at most 1 MiB); failures name the path.
  static Result<PriceTable> Load(const std::string& path);

  // Return the table compiled into the program.
  static Result<PriceTable> BuiltIn();

  const std::string& Date() const { return date_; }

  // Return the price of `model`: the entry of its exact name; else, for a name that ends in
  // a date ("-20250929", or "@20250929" as Vertex AI names models), the entry of the name
  // without it ("claude-sonnet-4-5-20250929" is priced as "claude-sonnet-4-5"); nullptr for
  // a model the table does not know.
  const ModelPrice* Find(std::string_view model) const;

 private:
  std::string date_;
  std::map<std::string, ModelPrice, std::less<>> models_;
};

// The text of data/prices.json as the program was built with it.
std::string_view BuiltInPricesText();

}  // namespace wendry
