// Read files and their import: what the CSV and JSON parsers make of a file
// (or why they refuse it), how the import task stores a batch against a real
// MariaDB (one meter's reads in list order, all or nothing, failed
// transaction steps logged without ending the process) and how the meter
// states of a batch reach the meters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <date/date.h>

#include "clog/clog.h"
#include "common/timefmt.h"
#include "config/config.h"
#include "database/database.h"
#include "database/meterreads.h"
#include "meter/read.h"
#include "support/rows.h"
#include "support/testdb.h"

namespace vorla {
namespace {

using database::MeterRead;
using database::MeterReads;
using database::Time;
using namespace std::chrono_literals;
namespace rd = meter::read;

// Every line of this binary goes to a file the tests can read.
std::string LogPath() {
  // The process id keeps two runs on one machine from sharing a log. A function-local static is
  // built on first use, so the path is ready whichever caller asks first.
  static const std::string path = "/tmp/vorla-readimport-test-" + std::to_string(::getpid()) + ".log";
  return path;
}

// SetUp runs before the first test and TearDown after the last, so the tests append to one shared
// log. A test that checks the log must therefore note its length first and look only at what came
// after.
class LogToFile : public ::testing::Environment {
 public:
  void SetUp() override {
    clog::Options opts;
    opts.path = LogPath();
    clog::NewLogger(nullptr, opts);
  }
  void TearDown() override { ::unlink(LogPath().c_str()); }
};
// Registration has to happen before RUN_ALL_TESTS, which the initializer of a namespace-scope
// constant ensures. GoogleTest takes ownership of the environment, so nothing here deletes it.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new LogToFile);

// Flushes first so that lines still held by the logger are in the file before it is read. The size
// of the returned text doubles as the offset to hand to LogSince.
std::string LogText() {
  clog::Flush();
  std::ifstream f(LogPath());
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The lines of the log written since `from` (an offset of LogText()).
std::string LogSince(size_t from) {
  // An offset at or past the end gives an empty string, since substr would throw for one past the
  // end.
  std::string all = LogText();
  return from < all.size() ? all.substr(from) : std::string();
}

// Dereferences the parse result unchecked, so it is only for literals known to be valid RFC 3339.
Time At(const char* rfc3339) { return *timefmt::ParseRFC3339(rfc3339); }
// Cut to whole seconds, so a bound taken before a parse is never later than the parse itself. As
// an upper bound it fits only stamps that are in whole seconds too.
Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// ---- parsing ---------------------------------------------------------------------

const std::string kHeader =
    "metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,sumforwardreactive,"
    "sumreversereactive,meterstate\n";

// What a parsed read should hold; time nullopt: the time of the parse.
struct Want {
  // The cases fill these fields by position, so reordering or inserting one shifts the values of
  // every row. A name left empty is not compared, which lets rows omit it.
  std::string serial, device, portal, source;
  std::optional<Time> time;
  double mult, sfa, sra, sfr, srr;
  std::string state;
  std::string name = "";
};

// Also filled by position: name, body, the two unit flags, portal, expected reads, expected error.
// Refusal cases give an empty want list, which is never looked at once err is set.
struct ParseCase {
  std::string name;
  std::string body;
  bool watts = false, volts = false;
  std::string portal = "";
  std::vector<Want> want;
  std::string err = "";  // expected error text (prefix); empty: success
};

// Checks one case against its parse result. A failed ASSERT returns from this function only, so
// the caller's loop still goes on to the next case, and the trace names the one that failed.
void CheckParse(const ParseCase& c, const Result<MeterReads>& got, Time before, Time after) {
  SCOPED_TRACE(c.name);
  if (!c.err.empty()) {
    ASSERT_FALSE(got) << "parsed " << got->size() << " reads";
    // Only the first c.err.size() characters are compared, so a case can leave out the detail that
    // follows, such as the text of a number error.
    EXPECT_EQ(got.error().msg.substr(0, c.err.size()), c.err) << got.error().msg;
    return;
  }
  ASSERT_TRUE(got) << got.error().msg;
  // Has to be fatal, because the loop below indexes the result by the positions of the expected
  // list.
  ASSERT_EQ(got->size(), c.want.size());
  for (size_t i = 0; i < c.want.size(); ++i) {
    const auto& w = c.want[i];
    const auto& r = (*got)[i];
    EXPECT_EQ(r.SerialNumber, w.serial);
    EXPECT_EQ(r.DeviceID, w.device);
    EXPECT_EQ(r.Portal, w.portal);
    EXPECT_EQ(r.Source, w.source);
    // Without an expected time the read must be stamped during the parse, so it is checked against
    // the bounds, both ends included.
    if (w.time) {
      EXPECT_EQ(r.BillingTimestamp, *w.time);
    } else {
      EXPECT_GE(r.BillingTimestamp, before);
      EXPECT_LE(r.BillingTimestamp, after);
    }
    // The doubles are compared exactly. That works because converted registers are rounded to
    // whole numbers and the values kept as written come from the same decimal literals.
    EXPECT_EQ(r.Multiplier, w.mult);
    EXPECT_EQ(r.SumForwardActive, w.sfa);
    EXPECT_EQ(r.SumReverseActive, w.sra);
    EXPECT_EQ(r.SumForwardReactive, w.sfr);
    EXPECT_EQ(r.SumReverseReactive, w.srr);
    EXPECT_EQ(r.MeterState, w.state);
    if (!w.name.empty()) {
      EXPECT_EQ(r.MeterName, w.name);
    }
  }
}

TEST(ReadFileParsing, CSV) {
  // 08:30 at +02:00 is 06:30 UTC, the instant most rows below are written with.
  const Time t830 = At("2024-03-15T06:30:00Z");
  // Refusals of the body or of the CSV structure carry this prefix. Wrong column names, a wrong
  // column count and bad register values are reported without it.
  const std::string bad = "failed to parse meter read CSV data: ";
  // Registers are scaled by 1000 and rounded: 12.5 becomes 12500, and 1.0005 becomes 1000.5 and
  // then 1001. The watts flag exempts only the active pair and the volts flag only the reactive
  // pair, so with watts set 12.5 stays while 0.25 still becomes 250. An empty deviceid takes the
  // serial number, and an empty portal argument becomes "unassigned".
  const std::vector<ParseCase> cases = {
      {"kWh and kvarh become Wh and varh, halves away from zero",
       kHeader + "Main,M1,,2024-03-15T08:30:00+02:00,2,12.5,1.0005,0.25,3,Connected\n",
       false, false, "",
       {{"M1", "M1", "unassigned", "src", t830, 2, 12500, 1001, 250, 3000, "Connected", "Main"}}},
      {"watts keeps the active registers", kHeader + "Main,M1,D1,2024-03-15T08:30:00+02:00,1,12.5,-0.5,0.25,3,\n",
       true, false, "demo",
       {{"M1", "D1", "demo", "src", t830, 1, 12.5, -0.5, 250, 3000, ""}}},
      {"volts keeps the reactive registers", kHeader + "Main,M1,D1,2024-03-15T08:30:00+02:00,1,12.5,0,0.25,-3,\n",
       false, true, "",
       {{"M1", "D1", "unassigned", "src", t830, 1, 12500, 0, 0.25, -3, ""}}},
      {"one-digit hour, negative offset, CRLF, blank lines, quotes",
       kHeader + "\r\n\"Main, rear\",M1,,2024-03-15T8:30:00-05:00,+1.5,1e1,0,0,0,on\r\n\r\n",
       false, false, "",
       {{"M1", "M1", "unassigned", "src", At("2024-03-15T13:30:00Z"), 1.5, 10000, 0, 0, 0, "on", "Main, rear"}}},
      {"a datetime outside the file's form takes the current time",
       kHeader + "a,M1,,2024-03-15T08:30:15+02:00,1,1,0,0,0,\n" + "a,M2,,2024-03-15T08:30:00Z,1,1,0,0,0,\n" +
           "a,M3,,,1,1,0,0,0,\n" + "a,M4,,2024-02-30T08:30:00+00:00,1,1,0,0,0,\n" +
           "a,M5,,2024-03-15 08:30:00+02:00,1,1,0,0,0,\n",
       false, false, "",
       {{"M1", "M1", "unassigned", "src", std::nullopt, 1, 1000, 0, 0, 0, ""},
        {"M2", "M2", "unassigned", "src", std::nullopt, 1, 1000, 0, 0, 0, ""},
        {"M3", "M3", "unassigned", "src", std::nullopt, 1, 1000, 0, 0, 0, ""},
        {"M4", "M4", "unassigned", "src", std::nullopt, 1, 1000, 0, 0, 0, ""},
        {"M5", "M5", "unassigned", "src", std::nullopt, 1, 1000, 0, 0, 0, ""}}},
      {"a multiplier that is no number gives 1; others are kept as written",
       kHeader + "a,M1,,2024-03-15T08:30:00+02:00,x,1,0,0,0,\n" + "a,M1,,2024-03-15T08:30:00+02:00,,1,0,0,0,\n" +
           "a,M1,,2024-03-15T08:30:00+02:00,-2,1,0,0,0,\n" + "a,M1,,2024-03-15T08:30:00+02:00,NaN,1,0,0,0,\n",
       false, false, "",
       {{"M1", "M1", "unassigned", "src", t830, 1, 1000, 0, 0, 0, ""},
        {"M1", "M1", "unassigned", "src", t830, 1, 1000, 0, 0, 0, ""},
        {"M1", "M1", "unassigned", "src", t830, -2, 1000, 0, 0, 0, ""},
        {"M1", "M1", "unassigned", "src", t830, 1, 1000, 0, 0, 0, ""}}},
      {"header only", kHeader, false, false, "", {}},
      {"header only, no line end", kHeader.substr(0, kHeader.size() - 1), false, false, "", {}},
      // Refusals.
      {"empty body", "", false, false, "", {}, bad + "empty file or no file given"},
      {"blank lines only", "\n\n", false, false, "", {}, bad + "empty file or no file given"},
      {"a register that is no number fails the file",
       kHeader + "a,M1,,2024-03-15T08:30:00+02:00,1,1,abc,0,0,\n", false, false, "", {},
       "failed to parse sumreverseactive data: "},
      {"fields are not trimmed", kHeader + "a,M1,,2024-03-15T08:30:00+02:00,1, 12,0,0,0,\n", false, false, "", {},
       "failed to parse sumforwardactive data: "},
      {"an empty register", kHeader + "a,M1,,2024-03-15T08:30:00+02:00,1,1,0,,0,\n", false, false, "", {},
       "failed to parse sumforwardreactive data: "},
      {"a register that is not finite", kHeader + "a,M1,,2024-03-15T08:30:00+02:00,1,1,0,0,inf,\n", false, false,
       "", {}, "failed to parse sumreversereactive data: "},
      {"misspelled column", "metername,serialnumbr,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,"
                            "sumforwardreactive,sumreversereactive,meterstate\n",
       false, false, "", {}, "column 2 is not serialnumber in CSV file"},
      {"column names are case-sensitive", "Metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,"
                                          "sumreverseactive,sumforwardreactive,sumreversereactive,meterstate\n",
       false, false, "", {}, "column 1 is not metername in CSV file"},
      {"missing column", "metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,"
                         "sumforwardreactive,sumreversereactive\n",
       false, false, "", {}, "column 10 is not meterstate in CSV file"},
      {"extra column", kHeader.substr(0, kHeader.size() - 1) + ",extra\n", false, false, "", {},
       "CSV file has 11 columns, not 10"},
      {"a record of another width", kHeader + "a,M1,,2024-03-15T08:30:00+02:00,1,1,0,0,0\n", false, false, "", {},
       bad + "failed to read CSV: record on line 2: wrong number of fields"},
      {"unbalanced quote", kHeader + "\"a,M1,,2024-03-15T08:30:00+02:00,1,1,0,0,0,\n", false, false, "", {},
       bad + "failed to read CSV: "},
  };
  for (const auto& c : cases) {
    // Taken right before the parse, while the closing bound is read only after it returns, so the
    // two enclose any time stamped in between.
    const Time before = Now();
    auto got = rd::ParseMeterReadsCSV(Context{}, c.body, c.watts, c.volts, c.portal, "src");
    CheckParse(c, got, before, Now());
  }
}

// The JSON rules differ from the CSV ones in places: a missing datetime keeps the zero time
// instead of taking the current one, a malformed datetime refuses the whole file, and a negative
// multiplier becomes 1 where CSV keeps it.
TEST(ReadFileParsing, JSON) {
  const Time t830 = At("2024-03-15T06:30:00Z");
  // The refusals below expect this prefix alone, so the wording of the detail after it is free to
  // change.
  const std::string bad = "failed to parse meter read JSON data: ";
  const Time zero = database::ZeroTime();
  // The same scaling applies as for CSV: 0.0015 becomes 1.5 and is rounded to 2. Registers missing
  // from an element are 0, and a missing multiplier gives 1.
  const std::vector<ParseCase> cases = {
      {"element keys overwrite portal and source; multiplier not above 0 becomes 1",
       R"([{"serialnumber":"M1","datetime":"2024-03-15T08:30:00+02:00","sumforwardactive":12.5,"multiplier":-2,)"
       R"("meterstate":"on","portal":"other","source":"x"}])",
       false, false, "demo",
       {{"M1", "M1", "other", "x", t830, 1, 12500, 0, 0, 0, "on"}}},
      {"keys without regard to case, unknown keys ignored, no datetime keeps the zero time",
       R"([{"SerialNumber":"M1","DEVICEID":"D1","Multiplier":2.5,"SumReverseActive":0.0015,"extra":{"a":[1]}},)"
       R"( {"serialnumber":"M2","multiplier":0,"sumforwardreactive":1,"sumreversereactive":2}])",
       false, false, "",
       {{"M1", "D1", "unassigned", "src", zero, 2.5, 0, 2, 0, 0, ""},
        {"M2", "M2", "unassigned", "src", zero, 1, 0, 0, 1000, 2000, ""}}},
      {"watts and volts keep the registers",
       R"([{"serialnumber":"M1","sumforwardactive":12.5,"sumforwardreactive":0.25}])", true, true, "",
       {{"M1", "M1", "unassigned", "src", zero, 1, 12.5, 0, 0.25, 0, ""}}},
      {"brackets and quotes inside texts",
       R"( [{"metername":"a]\"}b","serialnumber":"M1"}] )", false, false, "",
       {{"M1", "M1", "unassigned", "src", zero, 1, 0, 0, 0, 0, "", "a]\"}b"}}},
      {"commas and brackets inside elements, space around them",
       "[ {\"serialnumber\":\"M1\",\"extra\":[1,{\"a\":\"],\\\"\"}]} ,\n{\"serialnumber\":\"M2\"}\t]", false, false, "",
       {{"M1", "M1", "unassigned", "src", zero, 1, 0, 0, 0, 0, ""}, {"M2", "M2", "unassigned", "src", zero, 1, 0, 0, 0, 0, ""}}},
      {"empty array", "[]", false, false, "", {}},
      {"text after the array is not read", "[] {not json", false, false, "", {}},
      // Refusals.
      {"empty body", "", false, false, "", {}, bad},
      {"an object", R"({"serialnumber":"M1"})", false, false, "", {}, bad},
      {"an array of numbers", "[1]", false, false, "", {}, bad},
      {"text for a number", R"([{"sumforwardactive":"12"}])", false, false, "", {}, bad},
      {"datetime not RFC 3339", R"([{"datetime":"2024-03-15 08:30:00"}])", false, false, "", {}, bad},
      {"unterminated array", R"([{"serialnumber":"M1"})", false, false, "", {}, bad},
      {"malformed element", R"([{"serialnumber":"M1",}])", false, false, "", {}, bad},
  };
  for (const auto& c : cases) {
    auto got = rd::ParseMeterReadsJSON(Context{}, c.body, c.watts, c.volts, c.portal, "src");
    // Both bounds are taken after the parse, which is fine only because each JSON case states its
    // time. A case with nullopt would need a bound taken before the parse, as in the CSV test.
    CheckParse(c, got, Now(), Now());
  }
}

TEST(ReadFileParsing, RawBodyIsLoggedUpToTheLimit) {
  // The log already holds lines of earlier tests, so its length is noted and only later text is
  // searched.
  const size_t from = LogText().size();
  // Datetime and multiplier are left empty on purpose: both have fallbacks, so the row still
  // parses.
  std::string small = kHeader + "marker-small,M1,,,,1,0,0,0,\n";
  ASSERT_TRUE(rd::ParseMeterReadsCSV(Context{}, small, false, false, "", "src"));
  std::string line = LogSince(from);
  EXPECT_NE(line.find("\"raw meter read data\""), std::string::npos) << line;
  EXPECT_NE(line.find("marker-small"), std::string::npos) << line;
  // A body within the limit is logged whole, without the field that marks a cut.
  EXPECT_EQ(line.find("raw_truncated"), std::string::npos) << line;

  // A big body: the line carries the start, the full size and the cut.
  std::string big = kHeader;
  while (big.size() < 3 * rd::kRawLogLimit) big += "marker-big,M1,,,,1,0,0,0,\n";
  // The last record lies far beyond the limit. Finding it in the parsed reads but not in the log
  // shows that the cut affects the logged copy and not the parser's input.
  big += "marker-tail,M1,,,,1,0,0,0,\n";
  const size_t from2 = LogText().size();
  auto reads = rd::ParseMeterReadsCSV(Context{}, big, false, false, "", "src");
  ASSERT_TRUE(reads) << reads.error().msg;
  EXPECT_EQ(reads->back().MeterName, "marker-tail");  // the parser had the whole body
  line = LogSince(from2);
  // The size logged is that of the full body, not of the part that was kept.
  EXPECT_NE(line.find("\"raw_size\":" + std::to_string(big.size())), std::string::npos);
  EXPECT_NE(line.find("\"raw_truncated\":true"), std::string::npos);
  EXPECT_EQ(line.find("marker-tail"), std::string::npos);
  // The allowance of 4096 bytes covers the other fields and the escapes, such as those for line
  // ends, that make the logged text longer than the raw bytes.
  EXPECT_LT(line.size(), rd::kRawLogLimit + 4096);
}

// ---- the import against the database ----------------------------------------------

// A pool that forwards to the test pool and whose transactions can be told to
// fail their begin, commit or rollback (the real transaction is still ended).
class FlakyPool : public database::Pool {
 public:
  explicit FlakyPool(std::shared_ptr<database::Pool> inner) : inner_(std::move(inner)) {}
  // The flags are read at the moment of each call, and an open transaction sees them through its
  // reference to the pool. A test can therefore reuse one pool and change them between cases.
  bool failBegin = false, failCommit = false, failRollback = false;

  // Statements outside a transaction are passed on untouched; only transaction steps can be made
  // to fail.
  Result<database::ExecResult> ExecArgs(const Context& ctx, std::string_view sql,
                                        const std::vector<database::Value>& args) override {
    return inner_->ExecArgs(ctx, sql, args);
  }
  Result<database::Rows> QueryArgs(const Context& ctx, std::string_view sql,
                                   const std::vector<database::Value>& args) override {
    return inner_->QueryArgs(ctx, sql, args);
  }
  const date::time_zone* Zone() const override { return inner_->Zone(); }
  Status Ping(const Context& ctx) override { return inner_->Ping(ctx); }
  database::PoolStats Stats() const override { return inner_->Stats(); }
  Result<std::unique_ptr<database::Tx>> BeginTx(const Context& ctx, database::Isolation iso) override {
    // Refuses before the inner pool is asked, so no real transaction is opened that would need
    // ending.
    if (failBegin) return Fail("begin refused");
    auto tx = inner_->BeginTx(ctx, iso);
    if (!tx) return std::unexpected(tx.error());
    // The wrapper takes over the real transaction but only refers to this pool, so the pool has to
    // outlive every transaction it hands out.
    return std::unique_ptr<database::Tx>(new FlakyTx(std::move(*tx), *this));
  }

 private:
  class FlakyTx : public database::Tx {
   public:
    FlakyTx(std::unique_ptr<database::Tx> inner, const FlakyPool& pool) : inner_(std::move(inner)), pool_(pool) {}
    Result<database::ExecResult> ExecArgs(const Context& ctx, std::string_view sql,
                                          const std::vector<database::Value>& args) override {
      return inner_->ExecArgs(ctx, sql, args);
    }
    Result<database::Rows> QueryArgs(const Context& ctx, std::string_view sql,
                                     const std::vector<database::Value>& args) override {
      return inner_->QueryArgs(ctx, sql, args);
    }
    const date::time_zone* Zone() const override { return inner_->Zone(); }
    // Gives the real pool rather than the flaky one, so work started through it is not subject to
    // the flags.
    std::shared_ptr<database::Pool> OwnerPool() const override { return inner_->OwnerPool(); }
    std::optional<Error> Aborted() const override { return inner_->Aborted(); }
    void AfterCommit(std::function<void()> fn) override { inner_->AfterCommit(std::move(fn)); }
    // A refused commit rolls the real transaction back first. Otherwise its rows could stay
    // pending, and the tests could not tell that a failed commit stores nothing.
    Status Commit() override {
      if (!pool_.failCommit) return inner_->Commit();
      (void)inner_->Rollback();
      return Fail("commit refused");
    }
    // The real rollback happens in both cases and only the reported result changes. The database
    // is thus left without the batch even when the caller is told that the rollback failed.
    Status Rollback() override {
      (void)inner_->Rollback();
      if (pool_.failRollback) return Fail("rollback refused");
      return {};
    }

   private:
    std::unique_ptr<database::Tx> inner_;
    const FlakyPool& pool_;
  };
  std::shared_ptr<database::Pool> inner_;
};

// Fixture with one database for the whole suite and fresh meters for each test. Without a test
// database the suite setup leaves the pool null, and SetUp skips each test before it can use it.
class ImportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::HaveTestDB()) return;
    dbName_ = testing::UniqueDBName("readimport");
    auto entry = testing::CreateTestDatabase(dbName_);
    auto pool = database::Pool::Open(entry);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    // The portal is inserted once and stays, since the per-test reset does not touch this table.
    testing::RunSQL(dbName_, "INSERT INTO portals (portal, portalname, mnytext) VALUES ('P1', 'One', 'JMD');");
  }
  static void TearDownTestSuite() { pool_.reset(); }

  void SetUp() override {
    // A skip in SetUp returns from it at once and keeps GoogleTest from running the test body.
    if (!testing::HaveTestDB()) GTEST_SKIP() << "VORLA_DB_SOCKET not set";
    // The meters cover the cases the tests need: M1 is fully linked, M2 and M4 are in the middle
    // of a state change, M3 has neither account nor location, and M5 has no portal. Reads and life
    // notes are cleared too, so the tests may count whole tables.
    testing::RunSQL(dbName_, R"SQL(
      DELETE FROM meterreads; DELETE FROM life; DELETE FROM meters;
      INSERT INTO meters (portal, account, locid, serialnumber, meterstate) VALUES
        ('P1', 'A1', 'L1', 'M1', 'DISCONNECTED'), ('P1', 'A2', 'L2', 'M2', 'CONNECTING'),
        ('P1', '', '', 'M3', 'CONNECTED'), ('P1', 'A4', 'L4', 'M4', 'DISCONNECTING'),
        ('', 'A5', 'L5', 'M5', 'CONNECTED');
    )SQL");
  }

  // Builds a read as the parser would leave it for a file without a portal or a device id: portal
  // "unassigned" and device id equal to the serial number. The register is in Wh, already scaled.
  static MeterRead Read(const std::string& serial, Time t, double wh, const std::string& state = "") {
    MeterRead r;
    r.Portal = "unassigned";
    r.Source = "test";
    r.SerialNumber = serial;
    r.DeviceID = serial;
    r.BillingTimestamp = t;
    r.Multiplier = 1;
    r.SumForwardActive = wh;
    r.MeterState = state;
    return r;
  }

  static int64_t Count(const std::string& sql) { return testing::Count(*pool_, sql); }
  // Reads the meter's state from the table, so it shows what was committed and not what an import
  // merely tried.
  static std::string State(const std::string& serial) {
    return testing::One(*pool_, "SELECT meterstate FROM meters WHERE serialnumber = ?", serial);
  }

  static inline std::string dbName_;
  static inline std::shared_ptr<database::Pool> pool_;
};

TEST_F(ImportTest, OneMetersReadsAreStoredInListOrder) {
  // Three meters' hourly reads interleaved in time order (three, so that
  // spreading the list over four workers would split every meter): each read
  // is newer than the one before it of its meter, so all must be stored, each
  // with the usage since the previous one.
  MeterReads reads;
  const Time t0 = At("2024-01-01T00:00:00Z");
  const std::vector<std::string> serials = {"M1", "M2", "M3"};
  const int perMeter = 60;
  // Register values rise by 1000 Wh per hour for each meter, so any read taken out of order would
  // show up as a usage other than 1000 or as a missing row.
  for (int i = 0; i < perMeter; ++i)
    for (const auto& s : serials) reads.push_back(Read(s, t0 + std::chrono::hours(i), 1000.0 * (i + 1)));

  rd::Data d;
  auto st = rd::InsertMeterReads(Context{}, *pool_, reads, d);
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_EQ(d.ReadsImported, perMeter * 3);
  // The empty context carries no portal configuration, so no usage limit marks these reads.
  EXPECT_EQ(d.SuspectReads, 0);
  for (const auto& s : serials) {
    SCOPED_TRACE(s);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads WHERE serialnumber = '" + s + "'"), perMeter);
    // The first read has no previous one; each later read used 1000 Wh.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads WHERE serialnumber = '" + s + "' AND usagediff = 1000"),
              perMeter - 1);
  }
  // The reads take the meter's links, whatever the file said.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads WHERE serialnumber = 'M1' AND portal = 'P1' AND account = 'A1' "
                  "AND locid = 'L1'"),
            perMeter);
  // M3 has empty links in the meters table, and these are stored as "unassigned" rather than as
  // empty text.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads WHERE serialnumber = 'M3' AND account = 'unassigned' "
                  "AND locid = 'unassigned'"),
            perMeter);
}

// A file longer than a block is decoded and stored a block at a time as one
// list would be: each meter's usage carries over the block's end, the states
// of every block reach the meters, and the counts cover the whole file.
TEST_F(ImportTest, AFileLongerThanABlockIsStoredAsOneList) {
  const Time t0 = At("2024-01-01T00:00:00Z");
  // Two rows per step make kReadBlock + 300 rows in total, as long as the block size is even.
  const int perMeter = static_cast<int>(rd::kReadBlock) / 2 + 150;  // the second block holds 300 reads
  std::string body = kHeader;
  for (int i = 0; i < perMeter; ++i) {
    // The offset is written as +00:00 because the CSV parser does not accept Z and would fall back
    // to the current time for every row.
    const std::string at = date::format("%Y-%m-%dT%H:%M:00+00:00", t0 + std::chrono::hours(i));
    // The file gives kWh, so a step of 1 from row to row is stored as a usage of 1000 Wh.
    const std::string reg = std::to_string(i + 1);
    body += "a,M1,," + at + ",1," + reg + ",0,0,0," + (i == perMeter - 1 ? "connected" : "") + "\n";
    body += "b,M3,," + at + ",1," + reg + ",0,0,0," + (i == 10 ? "Disconnected" : "") + "\n";
  }
  auto file = rd::ParseMeterReadFile(Context{}, body, false, false, false, "", "test");
  ASSERT_TRUE(file) << file.error().msg;
  ASSERT_EQ(file->size(), static_cast<size_t>(2 * perMeter));
  // Guards the premise of the test: if the block size changed so that the file fitted into one
  // block, the rest would prove nothing about block ends.
  ASSERT_GT(file->size(), rd::kReadBlock);

  const size_t from = LogText().size();
  rd::RunImport(Context{}, *pool_, *file);
  const std::string n = std::to_string(2 * perMeter);
  // The outcome of RunImport is read from its log line. The match runs across neighbouring fields,
  // so renaming or reordering them breaks this check.
  EXPECT_NE(LogSince(from).find("\"reads\":" + n + ",\"stored\":" + n + ",\"stored_suspect\":0,"),
            std::string::npos);
  for (const std::string s : {"M1", "M3"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads WHERE serialnumber = '" + s + "'"), perMeter);
    // If the second block started without the meter's previous read, its first read would have no
    // usage of 1000 and the count would be perMeter - 2.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads WHERE serialnumber = '" + s + "' AND usagediff = 1000"),
              perMeter - 1);
  }
  EXPECT_EQ(State("M1"), "CONNECTED");     // from the file's last read, in the second block
  EXPECT_EQ(State("M3"), "DISCONNECTED");  // from the first block
}

TEST_F(ImportTest, SkippedAndSuspectReadsAreCounted) {
  config::Config cfg;
  config::AMIConfig ami;
  ami.ReadAvgDaysMin = 7;
  ami.ReadUsageThreshold = 50;
  // The limit is in kWh while registers are in Wh: from 1100 to 900000 is 898900 Wh, or 898.9 kWh,
  // well above 500.
  ami.ReadMaxUsage = 500;  // kWh
  cfg.AmiConfig["P1"] = ami;
  Context ctx;
  // The context only points at the configuration, so cfg has to live as long as ctx is used.
  ctx.cfg = &cfg;

  const Time t0 = Now() - 48h;
  MeterReads reads = {
      Read("M1", t0, 1000),
      Read("M1", t0 + 1h, 1100),
      Read("M1", database::ZeroTime(), 5000),  // no time: skipped
      Read("M1", t0 + 2h, 0),                   // no register, no usage: skipped
      Read("M1", t0 + 3h, 900000),              // 898.9 kWh in an hour: suspect
  };
  rd::Data d;
  auto st = rd::InsertMeterReads(ctx, *pool_, reads, d);
  ASSERT_TRUE(st) << st.error().msg;
  // The count covers the reads handled, including the two that were skipped, so it is 5 although
  // only three rows are stored.
  EXPECT_EQ(d.ReadsImported, 5);
  EXPECT_EQ(d.SuspectReads, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads"), 3);
  // A suspect read is stored with its register unchanged and marked by its status; it is not
  // dropped.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads WHERE status = 'SUSPECT' AND sumforwardactive = 900000"), 1);
}

// An import stores what the same reads store handled one at a time in list
// order, with the checks on and reads late, repeated or implausible among
// them (the import carries each meter's state where one-at-a-time looks it
// up for every read).
TEST_F(ImportTest, ImportStoresWhatReadsOneAtATimeStore) {
  config::Config cfg;
  config::AMIConfig ami;
  ami.ReadAvgDaysMin = 5;
  ami.ReadUsageThreshold = 2;
  ami.ReadMaxUsage = 4;  // kWh
  ami.ReadMaxPerc = 3;
  ami.ReadMinPerc = 0.2;
  cfg.AmiConfig["P1"] = ami;
  Context ctx;
  ctx.cfg = &cfg;

  // The fixed seed repeats the same reads on each run of one build. The distribution's mapping is
  // left to the standard library, so another library may produce other reads, and the checks below
  // avoid exact counts.
  std::mt19937 rng(11);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const std::vector<std::string> serials = {"M1", "M2", "M3"};
  // Each meter starts six days back. Eighty steps of at most 80 minutes add up to under four and a
  // half days, so no read lies in the future.
  std::vector<Time> at(serials.size(), Now() - 6 * 24h);
  std::vector<double> reg(serials.size(), 10000);
  MeterReads reads;
  for (int i = 0; i < 80; ++i) {
    for (size_t m = 0; m < serials.size(); ++m) {
      // One draw in ten makes a late or repeated read (0), one a falling register (1), one a jump
      // (2); the rest rise by an ordinary amount.
      const int kind = pick(0, 9);
      Time t = at[m];
      if (kind == 0) {
        // The meter's own clock at[m] is left alone, so later reads go on from the newest time. A
        // draw of 0 hours repeats that time exactly.
        t -= std::chrono::hours(pick(0, 3));  // late or repeated
      } else {
        at[m] += std::chrono::minutes(pick(40, 80));
        t = at[m];
      }
      // A jump of 5000 to 9000 Wh exceeds the configured maximum of 4 kWh, which gives the usage
      // check something to catch.
      reg[m] += kind == 1 ? -pick(1, 300) : kind == 2 ? pick(5000, 9000) : pick(0, 2500);
      reads.push_back(Read(serials[m], t, reg[m]));
    }
  }
  struct Row {
    std::string serial;
    Time at;
    int64_t usage;
    std::string status;
    bool operator==(const Row&) const = default;
  };
  // Sorted by meter and time, so two runs compare equal whatever order their rows were inserted
  // in.
  auto stored = [&] {
    std::vector<Row> out;
    auto rows = pool_->Query(Context{}, "SELECT serialnumber, billingtimestamp, usagediff, status FROM meterreads "
                                        "ORDER BY serialnumber, billingtimestamp");
    // EXPECT is needed here, since ASSERT returns without a value and this lambda returns a
    // vector.
    EXPECT_TRUE(rows) << rows.error().msg;
    if (rows)
      for (const auto& r : *rows) out.push_back({r.Str(0), r.TimeAt(1), r.Int(2), r.Str(3)});
    return out;
  };

  // Storing writes usage and status into the reads it is given, so each of the two runs gets its
  // own copy of the untouched list.
  MeterReads imported = reads;
  rd::Data d;
  auto st = rd::InsertMeterReads(ctx, *pool_, imported, d);
  ASSERT_TRUE(st) << st.error().msg;
  const auto byImport = stored();

  // The second run has to start from an empty table as the first did; otherwise its reads would be
  // judged against the rows of the import.
  testing::RunSQL(dbName_, "DELETE FROM meterreads;");
  MeterReads single = reads;
  // One map serves the whole loop, so meter links can be carried from one read to the next.
  std::map<std::string, database::MeterLinks> links;
  rd::Data one;
  std::vector<bool> notNewer;
  for (auto& r : single) {
    auto res = rd::processMeterRead(ctx, *pool_, r, links);
    ASSERT_FALSE(res.err) << res.err->msg;
    ++one.ReadsImported;
    one.SuspectReads += res.sus;
    one.NotNewer += res.notNewer;
    notNewer.push_back(res.notNewer);
  }
  EXPECT_EQ(byImport, stored());
  EXPECT_EQ(d.ReadsImported, one.ReadsImported);
  EXPECT_EQ(d.SuspectReads, one.SuspectReads);
  // Makes sure the random reads really reached the suspect path; without it, two runs that never
  // marked anything would also agree. The check on NotNewer below does the same for late reads.
  EXPECT_GT(d.SuspectReads, 0);
  // Every read is stored or passed over as not newer than a stored one.
  EXPECT_EQ(d.NotNewer, one.NotNewer);
  EXPECT_GT(d.NotNewer, 0);
  EXPECT_EQ(d.Stored, static_cast<int64_t>(byImport.size()));
  // Ties the counts to the input: the 240 reads are either stored or passed over, so none can
  // vanish uncounted.
  EXPECT_EQ(d.Stored + d.NotNewer, static_cast<int64_t>(reads.size()));
  // A stored read was worked out alike; one passed over need not be.
  for (size_t i = 0; i < reads.size(); ++i) {
    if (notNewer[i]) continue;
    ASSERT_EQ(imported[i].Usage, single[i].Usage) << "read " << i;
    ASSERT_EQ(imported[i].Status, single[i].Status) << "read " << i;
  }
}

TEST_F(ImportTest, OneUnknownMeterLeavesNothingOfTheBatch) {
  // The unknown serial number comes first (the workers are still busy when
  // the error ends the storing), in the middle and last.
  const Time t0 = At("2024-01-01T00:00:00Z");
  // The batch has 300 other reads, so position 300 appends the unknown meter at the very end, when
  // earlier reads may already have been written inside the transaction.
  for (size_t pos : {size_t{0}, size_t{150}, size_t{300}}) {
    SCOPED_TRACE(pos);
    MeterReads reads;
    for (int i = 0; i < 300; ++i) reads.push_back(Read(i % 2 ? "M1" : "M2", t0 + std::chrono::hours(i), 1000.0 * (i + 1)));
    reads.insert(reads.begin() + static_cast<std::ptrdiff_t>(pos), Read("NOPE", t0, 5));
    // The counts start at 7 so that the zeros checked below show that a failed import resets them
    // and does not merely leave them alone.
    rd::Data d{7, 7};
    auto st = rd::InsertMeterReads(Context{}, *pool_, reads, d);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg,
              "an error occurred while processing meter read data: meter NOPE not found in system, cannot process "
              "reads: sql: no rows in result set");
    EXPECT_EQ(d.ReadsImported, 0);
    EXPECT_EQ(d.SuspectReads, 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads"), 0);
  }
  // The pool is left in order: the next import stores.
  MeterReads ok = {Read("M1", t0, 1000)};
  // A connection or transaction still held by one of the failed imports would show here, as this
  // one uses the same pool.
  rd::Data d;
  ASSERT_TRUE(rd::InsertMeterReads(Context{}, *pool_, ok, d));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads"), 1);
}

TEST_F(ImportTest, FailedTransactionStepsAreLoggedAndEndTheStage) {
  // Each failure is logged at error level and returned; the process goes on
  // (this test would not finish otherwise).
  auto flaky = std::make_shared<FlakyPool>(pool_);
  const Time t0 = At("2024-01-01T00:00:00Z");
  // The first three flags go straight to the flaky pool. The fourth makes the second read name an
  // unknown meter, which is what drives the import into its rollback.
  struct Case {
    std::string name;
    bool begin, commit, rollback, unknown;
    std::string err, logLine;
    int64_t imported;
  };
  // After a refused commit the import still reports 2 reads, although none is stored. When the
  // rollback fails too, the caller gets the error that caused it, and the rollback's own failure
  // appears only in the log.
  const std::vector<Case> cases = {
      {"begin", true, false, false, false, "failed to start DB transaction: begin refused",
       "\"failed to start DB transaction\"", 0},
      {"commit", false, true, false, false, "an error occurred while processing the meter reads: commit refused",
       "\"failed to commit DB transaction\"", 2},
      {"rollback", false, false, true, true, "an error occurred while processing meter read data: meter NOPE",
       "\"failed rolling back DB transaction\"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three flags are set for each case, so nothing carries over from the case before.
    flaky->failBegin = c.begin;
    flaky->failCommit = c.commit;
    flaky->failRollback = c.rollback;
    MeterReads reads = {Read("M1", t0, 1000, "connected"), Read(c.unknown ? "NOPE" : "M1", t0 + 1h, 2000)};
    const size_t from = LogText().size();
    rd::Data d;
    auto st = rd::InsertMeterReads(Context{}, *flaky, reads, d);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg.substr(0, c.err.size()), c.err) << st.error().msg;
    EXPECT_EQ(d.ReadsImported, c.imported);
    const std::string log = LogSince(from);
    EXPECT_NE(log.find("{\"level\":\"error\""), std::string::npos) << log;
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    // Counted through the real pool, so the result does not depend on the flags.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads"), 0);
  }

  // The meter-state stage: a failed begin or commit leaves the meters as they were.
  for (bool begin : {true, false}) {
    SCOPED_TRACE(begin ? "state begin" : "state commit");
    flaky->failBegin = begin;
    flaky->failCommit = !begin;
    flaky->failRollback = false;
    const size_t from = LogText().size();
    // This stage hands nothing back that is checked here, so its failure is seen in the log and
    // its effect in the tables.
    rd::ParseMeterState(Context{}, *flaky, {Read("M1", t0, 1000, "connected")});
    EXPECT_NE(LogSince(from).find(begin ? "\"failed to start DB transaction\"" : "\"failed to commit DB transaction\""),
              std::string::npos);
    EXPECT_EQ(State("M1"), "DISCONNECTED");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM life"), 0);
  }
}

TEST_F(ImportTest, MeterStatesOfTheBatch) {
  const Time t = At("2024-01-01T00:00:00Z");
  // The reads are applied in list order, and M1 appears twice to show that the second one already
  // sees the state set by the first within the same batch.
  rd::ParseMeterState(Context{}, *pool_,
                      {
                          Read("M1", t, 1, "Connected"),     // DISCONNECTED -> CONNECTED, one note
                          Read("M2", t, 1, "disconnected"),  // CONNECTING: a command under way
                          Read("M3", t, 1, "CONNECTED"),     // already so: nothing
                          Read("M4", t, 1, "unknown"),       // DISCONNECTING: under way
                          Read("M3", t, 1, "on"),            // no state word: skipped
                          Read("M3", t, 1, ""),              // none given
                          Read("M1", t, 1, "connected"),     // now CONNECTED: nothing more
                      });
  EXPECT_EQ(State("M1"), "CONNECTED");
  EXPECT_EQ(State("M2"), "CONNECTING");
  EXPECT_EQ(State("M3"), "CONNECTED");
  EXPECT_EQ(State("M4"), "DISCONNECTING");
  // Seven reads leave a single note, because only the first one changes a meter.
  ASSERT_EQ(Count("SELECT COUNT(*) FROM life"), 1);
  auto row = pool_->QueryRow(Context{}, "SELECT portal, account, locid, serialnumber, lifeevent, description FROM life");
  ASSERT_TRUE(row);
  // The read itself says "unassigned", so P1, A1 and L1 must come from the meter's row.
  EXPECT_EQ(row->Str(0), "P1");
  EXPECT_EQ(row->Str(1), "A1");
  EXPECT_EQ(row->Str(2), "L1");
  EXPECT_EQ(row->Str(3), "M1");
  EXPECT_EQ(row->Str(4), "update");
  EXPECT_EQ(row->Str(5), "Updating meter state for M1 from DISCONNECTED to CONNECTED to match read");

  // A meter that cannot be loaded, or a note that cannot be made (no portal),
  // rolls back every change of the batch.
  testing::RunSQL(dbName_, "DELETE FROM life; UPDATE meters SET meterstate = 'DISCONNECTED' WHERE serialnumber = 'M1';");
  for (const std::string bad : {"NOPE", "M5"}) {
    SCOPED_TRACE(bad);
    const size_t from = LogText().size();
    // The good read comes first, so its change is already made when the bad one fails and has to
    // be undone with it.
    rd::ParseMeterState(Context{}, *pool_, {Read("M1", t, 1, "connected"), Read(bad, t, 1, "disconnected")});
    EXPECT_EQ(State("M1"), "DISCONNECTED");
    // M5 fails at the note, so this shows that its state does not change without one.
    EXPECT_EQ(State("M5"), "CONNECTED");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM life"), 0);
    // The two cases end at different steps: NOPE when the meter is looked up, M5 when the note for
    // it is created.
    EXPECT_NE(LogSince(from).find(bad == "NOPE" ? "\"failed to get meter information\"" : "\"failed creating life note\""),
              std::string::npos);
  }
}

}  // namespace
}  // namespace vorla
