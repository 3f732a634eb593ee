// The Database handle against a real MariaDB server: binding and reading
// values, errors, transactions, deadlock retries, lost connections, time
// zones, the statement cache and concurrent use.
#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "common/timefmt.h"
#include "config/config.h"
#include "database/database.h"
#include "support/testdb.h"

namespace {

namespace db = vorla::database;
namespace timefmt = vorla::timefmt;
using vorla::Context;
using vorla::Status;
using namespace std::chrono_literals;

// The static is built on the first call and then shared, so the whole process works in one freshly
// named database. Tables therefore survive from one test to the next, which is why tests that
// reuse a table name drop it before creating it.
const vorla::config::Database& Entry() {
  static const vorla::config::Database e =
      vorla::testing::CreateTestDatabase(vorla::testing::UniqueDBName("database"));
  return e;
}

// Takes several statements in one string, separated by semicolons, and goes through the test
// helper instead of a Pool, so the setup doesn't depend on the code under test.
void SQL(const std::string& sql) { vorla::testing::RunSQL(Entry().Name, sql); }

// Works on a copy of the shared entry, so a test's zone never reaches the next one. A failed open
// is recorded with ADD_FAILURE, because ASSERT macros can't be used in a function that returns a
// value. The caller then gets a null pointer and has to check it before use.
std::shared_ptr<db::Pool> OpenPool(const std::string& zone = "UTC", db::PoolOptions opts = {}) {
  auto e = Entry();
  e.TimeZone = zone;
  auto p = db::Pool::Open(e, opts);
  if (!p) ADD_FAILURE() << p.error().msg;
  return p ? *p : nullptr;
}

// Builds an instant from UTC calendar fields: sys_days counts the days since 1970-01-01 and the
// hours, minutes and seconds are added on top. Tests use it to state the expected instant
// independently of any zone conversion.
db::Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return db::Time{(date::sys_days{date::year{y} / mo / d} + std::chrono::hours{h} + std::chrono::minutes{mi} +
                   std::chrono::seconds{s})
                      .time_since_epoch()};
}

// Waits until n parties have arrived, or the deadline passes.
class Barrier {
 public:
  // Good for one meeting only: arrived_ never goes down, so once n parties have come each later
  // arrival passes straight through.
  explicit Barrier(int n) : n_(n) {}
  // Returns true when all n have arrived and false after 30 seconds without them, so a broken test
  // fails instead of hanging. The predicate is checked under the lock, so neither a spurious
  // wake-up nor a notification sent before the wait can mislead it.
  bool ArriveAndWait() {
    std::unique_lock lk(mu_);
    if (++arrived_ >= n_) cv_.notify_all();
    return cv_.wait_for(lk, 30s, [&] { return arrived_ >= n_; });
  }

 private:
  // Guards arrived_; cv_ is waited on with this lock held.
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
  int arrived_ = 0;
};

TEST(PoolOpen, ChecksDriverAndZone) {
  struct Case {
    // An empty wantErr means that the open must succeed, and only then is wantZone compared. An
    // empty zone has to come out as UTC, and the driver name is compared with its case, so "MySQL"
    // is refused where "mysql" is accepted.
    std::string driver, zone, wantErr, wantZone;
  };
  const Case cases[] = {
      {"mysql", "", "", "UTC"},
      {"mysql", "America/Jamaica", "", "America/Jamaica"},
      {"MySQL", "UTC", "sql: unknown driver \"MySQL\" (forgotten import?)", ""},
      {"", "UTC", "sql: unknown driver \"\" (forgotten import?)", ""},
      {"mysql", "Nowhere/Else", "unknown time zone Nowhere/Else", ""},
  };
  for (const auto& c : cases) {
    auto e = Entry();
    e.Driver = c.driver;
    e.TimeZone = c.zone;
    auto p = db::Pool::Open(e);
    if (c.wantErr.empty()) {
      // This has to be a fatal check, since the next line dereferences p.
      ASSERT_TRUE(p) << c.driver << " " << c.zone << ": " << p.error().msg;
      EXPECT_EQ((*p)->Zone()->name(), c.wantZone);
    } else {
      ASSERT_FALSE(p) << c.driver << " " << c.zone;
      EXPECT_EQ(p.error().msg, c.wantErr);
    }
  }
}

TEST(PoolOpen, UnreachableServerFailsOnUseNotOnOpen) {
  auto e = Entry();
  // No server listens on this socket path. Opening must still succeed, which shows that Open makes
  // no connection; the failure comes with the first Ping.
  e.Host = "/nonexistent/mysqld.sock";
  auto p = db::Pool::Open(e);
  ASSERT_TRUE(p) << p.error().msg;
  auto st = (*p)->Ping(Context{});
  ASSERT_FALSE(st);
  // 2002 is the client library's code for being unable to connect through a local socket, so the
  // error comes from the driver and not from a server.
  EXPECT_EQ(st.error().dbCode, 2002) << st.error().msg;
  EXPECT_FALSE((*p)->Query(Context{}, "SELECT 1"));
  // Neither failed connection attempt may stay counted; a leaked count would eat into a pool's
  // limit although no connection exists.
  EXPECT_EQ((*p)->Stats().open, 0);
}

TEST(Values, BoundAndReadBackExactly) {
  SQL("DROP TABLE IF EXISTS vals;"
      "CREATE TABLE vals (id INT AUTO_INCREMENT PRIMARY KEY, i BIGINT, u BIGINT UNSIGNED, d DOUBLE, f FLOAT, "
      "b TINYINT(1), s VARCHAR(255), dec4 DECIMAL(20,4), dt DATETIME, dt6 DATETIME(6), dd DATE, tm TIME, "
      "y YEAR, big LONGTEXT, n INT NULL)");
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  Context ctx;
  // Quotes, a backslash, two- and four-byte UTF-8 characters and a piece of SQL in one value. It
  // must come back byte for byte, because a bound value is never parsed as part of the statement.
  const std::string tricky = "O'Brien \"x\" \\ ü 😀'); DROP TABLE vals; --";
  // Longer than the 65535 bytes a TEXT column can hold, hence the LONGTEXT column for it.
  const std::string big(300000, 'x');
  struct Case {
    std::string col;
    db::Value v;
    // nullopt stands for SQL NULL, which is kept apart from an empty string.
    std::optional<std::string> want;
  };
  // The expected text is what the column makes of the value, not always what was bound. FLOAT
  // keeps 0.1 in single precision, and widening that back to double gives 0.10000000149011612.
  // DECIMAL(20,4) pads the integer 7 to 7.0000, and DATETIME(6) adds six fraction digits. The
  // string with a leading NUL byte is given its length 4, as the constructor would otherwise stop
  // at that byte.
  const Case cases[] = {
      {"i", int64_t{-5}, "-5"},
      {"i", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"u", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"d", 0.1, "0.1"},
      {"d", 1e300, "1e+300"},
      {"f", 0.1, "0.10000000149011612"},
      {"b", true, "1"},
      {"b", false, "0"},
      {"s", tricky, tricky},
      {"s", std::string(), std::string()},
      {"dec4", std::string("12345678901234.5678"), "12345678901234.5678"},
      {"dec4", std::string("-0.0001"), "-0.0001"},
      {"dec4", int64_t{7}, "7.0000"},
      {"dt", At(2024, 1, 15, 12, 0, 5), "2024-01-15 12:00:05"},
      {"dt", db::ZeroTime(), "0000-00-00 00:00:00"},
      {"dt6", At(2024, 1, 15, 12, 0, 5), "2024-01-15 12:00:05.000000"},
      {"dd", At(2024, 2, 29, 0, 0, 0), "2024-02-29"},
      {"tm", std::string("-838:59:59"), "-838:59:59"},
      {"y", int64_t{2024}, "2024"},
      {"big", big, big},
      {"n", nullptr, std::nullopt},
      {"s", std::string("\0nul", 4), std::string("\0nul", 4)},
  };
  for (const auto& c : cases) {
    // Each case adds a row that fills one column and leaves the others NULL. The column name is
    // joined into the text because a placeholder can stand for a value but not for an identifier.
    auto ins = pool->ExecArgs(ctx, "INSERT INTO vals (" + c.col + ") VALUES (?)", {c.v});
    ASSERT_TRUE(ins) << c.col << ": " << ins.error().msg;
    EXPECT_EQ(ins->affected, 1u);
    // The generated key leads back to exactly the row just written, so earlier cases on the same
    // column can't be read by mistake.
    auto row = pool->QueryRow(ctx, "SELECT " + c.col + " FROM vals WHERE id = ?", ins->lastInsertId);
    ASSERT_TRUE(row) << c.col << ": " << row.error().msg;
    // Raw gives an optional, so this one comparison tells NULL from an empty string and also
    // covers the embedded NUL byte.
    EXPECT_EQ(row->Raw(0), c.want) << c.col;
  }

  // Optional arguments bind as NULL or their value.
  std::optional<std::string> none, some = "x";
  // A finer clock goes in as whole seconds.
  auto fine = std::chrono::sys_time<std::chrono::milliseconds>(At(2024, 1, 15, 12, 0, 5)) + 900ms;
  // The empty optional arrives as NULL, so "? IS NULL" yields 1. The 900 milliseconds are cut off
  // and not rounded: 12:00:05.9 is stored as 12:00:05, not 12:00:06.
  auto row = pool->QueryRow(ctx, "SELECT ? IS NULL, ?, ?", none, some, fine);
  ASSERT_TRUE(row) << row.error().msg;
  EXPECT_EQ(row->Int(0), 1);
  EXPECT_EQ(row->Str(1), "x");
  EXPECT_EQ(row->Str(2), "2024-01-15 12:00:05");
}

TEST(Values, RowAccessors) {
  auto pool = OpenPool("America/Jamaica");
  ASSERT_TRUE(pool);
  auto row = pool->QueryRow(Context{}, "SELECT 42 AS Answer, NULL AS nothing, '2.5' AS half, "
                                       "CAST('2024-07-01 08:30:00' AS DATETIME) AS AtTime, 'abc' AS word");
  ASSERT_TRUE(row) << row.error().msg;
  // Column names are found without regard to case, though the query spells them "Answer" and
  // "AtTime"; an unknown name gives -1.
  EXPECT_EQ(row->Index("answer"), 0);
  EXPECT_EQ(row->Index("ATTIME"), 3);
  EXPECT_EQ(row->Index("missing"), -1);
  EXPECT_EQ(row->Int(0), 42);
  EXPECT_EQ(row->Int(2), 2);  // a fraction is dropped
  EXPECT_DOUBLE_EQ(row->Float(2), 2.5);
  EXPECT_TRUE(row->Bool(0));
  // The plain accessors turn a NULL into the type's empty value: "" here and ZeroTime below. A
  // caller that must notice a NULL uses OptInt, which gives nullopt, or the Strict accessors,
  // which give an error.
  EXPECT_EQ(row->Str(1), "");
  EXPECT_EQ(row->OptInt(1), std::nullopt);
  EXPECT_EQ(row->TimeAt(1), db::ZeroTime());
  EXPECT_EQ(row->TimeAt(3), At(2024, 7, 1, 13, 30, 0));  // Jamaica is UTC-5
  auto s = row->StrictStr(1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().msg, "sql: Scan error on column index 1, name \"nothing\": converting NULL to string is unsupported");
  // Column 4 holds 'abc', which is neither a number nor a time, so each Strict accessor has to
  // report an error instead of a default.
  EXPECT_FALSE(row->StrictInt(4));
  EXPECT_FALSE(row->StrictFloat(4));
  EXPECT_FALSE(row->StrictTime(4));
  EXPECT_EQ(*row->StrictTime(3), At(2024, 7, 1, 13, 30, 0));
}

TEST(Statements, AffectedRowsCountRowsChangedMatchedRowsFound) {
  SQL("DROP TABLE IF EXISTS changed;"
      "CREATE TABLE changed (id INT PRIMARY KEY, v INT);"
      "INSERT INTO changed VALUES (1, 1), (2, 1)");
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  Context ctx;
  // A row rewritten with the values it holds is found but not changed: a
  // write that must find its row looks at matched, never at affected.
  struct Case {
    std::string sql;
    std::vector<db::Value> args;
    uint64_t affected, matched;
    // Whether RequireMatch lets the result through. It follows matched and not affected, as the
    // first case shows with 0 affected and 2 matched.
    bool found;  // RequireMatch
  } cases[] = {
      {"UPDATE changed SET v = ?", {int64_t{1}}, 0, 2, true},
      {"UPDATE changed SET v = ?", {int64_t{2}}, 2, 2, true},
      {"UPDATE changed SET v = ? WHERE id = ?", {int64_t{2}, int64_t{1}}, 0, 1, true},
      {"UPDATE changed SET v = ? WHERE id = ?", {int64_t{3}, int64_t{1}}, 1, 1, true},
      {"UPDATE changed SET v = ? WHERE id = ?", {int64_t{3}, int64_t{99}}, 0, 0, false},
      {"INSERT INTO changed VALUES (?, 0), (?, 0)", {int64_t{3}, int64_t{4}}, 2, 2, true},
      {"DELETE FROM changed WHERE id = ?", {int64_t{99}}, 0, 0, false},
      {"DELETE FROM changed WHERE id > ?", {int64_t{2}}, 2, 2, true},
  };
  // The cases run in order on one table, and each starts from what the one before left. Case 2
  // sets both rows to 2, so case 3 finds row 1 already at 2 and changes nothing; the insert adds
  // rows 3 and 4, which the last delete removes. Reordering the cases changes the expected counts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = pool->ExecArgs(ctx, c.sql, c.args);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->affected, c.affected);
    EXPECT_EQ(r->matched, c.matched);
    // RequireMatch turns a successful statement that found no row into a NotFound error with the
    // kNoRows text, the same pair that QueryRow gives for an empty result.
    auto m = db::RequireMatch(r);
    EXPECT_EQ(m.has_value(), c.found);
    if (!m) {
      EXPECT_EQ(m.error().msg, db::kNoRows);
      EXPECT_EQ(m.error().kind, vorla::ErrorKind::NotFound);
    }
  }
  // Inside a transaction the same.
  auto tx = pool->BeginTx(ctx);
  ASSERT_TRUE(tx);
  // Setting v to itself finds row 2 without changing it, which gives the two counts different
  // values.
  auto r = (*tx)->Exec(ctx, "UPDATE changed SET v = v WHERE id = ?", 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->affected, 0u);
  EXPECT_EQ(r->matched, 1u);
  // A failed statement stays failed through RequireMatch.
  auto bad = db::RequireMatch((*tx)->Exec(ctx, "UPDATE nosuchtable SET v = 1"));
  ASSERT_FALSE(bad);
  // 1146 is the server's code for a table that doesn't exist. Seeing it here shows that
  // RequireMatch passes an error on and doesn't replace it with its own NotFound.
  EXPECT_EQ(bad.error().dbCode, 1146);
}

TEST(Statements, Errors) {
  SQL("DROP TABLE IF EXISTS uniq;"
      "CREATE TABLE uniq (id INT PRIMARY KEY, code VARCHAR(3) NOT NULL);"
      "INSERT INTO uniq VALUES (1, 'a')");
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  Context ctx;

  // Id 1 was inserted by the setup, so the primary key refuses this row.
  auto dup = pool->Exec(ctx, "INSERT INTO uniq VALUES (?, ?)", 1, "b");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().dbCode, 1062);
  // Searching backwards from position 0 can only match at the start, so this is a "starts with"
  // test. The rest of the message, which names the key, is left open.
  EXPECT_EQ(dup.error().msg.rfind("Error 1062 (23000): Duplicate entry '1'", 0), 0u) << dup.error().msg;

  // Strict mode refuses what would otherwise be truncated.
  auto tooLong = pool->Exec(ctx, "INSERT INTO uniq VALUES (?, ?)", 2, "abcd");
  ASSERT_FALSE(tooLong);
  // 1406 is the server's "data too long": four characters for a VARCHAR(3).
  EXPECT_EQ(tooLong.error().dbCode, 1406) << tooLong.error().msg;

  auto none = pool->QueryRow(ctx, "SELECT code FROM uniq WHERE id = ?", 42);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, db::kNoRows);
  EXPECT_EQ(none.error().kind, vorla::ErrorKind::NotFound);

  // Two placeholders and one argument. The count is compared before the values are used, and the
  // message carries no server code.
  auto args = pool->Query(ctx, "SELECT code FROM uniq WHERE id = ? AND code = ?", 1);
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().msg, "sql: expected 2 arguments, got 1");

  // Prepare sends the text to the server at once, so a syntax error (1064) shows up here and not
  // at the first execution.
  auto syntax = pool->Prepare(ctx, "SELEC code FROM uniq");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().dbCode, 1064);

  // RunQuery puts its own text in front of the message but keeps dbCode, so a caller can still
  // recognise a duplicate key behind the prefix.
  auto wrapped = db::RunQuery(ctx, *pool, "INSERT INTO uniq VALUES (?, ?)", 1, "c");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().msg.rfind("failed to run query: Error 1062", 0), 0u) << wrapped.error().msg;
  EXPECT_EQ(wrapped.error().dbCode, 1062);
  // No row has id 99, yet this succeeds: RunQuery reports failed statements only. A caller that
  // needs a row to exist has to ask RequireMatch.
  EXPECT_TRUE(db::RunQuery(ctx, *pool, "UPDATE uniq SET code = ? WHERE id = ?", "z", 99));

  // The pool is still sound after failures.
  auto ok = pool->QueryRow(ctx, "SELECT code FROM uniq WHERE id = ?", 1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Str(0), "a");
  auto stmt = pool->Prepare(ctx, "SELECT code FROM uniq WHERE id = ?");
  ASSERT_TRUE(stmt) << stmt.error().msg;
  auto viaStmt = stmt->Query(ctx, 1);
  ASSERT_TRUE(viaStmt);
  // A statement prepared by the caller gives the same rows as a query sent directly through the
  // pool.
  EXPECT_EQ(viaStmt->rows.at(0).Str(0), "a");
}

TEST(Statements, DoneContextStopsBeforeRunning) {
  SQL("DROP TABLE IF EXISTS ctxrun;"
      "CREATE TABLE ctxrun (id INT PRIMARY KEY)");
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  Context cancelled;
  // The flag is shared by pointer, so whoever holds a copy of the pointer can cancel the context;
  // here it is set from the start.
  cancelled.cancelled = std::make_shared<std::atomic<bool>>(true);
  Context expired;
  // One second in the past, so the deadline is over before the first call and the test doesn't
  // depend on timing.
  expired.deadline = std::chrono::steady_clock::now() - 1s;
  auto tx = pool->BeginTx(Context{});
  ASSERT_TRUE(tx) << tx.error().msg;
  // Pool and Tx are driven through their common base, so both have to refuse with the same
  // messages.
  for (db::Database* h : {static_cast<db::Database*>(pool.get()), static_cast<db::Database*>(tx->get())}) {
    auto a = h->Exec(cancelled, "INSERT INTO ctxrun VALUES (?)", 1);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().msg, "context canceled");
    auto b = h->Query(expired, "SELECT 1");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().msg, "context deadline exceeded");
  }
  // The commit still works, which shows that a statement refused for its context doesn't spoil the
  // transaction it was meant for.
  ASSERT_TRUE((*tx)->Commit());
  auto n = pool->QueryRow(Context{}, "SELECT COUNT(*) FROM ctxrun");
  ASSERT_TRUE(n);
  // Neither of the two inserts, on the pool or in the transaction, may have reached the table.
  EXPECT_EQ(n->Int(0), 0);
}

TEST(Transactions, CommitRollbackAndScope) {
  SQL("DROP TABLE IF EXISTS txrows;"
      "CREATE TABLE txrows (id INT PRIMARY KEY)");
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  Context ctx;
  // Asks through the pool while a transaction is open, which means on another connection, so it
  // sees committed rows only. On a failure it returns -1, which can't be taken for an expected 0
  // or 1.
  auto count = [&](int id) {
    auto r = pool->QueryRow(ctx, "SELECT COUNT(*) FROM txrows WHERE id = ?", id);
    EXPECT_TRUE(r);
    return r ? r->Int(0) : -1;
  };
  db::Database& handle = *pool;

  {
    auto tx = db::Begin(ctx, handle);
    ASSERT_TRUE(tx) << tx.error().msg;
    ASSERT_TRUE((*tx)->Exec(ctx, "INSERT INTO txrows VALUES (?)", 1));
    EXPECT_EQ(count(1), 0) << "uncommitted row seen outside the transaction";
    auto inside = (*tx)->QueryRow(ctx, "SELECT COUNT(*) FROM txrows WHERE id = ?", 1);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->Int(0), 1);
    ASSERT_TRUE((*tx)->Commit());
    EXPECT_EQ(count(1), 1);
    // Only the first commit counts. After it the handle is finished: another Commit or a statement
    // gives kTxDone, while Rollback is accepted, so cleanup code may call it without asking how
    // the transaction ended.
    auto again = (*tx)->Commit();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().msg, db::kTxDone);
    EXPECT_TRUE((*tx)->Rollback());  // no-op once committed
    auto after = (*tx)->Exec(ctx, "INSERT INTO txrows VALUES (?)", 9);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().msg, db::kTxDone);
  }
  {
    auto tx = db::Begin(ctx, handle);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(ctx, "INSERT INTO txrows VALUES (?)", 2));
    ASSERT_TRUE((*tx)->Rollback());
    EXPECT_EQ(count(2), 0);
  }
  {
    auto tx = db::Begin(ctx, handle);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(ctx, "INSERT INTO txrows VALUES (?)", 3));
    // A transaction handle cannot begin another.
    auto nested = db::Begin(ctx, **tx);
    // Begin on a Tx is refused with an error and leaves the outer transaction usable, as the
    // WithTx call below goes on to use it.
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().msg.rfind("failed to start DB transaction: ", 0), 0u);
    // WithTx on a transaction runs in it; its owner decides the outcome.
    db::Tx* joined = nullptr;
    ASSERT_TRUE(db::WithTx(ctx, **tx, [&](db::Tx& in) -> Status {
      joined = &in;
      return db::RunQuery(ctx, in, "INSERT INTO txrows VALUES (?)", 5);
    }));
    // The body was given the very same Tx object, not a new one wrapped around it.
    EXPECT_EQ(joined, tx->get());
    // WithTx has returned success by now, but the row is still invisible outside, so a joined unit
    // doesn't commit on its own.
    EXPECT_EQ(count(5), 0);
  }  // dropped uncommitted: rolled back
  EXPECT_EQ(count(3), 0);
  EXPECT_EQ(count(5), 0);
  auto stats = pool->Stats();
  // Once the transactions are over, each open connection must be idle again. A difference would
  // mean that a finished Tx still holds one.
  EXPECT_EQ(stats.open, stats.idle) << "a connection was not given back";

  // The transaction outlives the request that began it.
  Context request;
  request.cancelled = std::make_shared<std::atomic<bool>>(false);
  auto tx = db::Begin(request, handle);
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec(Context{}, "INSERT INTO txrows VALUES (?)", 4));
  request.cancelled->store(true);
  // Commit takes no context, and the one given to Begin was cancelled just before. The row must be
  // stored all the same.
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ(count(4), 1);
}

TEST(Transactions, SharedByThreadsOfOneOperation) {
  SQL("DROP TABLE IF EXISTS txshared;"
      "CREATE TABLE txshared (id INT PRIMARY KEY)");
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  Context ctx;
  auto tx = db::Begin(ctx, *pool);
  ASSERT_TRUE(tx);
  constexpr int kThreads = 8, kEach = 50;
  // Counted by several threads at once, hence atomic; the checks themselves wait until the threads
  // are joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // t * kEach + i gives each insert its own id: thread 2 with i = 3 writes 103, and all
        // threads together write 0 to 399 without a collision.
        if (!(*tx)->Exec(ctx, "INSERT INTO txshared VALUES (?)", t * kEach + i)) ++failures;
        auto r = (*tx)->QueryRow(ctx, "SELECT id FROM txshared WHERE id = ?", t * kEach + i);
        // All threads use one connection through the same Tx, so a wrong id here would mean that a
        // thread had received the answer to another thread's query.
        if (!r || r->Int(0) != t * kEach + i) ++failures;
      }
    });
  }
  // The threads hold references to tx and ctx, so they have to be finished before the transaction
  // is committed or those objects go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE((*tx)->Commit());
  auto n = pool->QueryRow(ctx, "SELECT COUNT(*) FROM txshared");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Int(0), kThreads * kEach);
}

TEST(Transactions, WithTxRetriesADeadlock) {
  SQL("DROP TABLE IF EXISTS locks;"
      "CREATE TABLE locks (id INT PRIMARY KEY, v INT NOT NULL);"
      "INSERT INTO locks VALUES (1, 0), (2, 0)");
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  Context ctx;
  Barrier bothHoldOne(2);
  std::atomic<int> attempts{0}, deadlocks{0};
  // Each transaction locks one row, waits until the other holds its row, then
  // asks for the other row: one of them is chosen as the deadlock victim.
  auto work = [&](int first, int second) {
    // Counts the attempts of this one unit, while attempts counts those of both together.
    int mine = 0;
    return db::WithTx(ctx, *pool, [&](db::Tx& tx) -> Status {
      ++attempts;
      ++mine;
      auto a = tx.Exec(ctx, "UPDATE locks SET v = v + 1 WHERE id = ?", first);
      if (!a) return std::unexpected(a.error());
      // Only first attempts meet at the barrier. Without this wait one transaction could finish
      // before the other begins, and no deadlock would arise.
      if (mine == 1 && !bothHoldOne.ArriveAndWait()) return vorla::Fail("the other transaction never came");
      auto b = tx.Exec(ctx, "UPDATE locks SET v = v + 1 WHERE id = ?", second);
      if (!b) {
        if (db::IsRetryable(b.error())) ++deadlocks;
        // The deadlock goes back with a prefix in front of it, and WithTx must still see it as one
        // and run the unit again.
        return vorla::Fail(b.error(), "failed to move: ");
      }
      return {};
    });
  };
  Status s1, s2;
  std::thread t1([&] { s1 = work(1, 2); });
  std::thread t2([&] { s2 = work(2, 1); });
  t1.join();
  t2.join();
  ASSERT_TRUE(s1) << s1.error().msg;
  ASSERT_TRUE(s2) << s2.error().msg;
  // The server breaks a deadlock by ending one of the two transactions, so exactly one unit sees
  // the error.
  EXPECT_EQ(deadlocks.load(), 1);
  // Two first attempts and one repetition by the victim.
  EXPECT_EQ(attempts.load(), 3);
  auto rows = pool->Query(ctx, "SELECT v FROM locks ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // Each unit adds 1 to both rows, giving 2. The victim's first increment was rolled back; had it
  // survived, one of the rows would hold 3.
  EXPECT_EQ(rows->rows[0].Int(0), 2);
  EXPECT_EQ(rows->rows[1].Int(0), 2);

  // A failure that is no deadlock is not retried.
  int calls = 0;
  // WithTx writes here at which step it failed: Begin, Body or, as a later test shows, Commit.
  db::TxStep step{};
  auto st = db::WithTx(ctx, *pool, [&](db::Tx&) -> Status {
    ++calls;
    return vorla::Fail("nope");
  }, &step);
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(step, db::TxStep::Body);
  // Nor is a unit whose context is done begun.
  Context cancelled;
  cancelled.cancelled = std::make_shared<std::atomic<bool>>(true);
  calls = 0;
  st = db::WithTx(cancelled, *pool, [&](db::Tx&) -> Status {
    ++calls;
    return {};
  }, &step);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "context canceled");
  // The context is checked before anything starts, so the failure belongs to Begin and the body is
  // never called.
  EXPECT_EQ(step, db::TxStep::Begin);
  EXPECT_EQ(calls, 0);
  // A deadlock every time stops after the given attempts.
  calls = 0;
  st = db::WithTx(
      ctx, *pool,
      [&](db::Tx&) -> Status {
        ++calls;
        vorla::Error e("Error 1213 (40001): Deadlock found");
        // The server reported no deadlock here; the error is made by hand with its code. That is
        // enough to repeat the unit, so WithTx also judges the error that the body returns, not
        // only the state of the transaction.
        e.dbCode = 1213;
        return std::unexpected(e);
      },
      3);
  ASSERT_FALSE(st);
  // When the attempts are used up, the caller gets the last error with its code intact.
  EXPECT_EQ(st.error().dbCode, 1213);
  EXPECT_EQ(calls, 3);
}

TEST(Transactions, AfterCommitHooks) {
  SQL("DROP TABLE IF EXISTS hooked;"
      "CREATE TABLE hooked (id INT PRIMARY KEY)");
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  Context ctx;
  std::vector<std::string> ran;
  // Makes a callback that notes its name in ran. The name is captured by value because the
  // parameter is gone by the time the hook runs; ran is captured by reference and has to outlive
  // the hooks.
  auto hook = [&](std::string name) { return [&ran, name] { ran.push_back(name); }; };

  // The pool has nothing pending: the hook runs at once.
  db::Database& handle = *pool;
  handle.AfterCommit(hook("pool"));
  EXPECT_EQ(ran, std::vector<std::string>{"pool"});

  // In a transaction: after the commit, in order, and only then.
  ran.clear();
  auto st = db::WithTx(ctx, *pool, [&](db::Tx& tx) -> Status {
    auto r = tx.Exec(ctx, "INSERT INTO hooked VALUES (?)", 1);
    if (!r) return std::unexpected(r.error());
    tx.AfterCommit(hook("first"));
    tx.AfterCommit(hook("second"));
    // The hooks are registered by now but must still be waiting, since the commit only comes after
    // the body returns.
    if (!ran.empty()) return vorla::Fail("a hook ran before the commit");
    return {};
  });
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));

  // Dropped on a rollback and on a failed commit; an attempt that is run
  // again drops its own hooks, so only the stored attempt's hooks run.
  ran.clear();
  // A body that returns an error has its transaction rolled back, and the hook registered before
  // that goes with it.
  st = db::WithTx(ctx, *pool, [&](db::Tx& tx) -> Status {
    tx.AfterCommit(hook("rolled back"));
    return vorla::Fail("refused");
  });
  ASSERT_FALSE(st);
  {
    // The Tx is destroyed at the end of this block without a commit, which must discard its hook
    // as well.
    auto tx = db::Begin(ctx, *pool);
    ASSERT_TRUE(tx);
    (*tx)->AfterCommit(hook("dropped with the transaction"));
  }
  // Lives outside the body so that it goes on counting when WithTx calls the body again.
  int attempt = 0;
  st = db::WithTx(ctx, *pool, [&](db::Tx& tx) -> Status {
    tx.AfterCommit(hook("attempt " + std::to_string(++attempt)));
    if (attempt == 1) {
      vorla::Error e("Error 1213 (40001): Deadlock found");
      e.dbCode = 1213;
      return std::unexpected(e);
    }
    return {};
  });
  ASSERT_TRUE(st) << st.error().msg;
  // ran was cleared once before the three cases, so this single entry also shows that the hooks of
  // the refused unit and of the dropped transaction never ran.
  EXPECT_EQ(ran, std::vector<std::string>{"attempt 2"});
}

// The unit of the two tests below: it writes a row, changes a row, writes a
// second row, and carries on past a failed statement, as code does that logs
// a failed side step and goes on.
struct Unit {
  Unit(std::string t, int a, int b) : tag(std::move(t)), first(a), second(b) {}
  std::string tag;
  int first, second;
  std::vector<int> failedCodes;  // of the statements it carried on past
  // Raised at the start of Run. Read before Run it is therefore the number of earlier attempts,
  // and read inside or after Run it includes the current one; the tests below depend on that
  // difference.
  int attempts = 0;

  // The caller's between is called when the row first is locked and before second is asked for,
  // which is the point where a test can arrange a conflict.
  Status Run(const Context& ctx, db::Tx& tx, const std::function<void()>& between) {
    ++attempts;
    auto ins = tx.Exec(ctx, "INSERT INTO journal (tag, step) VALUES (?, ?)", tag, "before");
    if (!ins) return std::unexpected(ins.error());
    auto a = tx.Exec(ctx, "UPDATE locks SET v = v + 1 WHERE id = ?", first);
    if (!a) return std::unexpected(a.error());
    between();
    // The failure of these two is only noted: the unit goes on.
    if (auto b = tx.Exec(ctx, "UPDATE locks SET v = v + 1 WHERE id = ?", second); !b)
      failedCodes.push_back(b.error().dbCode);
    if (auto c = tx.Exec(ctx, "INSERT INTO journal (tag, step) VALUES (?, ?)", tag, "after"); !c)
      failedCodes.push_back(c.error().dbCode);
    // Returns success even when statements failed, so the returned status tells WithTx nothing
    // about them. It has to learn from the transaction itself that the server ended it.
    return {};
  }
};

// Starts with two lock rows at 0 and an empty journal. The numbers in n can have gaps, as a
// rolled-back insert doesn't give its number back, so tests compare the order of the rows and not
// n.
void CreateJournalAndLocks() {
  SQL("DROP TABLE IF EXISTS locks; DROP TABLE IF EXISTS journal;"
      "CREATE TABLE locks (id INT PRIMARY KEY, v INT NOT NULL);"
      "CREATE TABLE journal (n INT AUTO_INCREMENT PRIMARY KEY, tag VARCHAR(8) NOT NULL, step VARCHAR(8) NOT NULL);"
      "INSERT INTO locks VALUES (1, 0), (2, 0)");
}

// Each journal row as "tag:step", in order.
std::vector<std::string> Journal(db::Database& db) {
  std::vector<std::string> out;
  // Sorting by tag first keeps the rows of one unit together, so the result doesn't depend on how
  // two threads interleaved.
  auto rows = db.Query(Context{}, "SELECT tag, step FROM journal ORDER BY tag, n");
  EXPECT_TRUE(rows) << rows.error().msg;
  if (rows)
    for (const auto& r : *rows) out.push_back(r.Str(0) + ":" + r.Str(1));
  return out;
}

// Gives v of row 1, then of row 2. On a failed query it records the failure and returns an empty
// list, which matches no expected pair.
std::vector<int64_t> LockValues(db::Database& db) {
  std::vector<int64_t> out;
  auto rows = db.Query(Context{}, "SELECT v FROM locks ORDER BY id");
  EXPECT_TRUE(rows) << rows.error().msg;
  if (rows)
    for (const auto& r : *rows) out.push_back(r.Int(0));
  return out;
}

TEST(Transactions, DeadlockEndsTheTransactionEvenWhenTheUnitCarriesOn) {
  CreateJournalAndLocks();
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  Context ctx;
  Barrier bothHoldOne(2);
  // Each unit locks one row, waits until the other holds its row, then asks
  // for the other row: one of them is the deadlock victim. The server has
  // then rolled the victim's whole transaction back; its "after" row must
  // not be stored on its own, and the unit runs again in full.
  Unit u1{"one", 1, 2}, u2{"two", 2, 1};
  auto work = [&](Unit& u) {
    return db::WithTx(ctx, *pool, [&](db::Tx& tx) -> Status {
      return u.Run(ctx, tx, [&] {
        // Run has already raised attempts, so 1 means the first attempt. The callback returns
        // nothing, so a missing partner is recorded as a test failure and the unit goes on.
        if (u.attempts == 1 && !bothHoldOne.ArriveAndWait()) ADD_FAILURE() << "the other unit never came";
      });
    });
  };
  Status s1, s2;
  std::thread t1([&] { s1 = work(u1); });
  std::thread t2([&] { s2 = work(u2); });
  t1.join();
  t2.join();
  ASSERT_TRUE(s1) << s1.error().msg;
  ASSERT_TRUE(s2) << s2.error().msg;
  // The server chooses the victim, so either unit may be it; it is recognised by its second
  // attempt.
  Unit& victim = u1.attempts == 2 ? u1 : u2;
  // Three runs in all: one for the unit that got through and two for the victim.
  EXPECT_EQ(u1.attempts + u2.attempts, 3);
  // The victim's deadlock, then its "after" row refused with the same error.
  EXPECT_EQ(victim.failedCodes, (std::vector<int>{1213, 1213}));
  // Every unit stored whole, once.
  EXPECT_EQ(Journal(*pool), (std::vector<std::string>{"one:before", "one:after", "two:before", "two:after"}));
  // Both units add 1 to both rows exactly once, so the victim's first change was undone and then
  // made again.
  EXPECT_EQ(LockValues(*pool), (std::vector<int64_t>{2, 2}));
  auto stats = pool->Stats();
  EXPECT_EQ(stats.open, stats.idle) << "a connection was not given back";
}

TEST(Transactions, LockWaitTimeOutEndsTheTransaction) {
  CreateJournalAndLocks();
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  Context ctx;
  // Another transaction holds row 2 until the unit's second attempt.
  auto holder = pool->BeginTx(ctx);
  ASSERT_TRUE(holder);
  // Row 2 now holds 10, uncommitted, and stays locked until the holder commits or rolls back.
  ASSERT_TRUE((*holder)->Exec(ctx, "UPDATE locks SET v = v + 10 WHERE id = ?", 2));

  Unit u{"wait", 1, 2};
  std::optional<vorla::Error> aborted;
  db::TxStep step{};
  auto st = db::WithTx(ctx, *pool, [&](db::Tx& tx) -> Status {
    // Read before Run, so 1 means that one attempt is over and this is the second.
    if (u.attempts == 1) {
      // The first attempt timed out; the lock is free for the second.
      if (auto c = (*holder)->Commit(); !c) return std::unexpected(c.error());
    }
    // Cuts the wait for a row lock down to one second. It is a session setting and has to be made
    // in each attempt, because the second one may run on another connection.
    if (auto w = tx.Exec(ctx, "SET SESSION innodb_lock_wait_timeout = 1"); !w) return std::unexpected(w.error());
    auto done = u.Run(ctx, tx, [] {});
    // Aborted gives the error that ended the transaction. It is read after Run, when attempts
    // already includes this attempt, so 1 means the first.
    if (u.attempts == 1) aborted = tx.Aborted();
    return done;
  }, &step);
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_EQ(u.attempts, 2);
  // The time-out, then the "after" row refused with it.
  EXPECT_EQ(u.failedCodes, (std::vector<int>{1205, 1205}));
  ASSERT_TRUE(aborted);
  // 1205 is the server's lock wait time-out. By default the server undoes only the waiting
  // statement and keeps the transaction open, so it is the Tx that has to refuse the rest.
  EXPECT_EQ(aborted->dbCode, 1205);
  // The server undid only the waiting statement; the commit of the first
  // attempt undid its "before" row and its first change too.
  EXPECT_EQ(Journal(*pool), (std::vector<std::string>{"wait:before", "wait:after"}));
  // Row 1 holds the single increment of the second attempt. Row 2 holds 10 from the holder plus 1
  // from the unit.
  EXPECT_EQ(LockValues(*pool), (std::vector<int64_t>{1, 11}));

  // Once more with a single attempt: every statement after the time-out and
  // the commit fail with it, the hooks are dropped and nothing is stored.
  auto lock = pool->BeginTx(ctx);
  ASSERT_TRUE(lock);
  ASSERT_TRUE((*lock)->Exec(ctx, "UPDATE locks SET v = v + 10 WHERE id = ?", 2));
  std::optional<vorla::Error> waited;
  bool hookRan = false;
  st = db::WithTx(ctx, *pool, [&](db::Tx& tx) -> Status {
    if (auto w = tx.Exec(ctx, "SET SESSION innodb_lock_wait_timeout = 1"); !w) return std::unexpected(w.error());
    if (auto w = tx.Exec(ctx, "INSERT INTO journal (tag, step) VALUES ('single', 'before')"); !w)
      return std::unexpected(w.error());
    auto w = tx.Exec(ctx, "UPDATE locks SET v = v + 1 WHERE id = ?", 2);
    if (w) return vorla::Fail("the row was not locked");
    waited = w.error();
    (void)(*lock)->Rollback();
    // Row 2 has been released and nobody holds row 1, so a lock can't be the reason for a refusal
    // here. Both statements must give the very error of the time-out, which only the ended
    // transaction can do.
    for (auto r : {tx.Exec(ctx, "INSERT INTO journal (tag, step) VALUES ('single', 'after')"),
                   tx.Exec(ctx, "UPDATE locks SET v = v + 1 WHERE id = ?", 1)}) {
      if (r || r.error() != *waited) return vorla::Fail("a statement ran after the time-out");
    }
    // Reading and preparing are refused just like writing, so no call can slip through on a
    // transaction that has ended.
    if (auto q = tx.Query(ctx, "SELECT 1"); q || q.error() != *waited) return vorla::Fail("a query ran");
    if (auto p = tx.Prepare(ctx, "SELECT 2"); p || p.error() != *waited) return vorla::Fail("a statement was prepared");
    // Registered after the time-out, yet it must be dropped like the others, since the commit
    // won't succeed.
    tx.AfterCommit([&] { hookRan = true; });
    return {};
  }, &step, 1);
  ASSERT_FALSE(st);
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->dbCode, 1205);
  EXPECT_EQ(st.error(), *waited);
  // The body returned success, so it is the commit that reports the time-out.
  EXPECT_EQ(step, db::TxStep::Commit);
  EXPECT_FALSE(hookRan);
  EXPECT_EQ(Journal(*pool), (std::vector<std::string>{"wait:before", "wait:after"}));
  // The same values as before: the second holder was rolled back, so its 10 is not added to the
  // 11.
  EXPECT_EQ(LockValues(*pool), (std::vector<int64_t>{1, 11}));
  auto stats = pool->Stats();
  EXPECT_EQ(stats.open, stats.idle) << "a connection was not given back";
}

TEST(Connections, KilledConnectionIsReplaced) {
  SQL("DROP TABLE IF EXISTS afterkill;"
      "CREATE TABLE afterkill (id INT PRIMARY KEY)");
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  Context ctx;
  // Identifies the server connection that serves the handle at this moment; two equal numbers mean
  // the same connection. Returns 0 when the query fails.
  auto connID = [&](db::Database& h) {
    auto r = h.QueryRow(ctx, "SELECT CONNECTION_ID()");
    EXPECT_TRUE(r) << (r ? "" : r.error().msg);
    return r ? r->Int(0) : 0;
  };
  // The kill goes through the test helper and not through the pool, so the pool only finds out
  // when it next uses the connection.
  auto kill = [&](int64_t id) { vorla::testing::RunSQL("", "KILL CONNECTION " + std::to_string(id)); };

  // Outside a transaction the next statement, read or write, gets a new
  // connection and runs once.
  int64_t first = connID(*pool);
  kill(first);
  int64_t second = connID(*pool);
  EXPECT_NE(second, first);
  kill(second);
  // A write on a dead connection is the delicate case: it has to arrive on the new connection and
  // be stored once, which affected and the final row list confirm.
  auto ins = pool->Exec(ctx, "INSERT INTO afterkill VALUES (?)", 1);
  ASSERT_TRUE(ins) << ins.error().msg;
  EXPECT_EQ(ins->affected, 1u);

  // A transaction that loses its connection fails and stays failed; the
  // connection is not reused.
  auto tx = pool->BeginTx(ctx);
  ASSERT_TRUE(tx);
  int64_t txConn = connID(**tx);
  ASSERT_TRUE((*tx)->Exec(ctx, "INSERT INTO afterkill VALUES (?)", 2));
  kill(txConn);
  // A transaction can't move to a new connection, because its earlier insert is lost with the old
  // one. Running this statement elsewhere would store half a unit.
  EXPECT_FALSE((*tx)->Exec(ctx, "INSERT INTO afterkill VALUES (?)", 3));
  auto again = (*tx)->Exec(ctx, "INSERT INTO afterkill VALUES (?)", 4);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().msg, "driver: bad connection");
  EXPECT_FALSE((*tx)->Commit());
  // Drops the handle so that its dead connection has left the pool before the counts below are
  // compared.
  tx->reset();

  auto rows = pool->Query(ctx, "SELECT id FROM afterkill ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().msg;
  // Row 2 was rolled back by the server when the connection died, and rows 3 and 4 were refused,
  // so only row 1 remains.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->rows[0].Int(0), 1);
  EXPECT_NE(connID(*pool), txConn);
  auto stats = pool->Stats();
  EXPECT_EQ(stats.open, stats.idle);
}

TEST(TimeZones, DateTimesReadAndWrittenInTheConfiguredZone) {
  SQL("DROP TABLE IF EXISTS times;"
      "CREATE TABLE times (id INT PRIMARY KEY, at DATETIME NULL)");
  auto utc = OpenPool("UTC");
  auto jam = OpenPool("America/Jamaica");
  ASSERT_TRUE(utc && jam);
  Context ctx;
  const db::Time noonUTC = At(2024, 1, 15, 12, 0, 0);
  struct Case {
    std::shared_ptr<db::Pool> writer;
    int id;
    // An instant, not local text; utcText and jamText say what each zone makes of it, noon in UTC
    // being 07:00 in Jamaica. The zero time is not shifted and reads the same in both.
    db::Time at;
    std::string utcText, jamText;
  };
  const Case cases[] = {
      {jam, 1, noonUTC, "2024-01-15 12:00:00", "2024-01-15 07:00:00"},
      {utc, 2, noonUTC, "2024-01-15 12:00:00", "2024-01-15 07:00:00"},
      {jam, 3, db::ZeroTime(), "0000-00-00 00:00:00", "0000-00-00 00:00:00"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.writer->Exec(ctx, "INSERT INTO times VALUES (?, ?)", c.id, c.at));
    // The server holds local text of the writer's zone; the UTC reader sees
    // the instant shifted unless both zones agree, so compare through the
    // zone that wrote it.
    auto viaJam = jam->QueryRow(ctx, "SELECT at FROM times WHERE id = ?", c.id);
    auto viaUtc = utc->QueryRow(ctx, "SELECT at FROM times WHERE id = ?", c.id);
    ASSERT_TRUE(viaJam && viaUtc);
    // A DATETIME column carries no zone, so both readers get the text exactly as the writer's zone
    // produced it.
    const std::string& want = c.writer == jam ? c.jamText : c.utcText;
    EXPECT_EQ(viaJam->Str(0), want) << c.id;
    EXPECT_EQ(viaUtc->Str(0), want) << c.id;
    // Only a reader in the writer's zone gets the instant back. The UTC pool would read Jamaica's
    // 07:00 as 07:00 UTC, five hours too early.
    EXPECT_EQ((c.writer == jam ? viaJam : viaUtc)->TimeAt(0), c.at) << c.id;
  }

  // The session zone is the configured one, so NOW() agrees with our clock.
  for (auto& p : {utc, jam}) {
    auto r = p->QueryRow(ctx, "SELECT NOW(), @@session.time_zone, @@session.sql_mode, @@character_set_connection");
    ASSERT_TRUE(r) << r.error().msg;
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // One hour is wide enough for a slow machine and narrow enough to notice a session left in the
    // wrong zone, which would be five hours off.
    auto diff = r->TimeAt(0) - now;
    EXPECT_LT(std::chrono::abs(diff), 1h) << r->Str(0) << " in " << r->Str(1);
    // UTC is passed as an offset, which the server understands without its time zone tables; a
    // named zone such as America/Jamaica needs them to be loaded.
    EXPECT_EQ(r->Str(1), p == jam ? "America/Jamaica" : "+00:00");
    // NO_ZERO_DATE is absent from the list, which is what lets ZeroTime be stored as 0000-00-00
    // although the mode is strict.
    EXPECT_EQ(r->Str(2), "STRICT_ALL_TABLES,NO_ZERO_IN_DATE,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION");
    EXPECT_EQ(r->Str(3), "utf8mb4");
  }
}

TEST(TimeZones, RFC3339AndDatabaseText) {
  const auto* jam = timefmt::LocateZone("America/Jamaica");
  ASSERT_NE(jam, nullptr);
  using ns = std::chrono::nanoseconds;
  const db::Time t = At(2024, 1, 15, 12, 0, 0);
  // The zero time has a fixed text, year 1 in UTC, whatever zone is passed.
  EXPECT_EQ(timefmt::FormatRFC3339(db::ZeroTime(), jam), "0001-01-01T00:00:00Z");
  // A null zone means UTC, and UTC is written as Z and not as +00:00.
  EXPECT_EQ(timefmt::FormatRFC3339(t, nullptr), "2024-01-15T12:00:00Z");
  EXPECT_EQ(timefmt::FormatRFC3339(t, timefmt::LocateZone("UTC")), "2024-01-15T12:00:00Z");
  EXPECT_EQ(timefmt::FormatRFC3339(t, jam), "2024-01-15T07:00:00-05:00");
  EXPECT_EQ(timefmt::FormatRFC3339(t, timefmt::LocateZone("Asia/Kolkata")), "2024-01-15T17:30:00+05:30");
  // Trailing zeros of the fraction are dropped, so 500 ms gives .5, and a fraction of zero leaves
  // out the point as well.
  EXPECT_EQ(timefmt::FormatRFC3339(std::chrono::sys_time<ns>(t) + 500ms, jam), "2024-01-15T07:00:00.5-05:00");
  EXPECT_EQ(timefmt::FormatRFC3339(std::chrono::sys_time<ns>(t) + ns(123456789), nullptr),
            "2024-01-15T12:00:00.123456789Z");
  EXPECT_EQ(timefmt::FormatRFC3339(std::chrono::sys_time<ns>(t), nullptr), "2024-01-15T12:00:00Z");

  struct Case {
    std::string text;
    std::optional<db::Time> want;
  };
  // The texts are read as Jamaican local time: 07:00 is noon UTC, and a bare date is local
  // midnight, 05:00 UTC. A fraction is cut off and not rounded up. A day that doesn't exist, a T
  // between date and time, another date order or an empty text gives nullopt and no guess.
  const Case cases[] = {
      {"2024-01-15 07:00:00", t},
      {"2024-01-15 07:00:00.999999", t},
      {"2024-01-15", At(2024, 1, 15, 5, 0, 0)},
      {"0000-00-00 00:00:00", db::ZeroTime()},
      {"0000-00-00", db::ZeroTime()},
      {"2024-02-30 00:00:00", std::nullopt},
      {"2024-01-15T07:00:00", std::nullopt},
      {"15/01/2024", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(timefmt::ParseDBTime(c.text, jam), c.want) << c.text;
}

TEST(Statements, PreparedOncePerConnection) {
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  Context ctx;
  // Reads a counter of the current session. It only makes sense while the pool stays on one
  // connection, which the check at the end of the test confirms. The reading is itself a prepared
  // statement and so takes part in the execute count.
  auto counter = [&](const char* name) {
    auto r = pool->QueryRow(
        ctx, "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = ?", name);
    EXPECT_TRUE(r) << (r ? "" : r.error().msg);
    return r ? r->Int(0) : -1;
  };
  int64_t prepared = counter("Com_stmt_prepare");
  int64_t executed = counter("Com_stmt_execute");
  for (int i = 0; i < 3; ++i) {
    auto r = pool->QueryRow(ctx, "SELECT ? + 1", i);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Int(0), i + 1);
  }
  // The counter statement was already prepared by the first reading, so the only new preparation
  // is that of "SELECT ? + 1", once for its three runs.
  EXPECT_EQ(counter("Com_stmt_prepare") - prepared, 1);
  // Three runs of the loop plus two of the counter statement that fall between the two readings of
  // this counter.
  EXPECT_EQ(counter("Com_stmt_execute") - executed, 3 + 2);
  EXPECT_EQ(pool->Stats().open, 1);
}

// A read-committed transaction costs its START TRANSACTION alone once its
// connection's session is at that level; a snapshot transaction runs at the
// server's level (REPEATABLE READ here) and the next read-committed one at
// its own again.
TEST(Transactions, IsolationLevelIsSetOncePerSession) {
  // With room for a single connection each transaction lands on the same session, so the counter
  // can be compared from one run to the next.
  auto pool = OpenPool("UTC", db::PoolOptions{1, 1});
  ASSERT_TRUE(pool);
  Context ctx;
  struct Seen {
    std::string level;
    int64_t setOptions;  // SET statements the session has run
  };
  auto run = [&](db::Isolation iso) {
    // If the query fails these values stay, and neither of them can pass for a real reading.
    Seen seen{"", -1};
    // Runs one unit at the given level, with a single attempt. The level and the counter are read
    // inside the transaction, after any SET that was needed to begin it.
    auto st = db::WithTx(
        ctx, *pool,
        [&](db::Tx& tx) -> Status {
          auto r = tx.QueryRow(ctx,
                               "SELECT @@SESSION.tx_isolation, (SELECT VARIABLE_VALUE FROM "
                               "information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'Com_set_option')");
          if (!r) return std::unexpected(r.error());
          seen = {r->Str(0), r->Int(1)};
          return {};
        },
        nullptr, 1, iso);
    EXPECT_TRUE(st) << (st ? "" : st.error().msg);
    return seen;
  };
  // The first run may include the SET statements of connecting and of changing the level, so its
  // count only serves as the base for the runs after it.
  const Seen first = run(db::Isolation::ReadCommitted);
  EXPECT_EQ(first.level, "READ-COMMITTED");
  for (int i = 0; i < 3; ++i) {
    const Seen next = run(db::Isolation::ReadCommitted);
    EXPECT_EQ(next.level, "READ-COMMITTED");
    EXPECT_EQ(next.setOptions, first.setOptions) << "no SET before a transaction of the session's level";
  }
  EXPECT_EQ(run(db::Isolation::Snapshot).level, "REPEATABLE-READ");
  EXPECT_EQ(run(db::Isolation::Snapshot).level, "REPEATABLE-READ");
  // The snapshot runs left the session at the server's level, so this one has to set its own again
  // and not rely on what an earlier run did.
  EXPECT_EQ(run(db::Isolation::ReadCommitted).level, "READ-COMMITTED");
  EXPECT_EQ(pool->Stats().open, 1);
}

TEST(Pool, ThreadsShareIdleConnections) {
  // Idle connections are kept per thread; a thread with none of its own
  // takes another thread's instead of opening one.
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  Context ctx;
  auto connID = [&] {
    auto r = pool->QueryRow(ctx, "SELECT CONNECTION_ID()");
    EXPECT_TRUE(r) << (r ? "" : r.error().msg);
    return r ? r->Int(0) : -1;
  };
  int64_t first = connID();
  for (int t = 0; t < 4; ++t) {
    // Differs from the -1 that connID returns on a failure, so a thread that never ran can be told
    // from a failed query.
    int64_t seen = -2;
    // Each thread is joined before the next starts, so the connection is idle whenever a new
    // thread asks and there is no reason to open a second one.
    std::thread([&] { seen = connID(); }).join();
    EXPECT_EQ(seen, first) << "thread " << t;
  }
  EXPECT_EQ(connID(), first);
  auto stats = pool->Stats();
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
}

TEST(Pool, ConcurrentUse) {
  SQL("DROP TABLE IF EXISTS conc;"
      "CREATE TABLE conc (t INT NOT NULL, i INT NOT NULL, PRIMARY KEY (t, i))");
  Context ctx;
  {
    // No limit on open connections here, but at most 4 idle ones are kept, so 32 threads make the
    // pool open and close connections while it is in use.
    auto pool = OpenPool("UTC", db::PoolOptions{0, 4});
    ASSERT_TRUE(pool);
    constexpr int kThreads = 32, kEach = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (!pool->Exec(ctx, "INSERT INTO conc VALUES (?, ?)", t, i)) ++failures;
          // Only this thread writes rows with its t, so after insert number i it must count i + 1,
          // even when the count runs on another connection than the insert.
          auto r = pool->QueryRow(ctx, "SELECT COUNT(*) FROM conc WHERE t = ?", t);
          if (!r || r->Int(0) != i + 1) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto n = pool->QueryRow(ctx, "SELECT COUNT(*) FROM conc");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Int(0), kThreads * kEach);
    auto stats = pool->Stats();
    EXPECT_LE(stats.idle, 4);
    EXPECT_EQ(stats.open, stats.idle);
  }
  {
    // With a limit, callers wait for a connection instead of opening more.
    auto pool = OpenPool("UTC", db::PoolOptions{3, 3});
    ASSERT_TRUE(pool);
    std::mutex mu;
    std::set<int64_t> ids;
    std::atomic<int> failures{0}, peak{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          auto r = pool->QueryRow(ctx, "SELECT CONNECTION_ID()");
          if (!r) {
            // A failed result holds no row to read, so the rest of this round is skipped.
            ++failures;
            continue;
          }
          int open = pool->Stats().open;
          int seen = peak.load();
          // Raises peak to open unless it is already as high. When another thread gets in between,
          // the exchange fails and loads the current value into seen, and the comparison is made
          // again: with open at 3, a peak that went from 1 to 2 is tried once more, one that
          // reached 3 ends the loop.
          while (open > seen && !peak.compare_exchange_weak(seen, open)) {
          }
          std::lock_guard lk(mu);
          ids.insert(r->Int(0));
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Sixteen threads together may have seen no more than three connections, so those were reused
    // and not replaced by new ones.
    EXPECT_LE(ids.size(), 3u);
    EXPECT_LE(peak.load(), 3);
  }
}

}  // namespace

namespace streamed {

// Reads the rows of sql through QueryEach: the column names and each row's
// cells as text ("NULL" for a NULL).
struct Seen {
  std::vector<std::string> columns;
  // One list of cells for each row. A text that reads NULL looks the same here as a real NULL.
  std::vector<std::vector<std::string>> rows;
};

// Both callbacks keep a reference to seen and return an empty Status, which means "go on". The
// arguments are forwarded as bound values, just as with Query.
template <class... A>
Status ReadEach(db::Database& h, Seen& seen, const std::string& sql, A&&... a) {
  db::RowVisitor visit;
  visit.columns = [&](const std::vector<std::string>& names) -> Status {
    seen.columns = names;
    return {};
  };
  visit.row = [&](const db::Row& row) -> Status {
    std::vector<std::string> cells;
    for (size_t i = 0; i < row.size(); ++i) cells.push_back(row.IsNull(i) ? "NULL" : row.Str(i));
    seen.rows.push_back(std::move(cells));
    return {};
  };
  return h.QueryEach(Context{}, sql, visit, std::forward<A>(a)...);
}

}  // namespace streamed

// A streamed read sees what a buffered one sees, column names first (also
// for an empty result), values of every kind, a text far longer than its
// fetch buffer; on a transaction as well. A visitor that stops the read gets
// its error back, and the pool goes on serving (the cut connection is not
// reused with the rest of the result on it).
TEST(Statements, QueryEachHandsRowsAsTheyAreRead) {
  SQL("CREATE TABLE streamed (id INT PRIMARY KEY, name VARCHAR(20), note MEDIUMTEXT, amount DECIMAL(12,2), at DATETIME);");
  // All 3000 rows go into one INSERT, which is much quicker than a statement for each row.
  std::string values;
  const std::string longText(100000, 'L');
  for (int i = 1; i <= 3000; ++i) {
    if (!values.empty()) values += ',';
    // Row 7 gets the long text, the other odd rows get NULL and the even rows 'short'. A long
    // value thus stands between short and missing ones, and a buffer not reset after it would show
    // in row 8 or 9.
    values += "(" + std::to_string(i) + ", 'n" + std::to_string(i) + "', " +
              (i == 7 ? "'" + longText + "'" : i % 2 ? "NULL" : "'short'") + ", " + std::to_string(i) +
              ".25, '2024-03-01 10:00:00')";
  }
  SQL("INSERT INTO streamed VALUES " + values + ";");
  // Two connections are just enough: one for the open transaction and one for the pool's own
  // reads.
  auto pool = OpenPool("UTC", db::PoolOptions{.maxOpen = 2});
  ASSERT_TRUE(pool);
  const std::string sql = "SELECT id, name, note, amount, at FROM streamed WHERE id >= ? ORDER BY id";

  // The buffered read is the standard against which both streamed reads are compared, cell by
  // cell.
  auto buffered = pool->Query(Context{}, sql, 1);
  ASSERT_TRUE(buffered) << buffered.error().msg;
  auto onTx = db::Begin(Context{}, *pool);
  ASSERT_TRUE(onTx);
  for (db::Database* h : {static_cast<db::Database*>(pool.get()), static_cast<db::Database*>(onTx->get())}) {
    streamed::Seen seen;
    ASSERT_TRUE(streamed::ReadEach(*h, seen, sql, 1));
    EXPECT_EQ(seen.columns, (std::vector<std::string>{"id", "name", "note", "amount", "at"}));
    ASSERT_EQ(seen.rows.size(), buffered->size());
    for (size_t i = 0; i < seen.rows.size(); ++i) {
      for (size_t col = 0; col < 5; ++col) {
        const auto& row = buffered->rows[i];
        ASSERT_EQ(seen.rows[i][col], row.IsNull(col) ? "NULL" : row.Str(col)) << i << " " << col;
      }
    }
    // Rows are counted from 0 and ids from 1, so index 6 is id 7, the row with the long text.
    EXPECT_EQ(seen.rows[6][2], longText);
    EXPECT_EQ(seen.rows[2999][3], "3000.25");
    EXPECT_EQ(seen.rows[0][4], "2024-03-01 10:00:00");

    streamed::Seen none;
    // The ids end at 3000, so nothing matches; the names must be handed over even though no row
    // follows.
    ASSERT_TRUE(streamed::ReadEach(*h, none, sql, 5000));
    EXPECT_EQ(none.columns.size(), 5u);
    EXPECT_TRUE(none.rows.empty());
  }
  (void)(*onTx)->Rollback();

  // Stopped by the visitor after ten rows, several times over on a pool of
  // two connections: each cut read gives its connection up.
  for (int round = 0; round < 4; ++round) {
    int rows = 0;
    db::RowVisitor visit;
    // Only the row callback is set, so a visitor may leave out columns.
    visit.row = [&](const db::Row&) -> Status {
      if (++rows == 10) return vorla::Fail("the reader is gone");
      return {};
    };
    auto st = pool->QueryEach(Context{}, sql, visit, 1);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, "the reader is gone");
    // The tenth row is the last one handed over; after an error the visitor isn't called again.
    EXPECT_EQ(rows, 10);
    // With four cut reads and two connections, a pool that failed to give them up would have none
    // left by the third round. A wrong count would mean leftovers of the cut result were read.
    auto after = pool->QueryRow(Context{}, "SELECT COUNT(*) FROM streamed");
    ASSERT_TRUE(after) << after.error().msg;
    EXPECT_EQ(after->Int(0), 3000);
  }
  // A failing statement is an error, with no row seen.
  streamed::Seen bad;
  // The column doesn't exist, so the server refuses the statement before there is a row to hand
  // over.
  EXPECT_FALSE(streamed::ReadEach(*pool, bad, "SELECT nothing FROM streamed"));
  EXPECT_TRUE(bad.rows.empty());
  SQL("DROP TABLE streamed;");
}
