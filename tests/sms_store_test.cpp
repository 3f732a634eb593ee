// The SMS queue store against a real MariaDB: the action words, what an
// insert writes and leaves to the table's defaults, which rows a claim takes
// (retry window, claim time-out, portal, foreign words), that a claim is
// atomic across senders on separate connections, and that storing an
// outcome writes its five columns only.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "database/sms.h"
#include "support/failingdb.h"
#include "support/rows.h"
#include "support/testdb.h"

namespace vorla {
namespace {

using database::ClaimRule;
using database::SMS;
using database::SMSAction;

// The database is created once for the suite and the table is emptied before each test, so tests
// can insert fixed keys such as 1, 5 and 7 without colliding, and a claim meets only the rows its
// own test queued.
class SMSStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dbName_ = testing::UniqueDBName("sms_store");
    entry_ = testing::CreateTestDatabase(dbName_);
  }
  void SetUp() override {
    // A fresh pool for each test. The assertion returns from SetUp on failure, so the result is
    // dereferenced only when it holds a pool.
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    Exec("DELETE FROM sms");
  }
  // A failed ASSERT here returns from this helper only: the test is marked failed, but its body
  // runs on after the call.
  void Exec(const std::string& sql) {
    auto r = pool_->Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  }
  // Column values of a row as text ("NULL" for NULL).
  std::map<std::string, std::string> RowOf(int64_t uniq) {
    std::map<std::string, std::string> out;
    auto rows = pool_->Query(ctx_, "SELECT * FROM sms WHERE uniq = ?", uniq);
    EXPECT_TRUE(rows) << rows.error().msg;
    // A failed query or a missing row gives an empty map. Looking up a column with [] then yields
    // "", which stays distinct from the "NULL" of a real NULL.
    if (!rows || rows->empty()) return out;
    const auto& row = rows->rows.front();
    for (size_t i = 0; i < rows->columns->size(); ++i) out[(*rows->columns)[i]] = row.Raw(i).value_or("NULL");
    return out;
  }
  std::string ActionOf(int64_t uniq) { return RowOf(uniq)["action"]; }

  // Static because the test framework builds a new fixture object for every test, while the
  // database set up for the suite has to outlive them all.
  static inline std::string dbName_;
  static inline config::Database entry_;
  std::shared_ptr<database::Pool> pool_;
  Context ctx_;
};

TEST(SMSAction, TextForms) {
  const std::vector<std::pair<std::string, SMSAction>> cases = {
      {"SEND", SMSAction::Send},       {"IN", SMSAction::In},
      {"SENDING", SMSAction::Sending}, {"SENT", SMSAction::Sent},
      {"ERROR", SMSAction::Error},     {"ERRORWITHRETRY", SMSAction::ErrorWithRetry},
      {"INVALID", SMSAction::Invalid}, {"UNKNOWN", SMSAction::Unknown},
  };
  // Each pair is checked in both directions, so a word that parses but prints differently fails
  // too.
  for (const auto& [text, action] : cases) {
    EXPECT_EQ(database::ParseSMSAction(text), action) << text;
    EXPECT_EQ(database::String(action), text);
  }
  // The whole text, case included; anything else is UNKNOWN.
  for (const char* foreign : {"sent", "Send", "SEND ", "", "ERRORWITHRETRYX", "PENDING"}) {
    EXPECT_EQ(database::ParseSMSAction(foreign), SMSAction::Unknown) << foreign;
  }
}

TEST_F(SMSStoreTest, InsertWritesThirteenColumnsAndLeavesTheRestToDefaults) {
  // Action, Transaction and Coupon stay unset, while MomsGID, Text and ErrorCount are given values
  // that must not reach the row. The checks below can thus tell a written column from one left to
  // its default.
  SMS m;
  m.Portal = "demo";
  m.Account = "A100";
  m.SerialNumber = "M1";
  m.APIID = "580b3d5d-24c8-40fc-9184-e3399f072a4e";
  m.ToNum = "+1 (876) 555-0100";
  m.FromNum = "VORLA";
  m.Created = database::Time(std::chrono::sys_days(std::chrono::year(2024) / 3 / 4)) + std::chrono::hours(5);
  m.Reply = "Your balance is $5 & <low>";
  m.Login = "alice";
  m.Type = "notify";
  m.MomsGID = "not written";
  m.Text = "not written";
  m.ErrorCount = 2;
  // A successful insert stores the new row's key in the record, which is how the row is found
  // again below.
  ASSERT_TRUE(database::InsertSMS(ctx_, *pool_, m));
  ASSERT_GT(m.Uniq, 0);

  auto row = RowOf(m.Uniq);
  EXPECT_EQ(row["portal"], "demo");
  EXPECT_EQ(row["account"], "A100");
  EXPECT_EQ(row["serialnumber"], "M1");
  EXPECT_EQ(row["action"], "SEND");
  EXPECT_EQ(row["apiid"], m.APIID);
  EXPECT_EQ(row["tonum"], "+1 (876) 555-0100");  // as given
  EXPECT_EQ(row["fromnum"], "VORLA");
  EXPECT_EQ(row["created"], "2024-03-04 05:00:00");
  EXPECT_EQ(row["reply"], m.Reply);
  EXPECT_EQ(row["login"], "alice");
  EXPECT_EQ(row["type"], "notify");
  // Unset strings among the written columns are stored as empty text, not NULL. The columns the
  // insert leaves out do read NULL, as momsgid does below.
  EXPECT_EQ(row["transaction"], "");
  EXPECT_EQ(row["coupon"], "");
  // Left to the table.
  EXPECT_EQ(row["momsgid"], "NULL");
  EXPECT_EQ(row["text"], "NULL");
  // The record said 2, so a 0 here shows the count was not taken from it.
  EXPECT_EQ(row["error_count"], "0");
  EXPECT_NE(row["lastmod"], "NULL");
  EXPECT_EQ(row["claimed"], "NULL");

  // A queued message is claimable as it stands.
  auto got = database::GetQueuedMessageForSending(ctx_, *pool_, "demo", ClaimRule{});
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(got->Uniq, m.Uniq);
  EXPECT_EQ(got->Reply, m.Reply);
  EXPECT_EQ(got->ToNum, m.ToNum);
  // The row holds NULL here; the claim turns it into an empty string.
  EXPECT_EQ(got->MomsGID, "");
  EXPECT_EQ(got->Portal, "demo");
}

TEST_F(SMSStoreTest, InsertFailureIsWrapped) {
  // Wraps the real pool and makes the statement matching this text fail with "boom"; the store
  // function has to put its own prefix before that.
  testing::FailingDB failing(*pool_, "INSERT INTO sms");
  SMS m;
  m.Portal = "demo";
  auto st = database::InsertSMS(ctx_, failing, m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "failed to add new SMS record: boom");
  // The key stays 0 after a failed insert, so the record cannot be taken for a stored one.
  EXPECT_EQ(m.Uniq, 0);
}

// Which rows a claim of portal "demo" takes, by state, lastmod, claim time,
// retry window and claim time-out.
TEST_F(SMSStoreTest, ClaimableRows) {
  struct Case {
    std::string what;
    // Portal and action are put in quotes when the INSERT is built, but lastmod and claimed go in
    // bare, so that NOW() arithmetic and NULL are evaluated by the database.
    std::string portal, action, lastmod, claimed;  // SQL expressions
    // Minutes, applied to ERRORWITHRETRY rows only: a failure 10 minutes old is taken with a
    // window of 5 and left with 30, while a SEND row modified just now is taken despite a window
    // of 30.
    int8_t window;
    // Seconds, measured from the claimed column and not from lastmod. With 600, a SENDING row
    // claimed 11 minutes (660 s) ago is taken again and one claimed 60 s ago is not; with 30, the
    // 60 s one is taken.
    int claimTimeoutSec;
    // The expected outcome, whereas claimed above is the column's starting value.
    bool claimed_;
  };
  const std::vector<Case> cases = {
      {"queued", "demo", "SEND", "NOW()", "NULL", 30, 600, true},
      {"queued long ago", "demo", "SEND", "NOW() - INTERVAL 1 DAY", "NULL", 30, 600, true},
      {"queued, NULL lastmod", "demo", "SEND", "NULL", "NULL", 30, 600, true},
      {"failed, window passed", "demo", "ERRORWITHRETRY", "NOW() - INTERVAL 10 MINUTE", "NULL", 5, 600, true},
      {"failed, inside window", "demo", "ERRORWITHRETRY", "NOW() - INTERVAL 10 MINUTE", "NULL", 30, 600, false},
      {"failed, window 0, a minute ago", "demo", "ERRORWITHRETRY", "NOW() - INTERVAL 1 MINUTE", "NULL", 0, 600, true},
      {"failed, window 0, lastmod in the future", "demo", "ERRORWITHRETRY", "NOW() + INTERVAL 1 MINUTE", "NULL", 0,
       600, false},
      {"failed, NULL lastmod", "demo", "ERRORWITHRETRY", "NULL", "NULL", 0, 600, false},
      {"failed, negative window", "demo", "ERRORWITHRETRY", "NOW()", "NULL", -5, 600, true},
      {"stuck sending", "demo", "SENDING", "NOW()", "NOW() - INTERVAL 11 MINUTE", 30, 600, true},
      {"sending, claimed recently", "demo", "SENDING", "NOW()", "NOW() - INTERVAL 1 MINUTE", 30, 600, false},
      {"sending, short time-out", "demo", "SENDING", "NOW()", "NOW() - INTERVAL 1 MINUTE", 30, 30, true},
      {"sending, never stamped", "demo", "SENDING", "NOW() - INTERVAL 1 DAY", "NULL", 30, 600, false},
      {"sent", "demo", "SENT", "NOW() - INTERVAL 1 DAY", "NULL", 0, 600, false},
      {"invalid", "demo", "INVALID", "NOW() - INTERVAL 1 DAY", "NULL", 0, 600, false},
      {"error", "demo", "ERROR", "NOW() - INTERVAL 1 DAY", "NULL", 0, 600, false},
      {"in", "demo", "IN", "NOW() - INTERVAL 1 DAY", "NULL", 0, 600, false},
      {"lower-case send", "demo", "send", "NOW() - INTERVAL 1 DAY", "NULL", 0, 600, false},
      {"foreign word", "demo", "PENDING", "NOW() - INTERVAL 1 DAY", "NULL", 0, 600, false},
      {"another portal", "other", "SEND", "NOW()", "NULL", 0, 600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs the table to itself, since the check below reads its single row without a
    // WHERE.
    Exec("DELETE FROM sms");
    Exec("INSERT INTO sms (portal, action, tonum, reply, lastmod, claimed) VALUES ('" + c.portal + "', '" + c.action +
         "', '8765550100', 'hi', " + c.lastmod + ", " + c.claimed + ")");
    ClaimRule rule{c.window, std::chrono::seconds(c.claimTimeoutSec)};
    auto got = database::GetQueuedMessageForSending(ctx_, *pool_, "demo", rule);
    ASSERT_TRUE(got) << got.error().msg;
    // Freshness is judged by the database's own clock, in the same statement. The NULL test makes
    // an unstamped row give 0 instead of NULL.
    auto rows = pool_->QueryRow(ctx_, "SELECT uniq, action, claimed IS NOT NULL AND claimed >= NOW() - INTERVAL 5 "
                                      "SECOND FROM sms");
    ASSERT_TRUE(rows);
    if (c.claimed_) {
      EXPECT_EQ(got->Uniq, rows->Int(0));
      // The row now reads SENDING with a fresh claim time; the record keeps
      // the action it was claimed in.
      EXPECT_EQ(rows->Str(1), "SENDING");
      EXPECT_EQ(rows->Int(2), 1);
      // For a stuck row this is SENDING both before and after, so there only the fresh claim time
      // shows that the row was taken anew.
      EXPECT_EQ(database::String(got->Action), c.action);
      EXPECT_EQ(got->Portal, "demo");
    } else {
      // Finding nothing to claim is a success with key 0, not an error; callers have to test Uniq.
      EXPECT_EQ(got->Uniq, 0);
      EXPECT_EQ(rows->Str(1), c.action);  // untouched
    }
  }
}

TEST_F(SMSStoreTest, ClaimReadsNullableColumnsAsEmptyAndTimesAsNow) {
  Exec("INSERT INTO sms (uniq, portal, action, tonum, reply, momsgid, text, created, lastmod, error_count) "
       "VALUES (7, 'demo', 'SEND', '1', NULL, NULL, NULL, NULL, NULL, 1)");
  // Rounded down to whole seconds so that a time without fractions still passes: a start at
  // 12:00:00.7 becomes 12:00:00, and a value of 12:00:00 read in that same second is not earlier.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto got = database::GetQueuedMessageForSending(ctx_, *pool_, "demo", ClaimRule{});
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(got->Uniq, 7);
  EXPECT_EQ(got->Reply, "");
  EXPECT_EQ(got->MomsGID, "");
  EXPECT_EQ(got->Text, "");
  EXPECT_GE(got->Created, before);
  EXPECT_GE(got->LastMod, before);
  EXPECT_EQ(got->ErrorCount, 1);
}

TEST_F(SMSStoreTest, ClaimFailuresLeaveTheRow) {
  Exec("INSERT INTO sms (uniq, portal, action, tonum) VALUES (1, 'demo', 'SEND', '1')");
  {
    // First stage: the read of candidate rows fails, before anything is changed.
    testing::FailingDB failing(*pool_, "SELECT uniq, apiid");
    auto got = database::GetQueuedMessageForSending(ctx_, failing, "demo", ClaimRule{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().msg, "failed to get queued SMS messages: boom");
  }
  {
    // Second stage: the row is read but marking it fails. Getting this far also shows that the
    // first failure left the row claimable.
    testing::FailingDB failing(*pool_, "UPDATE sms SET action = 'SENDING'");
    auto got = database::GetQueuedMessageForSending(ctx_, failing, "demo", ClaimRule{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().msg, "failed to update SMS action: boom");
  }
  EXPECT_EQ(ActionOf(1), "SEND");
}

// Senders on connections of their own (as instances of the service on one
// database are) claim every row exactly once.
TEST_F(SMSStoreTest, ConcurrentSendersClaimEachRowOnce) {
  constexpr int kRows = 60;
  std::string values;
  for (int i = 1; i <= kRows; ++i) values += (i > 1 ? "," : "") + std::string("('demo', 'SEND', '1')");
  Exec("INSERT INTO sms (portal, action, tonum) VALUES " + values);

  constexpr int kSenders = 6;
  std::vector<std::shared_ptr<database::Pool>> pools;
  for (int i = 0; i < kSenders; ++i) {
    auto p = database::Pool::Open(entry_);
    ASSERT_TRUE(p) << p.error().msg;
    pools.push_back(*p);
  }
  std::mutex mu;
  // A multiset keeps repeats, so a row handed to two senders shows up twice instead of vanishing.
  std::multiset<int64_t> claimed;
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    // The index is captured by value because the loop goes on changing it while threads run.
    // Everything else is shared by reference and outlives them, as they are joined below.
    senders.emplace_back([&, i] {
      for (;;) {
        auto got = database::GetQueuedMessageForSending(Context{}, *pools[i], "demo", ClaimRule{});
        if (!got) {
          ++failures;
          return;
        }
        if (got->Uniq == 0) {
          // Empty for this sender: either all rows are gone, or every row it
          // read was taken by others several times in a row; look once more.
          auto left = pools[i]->QueryRow(Context{}, "SELECT COUNT(*) FROM sms WHERE action = 'SEND'");
          if (!left || left->Int(0) == 0) return;
          continue;
        }
        // The lock covers only the bookkeeping; the claims themselves run unguarded, so that only
        // the database keeps them apart.
        std::lock_guard lk(mu);
        claimed.insert(got->Uniq);
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(claimed.size(), static_cast<size_t>(kRows));
  // Both sizes are needed: 59 rows with one claimed twice would still give 60 entries above, but
  // only 59 distinct keys here.
  EXPECT_EQ(std::set<int64_t>(claimed.begin(), claimed.end()).size(), static_cast<size_t>(kRows));
  EXPECT_EQ(testing::Count(*pool_, "SELECT COUNT(*) FROM sms WHERE action <> 'SENDING'"), 0);
}

TEST_F(SMSStoreTest, UpdateWritesOnlyTheOutcome) {
  // Every column gets a known value, so that any column the update touches by mistake differs from
  // the snapshot taken next.
  Exec("INSERT INTO sms (uniq, portal, account, serialnumber, action, apiid, fromnum, tonum, created, momsgid, text, "
       "reply, `transaction`, login, coupon, type, lastmod, error_count) VALUES (5, 'demo', 'A1', 'M1', 'SENDING', "
       "'id-0', 'FROM', '+1 876 555 0100', '2024-01-01 00:00:00', 'old', 'inbound', 'hello', 'T1', 'bob', 'C1', "
       "'notify', '2024-01-01 00:00:00', 1)");
  auto before = RowOf(5);
  SMS m;
  m.Uniq = 5;
  m.Portal = "changed";
  m.Account = "changed";
  // The record holds the number in digits only, as it may be after a gateway's check, yet the row
  // must keep the form it was queued with.
  m.ToNum = "18765550100";
  m.Reply = "changed";
  m.Text = "changed";
  m.Action = SMSAction::ErrorWithRetry;
  m.APIID = "id-1";
  m.MomsGID = "gateway said no";
  m.ErrorCount = 2;
  m.LastMod = database::Time(std::chrono::sys_days(std::chrono::year(2025) / 6 / 7));
  ASSERT_TRUE(database::UpdateSMSRecord(ctx_, *pool_, m));
  auto after = RowOf(5);
  EXPECT_EQ(after["action"], "ERRORWITHRETRY");
  EXPECT_EQ(after["apiid"], "id-1");
  EXPECT_EQ(after["momsgid"], "gateway said no");
  EXPECT_EQ(after["error_count"], "2");
  // The time comes from the record, not from the database clock at the moment of the update.
  EXPECT_EQ(after["lastmod"], "2025-06-07 00:00:00");
  for (const char* col : {"portal", "account", "serialnumber", "fromnum", "tonum", "created", "text", "reply",
                          "transaction", "login", "coupon", "type"}) {
    EXPECT_EQ(after[col], before[col]) << col;
  }

  // Unlike insert and claim, the update passes the database error on without a prefix.
  testing::FailingDB failing(*pool_, "UPDATE sms SET action = ?");
  auto st = database::UpdateSMSRecord(ctx_, failing, m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "boom");  // unwrapped
}

TEST(SMSLogForm, EveryFieldInOrder) {
  SMS m;
  m.Uniq = 3;
  m.Portal = "demo";
  m.Action = SMSAction::ErrorWithRetry;
  m.ErrorCount = -1;
  auto j = database::LogObject(m);
  std::vector<std::string> keys;
  // Keys are gathered in iteration order, so the object has to keep insertion order; sorted keys
  // would put "account" first and fail.
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"uniq", "portal", "account", "serial number", "action", "api id",
                                            "from num", "to num", "created", "moms gid", "text", "reply",
                                            "transaction", "login", "coupon", "type", "last mod", "error count"}));
  EXPECT_EQ(j["action"], "ERRORWITHRETRY");
  // Created was never set, and an unset time is logged as the first instant of year 1.
  EXPECT_EQ(j["created"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["error count"], -1);
}

}  // namespace
}  // namespace vorla
