/*
 * Turns a JSON price file into integer prices and multiplies token counts by them without floating
 * point. Load and BuiltIn both hand their text to Parse, which checks the prices through
 * decodePrice and readPrice and returns a table only when no check fails. A caller looks a model
 * up with Find, passes the price to CostOf and can add the costs up. Amounts stay in picodollars
 * until FormatDollars or JSONDollars rounds them, so sums do not gather rounding errors.
 */
#include "pricing/prices.h"

#include "base/files.h"
#include "base/json.h"

#include <fmt/core.h>

#include <cstdlib>

namespace wendry {
namespace {

// A price file is a few kilobytes; anything much larger is not one.
constexpr int64_t kMaxPriceFileBytes = 1 << 20;
// Sets the scale of ModelPrice: prices are held in millionths, so CostOf's products are in 10^-12
// dollars, the unit FormatDollars divides down from. The three must change together.
constexpr int kPriceDecimals = 6;

// Read a price in dollars, a plain decimal literal with at most six places ("18.75"), as
// millionths of a dollar; doubles would make "0.3" a hair off, and the costs with it.
Result<void> readPrice(const json::Value& v, int64_t& out) {
  if (!v.is_number()) {
    return json::TypeMismatch("a number of dollars", v);
  }
  auto refuse = [&] {
    return Fail(fmt::format("expected a price in dollars with at most six decimal places, got {}",
                            v.number_literal()),
                ErrorKind::kBadInput);
  };
  // Works on the literal as written, so a sign or an exponent fails the digit test: "-1" and "1e3"
  // are both refused.
  std::string_view text = v.number_literal();
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  auto digits = [](std::string_view s) {
    return s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // A million dollars per million tokens is beyond any price; the bound keeps products exact.
  if (whole.empty() || whole.size() > 6 || !digits(whole) || !digits(fraction) ||
      fraction.size() > kPriceDecimals || (dot != std::string_view::npos && fraction.empty())) {
    return refuse();
  }
  int64_t micros = 0;
  for (char c : whole) {
    micros = micros * 10 + (c - '0');
  }
  // Missing places count as zeros, which gives all literals the same scale: "18.75" is 18 followed
  // by 7, 5, 0, 0, 0, 0, making 18750000.
  for (int i = 0; i < kPriceDecimals; ++i) {
    micros = micros * 10 + (i < static_cast<int>(fraction.size()) ? fraction[i] - '0' : 0);
  }
  out = micros;
  return {};
}

// Decode the price object `v` of one model; a failure's message starts with the key at fault.
Result<void> decodePrice(const json::Value& v, ModelPrice& out) {
  bool seen[4] = {};
  json::ObjectDecoder d;
  auto field = [&](std::string_view key, int64_t& target, bool& was_seen) {
    d.Field(key, [&target, &was_seen](const json::Value& x) -> Result<void> {
      // A null leaves the flag unset and so ends as "missing" below; a free count needs an
      // explicit 0.
      if (x.is_null()) {
        return {};
      }
      was_seen = true;
      return readPrice(x, target);
    });
  };
  field("input", out.input, seen[0]);
  field("output", out.output, seen[1]);
  field("cache_creation", out.cache_creation, seen[2]);
  field("cache_read", out.cache_read, seen[3]);
  if (auto r = d.Decode(v); !r) {
    return r;
  }
  constexpr std::string_view kNames[] = {"input", "output", "cache_creation", "cache_read"};
  for (size_t i = 0; i < 4; ++i) {
    if (!seen[i]) {
      return Fail(fmt::format("{}: missing", kNames[i]), ErrorKind::kBadInput);
    }
  }
  return {};
}

// Whether `date` is YYYY-MM-DD.
bool isDate(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') {
    return false;
  }
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (date[i] < '0' || date[i] > '9') {
      return false;
    }
  }
  return true;
}

// The length of `model` without a trailing date ("-20250929" or "@20250929"); its whole
// length when it has none.
size_t withoutDate(std::string_view model) {
  constexpr size_t kSuffix = 9;
  // A name of nine characters or fewer is kept whole, so stripping a date never leaves an empty
  // name.
  if (model.size() <= kSuffix) {
    return model.size();
  }
  std::string_view suffix = model.substr(model.size() - kSuffix);
  if (suffix[0] != '-' && suffix[0] != '@') {
    return model.size();
  }
  if (suffix.find_first_not_of("0123456789", 1) != std::string_view::npos) {
    return model.size();
  }
  return model.size() - kSuffix;
}

}  // namespace

Cost CostOf(const ModelPrice& price, const ScanTokens& tokens) {
  using Wide = Picodollars;
  Cost cost;
  // Each count is widened before it is multiplied, because 64 bits could overflow: 10^12 tokens at
  // 18750000 is about 1.9 * 10^19, past the int64 limit of about 9.2 * 10^18.
  cost.picodollars = Wide{tokens.input} * price.input + Wide{tokens.output} * price.output +
                     Wide{tokens.cache_creation} * price.cache_creation +
                     Wide{tokens.cache_read} * price.cache_read;
  return cost;
}

std::string FormatDollars(const Cost& cost, int decimals) {
  using Wide = Picodollars;
  Wide amount = cost.picodollars;
  bool negative = amount < 0;
  if (negative) {
    amount = -amount;
  }
  Wide unit = 1;
  for (int i = decimals; i < 12; ++i) {
    unit *= 10;
  }
  // Adding half a unit rounds away from zero because the sign is already off. For two decimals
  // unit is 10^10, so 12345000000000 picodollars become 1235, shown as 12.35.
  Wide rounded = (amount + unit / 2) / unit;  // in units of 10^-decimals dollars
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rounded % 10)));
    rounded /= 10;
  } while (rounded > 0);
  // Pads until a digit stands before the point: 5 at two decimals becomes 005, then 0.05.
  if (digits.size() <= static_cast<size_t>(decimals)) {
    digits.insert(0, static_cast<size_t>(decimals) + 1 - digits.size(), '0');
  }
  if (decimals > 0) {
    digits.insert(digits.size() - static_cast<size_t>(decimals), 1, '.');
  }
  // An amount that rounds to zero loses its minus, so -1 picodollar at two decimals gives 0.00.
  bool zero = digits.find_first_not_of("0.") == std::string::npos;
  return (negative && !zero ? "-" : "") + digits;
}

std::string JSONDollars(const Cost& cost) {
  std::string text = FormatDollars(cost, 6);
  // Six decimals guarantee a point, which stops this loop before it reaches zeros of the whole
  // part: 10.000000 shrinks to "10." and then to 10.
  while (text.back() == '0') {
    text.pop_back();
  }
  if (text.back() == '.') {
    text.pop_back();
  }
  return text;
}

Result<PriceTable> PriceTable::Parse(std::string_view text) {
  auto root = json::Parse(text);
  if (!root) {
    return std::unexpected(root.error());
  }
  if (!root->is_object()) {
    return std::unexpected(json::TypeMismatch("an object", *root).error());
  }
  PriceTable table;
  bool has_models = false;
  json::ObjectDecoder d;
  d.Field("date", table.date_);
  d.Field("models", [&](const json::Value& v) -> Result<void> {
    if (v.is_null()) {
      return {};
    }
    if (!v.is_object()) {
      return json::TypeMismatch("an object", v);
    }
    // Set even for an empty object, so a table without models is accepted while a null or absent
    // member is not.
    has_models = true;
    for (const auto& [name, price] : v.as_object()) {
      if (!price.is_object()) {
        auto e = json::TypeMismatch("an object", price).error();
        return std::unexpected(e.Wrap(name));
      }
      ModelPrice p;
      if (auto r = decodePrice(price, p); !r) {
        Error e = r.error();
        // The message already starts with the key, so a dot joins the two into a path such as
        // claude-x.output.
        e.message.insert(0, name + ".");
        return std::unexpected(std::move(e));
      }
      if (!table.models_.emplace(name, p).second) {
        return Fail(fmt::format("{}: listed twice", name), ErrorKind::kBadInput);
      }
    }
    return {};
  });
  if (auto r = d.Decode(*root); !r) {
    return std::unexpected(r.error());
  }
  if (!isDate(table.date_)) {
    return Fail(fmt::format("date: expected YYYY-MM-DD, got \"{}\"", table.date_),
                ErrorKind::kBadInput);
  }
  if (!has_models) {
    return Fail("models: missing", ErrorKind::kBadInput);
  }
  return table;
}

Result<PriceTable> PriceTable::Load(const std::string& path) {
  auto info = Stat(path);
  // Checked before reading, so an oversized file is refused without being loaded. A failed Stat is
  // passed over and left for ReadFile to report.
  if (info && info->size > kMaxPriceFileBytes) {
    return Fail(fmt::format("read {}: {} bytes, a price file has at most {}", path, info->size,
                            kMaxPriceFileBytes));
  }
  auto text = ReadFile(path);
  if (!text) {
    return std::unexpected(text.error());
  }
  auto table = Parse(*text);
  if (!table) {
    return std::unexpected(table.error().Wrap("read " + path));
  }
  return table;
}

Result<PriceTable> PriceTable::BuiltIn() {
  auto table = Parse(BuiltInPricesText());
  if (!table) {
    return std::unexpected(table.error().Wrap("the built-in price table"));
  }
  return table;
}

const ModelPrice* PriceTable::Find(std::string_view model) const {
  // The exact name goes first, so a dated entry can have its own price beside that of the undated
  // name. The result points into models_, so the table must outlive its use.
  if (auto it = models_.find(model); it != models_.end()) {
    return &it->second;
  }
  size_t family = withoutDate(model);
  if (family == model.size()) {
    return nullptr;
  }
  auto it = models_.find(model.substr(0, family));
  return it == models_.end() ? nullptr : &it->second;
}

}  // namespace wendry
