// Reading request bodies as JSON: what the reader accepts and refuses (never
// by throwing), its caps on keys and nesting, and that every body decoder
// finds its fields in a body of many keys.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/jsonparse.h"
#include "connector/sts/sts.h"
#include "handlers/jsonfields.h"
#include "meter/ami.h"
#include "meter/callback.h"
#include "meter/custom_coms.h"
#include "support/jsonbodies.h"

namespace vorla {
namespace {

using Kind = JSONError::Kind;

// Empty arrays inside one another: Nested(3) is "[[[]]]", so the levels equal the count of opening
// brackets.
std::string Nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

using testing::ManyKeys;

TEST(ParseJSON, AcceptsAndRefuses) {
  // Positions in the messages count bytes from 1. In {"reading":1e400} the number fills bytes 12
  // to 16 and is reported at its last byte. Input that ends early is reported one past its end, so
  // the five bytes of {"a": fail at byte 6. The lone surrogate fails at byte 9, the closing quote,
  // where the second half of the pair would have to begin.
  struct Case {
    const char* name;
    std::string text;
    // Whole refuses anything but white space after the value, while FirstValue stops at the end of
    // the first one.
    JSONInput input;
    bool ok;
    Kind kind;  // when refused
    std::string msg;
  } cases[] = {
      {"object", R"({"a":1,"b":[true,null,"x"]})", JSONInput::Whole, true, {}, ""},
      {"white space around", " \n{}\t ", JSONInput::Whole, true, {}, ""},
      {"trailing text", "{} x", JSONInput::Whole, false, Kind::Syntax, "invalid JSON at byte 4"},
      {"trailing text after the first value", "{} x", JSONInput::FirstValue, true, {}, ""},
      {"empty", "", JSONInput::Whole, false, Kind::Syntax, "invalid JSON at byte 1"},
      {"not JSON", "{\"a\":", JSONInput::FirstValue, false, Kind::Syntax, "invalid JSON at byte 6"},
      {"number beyond a double", R"({"reading":1e400})", JSONInput::Whole, false, Kind::Range,
       "number out of range at byte 16"},
      {"negative number beyond a double", "[-1e400]", JSONInput::FirstValue, false, Kind::Range,
       "number out of range at byte 7"},
      {"integer beyond 64 bits reads as a real", "[123456789012345678901234567890]", JSONInput::Whole, true, {}, ""},
      {"tiny number reads as zero", "[1e-400]", JSONInput::Whole, true, {}, ""},
      {"invalid UTF-8 in a string", "[\"a\xff\"]", JSONInput::Whole, false, Kind::Syntax, "invalid JSON at byte 4"},
      {"lone surrogate escape", R"(["\ud800"])", JSONInput::Whole, false, Kind::Syntax, "invalid JSON at byte 9"},
      {"nested to the limit", Nested(kMaxBodyDepth), JSONInput::Whole, true, {}, ""},
      {"nested past the limit", Nested(kMaxBodyDepth + 1), JSONInput::Whole, false, Kind::TooDeep,
       "nested deeper than 64 levels"},
      {"nested a million levels", Nested(1000000), JSONInput::FirstValue, false, Kind::TooDeep,
       "nested deeper than 64 levels"},
      {"keys to the limit", ManyKeys(kMaxBodyKeys), JSONInput::Whole, true, {}, ""},
      {"keys past the limit", ManyKeys(kMaxBodyKeys + 1), JSONInput::Whole, false, Kind::TooManyKeys,
       "more than 100000 keys in the body"},
      {"keys of every object count",
       "[" + ManyKeys(kMaxBodyKeys / 2) + "," + ManyKeys(kMaxBodyKeys / 2) + ",{\"x\":1}]", JSONInput::Whole, false,
       Kind::TooManyKeys, "more than 100000 keys in the body"},
  };
  // The key cap covers the whole body and not one object: two objects of 50,000 keys reach it
  // exactly, and the single key of the third object goes over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseJSON(c.text, c.input);
    // This has to stop the test on a mismatch, since the lines below read the error, which exists
    // only when parsing failed.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? got->dump() : got.error().msg);
    if (c.ok) continue;
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().msg, c.msg);
    // Only the two caps count as limits and map to TooLarge. A number out of range is the sender's
    // bad value, so it maps to InvalidInput like a syntax error.
    const bool limit = c.kind == Kind::TooManyKeys || c.kind == Kind::TooDeep;
    EXPECT_EQ(got.error().Limit(), limit);
    EXPECT_EQ(got.error().AsError().kind, limit ? ErrorKind::TooLarge : ErrorKind::InvalidInput);
  }
}

TEST(ParseJSON, ValuesAndRepeatedKeys) {
  // The key "a" appears twice and the later value, true, wins. The dump lists keys in sorted
  // order, so "a" comes before "b" although it was sent after it.
  auto got = ParseJSON(R"({"b":[1,-2,18446744073709551615,2.5,"t\u00e9",{"c":null}],"a":false,"a":true} tail)",
                       JSONInput::FirstValue);
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(got->dump(), R"({"a":true,"b":[1,-2,18446744073709551615,2.5,"té",{"c":null}]})");
  // 18446744073709551615 does not fit a signed 64-bit integer but must stay an exact unsigned one,
  // not a rounded real.
  EXPECT_TRUE((*got)["b"][2].is_number_unsigned());

  // Limits of one's own.
  JSONOptions small;
  // The bodies below break one limit at a time. "a" and "b" make two keys in two nested objects,
  // which is allowed; "c" is a third key at the same depth, and the empty array is a third level
  // with still two keys.
  small.limits = {.maxKeys = 2, .maxDepth = 2};
  EXPECT_TRUE(ParseJSON(R"({"a":{"b":1}})", small));
  EXPECT_EQ(ParseJSON(R"({"a":{"b":1,"c":2}})", small).error().kind, Kind::TooManyKeys);
  EXPECT_EQ(ParseJSON(R"({"a":{"b":[]}})", small).error().kind, Kind::TooDeep);
}

// Members of a record whose key the decoder does not read are left out, but
// still read: their syntax, keys and nesting count.
TEST(ParseJSON, KeysNotKept) {
  JSONOptions opts;
  // The filter applies to the keys of the record itself. The value of a kept key stays whole, so
  // the "x" inside "a" survives while the outer "x" goes.
  opts.keep = [](std::string_view key) { return key == "a"; };
  auto got = ParseJSON(R"({"x":{"y":[1,{"z":2}],"w":"t"},"a":{"x":1},"b":[[]],"c":null})", opts);
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(got->dump(), R"({"a":{"x":1}})");
  // In an array each object is a record of its own and other elements pass through. The second
  // record becomes {} because an "a" inside the dropped "c" is not lifted out.
  got = ParseJSON(R"([{"a":1,"b":2},{"c":{"a":3}},7])", opts);
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(got->dump(), R"([{"a":1},{},7])");

  // The error lies inside a member that is dropped, so skipping a value must not skip its checks.
  // The next line does the same for a number out of range.
  EXPECT_EQ(ParseJSON(R"({"x":[1,}],"a":1})", opts).error().kind, Kind::Syntax);
  EXPECT_EQ(ParseJSON(R"({"x":1e400,"a":1})", opts).error().kind, Kind::Range);
  // The filter set above stays in force, so "x" is dropped in all three bodies. Keys x, y and z in
  // three nested objects just fit; the array adds a fourth level, and "w" adds a fourth key.
  opts.limits = {.maxKeys = 3, .maxDepth = 3};
  EXPECT_TRUE(ParseJSON(R"({"x":{"y":{"z":1}}})", opts));
  EXPECT_EQ(ParseJSON(R"({"x":{"y":{"z":[]}}})", opts).error().kind, Kind::TooDeep);
  EXPECT_EQ(ParseJSON(R"({"x":{"y":{"z":1,"w":2}}})", opts).error().kind, Kind::TooManyKeys);
}

TEST(ParseJSON, ErrorsNeverQuoteTheInput) {
  for (const std::string text : {R"({"password":"hunter2" x})", R"({"pin":"1234)", "{\"token\":\"s3cr\xff\"}",
                                 R"({"hunter2":1e999})"}) {
    // The four texts fail in different ways: a stray character after a value, an unterminated
    // string, invalid UTF-8 and a number out of range. In the last one the secret is also the key,
    // so messages must not name keys either.
    auto got = ParseJSON(text);
    ASSERT_FALSE(got) << text;
    for (const char* secret : {"hunter2", "1234", "s3cr", "1e999"})
      EXPECT_EQ(got.error().msg.find(secret), std::string::npos) << got.error().msg;
  }
}

TEST(EchoJSON, CutsAndReplaces) {
  EXPECT_EQ(EchoJSON(nlohmann::json("2024-03-15 08:00")), R"("2024-03-15 08:00")");
  // The limit counts bytes of the dumped text, opening quote included: one quote and nine x make
  // 10. The dots come on top of the limit, and a cut text has no closing quote.
  EXPECT_EQ(EchoJSON(nlohmann::json(std::string(1000, 'x')), 10), R"("xxxxxxxxx...)");
  // A byte that is not valid UTF-8 becomes U+FFFD, the three bytes EF BF BD, instead of making the
  // dump throw.
  EXPECT_EQ(EchoJSON(nlohmann::json("ab\xff")), "\"ab\xEF\xBF\xBD\"");
  // A cut never splits a character. The quote and the first é take 3 bytes, and the second é would
  // end at byte 5, past the limit of 4, so it is left out whole.
  EXPECT_EQ(EchoJSON(nlohmann::json("\xC3\xA9\xC3\xA9\xC3\xA9"), 4), "\"\xC3\xA9...");
}

// Every decoder of a request body finds its fields among 80,000 keys it does
// not read (the cap is 100,000 over the whole body). How the time grows with
// the keys is measured by bench/json-decoders.
TEST(BodyDecoders, FindTheirFieldsAmongManyKeys) {
  struct Decoder {
    const char* name;
    std::string extra;  // members that make the body one the decoder accepts
    // True only when the body is accepted and a value the decoder should have found is there, so a
    // decoder that succeeds but loses its fields still fails the test.
    std::function<bool(const std::string&)> decode;
  };
  const std::vector<Decoder> decoders = {
      {"text fields", R"(,"portal":"demo")",
       [](const std::string& body) {
         // The target starts empty, so "demo" can only have come from the body.
         std::string portal;
         return handlers::DecodeTextFields(body, {{"portal", &portal}}).has_value() && portal == "demo";
       }},
      {"call-back", R"(,"uuid":"U1","result":"success","data":[{"serial_number":"M1","reading":1.5}])",
       [](const std::string& body) {
         auto cb = meter::DecodeCallback(body);
         return cb && cb->Data.size() == 1 && cb->UUID == "U1";
       }},
      {"STS token request", R"(,"portal":"demo","serial_number":"S1","krn":2)",
       [](const std::string& body) {
         auto req = connector::sts::DecodeTokenReq(body);
         return req && req->KRN == 2;
       }},
      {"AMI command request", R"(,"portal":"demo","serial_numbers":["M1","M2"])",
       [](const std::string& body) {
         auto req = meter::DecodeReq(body);
         return req && req->SerialNumbers.size() == 2;
       }},
      {"PPM states", R"(,"serial_number":"M1")",
       [](const std::string& body) {
         // This decoder takes a list of states, so the body is wrapped as its single element.
         auto states = meter::comtype::DecodePPMStates("[" + body + "]");
         return states && states->size() == 1 && states->front().SerialNumber == "M1";
       }},
  };
  for (const auto& d : decoders) {
    SCOPED_TRACE(d.name);
    // The smaller body shows that the decoder accepts the added members at all, which makes a
    // failure of the larger one a matter of size.
    EXPECT_TRUE(d.decode(ManyKeys(8000, d.extra)));
    EXPECT_TRUE(d.decode(ManyKeys(80000, d.extra)));
  }
}

// Numbers no field can hold, and bodies beyond the caps, are refused as
// errors of the body (none throws).
TEST(BodyDecoders, HostileNumbersAndShapes) {
  // The depth is far over the 64 levels allowed, and it sits under a key that some decoders read.
  const std::string deep = R"({"portal":)" + Nested(200) + "}";
  // One key over the cap, with no deep nesting, so only the count of keys can cause the refusal.
  const std::string wide = ManyKeys(kMaxBodyKeys + 1);
  struct Case {
    const char* name;
    std::string body;
    ErrorKind kind;
  } cases[] = {
      {"1e400", R"({"units":1e400,"reading":1e400,"error_code":1e400,"krn":1e400})", ErrorKind::InvalidInput},
      {"deep", deep, ErrorKind::TooLarge},
      {"wide", wide, ErrorKind::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string portal;
    auto fields = handlers::DecodeTextFields(c.body, {{"portal", &portal}});
    ASSERT_FALSE(fields);
    EXPECT_EQ(fields.error().kind, c.kind);
    auto cb = meter::DecodeCallback(c.body);
    ASSERT_FALSE(cb);
    // For the call-back decoder only the split between too large and everything else is checked,
    // not the exact kind as for the others.
    EXPECT_EQ(cb.error().kind == ErrorKind::TooLarge, c.kind == ErrorKind::TooLarge);
    auto sts = connector::sts::DecodeTokenReq(c.body);
    ASSERT_FALSE(sts);
    EXPECT_EQ(sts.error().kind, c.kind);
    auto ami = meter::DecodeReq(c.body);
    ASSERT_FALSE(ami);
    EXPECT_EQ(ami.error().kind, c.kind);
    // The added brackets cost one level of nesting but no key, so each case keeps its expected
    // kind.
    auto ppm = meter::comtype::DecodePPMStates("[" + c.body + "]");
    ASSERT_FALSE(ppm);
    EXPECT_EQ(ppm.error().kind, c.kind);
  }

  // Integers too wide for their field.
  for (const std::string krn : {"9223372036854775808", "18446744073709551615", "-9223372036854775809", "1e19"}) {
    // The first value is one past the signed 64-bit maximum and the second is the unsigned
    // maximum, so both still parse as unsigned integers. The third is one below the signed minimum
    // and, like 1e19, parses as a real. A decoder therefore has to check the range for both forms
    // before it converts.
    SCOPED_TRACE(krn);
    EXPECT_FALSE(connector::sts::DecodeTokenReq(R"({"krn":)" + krn + "}"));
    EXPECT_FALSE(meter::DecodeCallback(R"({"error_code":)" + krn + "}"));
  }
  EXPECT_FALSE(connector::sts::DecodeTokenReq(R"({"units":3.5e38})"));  // beyond a float
  // The same bound on the negative side: the value fits a double, so parsing accepts it, but a
  // float ends near -3.4e38 and the decoder has to refuse it.
  EXPECT_FALSE(meter::DecodeReq(R"({"units":-3.5e38})"));
}

}  // namespace
}  // namespace vorla
