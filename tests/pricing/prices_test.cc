#include "pricing/prices.h"

#include "base/files.h"
#include "support/cli.h"

#include <gtest/gtest.h>

#include <string>

namespace wendry {
namespace {

std::string describe(const ModelPrice* p) {
  if (p == nullptr) {
    return "unknown";
  }
  return std::to_string(p->input) + "/" + std::to_string(p->output) + "/" +
         std::to_string(p->cache_creation) + "/" + std::to_string(p->cache_read);
}

TEST(PricesTest, TheShippedTableIsTheOneBuiltIn) {
  EXPECT_EQ(BuiltInPricesText(), testing::ReadAll(std::string(WENDRY_SOURCE_DIR) +
                                                  "/data/prices.json"));
  auto table = PriceTable::BuiltIn();
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(table->Date().size(), 10u);
  // Published list prices, in millionths of a dollar per million tokens.
  struct Case {
    const char* model;
    const char* want;
  };
  const Case cases[] = {
      {"claude-opus-4-5-20251101", "5000000/25000000/6250000/500000"},
      {"claude-opus-4-1-20250805", "15000000/75000000/18750000/1500000"},
      {"claude-opus-4-20250514", "15000000/75000000/18750000/1500000"},
      {"claude-sonnet-4-5-20250929", "3000000/15000000/3750000/300000"},
      {"claude-sonnet-4-20250514", "3000000/15000000/3750000/300000"},
      {"claude-3-7-sonnet-20250219", "3000000/15000000/3750000/300000"},
      {"claude-haiku-4-5-20251001", "1000000/5000000/1250000/100000"},
      {"claude-3-5-haiku-20241022", "800000/4000000/1000000/80000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(describe(table->Find(c.model)), c.want);
  }
}

TEST(PricesTest, ModelsMatchByExactNameThenWithoutTheirDate) {
  auto table = PriceTable::Parse(R"({"date":"2025-11-24","models":{
      "claude-x": {"input": 1, "output": 2, "cache_creation": 3, "cache_read": 4},
      "claude-x-20250101": {"input": 9, "output": 9, "cache_creation": 9, "cache_read": 9},
      "claude-x-4": {"input": 0.000001, "output": 0, "cache_creation": 0, "cache_read": 0}}})");
  ASSERT_TRUE(table) << table.error().message;
  struct Case {
    const char* model;
    const char* want;
  };
  const Case cases[] = {
      {"claude-x", "1000000/2000000/3000000/4000000"},
      {"claude-x-20250101", "9000000/9000000/9000000/9000000"},  // the exact entry first
      {"claude-x-20250929", "1000000/2000000/3000000/4000000"},
      {"claude-x@20250929", "1000000/2000000/3000000/4000000"},
      {"claude-x-4-20250929", "1/0/0/0"},
      {"claude-x-2025092", "unknown"},    // seven digits are no date
      {"claude-x-2025092a", "unknown"},
      {"claude-x-4-5", "unknown"},        // no family beyond the date
      {"Claude-X", "unknown"},
      {"-20250929", "unknown"},
      {"", "unknown"},
      {"<synthetic>", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(describe(table->Find(c.model)), c.want);
  }
}

TEST(PricesTest, ABadTableIsRefusedNamingTheMember) {
  const std::string x = R"("input":1,"output":1,"cache_creation":1,"cache_read":1)";
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"[]", "expected an object, got a list"},
      {R"({"models":{}})", "date: expected YYYY-MM-DD, got \"\""},
      {R"({"date":"2025-1-24","models":{}})", "date: expected YYYY-MM-DD, got \"2025-1-24\""},
      {R"({"date":"2025-11-24"})", "models: missing"},
      {R"({"date":"2025-11-24","models":[]})", "models: expected an object, got a list"},
      {R"({"date":"2025-11-24","models":{"m":3}})", "models.m: expected an object, got a number"},
      {R"({"date":"2025-11-24","models":{"m":{"input":1,"output":1,"cache_read":1}}})",
       "models.m.cache_creation: missing"},
      {R"({"date":"2025-11-24","models":{"m":{)" + x + R"(,"output":-1}}})",
       "models.m.output: expected a price in dollars with at most six decimal places, got -1"},
      {R"({"date":"2025-11-24","models":{"m":{)" + x + R"(,"output":1e3}}})",
       "models.m.output: expected a price in dollars with at most six decimal places, got 1e3"},
      {R"({"date":"2025-11-24","models":{"m":{)" + x + R"(,"input":0.0000001}}})",
       "models.m.input: expected a price in dollars with at most six decimal places, got "
       "0.0000001"},
      {R"({"date":"2025-11-24","models":{"m":{)" + x + R"(,"input":"3"}}})",
       "models.m.input: expected a number of dollars, got a string"},
      {R"({"date":"2025-11-24","models":{"m":{)" + x + "},\"m\":{" + x + "}}}",
       "models.m: listed twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto table = PriceTable::Parse(c.text);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().message, c.error);
  }
}

TEST(PricesTest, LoadNamesTheFile) {
  auto dir = TempDir::Create("wendry-prices-*");
  ASSERT_TRUE(dir);
  std::string path = dir->path() + "/prices.json";
  ASSERT_TRUE(WriteFile(path, R"({"date":"2025-11-24","models":{}})", 0644));
  auto table = PriceTable::Load(path);
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(table->Date(), "2025-11-24");

  ASSERT_TRUE(WriteFile(path, "{", 0644));
  table = PriceTable::Load(path);
  ASSERT_FALSE(table);
  EXPECT_TRUE(table.error().message.starts_with("read " + path + ": ")) << table.error().message;

  ASSERT_TRUE(WriteFile(path, std::string(2 << 20, ' '), 0644));
  table = PriceTable::Load(path);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message,
            "read " + path + ": 2097152 bytes, a price file has at most 1048576");

  table = PriceTable::Load(dir->path() + "/missing.json");
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().kind, ErrorKind::kNotFound);
}

TEST(PricesTest, CostsAreExactAndRoundOnlyWhenShown) {
  // Sonnet 4.5 list prices: $3 in, $15 out, $3.75 cache write, $0.30 cache read.
  ModelPrice sonnet{3000000, 15000000, 3750000, 300000};
  // 1,234,567 x $3 + 89,012 x $15 + 3,456,789 x $3.75 + 98,765,432 x $0.30, per million:
  // 3.703701 + 1.33518 + 12.96295875 + 29.6296296 = 47.6314694...
  Cost cost = CostOf(sonnet, {1234567, 89012, 3456789, 98765432});
  EXPECT_EQ(FormatDollars(cost, 12), "47.631469350000");
  EXPECT_EQ(FormatDollars(cost, 2), "47.63");
  EXPECT_EQ(FormatDollars(cost, 0), "48");

  struct Case {
    ScanTokens tokens;
    int decimals;
    const char* want;
  };
  ModelPrice one_cent{10000, 0, 0, 0};  // $0.01 per million input tokens
  const Case cases[] = {
      {{0, 0, 0, 0}, 2, "0.00"},
      {{499999, 0, 0, 0}, 2, "0.00"},  // just under half a cent
      {{500000, 0, 0, 0}, 2, "0.01"},  // half a cent rounds up
      {{1, 0, 0, 0}, 8, "0.00000001"},
      {{-500000, 0, 0, 0}, 2, "-0.01"},
      {{-1, 0, 0, 0}, 2, "0.00"},  // no minus sign on a zero
      {{INT64_MAX, 0, 0, 0}, 2, "92233720368.55"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDollars(CostOf(one_cent, c.tokens), c.decimals), c.want);
  }
  // Sums stay exact however many costs are added.
  Cost sum;
  for (int i = 0; i < 1000; ++i) {
    sum += CostOf(sonnet, {0, 0, 0, 1});  // $0.0000003 each
  }
  EXPECT_EQ(FormatDollars(sum, 6), "0.000300");
}

}  // namespace
}  // namespace wendry
