// The balance-adjustment file layout: the header check and how an amount
// cell reads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "arrears/filehandler.h"

namespace vorla {
namespace {

// Columns are checked from the left and the first mismatch is the one reported, counted from 1:
// with three columns given, 1 to 3 match, so column 4 is named. Names match byte for byte, so a
// capital letter or a leading space is refused, while an extra sixth column is accepted.
TEST(AdjustFileTest, Header) {
  struct Case {
    arrears::Record header;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{"account", "startdate", "amount", "paid", "payplan"}, ""},
      {{"account", "startdate", "amount", "paid", "payplan", "note"}, ""},
      {{"Account", "startdate", "amount", "paid", "payplan"}, "column 1 header is not account"},
      {{"account", "startdate", "amount"}, "column 4 header is not paid"},
      {{"account", "startdate", "amount", "paid", " payplan"}, "column 5 header is not payplan"},
      {{}, "column 1 header is not account"},
  };
  for (const auto& c : cases) {
    auto st = arrears::VerifyFileHeader(c.header);
    EXPECT_EQ(st ? "" : st.error().msg, c.error) << ::testing::PrintToString(c.header);
  }
}

TEST(AdjustFileTest, AmountCells) {
  struct Case {
    std::string cell;
    std::optional<double> value;  // none: refused
  };
  // A cell is accepted when it is a finite decimal number from its first character to its last;
  // 1e400 overflows a double and is refused instead of being read as infinity.
  const std::vector<Case> cases = {
      {"12.5", 12.5}, {"-3", -3},       {"+4", 4},          {"1e2", 100},       {".5", 0.5},
      {"0", 0},       {"twelve", {}},   {"", {}},           {" 5", {}},         {"5 ", {}},
      {"1.5kWh", {}}, {"inf", {}},      {"nan", {}},        {"1e400", {}},      {"0x10", {}},
      {"-", {}},      {"+", {}},        {"+-1", {}},        {"1,000", {}},
  };
  for (const auto& c : cases) {
    auto v = arrears::ParseAmount(c.cell);
    if (c.value) {
      // Stops the test here on failure, because the next check dereferences the result.
      ASSERT_TRUE(v) << c.cell << ": " << v.error().msg;
      EXPECT_EQ(*v, *c.value) << c.cell;
    } else {
      ASSERT_FALSE(v) << c.cell << " read as " << *v;
      EXPECT_EQ(v.error().msg, "invalid number \"" + c.cell + "\"");
    }
  }
}

}  // namespace
}  // namespace vorla
