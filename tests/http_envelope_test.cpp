/*
 * Checks the JSON reply envelope, the plain text errors, the method check and the CSV readers
 * against exact bytes, with replies caught in a BufferedResponseWriter instead of a socket.
 * writeResponse logs through the process logger, so an environment points that logger at one
 * temporary file before the tests start and removes the file afterwards. A test that looks for a
 * reply's log line gives the reply a fresh rqID and picks the line out by that id. The reply has
 * to be written before LogLines is called, as that flushes the log and then reads the file.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "clog/bodyfield.h"
#include "clog/clog.h"
#include "http/envelope.h"
#include "http/http.h"

namespace vorla::http {
namespace {

// The name is built once, on the first call, so the environment and the tests agree on it. The
// process id in it keeps test processes that run side by side out of each other's log.
std::string LogPath() {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("http_envelope_test_" + std::to_string(getpid()) + ".log")).string();
  return path;
}

// The process logger writes to a file of this test binary, set up before any
// test runs.
class LogFileEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A file left under a reused process id could bring old lines into the log, so it goes first.
    // With no such file, remove just returns false.
    std::filesystem::remove(LogPath());
    clog::Options opts;
    opts.path = LogPath();
    // writeResponse is given no logger; its lines reach the file that LogLines reads because of
    // this call.
    clog::NewLogger(nullptr, opts);
  }
  void TearDown() override { std::filesystem::remove(LogPath()); }
};
// The initializer runs before main, which registers the environment in time for RUN_ALL_TESTS.
// GoogleTest owns the object from here on and deletes it, so nothing else may.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new LogFileEnvironment);

// Log lines (as JSON objects) whose message is msg and whose rqID is id.
std::vector<nlohmann::json> LogLines(const std::string& path, const std::string& msg, const std::string& id) {
  // Without the flush, a line logged a moment ago might not be in the file yet and the line counts
  // asserted by the tests would vary.
  clog::Flush();
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The false turns parse exceptions off: a line that is not JSON comes back as a discarded
    // value and is skipped. Other non-objects are skipped too, because value() throws on them.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    // A missing key reads as an empty string, so an empty id selects lines that carry no rqID.
    // MethodCheck depends on this.
    if (j.value("msg", "") == msg && j.value("rqID", "") == id) out.push_back(std::move(j));
  }
  return out;
}

// Every call makes a new id, so a test that reads the log must keep the context it passed to
// writeResponse and search with that one.
Context TestContext() {
  Context ctx;
  ctx.rqID = NewUUID();
  return ctx;
}

Request MakeRequest(const std::string& method) {
  Request r;
  r.method = method;
  r.target = r.path = "/test";
  return r;
}

TEST(Envelope, ExactBytes) {
  struct Case {
    const char* name;
    int16_t code;
    std::string msg;
    // An empty optional leaves the data key out, whereas Json(nullptr) writes "data":null, so the
    // two must not be merged.
    std::optional<Json> data;
    // For numbers the text switches to an exponent at 1e21 and below 0.000001: 1e20 is written as
    // 100000000000000000000, 1e21 as 1e+21 and 1e-7 as it stands. A whole double loses its
    // fraction (100.0 gives 100), negative zero keeps its sign, and the largest uint64 keeps all
    // its digits.
    std::string want;
  } cases[] = {
      {"success without data", 0, "", std::nullopt, R"({"error":0})"},
      {"message only", 201, "invalid portal given", std::nullopt,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {"data only", 0, "", Json{{"alive", true}}, R"({"error":0,"data":{"alive":true}})"},
      {"data null", 0, "", Json(nullptr), R"({"error":0,"data":null})"},
      {"empty list", 0, "", Json::array(), R"({"error":0,"data":[]})"},
      {"negative code", -1, "x", std::nullopt, R"({"error":-1,"error_message":"x"})"},
      {"key order kept", 0, "", Json{{"z", 1}, {"a", 2}, {"m", Json{{"y", 1}, {"b", 2}}}},
       R"({"error":0,"data":{"z":1,"a":2,"m":{"y":1,"b":2}}})"},
      {"html characters escaped", 300, "a<b>&c", Json{{"k<>", "<script>&amp;"}},
       R"({"error":300,"error_message":"a\u003cb\u003e\u0026c","data":{"k\u003c\u003e":"\u003cscript\u003e\u0026amp;"}})"},
      {"control and quote characters", 0, "", Json("q\"\\\n\t\x01/"), R"({"error":0,"data":"q\"\\\n\t\u0001/"})"},
      {"line separators", 0, "", Json("a\u2028b\u2029c é"), "{\"error\":0,\"data\":\"a\\u2028b\\u2029c é\"}"},
      {"numbers", 0, "", Json{100.0, 0.1, 1e-7, 1.5e-7, 1e21, 1e20, -0.0, 123456.789, 0.000001, 2.5, -3,
                                std::numeric_limits<std::uint64_t>::max()},
       R"({"error":0,"data":[100,0.1,1e-7,1.5e-7,1e+21,100000000000000000000,-0,123456.789,0.000001,2.5,-3,18446744073709551615]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeResponse(Response{c.code, c.msg, c.data}), c.want);

    Request r = MakeRequest("GET");
    BufferedResponseWriter w;
    // The same case goes through the writer, which must send just the encoder's bytes with no
    // newline added. The HTTP status stays 200 here even when the envelope's own code is 201 or
    // 300.
    writeResponse(TestContext(), w, r, 200, c.code, c.msg, c.data);
    EXPECT_EQ(w.body(), c.want);
  }
}

TEST(Envelope, FixedHeadersInOrder) {
  for (int status : {200, 400, 401, 500}) {
    SCOPED_TRACE(status);
    Request r = MakeRequest("GET");
    BufferedResponseWriter w;
    w.header().Set("Content-Type", "text/html");  // replaced, not doubled
    writeResponse(TestContext(), w, r, status, 0, "", std::nullopt);
    EXPECT_EQ(w.status(), status);
    using KV = std::pair<std::string, std::string>;
    // Status repeats the status line as a header, so 401 gives "401 Unauthorized".
    std::vector<KV> want = {
        {"Content-Type", "application/json; charset=utf-8"},
        {"Connection", "keep-alive"},
        {"X-Vorla-Media-Type", std::string("vorla.") + VORLA_API_VERSION},
        {"Cache-Control", "max-age=0, private, must-revalidate"},
        {"X-Content-Type-Options", "nosniff"},
        {"Status", std::to_string(status) + " " + std::string(StatusText(status))},
    };
    // A 401 also asks for Basic credentials.
    if (status == 401) want.emplace_back("WWW-Authenticate", R"(Basic realm="VorlaAPI", charset="UTF-8")");
    // Comparing the whole list fixes the order and also rules out extra headers, such as a
    // Content-Length on a GET.
    EXPECT_EQ(w.headers().All(), want);
  }
  // The expected Status values above come from StatusText itself and would agree with a wrong
  // text, so two of them are compared with literals.
  EXPECT_EQ(StatusText(401), "Unauthorized");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
}

TEST(Envelope, LogsTheReplyUnlessHeadOrCredential) {
  {
    Context ctx = TestContext();
    Request r = MakeRequest("GET");
    BufferedResponseWriter w;
    writeResponse(ctx, w, r, 200, 0, "", Json{{"n", 1}});
    auto lines = LogLines(LogPath(), "returning to caller", ctx.rqID);
    ASSERT_EQ(lines.size(), 1u);
    // The reply is logged as one string holding the JSON text, not as a nested object.
    EXPECT_EQ(lines[0].value("response", ""), R"({"error":0,"data":{"n":1}})");
  }
  {
    // A reply larger than a logged body is cut in the line, which says its size.
    Context ctx = TestContext();
    Request r = MakeRequest("GET");
    BufferedResponseWriter w;
    // The envelope adds 24 bytes before the 200000 x's and 3 after them, so the full body is
    // 200027 bytes. That is the size the line must report, though its response field stops at
    // kBodyLogLimit.
    writeResponse(ctx, w, r, 200, 0, "", Json{{"s", std::string(200000, 'x')}});
    auto lines = LogLines(LogPath(), "returning to caller", ctx.rqID);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("response", "").size(), clog::kBodyLogLimit);
    EXPECT_EQ(lines[0].value("response_size", 0u), w.body().size());
    EXPECT_TRUE(lines[0].value("response_truncated", false));
  }
  {
    Context ctx = TestContext();
    Request r = MakeRequest("HEAD");
    BufferedResponseWriter w;
    writeResponse(ctx, w, r, 200, 0, "", Json{{"n", 1}});
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(w.wroteHeader());
    EXPECT_EQ(w.body(), "");
    EXPECT_EQ(w.headers().Get("Status"), "200 OK");
    // The length GET would get, for the server to send instead of the body's.
    EXPECT_EQ(w.headers().Get("Content-Length"), std::to_string(std::string(R"({"error":0,"data":{"n":1}})").size()));
    EXPECT_TRUE(LogLines(LogPath(), "returning to caller", ctx.rqID).empty());
  }
  {
    Context ctx = TestContext();
    // A token unique to this run means that finding it in the log can only come from this reply.
    const std::string token = "tok-" + NewUUID();
    Request r = MakeRequest("POST");
    BufferedResponseWriter w;
    writeResponse(ctx, w, r, 200, 0, "", Json{{"api_token", token}}, WriteOptions{.credential = true});
    // The credential option affects the log alone: the caller still receives the token.
    EXPECT_NE(w.body().find(token), std::string::npos);
    auto lines = LogLines(LogPath(), "returning to caller", ctx.rqID);
    ASSERT_EQ(lines.size(), 1u);
    // The line itself is still written, so the request can be followed, but the response key is
    // absent rather than blanked.
    EXPECT_FALSE(lines[0].contains("response"));
    clog::Flush();
    std::ifstream in(LogPath());
    // Stream buffer iterators copy every byte, whitespace included. The extra parentheses keep the
    // line from being parsed as a function declaration.
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The search covers the whole file and not just the lines with this rqID, so a token logged in
    // another field or line is caught as well.
    EXPECT_EQ(all.find(token), std::string::npos);
  }
}

// Text from outside (a query parameter, a path) can hold any bytes; echoed in
// a message or carried in data, an invalid byte becomes U+FFFD instead of
// failing the reply, and a long message is cut.
TEST(Envelope, InvalidUTF8IsReplacedAndLongMessagesCut) {
  struct Case {
    const char* name;
    std::string msg;
    std::optional<Json> data;
    // The limit counts the message's bytes before the dots are added. "meter " takes 6 of them,
    // leaving kMaxErrorMessage - 6 x's and then "...". A message of exactly the limit gets no
    // dots.
    std::string want;
  } cases[] = {
      {"message", "invalid portal \"ab\xff\"", std::nullopt,
       R"({"error":200,"error_message":"invalid portal \"ab\ufffd\""})"},
      {"each invalid byte", "\xc3(\xe2\x82 \xc0\xaf \xed\xa0\x80", std::nullopt,
       R"({"error":200,"error_message":"\ufffd(\ufffd\ufffd \ufffd\ufffd \ufffd\ufffd\ufffd"})"},
      {"data and keys", "", Json{{"k\xc0", Json::array({"ok \xc3\xa9", "\xff"})}},
       R"({"error":200,"data":{"k\ufffd":["ok é","\ufffd"]}})"},
      {"message at the limit", std::string(kMaxErrorMessage, 'x'), std::nullopt,
       R"({"error":200,"error_message":")" + std::string(kMaxErrorMessage, 'x') + R"("})"},
      {"longer message", "meter " + std::string(3 * kMaxErrorMessage, 'x'), std::nullopt,
       R"({"error":200,"error_message":"meter )" + std::string(kMaxErrorMessage - 6, 'x') + R"(..."})"},
      // Cut before a character that would not fit whole.
      {"cut at a character boundary", std::string(kMaxErrorMessage - 1, 'x') + "\xc3\xa9tail", std::nullopt,
       R"({"error":200,"error_message":")" + std::string(kMaxErrorMessage - 1, 'x') + R"(..."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeResponse(Response{200, c.msg, c.data}), c.want);

    Request r = MakeRequest("GET");
    BufferedResponseWriter w;
    // The HTTP status 400 comes before the envelope's code 200. Bad bytes leave the status as
    // asked, unlike the numbers in the next test.
    writeResponse(TestContext(), w, r, 400, 200, c.msg, c.data);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), c.want);
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json; charset=utf-8");
  }
}

// JSON has no form for NaN or infinity. The three entry points report that differently:
// EncodeResponse throws, EncodeJSON returns no value, and writeResponse turns it into a plain text
// 500.
TEST(Envelope, UnencodableDataAnswers500) {
  struct Case {
    const char* name;
    Json data;
    const char* errorPart;
  } cases[] = {
      {"NaN", Json{{"v", std::nan("")}}, "unsupported value: NaN"},
      {"infinity", Json{{"v", -HUGE_VAL}}, "unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(EncodeResponse(Response{0, "", c.data}), std::domain_error);
    EXPECT_FALSE(EncodeJSON(c.data).has_value());

    Context ctx = TestContext();
    Request r = MakeRequest("GET");
    BufferedResponseWriter w;
    // Status 200 is asked for and 500 is expected, so the encoding has to fail before any status
    // or envelope header goes out.
    writeResponse(ctx, w, r, 200, 0, "", c.data);
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(w.body().find(c.errorPart), std::string::npos) << w.body();
    EXPECT_EQ(w.body().back(), '\n');
    // The failure is logged under the request's id, with the same reason the client gets.
    auto lines = LogLines(LogPath(), "error writing response to client", ctx.rqID);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("level", ""), "error");
    EXPECT_NE(lines[0].value("error", "").find(c.errorPart), std::string::npos);
  }
}

TEST(Envelope, MethodCheck) {
  // checkRequestMethod takes its logger as an argument, so this test gives it a file of its own,
  // where only these calls write and lines can be counted without an rqID.
  const std::string path = LogPath() + ".method";
  clog::Options opts;
  opts.path = path;
  clog::Logger log = clog::New(opts);
  {
    BufferedResponseWriter w;
    EXPECT_TRUE(checkRequestMethod(log, w, "GET", "GET"));
    // An accepted method leaves the writer untouched, so the handler can still choose its status
    // and headers.
    EXPECT_FALSE(w.wroteHeader());
    EXPECT_TRUE(w.headers().All().empty());
  }
  {
    BufferedResponseWriter w;
    EXPECT_FALSE(checkRequestMethod(log, w, "POST", "GET"));
    EXPECT_EQ(w.status(), 405);
    EXPECT_EQ(w.body(), "Method POST is not allowed for this endpoint\n");
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.headers().Get("Allow"), "GET");
  }
  {
    // Allow lists every method the route takes.
    BufferedResponseWriter w;
    // Methods are separated by spaces, and the double and trailing spaces must not produce empty
    // entries in Allow.
    RefuseMethodWith(w, "no", "GET POST  DELETE ");
    EXPECT_EQ(w.status(), 405);
    EXPECT_EQ(w.headers().Get("Allow"), "GET, POST, DELETE");
    EXPECT_EQ(w.body(), "no\n");
  }
  {
    BufferedResponseWriter w;
    EXPECT_FALSE(checkRequestMethod(log, w, "get", "GET"));  // case matters
    EXPECT_EQ(w.body(), "Method get is not allowed for this endpoint\n");
  }
  auto lines = LogLines(path, "method not allowed", "");
  // Only the refused POST and the refused lower-case get are in this file; the accepted GET logs
  // nothing here.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].value("level", ""), "error");
  EXPECT_EQ(lines[0].value("got", ""), "POST");
  EXPECT_EQ(lines[0].value("want", ""), "GET");
  // The environment's TearDown removes LogPath() alone, so this second file is removed here.
  std::filesystem::remove(path);
}

// Error ends the text with a newline and sets these two headers, with nothing else in the list.
TEST(PlainError, Format) {
  BufferedResponseWriter w;
  Error(w, "URI or Method not implemented", 501);
  EXPECT_EQ(w.status(), 501);
  EXPECT_EQ(w.body(), "URI or Method not implemented\n");
  using KV = std::pair<std::string, std::string>;
  EXPECT_EQ(w.headers().All(), (std::vector<KV>{{"Content-Type", "text/plain; charset=utf-8"},
                                                {"X-Content-Type-Options", "nosniff"}}));
}

using Records = std::vector<std::vector<std::string>>;

// A CRLF becomes a bare newline even inside quotes, while a carriage return elsewhere is kept.
// Doubled quotes shrink to one: the quoted case ends in ""q""" and reads as "q".
TEST(CSV, Reads) {
  struct Case {
    const char* name;
    std::string body;
    Records want;
  } cases[] = {
      {"header only", "serial,portal,amount", {{"serial", "portal", "amount"}}},
      {"header only with line end", "a,b\n", {{"a", "b"}}},
      {"rows", "a,b\n1,2\n3,4\n", {{"a", "b"}, {"1", "2"}, {"3", "4"}}},
      {"CRLF", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"quoted with comma, newline and doubled quotes", "a,b\n\"x,y\",\"line1\r\nline2 \"\"q\"\"\"\n",
       {{"a", "b"}, {"x,y", "line1\nline2 \"q\""}}},
      {"leading spaces kept, empty fields", " a, b,\n,,\n", {{" a", " b", ""}, {"", "", ""}}},
      {"blank lines skipped", "\na,b\n\n\r\n1,2\n\n", {{"a", "b"}, {"1", "2"}}},
      {"carriage return inside a field", "a\rb,c\n", {{"a\rb", "c"}}},
      {"empty quoted field", "\"\",x", {{"", "x"}}},
      {"cells of 254, 255 and 70000 bytes", "a,b,c\n" + std::string(254, 'x') + "," + std::string(255, 'y') + ",\"" +
       std::string(70000, 'z') + "\"\n,,\n",
       {{"a", "b", "c"}, {std::string(254, 'x'), std::string(255, 'y'), std::string(70000, 'z')}, {"", "", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.body = c.body;
    auto got = readCSVFromPost(r);
    ASSERT_TRUE(got.has_value()) << got.error().msg;
    EXPECT_EQ(*got, c.want);
    // The table form reads the same records, its cells written over the
    // body's own text.
    auto table = ReadCSVTable(c.body);
    ASSERT_TRUE(table.has_value()) << table.error().msg;
    Records rows;
    // The header record is row 0 of the table, so the loop starts there to match want.
    for (size_t i = 0; i < table->size(); ++i) rows.push_back(table->Row(i));
    EXPECT_EQ(rows, c.want);
  }
}

// Line numbers count the blank lines that the reader skips, and columns start at 1. In ab,cd"e the
// quote is column 6. For "ab"c the error points at the closing quote, column 4, not at the c. An
// unterminated quote names both the line where the record began and the place where the input
// ended, one past "de".
TEST(CSV, Errors) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"empty body", "", "empty file or no file given"},
      {"blank lines only", "\n\r\n\n", "empty file or no file given"},
      {"extra field on line 2", "a,b\n1,2,3\n", "failed to read CSV: record on line 2: wrong number of fields"},
      {"missing field after blank line", "a,b\n\n1\n", "failed to read CSV: record on line 3: wrong number of fields"},
      {"bare quote", "a,b\nc,d\nab,cd\"e\n",
       "failed to read CSV: parse error on line 3, column 6: bare \" in non-quoted-field"},
      {"character after closing quote", "\"ab\"c,d\n",
       "failed to read CSV: parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"unterminated quote", "a,\"bc\nde",
       "failed to read CSV: record on line 1; parse error on line 2, column 3: extraneous or missing \" in quoted-field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.body = c.body;
    auto got = readCSVFromPost(r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().msg, c.want);
    // The kind marks these as the caller's error.
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidInput);
    auto table = ReadCSVTable(c.body);
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error().msg, c.want);
  }
}

}  // namespace
}  // namespace vorla::http
