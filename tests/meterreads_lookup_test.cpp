// The read store looks up a read's previous read, recent history and any newer
// read in one statement, and falls back to one statement per step when that
// fails. Both ways must store the same thing: long seeded sequences of reads
// (rises, falls, rollovers, late and repeated times, bare registers, reads
// that arrive suspect, other portals) go through each way for two meters with
// the same history, and every outcome and stored row must agree.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "database/database.h"
#include "database/meterreads.h"
#include "support/testdb.h"

namespace vorla {
namespace {

using database::MeterRead;
using database::Time;
using namespace std::chrono_literals;

// Forwards to another handle and fails the statements whose text contains failOn.
class FailingDB : public database::Database {
 public:
  FailingDB(database::Database& inner, std::string failOn) : inner_(inner), failOn_(std::move(failOn)) {}
  Result<database::ExecResult> ExecArgs(const Context& ctx, std::string_view sql,
                                        const std::vector<database::Value>& args) override {
    if (sql.find(failOn_) != std::string_view::npos) return Fail("boom");
    return inner_.ExecArgs(ctx, sql, args);
  }
  Result<database::Rows> QueryArgs(const Context& ctx, std::string_view sql,
                                   const std::vector<database::Value>& args) override {
    if (sql.find(failOn_) != std::string_view::npos) return Fail("boom");
    ++queries_;
    return inner_.QueryArgs(ctx, sql, args);
  }
  bool InTx() const override { return inner_.InTx(); }
  const date::time_zone* Zone() const override { return inner_.Zone(); }
  int queries() const { return queries_; }

 private:
  database::Database& inner_;
  std::string failOn_;
  int queries_ = 0;
};

struct Outcome {
  bool ok = false;
  double usage = 0;
  std::string status;
  std::string portal;
  bool operator==(const Outcome&) const = default;
};

struct StoredRow {
  std::string portal;
  Time at;
  double sfa = 0;
  int64_t usagediff = 0, tou = 0;
  std::string status;
  bool operator==(const StoredRow&) const = default;
};

class ReadLookupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { entry_ = testing::CreateTestDatabase(testing::UniqueDBName("meterreads_lookup")); }
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    ASSERT_TRUE(pool_->Exec(ctx_, "DELETE FROM meterreads"));
    config::AMIConfig a;
    a.ReadUsageThreshold = 2;  // kWh
    a.ReadAvgDaysMin = 4;
    a.ReadMaxUsage = 3;  // kWh
    a.ReadMaxPerc = 3;
    a.ReadMinPerc = 0.2;
    cfg_.AmiConfig["P1"] = a;
    ctx_.cfg = &cfg_;
  }

  std::vector<StoredRow> RowsOf(const std::string& serial) {
    auto rows = pool_->Query(ctx_,
                             "SELECT portal, billingtimestamp, sumforwardactive, usagediff, toubucket1wh, status "
                             "FROM meterreads WHERE serialnumber = ? ORDER BY billingtimestamp",
                             serial);
    EXPECT_TRUE(rows) << rows.error().msg;
    std::vector<StoredRow> out;
    if (!rows) return out;
    for (const auto& r : *rows) out.push_back({r.Str(0), r.TimeAt(1), r.Float(2), r.Int(3), r.Int(4), r.Str(5)});
    return out;
  }

  static config::Database entry_;
  std::shared_ptr<database::Pool> pool_;
  config::Config cfg_;
  Context ctx_;
};

config::Database ReadLookupTest::entry_;

// A seeded sequence of reads for one meter, mostly hourly within the last
// week so the recent history counts.
std::vector<MeterRead> Sequence(unsigned seed, int n) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // One start for the whole run: two sequences of one seed must be equal to
  // the second, however long apart they are drawn.
  static const Time start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 6 * 24h;
  std::vector<MeterRead> out;
  Time at = start;
  double reg = pick(0, 3) == 0 ? 999000 : 1000;
  for (int i = 0; i < n; ++i) {
    MeterRead r;
    const int kind = pick(0, 19);
    if (kind == 0) {
      r.BillingTimestamp = at - std::chrono::hours(pick(0, 5));  // late or repeated
    } else {
      at += std::chrono::minutes(pick(30, 90));
      r.BillingTimestamp = at;
    }
    if (kind == 1) {
      reg -= pick(1, 500);  // goes back
    } else if (kind == 2) {
      reg = reg >= 999000 ? pick(0, 800) : 999000 + pick(0, 900);  // rolls over, or jumps near the top
    } else if (kind == 3) {
      reg += pick(5000, 20000);  // implausible rise
    } else {
      reg += pick(0, 2500) + 0.25 * pick(0, 3);
    }
    r.SumForwardActive = kind == 4 ? 0 : reg;
    r.Usage = kind == 4 ? pick(-50, 50) : 0;
    r.Status = kind == 5 ? "SUSPECT" : "";
    r.Portal = kind == 6 ? "P2" : "P1";
    out.push_back(r);
  }
  return out;
}

TEST_F(ReadLookupTest, OneStatementAndStepByStepStoreTheSame) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string one = "LA" + std::to_string(seed), steps = "LB" + std::to_string(seed);
    // Fails only the one-statement lookup, so every read takes the steps.
    FailingDB stepwise(*pool_, "AS newer");
    int suspects = 0;
    for (const MeterRead& r : Sequence(seed, 160)) {
      MeterRead a = r, b = r;
      a.SerialNumber = one;
      b.SerialNumber = steps;
      auto sa = database::InsertMeterRead(ctx_, *pool_, a);
      auto sb = database::InsertMeterRead(ctx_, stepwise, b);
      const Outcome oa{sa.has_value(), a.Usage, a.Status, a.Portal};
      const Outcome ob{sb.has_value(), b.Usage, b.Status, b.Portal};
      ASSERT_EQ(oa, ob) << "read at " << r.BillingTimestamp.time_since_epoch().count() << " register "
                        << r.SumForwardActive << ": usage " << oa.usage << " / " << ob.usage << ", status '"
                        << oa.status << "' / '" << ob.status << "'";
      suspects += oa.status == "SUSPECT";
    }
    const auto ra = RowsOf(one), rb = RowsOf(steps);
    EXPECT_EQ(ra, rb);
    // The sequences reach every branch that matters: suspect and good reads,
    // and reads left out as not newer.
    EXPECT_GT(suspects, 0);
    EXPECT_LT(ra.size(), 160u);
    EXPECT_GT(ra.size(), 100u);
    EXPECT_GT(stepwise.queries(), 0);
  }
}

// A writer that holds rows back stores what InsertMeterRead stores read by
// read, also when serial numbers differ only in what the database ignores
// (case, trailing spaces) or hold bytes it may fold.
TEST_F(ReadLookupTest, WriterStoresWhatSingleInsertsStore) {
  using Families = std::vector<std::vector<std::string>>;
  auto run = [&](const Families& families, const std::string& prefix, bool useWriter) {
    std::vector<Outcome> outcomes;
    std::vector<StoredRow> rows;
    database::MeterReadWriter writer(*pool_);
    std::vector<std::vector<MeterRead>> seqs;
    for (size_t f = 0; f < families.size(); ++f) seqs.push_back(Sequence(static_cast<unsigned>(40 + f), 60));
    // Meters interleaved read by read; each read goes under one of its family's spellings.
    for (size_t i = 0; i < 60; ++i) {
      for (size_t f = 0; f < families.size(); ++f) {
        MeterRead r = seqs[f][i];
        r.SerialNumber = prefix + families[f][i % families[f].size()];
        auto st = useWriter ? writer.Insert(ctx_, r) : database::InsertMeterRead(ctx_, *pool_, r);
        outcomes.push_back({st.has_value(), r.Usage, r.Status, r.Portal});
      }
    }
    EXPECT_TRUE(writer.Flush(ctx_));
    for (const auto& fam : families)
      for (const auto& row : RowsOf(prefix + fam[0])) rows.push_back(row);
    return std::pair(outcomes, rows);
  };
  // Printable ASCII apart; then accented letters, which fold to plain ones.
  const std::vector<Families> cases = {{{"WA1", "wa1", "WA1 "}, {"WB2"}, {"WC3", "Wc3"}},
                                       {{"W\xc3\x89" "D4", "WED4", "W\xc3\xa9" "D4"}, {"WF5"}}};
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    const auto single = run(cases[c], "S" + std::to_string(c), false);
    const auto held = run(cases[c], "H" + std::to_string(c), true);
    ASSERT_EQ(single.first.size(), held.first.size());
    for (size_t i = 0; i < single.first.size(); ++i) {
      ASSERT_EQ(single.first[i], held.first[i]) << "read " << i << ": usage " << single.first[i].usage << " / "
                                                << held.first[i].usage << ", status '" << single.first[i].status
                                                << "' / '" << held.first[i].status << "'";
    }
    EXPECT_EQ(single.second, held.second);
    EXPECT_GT(single.second.size(), 50u);
  }
}

// The previous good read is the newest good one however many suspect reads
// follow it, and a read is compared only with reads before it.
TEST_F(ReadLookupTest, PreviousGoodReadSkipsSuspectReadsAfterIt) {
  cfg_.AmiConfig.clear();
  const Time t0 = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 30 * 24h;
  auto store = [&](Time at, double reg, const char* status) {
    ASSERT_TRUE(pool_->Exec(ctx_,
                            "INSERT INTO meterreads (portal, serialnumber, billingtimestamp, sumforwardactive, status) "
                            "VALUES ('P1', 'SK1', ?, ?, ?)",
                            at, reg, status));
  };
  store(t0, 100, "");
  store(t0 + 1h, 200, "");
  for (int i = 2; i < 60; ++i) store(t0 + std::chrono::hours(i), 5000.0 + i, i % 2 ? "SUSPECT" : "INVALID");
  store(t0 + 100h, 900, "");

  struct Case {
    Time at;
    double reg;
    bool stored;
    double wantUsage;
  };
  for (const auto& c : {Case{t0 + 70h, 260, false, 60}, Case{t0 + 101h, 950, true, 50}}) {
    MeterRead r;
    r.Portal = "P1";
    r.SerialNumber = "SK1";
    r.BillingTimestamp = c.at;
    r.SumForwardActive = c.reg;
    const size_t before = RowsOf("SK1").size();
    auto st = database::InsertMeterRead(ctx_, *pool_, r);
    ASSERT_TRUE(st) << st.error().msg;
    EXPECT_EQ(r.Usage, c.wantUsage);
    EXPECT_EQ(RowsOf("SK1").size(), before + (c.stored ? 1 : 0));
  }
}

}  // namespace
}  // namespace vorla
