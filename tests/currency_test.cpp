/*
 * Exercises money held as a whole number of minor units with a currency code: building it from a
 * double, arithmetic, splitting, JSON, display through a currency table, and decimal text in both
 * directions. Most tests loop over a table of inputs and wanted results and stream the input into
 * the failure message. Two ways into an amount are kept apart: NewCurrency scales and rounds a
 * double, while FromDecimalString and FromNumberText work on the text, so 1.005 gives 100 by the
 * first and 101 by the others. The tests share no state beyond constants and can run in any order.
 */
#include "currency/currency.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace vorla::currency {
namespace {

// The ends of the amount range, used below to pin where a result is refused, held at the end or
// still exact.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(NewCurrency, RoundsTimesHundredHalfAwayFromZeroInDouble) {
  struct Case {
    double amount;
    int64_t want;
  } cases[] = {
      {12.345, 1235},   {-12.345, -1235}, {0.125, 13},  {-0.125, -13},
      {1.005, 100},  // 1.005 * 100 is just below 100.5 in double precision
      {-0.025, -3},     {2.5, 250},       {0.004, 0},   {-0.004, 0},
      {0, 0},           {1234.56, 123456}, {-5, -500},
      {std::nan(""), 0}, {1e300, kMax},   {-1e300, kMin},
  };
  for (const auto& c : cases) {
    Money m = NewCurrency("usd", c.amount);
    EXPECT_EQ(m.Amount(), c.want) << c.amount;
    // The code went in as lower case; Money keeps it in upper case.
    EXPECT_EQ(m.Currency(), "USD");
  }
}

TEST(Money, ArithmeticNeedsOneCurrency) {
  Money usd(1000, "USD"), jmd(1000, "JMD"), none;
  EXPECT_EQ(usd.Add(jmd).error().msg, "currencies don't match");
  EXPECT_EQ(usd.Subtract(jmd).error().msg, "currencies don't match");
  EXPECT_EQ(usd.Compare(jmd).error().msg, "currencies don't match");
  EXPECT_EQ(usd.GreaterThan(jmd).error().msg, "currencies don't match");
  // A default Money does not match USD either, although its amount is 0.
  EXPECT_EQ(usd.LessThanOrEqual(none).error().msg, "currencies don't match");

  // The lower-case code is normalised on construction, so this counts as the same currency: 1000 +
  // 234 = 1234.
  EXPECT_EQ(*usd.Add(Money(234, "usd")), Money(1234, "USD"));
  EXPECT_EQ(*usd.Subtract(Money(1234, "USD")), Money(-234, "USD"));
  EXPECT_EQ(*usd.Multiply(-3), Money(-3000, "USD"));
  EXPECT_EQ(usd.Negate(), Money(-1000, "USD"));
  EXPECT_EQ(Money(-7, "USD").Absolute(), Money(7, "USD"));

  Money small(999, "USD");
  // The comparisons return a result that wraps the bool. Without the star these checks would test
  // whether there is a value, not what it is.
  EXPECT_TRUE(*usd.GreaterThan(small));
  EXPECT_TRUE(*usd.GreaterThanOrEqual(usd));
  EXPECT_FALSE(*usd.LessThan(small));
  EXPECT_TRUE(*small.LessThanOrEqual(usd));
  EXPECT_TRUE(*usd.Equals(Money(1000, "USD")));
  EXPECT_EQ(*small.Compare(usd), -1);

  // Results beyond 64 bits are refused instead of wrapping.
  EXPECT_FALSE(Money(kMax, "USD").Add(Money(1, "USD")).has_value());
  EXPECT_FALSE(Money(kMin, "USD").Subtract(Money(1, "USD")).has_value());
  // kMax / 2 + 1 is 2^62, so doubling it gives 2^63, exactly one more than kMax.
  EXPECT_FALSE(Money(kMax / 2 + 1, "USD").Multiply(2).has_value());
  // The true result would be kMax + 1. Negate has no error to return, so it stops at kMax.
  EXPECT_EQ(Money(kMin, "USD").Negate().Amount(), kMax);
}

// The quotient is cut toward zero and the remainder is handed out one unit at a time from the
// front, with the sign of the amount. 100 over 3 is 33 with 1 left, hence 34, 33, 33; 5 over 7 is
// 0 with 5 left, hence five ones and two zeros. The parts always add up to the amount.
TEST(Money, SplitPutsRemainderOnFirstParts) {
  struct Case {
    int64_t amount;
    int n;
    std::vector<int64_t> want;
  } cases[] = {
      {100, 3, {34, 33, 33}},
      {-100, 3, {-34, -33, -33}},
      {5, 7, {1, 1, 1, 1, 1, 0, 0}},
      {-2, 4, {-1, -1, 0, 0}},
      {0, 2, {0, 0}},
      {100, 1, {100}},
      {kMin, 2, {kMin / 2, kMin / 2}},
      {kMax, 2, {kMax / 2 + 1, kMax / 2}},
  };
  for (const auto& c : cases) {
    auto parts = Money(c.amount, "JMD").Split(c.n);
    // This must stop the test on failure, because the loop below dereferences parts.
    ASSERT_TRUE(parts.has_value()) << c.amount << "/" << c.n;
    std::vector<int64_t> got;
    for (const auto& p : *parts) {
      EXPECT_EQ(p.Currency(), "JMD");
      got.push_back(p.Amount());
    }
    EXPECT_EQ(got, c.want) << c.amount << "/" << c.n;
  }
  for (int n : {0, -1}) {
    auto r = Money(100, "USD").Split(n);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().msg, "split must be higher than zero");
  }
}

TEST(Money, JSONForm) {
  EXPECT_EQ(Money(1235, "usd").ToJSON().dump(), R"({"amount":1235,"currency":"USD"})");
  EXPECT_EQ(Money().ToJSON().dump(), R"({"amount":0,"currency":""})");

  // Inside a caller's document, through the nlohmann hooks.
  nlohmann::ordered_json doc;
  doc["paid"] = Money(-50, "JMD");
  EXPECT_EQ(doc.dump(), R"({"paid":{"amount":-50,"currency":"JMD"}})");
  // The plain json type sorts its keys by name; amount comes before currency either way, so both
  // types give the same text.
  nlohmann::json plain = {{"limit", Money(7, "USD")}};
  EXPECT_EQ(plain.dump(), R"({"limit":{"amount":7,"currency":"USD"}})");

  // Both JSON types must read back the exact value, including the two ends of the range, which a
  // detour through a double would change.
  for (const Money& m : {Money(1235, "USD"), Money(-1, "EUR"), Money(kMax, "JMD"), Money(kMin, "JMD"), Money()}) {
    auto back = Money::FromJSON(nlohmann::ordered_json::parse(m.ToJSON().dump()));
    ASSERT_TRUE(back.has_value()) << m.ToJSON().dump();
    EXPECT_EQ(*back, m);
    auto plainBack = Money::FromJSON(nlohmann::json::parse(m.ToJSON().dump()));
    ASSERT_TRUE(plainBack.has_value());
    EXPECT_EQ(*plainBack, m);
  }

  EXPECT_EQ(*Money::FromJSON(nlohmann::json::parse(R"({"amount":5,"currency":"jmd"})")), Money(5, "JMD"));
  // A missing amount reads as 0, while an amount that is present but null is refused below.
  EXPECT_EQ(*Money::FromJSON(nlohmann::json::parse(R"({"currency":"USD"})")), Money(0, "USD"));

  for (const char* bad : {
           R"({"amount":"5","currency":"USD"})",
           R"({"amount":1.5,"currency":"USD"})",
           R"({"amount":5,"currency":840})",
           R"({"amount":null,"currency":"USD"})",
           R"({"amount":9223372036854775808,"currency":"USD"})",
           R"([5,"USD"])",
           R"(5)",
       }) {
    // These texts are all valid JSON, so parse accepts them and the refusal has to come from
    // FromJSON. 9223372036854775808 is one above kMax and parses as an unsigned number.
    EXPECT_FALSE(Money::FromJSON(nlohmann::json::parse(bad)).has_value()) << bad;
  }
}

// The minus sign stands before the whole text, symbol included: -500 USD is -$5.00. A code the
// table lacks, such as XYZ, gets two decimals and the code behind the number. The kMin case guards
// against negating the amount in 64 bits, where its magnitude does not fit.
TEST(Money, DisplayFromCurrencyTable) {
  struct Case {
    Money m;
    std::string want;
  } cases[] = {
      {Money(123456, "USD"), "$1,234.56"},
      {Money(-500, "USD"), "-$5.00"},
      {Money(5, "USD"), "$0.05"},
      {Money(0, "USD"), "$0.00"},
      {Money(123456789012, "USD"), "$1,234,567,890.12"},
      {Money(kMin, "USD"), "-$92,233,720,368,547,758.08"},
      {Money(123456, "EUR"), "\u20ac1.234,56"},
      {Money(-123456, "GBP"), "-\u00a31,234.56"},
      {Money(100000, "JMD"), "$1,000.00"},
      // Decimals come from the table over the minor-unit count as it stands.
      {Money(123456, "JPY"), "\u00a5123,456"},
      {Money(1234567, "BHD"), "1,234.567 .\u062f.\u0628"},
      {Money(-123456, "CZK"), "-1 234,56 K\u010d"},
      {Money(123456, "XYZ"), "1,234.56XYZ"},
      {Money(-7, "XYZ"), "-0.07XYZ"},
      {Money(), "0.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.Display(), c.want) << c.m.Currency() << " " << c.m.Amount();
}

TEST(Money, CurrencyTableIsWellFormed) {
  std::set<std::string_view> seen;
  for (const auto& c : Currencies()) {
    EXPECT_EQ(c.Code.size(), 3u);
    for (char ch : c.Code) EXPECT_TRUE(ch >= 'A' && ch <= 'Z') << c.Code;
    EXPECT_TRUE(seen.insert(c.Code).second) << "duplicate " << c.Code;
    EXPECT_TRUE(c.Digits >= 0 && c.Digits <= 4) << c.Code;
    // Exactly one 1 and one $ per template; their order and any other characters, such as spaces,
    // are left free.
    EXPECT_EQ(std::count(c.Template.begin(), c.Template.end(), '1'), 1) << c.Code;
    EXPECT_EQ(std::count(c.Template.begin(), c.Template.end(), '$'), 1) << c.Code;
    EXPECT_FALSE(c.Grapheme.empty()) << c.Code;
    EXPECT_NE(c.Decimal, c.Thousand) << c.Code;
    // Compares addresses: Lookup must return the table's own entry, so the loop has to bind by
    // reference and not copy.
    EXPECT_EQ(Lookup(c.Code), &c);
  }
  for (const char* code : {"USD", "EUR", "JMD", "GBP", "TTD", "XCD", "BBD", "KYD", "JPY"}) {
    EXPECT_NE(Lookup(code), nullptr) << code;
  }
  // Lookup is strict about letter case; the folding to upper case happens in Money.
  EXPECT_EQ(Lookup("usd"), nullptr);
  EXPECT_EQ(Lookup("XYZ"), nullptr);
}

TEST(Money, DecimalText) {
  struct Out {
    int64_t minor;
    std::string want;
  } outs[] = {
      {1235, "12.35"}, {-1235, "-12.35"}, {5, "0.05"},   {-5, "-0.05"},
      {0, "0.00"},     {100, "1.00"},     {-100, "-1.00"}, {kMin, "-92233720368547758.08"},
      {kMax, "92233720368547758.07"},
  };
  for (const auto& o : outs) {
    Money m(o.minor, "USD");
    EXPECT_EQ(m.ToDecimalString(), o.want);
    // The lowest amount is checked for writing only; the others must survive the round trip.
    if (o.minor != kMin) {
      auto back = FromDecimalString("USD", o.want);
      ASSERT_TRUE(back.has_value()) << o.want;
      EXPECT_EQ(*back, m);
    }
  }

  // The digits after the second decimal decide the rounding, half away from zero, and a carry may
  // run through: 3.995 is 399.5 minor units and becomes 400, while 0.0049999 is 0.49999 and
  // becomes 0.
  struct In {
    const char* text;
    int64_t want;
  } ins[] = {
      {"12.345", 1235},  {"-12.345", -1235}, {"0.125", 13},  {"-0.125", -13},
      {"1.005", 101},  // exact, unlike the double path of NewCurrency
      {"12", 1200},      {"12.3", 1230},     {"-0.004", 0},  {"0.0049999", 0},
      {".5", 50},        {"7.", 700},        {"+3.995", 400}, {"-0.995", -100},
      {"0000012.50", 1250}, {"92233720368547758.07", kMax},
  };
  for (const auto& i : ins) {
    auto m = FromDecimalString("jmd", i.text);
    ASSERT_TRUE(m.has_value()) << i.text;
    EXPECT_EQ(m->Amount(), i.want) << i.text;
    EXPECT_EQ(m->Currency(), "JMD");
  }
  // An exponent is refused here, unlike in FromNumberText. The range is checked after rounding:
  // 92233720368547758.075 is half a unit above kMax and rounds up out of range.
  for (const char* bad : {"", "-", ".", "abc", "1.2.3", "1e3", " 12", "12 ", "12,50", "--1", "1-",
                          "92233720368547758.08", "92233720368547758.075", "99999999999999999999"}) {
    EXPECT_FALSE(FromDecimalString("USD", bad).has_value()) << bad;
  }
}

// Number text with an exponent, as a number cell or a JSON number's shortest
// form writes it: the point moves in the text, so nothing passes through a
// double; plain decimal text reads as FromDecimalString reads it.
TEST(Money, NumberTextWithExponent) {
  // In 100.5e-2 the point moves two places left to 1.005, which is 100.5 minor units and rounds to
  // 101. An exponent too long for any integer type still has a clear answer when it is negative:
  // 0.
  struct In {
    const char* text;
    int64_t want;
  } ins[] = {
      {"1.005", 101},       {"1.005e0", 101},      {"100.5e-2", 101},   {"0.1005E1", 101},  {"-1.005E+0", -101},
      {"2.675e0", 268},     {"0.285e0", 29},       {"1e-05", 0},        {"5e-3", 1},        {"4.9999e-3", 0},
      {"-5e-3", -1},        {"1e3", 100000},       {"1.5E2", 15000},    {"0.0000e9", 0},    {"000.0125e1", 13},
      {"5.e-3", 1},         {".5e-2", 1},          {"1e-99999999999999999999", 0},
      {"9.2233720368547758e16", 9223372036854775800}, {"92233720368547758.07e0", kMax},
  };
  for (const auto& i : ins) {
    auto m = FromNumberText("usd", i.text);
    ASSERT_TRUE(m.has_value()) << i.text << ": " << m.error().msg;
    EXPECT_EQ(m->Amount(), i.want) << i.text;
    EXPECT_EQ(m->Currency(), "USD");
  }
  // The shortest text of a double, as the JSON writer gives it, reads as the
  // decimal it shows.
  const std::pair<double, int64_t> doubles[] = {{1.005, 101}, {0.285, 29},    {-2.675, -268},
                                                 {5e-3, 1},     {1e-5, 0},      {123456789.125, 12345678913},
                                                 {1e15, 100000000000000000}};
  for (const auto& [d, want] : doubles) {
    char buf[64];
    // to_chars writes no terminating zero, so the string is cut at r.ptr. It picks the shorter
    // notation, so 1e15 arrives here with an exponent and 1.005 without.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    const std::string text(buf, r.ptr);
    auto m = FromNumberText("USD", text);
    ASSERT_TRUE(m.has_value()) << text;
    EXPECT_EQ(m->Amount(), want) << text;
  }
  // An exponent needs digits, may have one sign and must be whole. 9.3e16 is well formed but makes
  // 9.3e18 minor units, above kMax.
  for (const char* bad : {"", "e5", "1e", "1e+", "1e-", "1e5.0", "1.2.3e1", "--1e1", "1e--1", "0x1p3", "1e 2",
                          "inf", "1e20", "9.3e16", "1e99999999999999999999"}) {
    EXPECT_FALSE(FromNumberText("USD", bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vorla::currency
