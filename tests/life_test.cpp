// Life notes against a real MariaDB: what NewNote fills in, what a stored
// note holds, and that a note belongs to its caller's transaction.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "clog/clog.h"
#include "common/timefmt.h"
#include "database/database.h"
#include "life/life.h"
#include "support/testdb.h"

namespace vorla {
namespace {

using database::Time;
using namespace std::chrono_literals;

// Builds life notes with NewNote, stores them with RecordLifeNote and compares the rows of the
// life table with the notes. The suite shares one database; SetUp opens a new pool and empties the
// table, so ReadAll returns just what the current test stored, oldest first. Storing works on a
// pool or on an open transaction, and a failed insert is checked both in the returned error and in
// the log file. The JSON test at the end needs no database.
class LifeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dbName_ = testing::UniqueDBName("life");
    entry_ = testing::CreateTestDatabase(dbName_);
  }
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    ASSERT_TRUE(pool_->Exec(ctx_, "DELETE FROM life"));
  }

  struct Stored {
    std::string portal, login, account, locid, serial, event;
    std::optional<std::string> description;
    Time created;
  };
  std::vector<Stored> ReadAll() {
    std::vector<Stored> out;
    auto rows = pool_->Query(ctx_,
                             "SELECT portal, login, account, locid, serialnumber, lifeevent, description, created "
                             "FROM life ORDER BY uniq");
    EXPECT_TRUE(rows) << rows.error().msg;
    if (!rows) return out;
    for (const auto& r : *rows)
      out.push_back({r.Str(0), r.Str(1), r.Str(2), r.Str(3), r.Str(4), r.Str(5), r.OptStr(6), r.TimeAt(7)});
    return out;
  }

  static inline std::string dbName_;
  static inline config::Database entry_;
  Context ctx_;
  std::shared_ptr<database::Pool> pool_;
};

TEST_F(LifeTest, NewNoteRefusesAnEmptyPortal) {
  auto note = life::NewNote("", "A1", "L1", "S1", "update");
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().msg, "portal can not be left blank when creating a life note");
}

TEST_F(LifeTest, StoredNoteKeepsWhatNewNoteFilledIn) {
  // The bounds are widened to whole seconds because the note's time may be cut to them. Made at
  // 10:00:05.7, a note may say 10:00:05; before is then 10:00:05 and after at least 10:00:06, so
  // it still fits.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto note = life::NewNote("demo", "", "", "", "permchange");
  const auto after = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(note) << note.error().msg;
  EXPECT_EQ(note->Login, "system");
  EXPECT_EQ(note->Description, "");
  EXPECT_FALSE(note->LastMod.has_value());
  EXPECT_GE(note->Created, before);
  EXPECT_LE(note->Created, after);

  // A second note made long ago: the row must carry the note's time, not the
  // time of the insert.
  auto old = life::NewNote("demo", "ACC-1", "LOC-1", "SER-1", "update");
  ASSERT_TRUE(old);
  old->Created = std::chrono::sys_days{std::chrono::year{2001} / 2 / 3} + 4h + 5min + 6s;
  old->Login = "alice";
  old->Description = "name|email";

  ASSERT_TRUE(life::RecordLifeNote(ctx_, *pool_, *note));
  ASSERT_TRUE(life::RecordLifeNote(ctx_, *pool_, *old));

  auto rows = ReadAll();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].portal, "demo");
  EXPECT_EQ(rows[0].login, "system");
  EXPECT_EQ(rows[0].account, "");
  EXPECT_EQ(rows[0].locid, "");
  EXPECT_EQ(rows[0].serial, "");
  EXPECT_EQ(rows[0].event, "permchange");
  EXPECT_EQ(rows[0].description, std::optional<std::string>(""));
  EXPECT_EQ(rows[0].created, note->Created);

  EXPECT_EQ(rows[1].login, "alice");
  EXPECT_EQ(rows[1].account, "ACC-1");
  EXPECT_EQ(rows[1].locid, "LOC-1");
  EXPECT_EQ(rows[1].serial, "SER-1");
  EXPECT_EQ(rows[1].description, std::optional<std::string>("name|email"));
  EXPECT_EQ(rows[1].created, old->Created);
}

TEST_F(LifeTest, NoteFollowsTheCallersTransaction) {
  auto note = life::NewNote("demo", "ACC-1", "", "", "update");
  ASSERT_TRUE(note);
  {
    auto tx = database::Begin(ctx_, *pool_);
    ASSERT_TRUE(tx) << tx.error().msg;
    note->Description = "rolled back";
    // The first star opens the result and the second the transaction it points to. Passing the
    // pool here instead would store the note outside the transaction, and the rollback would not
    // remove it.
    ASSERT_TRUE(life::RecordLifeNote(ctx_, **tx, *note));
    ASSERT_TRUE((*tx)->Rollback());
  }
  EXPECT_TRUE(ReadAll().empty());
  {
    auto tx = database::Begin(ctx_, *pool_);
    ASSERT_TRUE(tx) << tx.error().msg;
    note->Description = "committed";
    ASSERT_TRUE(life::RecordLifeNote(ctx_, **tx, *note));
    ASSERT_TRUE((*tx)->Commit());
  }
  auto rows = ReadAll();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].description, std::optional<std::string>("committed"));
}

TEST_F(LifeTest, FailedInsertIsLoggedAndReturned) {
  // mkstemp writes the chosen name over the six X characters, so the path must be a writable array
  // and not a pointer to a literal.
  char path[] = "/tmp/vorla-life-log-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  clog::Options opts;
  opts.path = path;
  clog::NewLogger(nullptr, opts);

  // NewNote accepts the 200 characters; the length is refused only by the insert, which is the
  // failure wanted here.
  auto note = life::NewNote("demo", "ACC-1", "", "", std::string(200, 'e'));  // longer than the column
  ASSERT_TRUE(note);
  auto st = life::RecordLifeNote(ctx_, *pool_, *note);
  ASSERT_FALSE(st);
  // Repeats the insert without the logging layer to get the plain database error, against which
  // the returned one is compared.
  auto direct = database::InsertLifeNote(ctx_, *pool_, *note);
  ASSERT_FALSE(direct);
  EXPECT_EQ(st.error().msg, direct.error().msg);  // returned unchanged
  EXPECT_TRUE(ReadAll().empty());

  // The file is read next, so lines the logger still holds must be written out first.
  clog::Flush();
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  ::unlink(path);
  EXPECT_NE(ss.str().find("failed recording life note"), std::string::npos) << ss.str();
  EXPECT_NE(ss.str().find("\"life_note\""), std::string::npos) << ss.str();
}

TEST(LifeJSON, EmptyTextsAreLeftOut) {
  life::Life l;
  l.Portal = "demo";
  l.Login = "system";
  l.LifeEvent = "update";
  // Account, location, serial number and description are empty and vanish from the output. The two
  // times do not: an unset last_mod is written as the zero time, year 1, just like the zero
  // created. With no zone given, they end in Z.
  auto j = life::ToJSON(l, nullptr);
  EXPECT_EQ(j.dump(),
            R"({"portal":"demo","login":"system","created":"0001-01-01T00:00:00Z","life_event":"update",)"
            R"("last_mod":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace vorla
