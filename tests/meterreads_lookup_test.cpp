// The read store looks up a read's previous read, recent history and any newer
// read in one statement, and falls back to one statement per step when that
// fails. Both ways must store the same thing: long seeded sequences of reads
// (rises, falls, rollovers, late and repeated times, bare registers, reads
// that arrive suspect, other portals) go through each way for two meters with
// the same history, and every outcome and stored row must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "database/database.h"
#include "database/meterreads.h"
#include "meter/readwriter.h"
#include "support/failingdb.h"
#include "support/testdb.h"

namespace vorla {
namespace {

using database::MeterRead;
using database::Time;
using namespace std::chrono_literals;

using testing::FailingDB;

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
      auto sa = meter::InsertMeterRead(ctx_, *pool_, a);
      auto sb = meter::InsertMeterRead(ctx_, stepwise, b);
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
// (case, trailing spaces) or hold bytes it may fold; on a transaction it
// also carries each meter's state, which must give way to lookups there.
TEST_F(ReadLookupTest, WriterStoresWhatSingleInsertsStore) {
  using Families = std::vector<std::vector<std::string>>;
  enum Way { kSingle, kWriter, kWriterOnTx };
  auto run = [&](const Families& families, const std::string& prefix, Way way) {
    std::vector<Outcome> outcomes;
    std::vector<StoredRow> rows;
    std::unique_ptr<database::Tx> tx;
    if (way == kWriterOnTx) {
      auto begun = database::Begin(ctx_, *pool_, database::Isolation::Snapshot);
      EXPECT_TRUE(begun) << begun.error().msg;
      if (!begun) return std::pair(outcomes, rows);
      tx = std::move(*begun);
    }
    meter::MeterReadWriter writer(tx ? static_cast<database::Database&>(*tx) : *pool_);
    writer.SetCheck(true);
    std::vector<std::vector<MeterRead>> seqs;
    for (size_t f = 0; f < families.size(); ++f) seqs.push_back(Sequence(static_cast<unsigned>(40 + f), 60));
    // Meters interleaved read by read; each read goes under one of its family's spellings.
    for (size_t i = 0; i < 60; ++i) {
      for (size_t f = 0; f < families.size(); ++f) {
        MeterRead r = seqs[f][i];
        r.SerialNumber = prefix + families[f][i % families[f].size()];
        auto st = way != kSingle ? writer.Insert(ctx_, r) : meter::InsertMeterRead(ctx_, *pool_, r);
        EXPECT_TRUE(st || st.error().msg.find("carried") == std::string::npos) << st.error().msg;
        outcomes.push_back({st.has_value(), r.Usage, r.Status, r.Portal});
      }
    }
    EXPECT_TRUE(writer.Flush(ctx_));
    if (tx) {
      EXPECT_TRUE(tx->Commit());
    }
    for (const auto& fam : families)
      for (const auto& row : RowsOf(prefix + fam[0])) rows.push_back(row);
    return std::pair(outcomes, rows);
  };
  // Printable ASCII apart; then accented letters, which fold to plain ones.
  const std::vector<Families> cases = {{{"WA1", "wa1", "WA1 "}, {"WB2"}, {"WC3", "Wc3"}},
                                       {{"W\xc3\x89" "D4", "WED4", "W\xc3\xa9" "D4"}, {"WF5"}}};
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    const auto single = run(cases[c], "S" + std::to_string(c), kSingle);
    for (Way way : {kWriter, kWriterOnTx}) {
      SCOPED_TRACE(way == kWriter ? "writer" : "writer on a transaction");
      const auto held = run(cases[c], (way == kWriter ? "H" : "T") + std::to_string(c), way);
      ASSERT_EQ(single.first.size(), held.first.size());
      for (size_t i = 0; i < single.first.size(); ++i) {
        ASSERT_EQ(single.first[i], held.first[i]) << "read " << i << ": usage " << single.first[i].usage << " / "
                                                  << held.first[i].usage << ", status '" << single.first[i].status
                                                  << "' / '" << held.first[i].status << "'";
      }
      EXPECT_EQ(single.second, held.second);
    }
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
    auto st = meter::InsertMeterRead(ctx_, *pool_, r);
    ASSERT_TRUE(st) << st.error().msg;
    EXPECT_EQ(r.Usage, c.wantUsage);
    EXPECT_EQ(RowsOf("SK1").size(), before + (c.stored ? 1 : 0));
  }
}

// ---- a meter's state carried through a writer's transaction ---------------------

// Reads of several meters interleaved, through a writer on a transaction
// (carried state) and through InsertMeterRead read by read: outcomes and
// stored rows agree, and with the check on every carried answer is also
// compared with the lookup it stands for. Cases: reads in time order, reads
// late or repeated, history stored before and after the batch's reads
// (suspect, invalid and other portals' reads among it), history at the edge
// of the seven days. Preloaded: the meters' state loaded for a block of
// reads at a time, as the import does, and forgotten at the block's end; a
// read not newer than a stored read of its portal is then passed over
// without being worked out (only whether it succeeds is compared).
TEST_F(ReadLookupTest, CarriedStateAnswersAsLookupsDo) {
  enum History { kNone, kBefore, kAfter, kEdge };
  struct Case {
    const char* name;
    bool inOrder;
    History history;
    bool check;
    bool preload = false;
  };
  const Case cases[] = {
      {"in order", true, kNone, true},
      {"in order, unchecked", true, kNone, false},
      {"late and repeated", false, kNone, true},
      {"history before", true, kBefore, true},
      {"history after", false, kAfter, true},
      {"history at the edge", true, kEdge, true},
      {"late, history before, unchecked", false, kBefore, false},
      {"in order, history before, preloaded", true, kBefore, true, true},
      {"late and repeated, preloaded", false, kNone, true, true},
      {"history after, preloaded", false, kAfter, true, true},
      {"history at the edge, preloaded", true, kEdge, true, true},
      {"late, history after, preloaded, unchecked", false, kAfter, false, true},
  };
  constexpr int kMeters = 4, kReads = 90;
  const Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (size_t c = 0; c < std::size(cases); ++c) {
    const Case& k = cases[c];
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(k.name) + ", seed " + std::to_string(seed));
      const std::string tag = std::to_string(c) + "-" + std::to_string(seed) + "-";
      std::vector<std::vector<MeterRead>> seqs;
      for (int m = 0; m < kMeters; ++m) {
        auto seq = Sequence(seed * 100 + c * 10 + static_cast<unsigned>(m), kReads);
        if (k.inOrder) {
          std::vector<MeterRead> kept;
          for (const auto& r : seq)
            if (kept.empty() || r.BillingTimestamp > kept.back().BillingTimestamp) kept.push_back(r);
          seq = kept;
        }
        seqs.push_back(seq);
      }
      // The same history for the serial numbers of both ways.
      std::mt19937 rng(seed + 7 * static_cast<unsigned>(c));
      auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
      for (int m = 0; m < kMeters && k.history != kNone; ++m) {
        std::vector<std::tuple<Time, double, int64_t, const char*, const char*>> hist;
        const Time first = seqs[m].front().BillingTimestamp;
        for (int i = 0; i < 12; ++i) {
          Time at;
          if (k.history == kBefore) at = first - std::chrono::hours(pick(1, 60));
          if (k.history == kAfter) at = first + std::chrono::hours(pick(0, 40));
          if (k.history == kEdge) at = now - 7 * 24h + std::chrono::seconds(pick(-3, 4) + (i < 4 ? 0 : pick(0, 3) * 600));
          const int kind = pick(0, 9);
          hist.emplace_back(at, 1000.0 + pick(0, 3000), pick(-20, 3000),
                            kind == 0 ? "SUSPECT" : kind == 1 ? "INVALID" : "", kind == 2 ? "P2" : "P1");
        }
        for (const char* side : {"CA", "CB"}) {
          for (const auto& [at, reg, diff, status, portal] : hist) {
            ASSERT_TRUE(pool_->Exec(ctx_,
                                    "INSERT IGNORE INTO meterreads (portal, serialnumber, billingtimestamp, "
                                    "sumforwardactive, usagediff, status) VALUES (?, ?, ?, ?, ?, ?)",
                                    portal, side + tag + std::to_string(m), at, reg, diff, status));
          }
        }
      }

      auto tx = database::Begin(ctx_, *pool_, database::Isolation::Snapshot);
      ASSERT_TRUE(tx) << tx.error().msg;
      meter::MeterReadWriter writer(**tx);
      writer.SetCheck(k.check);
      int64_t passedOver = 0;
      for (int i = 0; i < kReads; ++i) {
        if (k.preload && i % 25 == 0) {
          ASSERT_TRUE(writer.EndBlock(ctx_));
          std::vector<database::MeterKey> keys;
          for (int m = 0; m < kMeters; ++m) keys.push_back({"CA" + tag + std::to_string(m), "P1"});
          writer.Preload(ctx_, keys);
        }
        for (int m = 0; m < kMeters; ++m) {
          if (static_cast<size_t>(i) >= seqs[m].size()) continue;
          MeterRead a = seqs[m][i], b = seqs[m][i];
          a.SerialNumber = "CA" + tag + std::to_string(m);
          b.SerialNumber = "CB" + tag + std::to_string(m);
          bool notNewerA = false, notNewerB = false;
          auto sa = writer.Insert(ctx_, a, &notNewerA);
          ASSERT_TRUE(sa) << sa.error().msg;
          auto sb = meter::InsertMeterRead(ctx_, *pool_, b, &notNewerB);
          ASSERT_EQ(notNewerA, notNewerB) << "meter " << m << ", read " << i;
          passedOver += notNewerA;
          const Outcome oa{sa.has_value(), notNewerA ? 0 : a.Usage, notNewerA ? "" : a.Status, a.Portal};
          const Outcome ob{sb.has_value(), notNewerB ? 0 : b.Usage, notNewerB ? "" : b.Status, b.Portal};
          ASSERT_EQ(oa, ob) << "meter " << m << ", read " << i << " at "
                            << seqs[m][i].BillingTimestamp.time_since_epoch().count() << ": usage " << oa.usage
                            << " / " << ob.usage << ", status '" << oa.status << "' / '" << ob.status << "'";
        }
      }
      ASSERT_TRUE(writer.Flush(ctx_));
      ASSERT_TRUE((*tx)->Commit());
      for (int m = 0; m < kMeters; ++m)
        EXPECT_EQ(RowsOf("CA" + tag + std::to_string(m)), RowsOf("CB" + tag + std::to_string(m))) << "meter " << m;
      const auto n = writer.counts();
      // At the edge of the seven days every read may lie within the margin
      // of the server's clock (a case that runs within seconds of the
      // history's times): then none is carried, rightly.
      if (k.history != kEdge) EXPECT_GT(n.carried, 0);
      EXPECT_EQ(n.notNewer, passedOver);
      if (!k.inOrder) EXPECT_GT(passedOver, 0);
      if (k.inOrder && k.history != kEdge) {
        // Only reads the carried state cannot answer (a meter's first, one
        // after a row the table kept out) are looked up.
        EXPECT_LT(n.lookedUp, n.carried / 4);
        EXPECT_LE(n.loads, 4 * kMeters);
      }
    }
  }
}

// NOW() stopped and moved on by hand: reads at and around the edge of the
// seven days count exactly as a lookup counts them, also when the edge moves
// past some of them between two reads.
TEST_F(ReadLookupTest, CarriedAveragesFollowTheEdgeOfTheWeek) {
  const Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const Time edge = now - 7 * 24h;
  // Seconds after the edge of each meter's stored reads: reads the edge may
  // pass during the test, and reads clear of it.
  const std::vector<int> offsets[] = {{-2, -1, 0, 1, 2, 3, 4, 6, 30, 3600}, {-2, -1, 0, 6, 30, 3600}, {0, 3600}};
  for (int m = 0; m < 3; ++m) {
    for (int off : offsets[m]) {
      ASSERT_TRUE(pool_->Exec(ctx_,
                              "INSERT INTO meterreads (portal, serialnumber, billingtimestamp, sumforwardactive, "
                              "usagediff, status) VALUES ('P1', ?, ?, ?, ?, '')",
                              "EW" + std::to_string(m), edge + std::chrono::seconds(off), 1000.0 + off,
                              int64_t{37 + 7 * off + m}));
    }
  }
  for (int step : {0, 1, 2, 3}) {
    SCOPED_TRACE("clock moved on by " + std::to_string(step) + " s");
    auto tx = database::Begin(ctx_, *pool_, database::Isolation::Snapshot);
    ASSERT_TRUE(tx) << tx.error().msg;
    ASSERT_TRUE((*tx)->Exec(ctx_, "SET timestamp = ?", static_cast<int64_t>(now.time_since_epoch().count())));
    meter::MeterReadWriter writer(**tx);
    writer.SetCheck(true);
    for (int i = 1; i <= 6; ++i) {
      if (i == 3) {
        ASSERT_TRUE((*tx)->Exec(ctx_, "SET timestamp = ?", static_cast<int64_t>(now.time_since_epoch().count() + step)));
      }
      for (int m = 0; m < 3; ++m) {
        MeterRead r;
        r.Portal = "P1";
        r.SerialNumber = "EW" + std::to_string(m);
        r.BillingTimestamp = now - 24h + std::chrono::hours(i) + std::chrono::minutes(step);
        r.SumForwardActive = 5000 + 40 * i + 1000 * step;
        auto st = writer.Insert(ctx_, r);
        ASSERT_TRUE(st) << st.error().msg;
      }
    }
    EXPECT_GT(writer.counts().carried, 0);
    ASSERT_TRUE((*tx)->Rollback());
  }
}

// A read another transaction stores after this one's snapshot keeps the
// writer's row of the same time out of the table; the carried state must not
// count that row, just as a lookup would not see it.
TEST_F(ReadLookupTest, RowKeptOutByAnotherTransactionIsNotCarried) {
  cfg_.AmiConfig.clear();
  const Time t0 = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 48h;
  std::vector<Outcome> outcomes[2];
  for (int side = 0; side < 2; ++side) {
    const std::string serial = side == 0 ? "KO1" : "KO2";
    ASSERT_TRUE(pool_->Exec(ctx_,
                            "INSERT INTO meterreads (portal, serialnumber, billingtimestamp, sumforwardactive) "
                            "VALUES ('P1', ?, ?, 1000)",
                            serial, t0));
    auto tx = database::Begin(ctx_, *pool_, database::Isolation::Snapshot);
    ASSERT_TRUE(tx) << tx.error().msg;
    meter::MeterReadWriter writer(**tx);
    auto insert = [&](Time at, double reg) {
      MeterRead r;
      r.Portal = "P1";
      r.SerialNumber = serial;
      r.BillingTimestamp = at;
      r.SumForwardActive = reg;
      auto st = side == 0 ? writer.Insert(ctx_, r) : meter::InsertMeterRead(ctx_, **tx, r);
      ASSERT_TRUE(st) << st.error().msg;
      outcomes[side].push_back({true, r.Usage, r.Status, r.Portal});
    };
    insert(t0 + 1h, 1100);
    // Another connection stores a read at the time of the next one.
    ASSERT_TRUE(pool_->Exec(ctx_,
                            "INSERT INTO meterreads (portal, serialnumber, billingtimestamp, sumforwardactive) "
                            "VALUES ('P1', ?, ?, 5000)",
                            serial, t0 + 2h));
    insert(t0 + 2h, 1200);
    insert(t0 + 3h, 1300);
    insert(t0 + 4h, 1350);
    ASSERT_TRUE(writer.Flush(ctx_));
    ASSERT_TRUE((*tx)->Commit());
  }
  EXPECT_EQ(outcomes[0], outcomes[1]);
  ASSERT_EQ(outcomes[1].size(), 4u);
  EXPECT_EQ(outcomes[1][2].usage, 200);  // after 1100: the read of 1200 was kept out
}

// With the database in a zone of its own, times compare as the server keeps
// them (local times) and the carried answers still match the lookups.
TEST_F(ReadLookupTest, CarriedStateInAnotherZone) {
  config::Database entry = entry_;
  entry.TimeZone = "America/New_York";
  auto pool = database::Pool::Open(entry);
  ASSERT_TRUE(pool) << pool.error().msg;
  auto tx = database::Begin(ctx_, **pool, database::Isolation::Snapshot);
  ASSERT_TRUE(tx) << tx.error().msg;
  meter::MeterReadWriter writer(**tx);
  writer.SetCheck(true);
  for (const MeterRead& seq : Sequence(9, 60)) {
    MeterRead r = seq;
    r.SerialNumber = "NY1";
    auto st = writer.Insert(ctx_, r);
    ASSERT_TRUE(st) << st.error().msg;
  }
  ASSERT_TRUE(writer.Flush(ctx_));
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_GT(writer.counts().carried, 30);
}

// Under read committed every statement sees what others committed since, so
// nothing is carried and every read is looked up.
TEST_F(ReadLookupTest, NothingIsCarriedUnderReadCommitted) {
  auto pool = database::Pool::Open(entry_, database::PoolOptions{1, 1});
  ASSERT_TRUE(pool) << pool.error().msg;
  ASSERT_TRUE((*pool)->Exec(ctx_, "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED"));
  auto tx = database::Begin(ctx_, **pool, database::Isolation::Snapshot);
  ASSERT_TRUE(tx) << tx.error().msg;
  meter::MeterReadWriter writer(**tx);
  for (const MeterRead& seq : Sequence(5, 30)) {
    MeterRead r = seq;
    r.SerialNumber = "RC1";
    auto st = writer.Insert(ctx_, r);
    ASSERT_TRUE(st) << st.error().msg;
  }
  ASSERT_TRUE(writer.Flush(ctx_));
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ(writer.counts().carried, 0);
  EXPECT_EQ(writer.counts().lookedUp, 30);
}

}  // namespace
}  // namespace vorla
