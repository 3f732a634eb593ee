// A unit of work run with RunTx: how a failed begin, body and commit are
// logged and answered, the value of a unit with a result, and the order
// LockInOrder takes its locks in.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "database/txrun.h"
#include "support/testdb.h"
#include "support/testlog.h"

namespace {

namespace db = vorla::database;
using vorla::Context;
using vorla::Status;
using namespace std::chrono_literals;

// The static local creates the database on the first call only, so both tests that use it share
// one database while each gets a pool of its own. That first call must come after the HaveTestDB
// check. A failed open is recorded with ADD_FAILURE and gives null, so callers must assert on the
// pool before dereferencing it.
std::shared_ptr<db::Pool> OpenPool() {
  static const vorla::config::Database e =
      vorla::testing::CreateTestDatabase(vorla::testing::UniqueDBName("txrun"));
  auto p = db::Pool::Open(e);
  if (!p) ADD_FAILURE() << p.error().msg;
  return p ? *p : nullptr;
}

// The log lines written since mark (a size of TestLogText()).
std::string LogSince(size_t mark) {
  std::string all = vorla::testing::TestLogText();
  // When nothing was logged, mark equals the size and the result is empty. The comparison also
  // keeps substr from throwing if mark lies past the end.
  return mark < all.size() ? all.substr(mark) : std::string();
}

enum class Breaks { Nothing, Begin, Body, Commit };

TEST(RunTx, FailuresAreLoggedAndWordedByTheTexts) {
  if (!vorla::testing::HaveTestDB()) GTEST_SKIP() << "no test database";
  vorla::testing::StartTestLog(true);
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  // The four texts all differ, so one used in the wrong place shows up in the message or log
  // checks.
  const db::TxTexts full{.beginLog = "could not start the unit",
                         .beginPrefix = "failed to run the unit: ",
                         .commitLog = "could not commit the unit",
                         .commitError = "failed recording the unit"};
  const db::TxTexts bare{};
  struct Case {
    const char* name;
    Breaks breaks;
    const db::TxTexts* texts;
    bool ok;
    std::string error;     // the whole message, or its start when prefix
    bool prefix;
    std::string logged;    // a line logged, empty: none of the texts
  };
  const std::vector<Case> cases = {
      {"success", Breaks::Nothing, &full, true, "", false, ""},
      {"body: as the body gave it", Breaks::Body, &full, false, "the body refused", false, ""},
      {"begin: prefixed, logged", Breaks::Begin, &full, false, "failed to run the unit: context deadline exceeded",
       false, "could not start the unit"},
      {"begin, no texts: as it is", Breaks::Begin, &bare, false, "context deadline exceeded", false, ""},
      {"commit: replaced, logged", Breaks::Commit, &full, false, "failed recording the unit", false,
       "could not commit the unit"},
      {"commit, no texts: the commit's own", Breaks::Commit, &bare, false, "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    // A deadline already a second in the past makes the begin fail before the body can run.
    if (c.breaks == Breaks::Begin) ctx.deadline = std::chrono::steady_clock::now() - 1s;
    // The log keeps growing across cases, so the mark is taken just before RunTx; otherwise a line
    // from an earlier case would satisfy this one.
    const size_t mark = vorla::testing::TestLogText().size();
    int runs = 0;
    auto st = db::RunTx(ctx, *pool, *c.texts, [&](db::Tx& tx) -> Status {
      ++runs;
      if (c.breaks == Breaks::Body) return vorla::Fail("the body refused", vorla::ErrorKind::InvalidInput);
      // The id has to be read through tx, since only that names the connection holding the
      // transaction. The kill goes through RunSQL instead, and the body then returns success, so
      // the failure first shows at the commit.
      if (c.breaks == Breaks::Commit) {
        // The unit's connection is killed under it: its commit fails.
        auto id = tx.QueryRow(ctx, "SELECT CONNECTION_ID()");
        if (!id) return std::unexpected(id.error());
        vorla::testing::RunSQL("", "KILL CONNECTION " + std::to_string(id->Int(0)));
      }
      return {};
    });
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    // The body runs once even when the commit fails, so a unit is not retried; after a failed
    // begin it does not run at all.
    EXPECT_EQ(runs, c.breaks == Breaks::Begin ? 0 : 1);
    const std::string log = LogSince(mark);
    // Both lines are checked in every case. For the commit case with texts, the first must be
    // absent and the second present; where logged is empty, both must be absent.
    for (const char* line : {"could not start the unit", "could not commit the unit"})
      EXPECT_EQ(log.find(line) != std::string::npos, c.logged == line) << line << "\n" << log;
    if (c.ok) continue;
    ASSERT_FALSE(st);
    // The wording of a lost connection is not pinned down here: the message only has to be
    // non-empty and different from the commitError text of the other set.
    if (c.prefix) {
      EXPECT_FALSE(st.error().msg.empty());
      EXPECT_NE(st.error().msg, "failed recording the unit");
    } else {
      EXPECT_EQ(st.error().msg, c.error);
    }
    // The body's error kind must come through along with its message.
    if (c.breaks == Breaks::Body) {
      EXPECT_EQ(st.error().kind, vorla::ErrorKind::InvalidInput);
    }
  }
}

TEST(RunTx, AUnitWithAResultGivesItsValueOrItsError) {
  if (!vorla::testing::HaveTestDB()) GTEST_SKIP() << "no test database";
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  Context ctx;
  auto v = db::RunTx<std::string>(ctx, *pool, {}, [&](db::Tx& tx) -> vorla::Result<std::string> {
    auto r = tx.QueryRow(ctx, "SELECT 'from the unit'");
    if (!r) return std::unexpected(r.error());
    return r->Str(0);
  });
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_EQ(*v, "from the unit");
  // The prefix is set to show that it belongs to a failed begin alone: were it applied to the
  // body's error, the message would read "never: no value".
  auto bad = db::RunTx<int>(ctx, *pool, {.beginPrefix = "never: "},
                            [](db::Tx&) -> vorla::Result<int> { return vorla::Fail("no value"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "no value");
}

TEST(LockInOrder, TakesTheLocksNotHeldInSortedOrderAndStopsAtAFailure) {
  std::vector<std::string> taken;
  std::set<std::string> held = {"B"};
  // Only granted locks are recorded, in the order asked for, and "D" stands for one that cannot be
  // had.
  auto lock = [&](const std::string& a) -> Status {
    if (a == "D") return vorla::Fail("lock wait");
    taken.push_back(a);
    return {};
  };
  // B is already held and is skipped, and C and A are taken as A, C. A fixed order keeps two units
  // that want the same locks from each waiting on the other. The set passed in is updated with
  // what was taken.
  ASSERT_TRUE(db::LockInOrder({"C", "A", "B"}, held, lock));
  EXPECT_EQ(taken, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(held, (std::set<std::string>{"A", "B", "C"}));
  taken.clear();
  auto st = db::LockInOrder({"E", "D", "A"}, held, lock);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "lock wait");
  EXPECT_TRUE(taken.empty());  // A was held, D failed before E
  // The refused D and the untried E must not be entered as held, or a later call would skip locks
  // it does not have.
  EXPECT_EQ(held, (std::set<std::string>{"A", "B", "C"}));
}

}  // namespace
