// The JSON body field reader every typed body goes through: how keys match,
// what a null or an absent key leaves, which values fail the whole body, the
// two ways a body may end, and the money limits of the account routes.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/jsonbody.h"
#include "systemusers/jsonbody.h"

namespace vorla {
namespace {

using jsonbody::Json;

// One record with a field of every kind, read from a body.
struct Record {
  // Each field but the flag starts at a value that marks it as untouched, so a reader that skips
  // its key can be told from one that stored something. The defaults of Case below repeat these
  // values, so a case that names no expectations expects the record unchanged.
  std::string text = "unset";
  bool flag = false;
  double real = -1;
  int32_t small = -1;
  int64_t whole = -1;
  timefmt::Time at = timefmt::ZeroTime();
};

// Parses the body, then runs one reader per field. A body that does not parse returns before any
// reader runs. The braced list is evaluated in full before the loop looks at the first status, so
// one bad field does not stop the others from being read, and a refused body can leave the record
// partly filled.
Status Read(std::string_view body, Record& r) {
  auto obj = jsonbody::ParseObject(body);
  if (!obj) return std::unexpected(obj.error());
  for (auto st : {jsonbody::Text(*obj, "text", r.text), jsonbody::Flag(*obj, "flag", r.flag),
                  jsonbody::Float(*obj, "real", r.real), jsonbody::Int(*obj, "small", r.small),
                  jsonbody::Int(*obj, "whole", r.whole), jsonbody::TimeRFC3339(*obj, "at", r.at)}) {
    // The first failure in the order of the list is returned, whatever the order of the keys in
    // the body.
    if (!st) return st;
  }
  return {};
}

TEST(JSONBody, FieldsAndRefusals) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: read
    std::string text = "unset";
    bool flag = false;
    double real = -1;
    int32_t small = -1;
    int64_t whole = -1;
  };
  // The values sit on the boundaries: 2147483648 is one past INT32_MAX, and 18446744073709551615
  // would become -1 if it were forced into a signed 64-bit field. Positions in syntax messages
  // count from 1, so the one-byte body "{" fails at byte 2, just past its end.
  const std::vector<Case> cases = {
      {"every field", R"({"text":"t","flag":true,"real":2.5,"small":7,"whole":-9})", "", "t", true, 2.5, 7, -9},
      {"keys without regard to case; the exact key wins",
       R"({"TEXT":"upper","text":"exact","Flag":true,"SMALL":3})", "", "exact", true, -1, 3},
      {"absent and null keys leave the fields", R"({"text":null,"unknown":[1,{"x":2}]})", ""},
      {"null body reads as empty", "null", ""},
      {"only the first value is read", R"({"text":"a"} trailing text)", "", "a"},
      {"an integer reads as a real", R"({"real":3})", "", "unset", false, 3},
      {"edges of the 32-bit field", R"({"small":-2147483648,"whole":9223372036854775807})", "", "unset", false, -1,
       INT32_MIN, INT64_MAX},
      {"text for a flag", R"({"flag":"yes"})", R"(json: cannot unmarshal string into field "flag" of type bool)"},
      {"number for text", R"({"text":5})", R"(json: cannot unmarshal number into field "text" of type string)"},
      {"fraction for an integer", R"({"whole":1.5})",
       R"(json: cannot unmarshal number into field "whole" of type integer)"},
      {"beyond the 32-bit field", R"({"small":2147483648})", R"(json: number out of range for field "small")"},
      {"beyond 64 bits, unsigned", R"({"whole":18446744073709551615})",
       R"(json: cannot unmarshal number into field "whole" of type integer)"},
      {"not a time", R"({"at":"yesterday"})", R"(json: field "at" is not an RFC 3339 time)"},
      {"an array", "[1]", "json: cannot unmarshal array into an object"},
      {"not JSON", "{", "invalid JSON at byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    auto st = Read(c.body, r);
    // A refusal is judged by its exact message and kind. The fields are not compared, as Read may
    // have set some of them.
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().msg, c.error);
      EXPECT_EQ(st.error().kind, ErrorKind::InvalidInput);
      continue;
    }
    ASSERT_TRUE(st) << st.error().msg;
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.flag, c.flag);
    // Exact comparison of doubles works here because -1, 2.5 and 3 have exact binary forms.
    EXPECT_EQ(r.real, c.real);
    EXPECT_EQ(r.small, c.small);
    EXPECT_EQ(r.whole, c.whole);
  }

  Record r;
  ASSERT_TRUE(Read(R"({"at":"2024-03-15T08:30:00.75-05:00"})", r));
  // The loop above does not compare the time field, so it is checked here: 08:30 at five hours
  // behind UTC is 13:30 UTC, and the .75 of a second is not printed.
  EXPECT_EQ(timefmt::FormatRFC3339(r.at, nullptr), "2024-03-15T13:30:00Z");
  // A body beyond the reader's caps is too large, not malformed.
  auto deep = jsonbody::ParseObject(R"({"a":)" + std::string(100, '[') + std::string(100, ']') + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ErrorKind::TooLarge);
}

// The account routes read the whole body as one value and their money limits
// as {"amount", "currency"}.
TEST(JSONBody, AccountBodies) {
  namespace sj = systemusers::jsonbody;
  // White space around the value is accepted, but a second value after it is refused, unlike in
  // Read, which takes the first value and ignores the rest.
  EXPECT_TRUE(sj::ParseObject(R"( {"a":1} )"));
  EXPECT_FALSE(sj::ParseObject(R"({"a":1} {"b":2})"));
  int64_t level = 5;
  auto obj = sj::ParseObject(R"({"sec_level":18446744073709551615})");
  ASSERT_TRUE(obj);
  EXPECT_FALSE(sj::Int(*obj, "sec_level", level)) << "a level past 64 bits must not wrap around";
  // The failed read must not write to its target, so the earlier level survives.
  EXPECT_EQ(level, 5);

  struct Case {
    const char* name;
    std::string body;
    std::string error;                  // empty: read
    // No value here means that the call succeeds and leaves the money unset, which differs from an
    // amount of zero.
    std::optional<std::string> money = std::nullopt;  // minor units and code, as "N CCC"
  };
  // The cut goes toward zero, so -12.9 gives -12 and not -13. A missing currency leaves the code
  // empty, hence the trailing space in "-12 ", while a missing amount beside a currency counts as
  // 0. 1e19 is refused because the largest signed 64-bit value is about 9.22e18.
  const std::vector<Case> cases = {
      {"amount and currency", R"({"limit":{"amount":50000,"currency":"JMD"}})", "", "50000 JMD"},
      {"a fraction of a minor unit is cut", R"({"limit":{"amount":-12.9}})", "", "-12 "},
      {"an empty object is absent", R"({"limit":{}})", "", std::nullopt},
      {"null members are absent", R"({"limit":{"amount":null,"currency":null}})", "", std::nullopt},
      {"a currency alone", R"({"limit":{"currency":"USD"}})", "", "0 USD"},
      {"not an object", R"({"limit":"lots"})", R"(json: cannot unmarshal string into field "limit" of type money)"},
      {"amount as text", R"({"limit":{"amount":"5"}})",
       R"(json: cannot unmarshal string into field "amount" of type number)"},
      {"amount past 64 bits", R"({"limit":{"amount":18446744073709551615}})", R"(json: amount of "limit" out of range)"},
      {"amount past 64 bits as a real", R"({"limit":{"amount":1e19}})", R"(json: amount of "limit" out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = sj::ParseObject(c.body);
    // Every body here is valid JSON, so an expected error has to come from the Money call and not
    // from parsing.
    ASSERT_TRUE(o) << o.error().msg;
    std::optional<currency::Money> m;
    auto st = sj::Money(*o, "limit", m);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().msg, c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().msg;
    // Both sides must agree on being set before the text is compared, which is what makes reading
    // c.money inside the next condition valid.
    ASSERT_EQ(m.has_value(), c.money.has_value());
    if (m) {
      EXPECT_EQ(std::to_string(m->Amount()) + " " + m->Currency(), *c.money);
    }
  }
}

}  // namespace
}  // namespace vorla
