// Outbound SMS against a real MariaDB, through the "test" gateway: building
// a message for a customer (inside the acting user's portal only), queuing
// it, the processor's retry rule and final states, a failed store that
// neither ends the process nor loses the message, the sender's passes (ten a
// portal, portals apart, the retry window, a stuck row claimed again, two
// senders on one database), and the background loop ending at the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/workers.h"
#include "comms/sms/gateway.h"
#include "comms/sms/sender.h"
#include "comms/sms/sms.h"
#include "comms/sms/test/test.h"
#include "database/database.h"
#include "database/sms.h"
#include "env/env.h"
#include "support/failingdb.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "systemusers/systemuser.h"

namespace vorla {
namespace {

using namespace std::chrono_literals;
using database::SMS;
using database::SMSAction;

// Waits until pred() holds or the deadline passes; pred()'s last value.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline = 20s) {
  // The steady clock is not moved by changes to the system time, so the deadline holds even if the
  // wall clock jumps during a run.
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    // The predicate is asked once more after the deadline, so a condition that came true during
    // the last 20 ms sleep still counts as met.
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One database is created for the whole suite, while each test opens a pool of its own on it and
// empties the tables. Rows never carry over from one test to the next, but the schema does. Tests
// queue rows, run a pass or a single message through the processor, and then read the stored row
// back.
class SMSSenderTest : public ::testing::Test {
 protected:
  // Runs once, before the first test, which is why the name and the connection entry it fills are
  // static.
  static void SetUpTestSuite() {
    dbName_ = testing::UniqueDBName("sms_sender");
    entry_ = testing::CreateTestDatabase(dbName_);
  }
  // A fatal failure here, such as a pool that does not open, keeps the test body from running, so
  // the tests can use pool_ without checking it.
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    // The claim takes whatever row of the portal is due, and several tests count rows, so a row
    // left by an earlier test would change their results.
    Exec("DELETE FROM sms");
    Exec("DELETE FROM customers");
    Exec("DELETE FROM meters");
    // Each way of finding a customer has a row: A100 has a contract, a phone and an SMS number,
    // and A200 has only its account. B100 belongs to another portal and must stay out of reach for
    // users of demo.
    Exec(R"SQL(INSERT INTO customers (portal, account, contract, name, phone1, sms1) VALUES
        ('demo', 'A100', 'C-100', 'Ann', '8765550100', '+1 876 555 0101'),
        ('demo', 'A200', NULL, 'Al', '', ''),
        ('other', 'B100', 'C-900', 'Bob', '8765550199', ''))SQL");
    Exec(R"SQL(INSERT INTO meters (portal, account, locid, serialnumber) VALUES
        ('demo', 'A100', 'L1', 'M-A100'), ('other', 'B100', 'L9', 'M-B100'))SQL");
    // Only demo gets SMS settings; tests that need them for another portal add them. The config is
    // rebuilt each time, so a test may change it freely.
    cfg_ = config::Config{};
    cfg_.Coms.SendSms = true;
    config::SMSConfig test;
    test.SendMethod = "test";
    test.From = "VORLA";
    test.RegionCode = {"JM"};
    test.SMSRetryWindow = -1;  // failed messages are claimable again at once
    cfg_.Coms.SMS["demo"] = test;
    // The context points at the fixture's own config, so a setting changed later in a test body is
    // seen through ctx_ as well.
    ctx_.cfg = &cfg_;
  }
  // A failed ASSERT in a helper leaves only the helper, so the test goes on after a failed
  // statement, with the failure recorded.
  void Exec(const std::string& sql) {
    auto r = pool_->Exec(Context{}, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  }
  // Queues a row directly: portal, destination, and optionally its state.
  int64_t Queue(const std::string& portal, const std::string& to, const std::string& action = "SEND",
                int errorCount = 0, const std::string& momsgid = "") {
    // The last change is dated an hour back, so a row queued in a failed state would already be
    // outside a 30 minute retry window. Queuing with a given action and error count puts a message
    // in the middle of its life without running the earlier attempts.
    auto r = pool_->Exec(Context{}, "INSERT INTO sms (portal, action, tonum, reply, error_count, momsgid, lastmod) "
                                    "VALUES (?, ?, ?, 'hello', ?, ?, NOW() - INTERVAL 1 HOUR)",
                         portal, action, to, errorCount, momsgid);
    EXPECT_TRUE(r) << r.error().msg;
    // 0 stands for a failed insert; the failure itself has already been reported.
    return r ? static_cast<int64_t>(r->lastInsertId) : 0;
  }
  struct Row {
    std::string action, momsgid, apiid;
    int64_t errorCount = 0;
  };
  Row RowOf(int64_t uniq) {
    // The column order must match the order of Row's members, as the result is built by position.
    auto r = pool_->QueryRow(Context{}, "SELECT action, momsgid, apiid, error_count FROM sms WHERE uniq = ?", uniq);
    EXPECT_TRUE(r) << r.error().msg;
    if (!r) return {};
    return {r->Str(0), r->Str(1), r->Str(2), r->Int(3)};
  }
  // The condition is pasted into the statement as it stands, so it must be valid SQL written by
  // the test itself.
  int64_t Count(const std::string& where) { return testing::Count(*pool_, "SELECT COUNT(*) FROM sms WHERE " + where); }
  // Claims the row as the sender does and runs the processor on it.
  sms::Msg Process(int64_t uniq, database::Database* db = nullptr) {
    // The claim goes through the real pool even when another database is passed in. A failing
    // database therefore affects only the processor, and the row is already marked as claimed when
    // the processor starts. The -1 is the retry window that SetUp gives demo.
    auto m = database::GetQueuedMessageForSending(ctx_, *pool_, "demo", database::ClaimRule{-1});
    EXPECT_TRUE(m) << m.error().msg;
    // The claim picks the row, not the caller, so this holds only while no other row of demo can
    // be claimed.
    EXPECT_EQ(m->Uniq, uniq);
    return sms::RunOutboundProcessor(ctx_, db ? *db : *pool_, "demo", *m);
  }
  static systemusers::SystemUser User(const std::string& portal, const std::string& login, bool system = false) {
    systemusers::SystemUser u;
    u.Portal = portal;
    u.Login = login;
    u.IsSystem = system;
    return u;
  }

  static inline std::string dbName_;
  static inline config::Database entry_;
  // Shared ownership lets the background loop's Env hold the same pool.
  std::shared_ptr<database::Pool> pool_;
  config::Config cfg_;
  Context ctx_;
};

TEST_F(SMSSenderTest, NewSMSFindsTheCustomerInTheUsersPortalOnly) {
  struct Case {
    std::string what;
    systemusers::SystemUser user;
    std::string phone, account, serial;
    std::string wantPortal, wantAccount, wantSerial;
  };
  const auto alice = User("demo", "alice");
  const auto root = User("*", "root");
  // The phone "1" belongs to no customer, so those cases test the account argument alone. A
  // contract number is turned into its account: C-100 gives A100 and then meter M-A100. An account
  // or contract of another portal is kept as given, B100 or C-900, but without a serial number, as
  // the lookup does not leave demo. Portal "*" is taken literally and holds no customers, so even
  // a known number stays unassigned.
  const std::vector<Case> cases = {
      {"unknown number, no account", alice, "8765551234", "", "", "demo", "unassigned", ""},
      {"number of a customer", alice, "8765550100", "", "", "demo", "A100", "M-A100"},
      {"sms number as stored", alice, "+1 876 555 0101", "", "", "demo", "A100", "M-A100"},
      {"contract number", alice, "1", "C-100", "", "demo", "A100", "M-A100"},
      {"account without a meter", alice, "1", "A200", "", "demo", "A200", ""},
      {"serial number given", alice, "1", "A100", "M-GIVEN", "demo", "A100", "M-GIVEN"},
      {"account of another portal", alice, "1", "B100", "", "demo", "B100", ""},
      {"contract of another portal", alice, "1", "C-900", "", "demo", "C-900", ""},
      {"number of another portal's customer", alice, "8765550199", "", "", "demo", "unassigned", ""},
      {"system user acting for other", User("other", "system", true), "8765550199", "", "", "other", "B100", "M-B100"},
      {"user of portal *", root, "8765550100", "", "", "*", "unassigned", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SMS m = sms::NewSMS(ctx_, *pool_, c.phone, c.account, c.serial, "Hi there", c.user);
    EXPECT_EQ(m.Portal, c.wantPortal);
    EXPECT_EQ(m.Account, c.wantAccount);
    EXPECT_EQ(m.SerialNumber, c.wantSerial);
    EXPECT_EQ(m.ToNum, c.phone);  // as given
    EXPECT_EQ(m.Reply, "Hi there");
    EXPECT_EQ(m.Login, c.user.Login);
    EXPECT_EQ(m.Type, "notify");
    EXPECT_EQ(m.Action, SMSAction::Send);
    // 36 characters is the length of a UUID written with its dashes.
    EXPECT_EQ(m.APIID.size(), 36u);
    // Building a message stores nothing: it has no row number until SendSMS queues it.
    EXPECT_EQ(m.Uniq, 0);
    EXPECT_EQ(m.FromNum, "");
    EXPECT_EQ(m.MomsGID, "");
    EXPECT_EQ(m.ErrorCount, 0);
    EXPECT_FALSE(database::IsZero(m.Created));
    EXPECT_TRUE(database::IsZero(m.LastMod));
  }
}

TEST_F(SMSSenderTest, SendSMSQueuesWithThePortalsSender) {
  struct Case {
    std::string what, portal, fromNum, wantFrom;
  };
  // The portal argument only chooses the default sender. The message is built for a demo user each
  // time, so "other" here yields an empty sender on a row that still belongs to demo.
  const std::vector<Case> cases = {
      {"empty sender takes the portal's", "demo", "", "VORLA"},
      {"a sender of its own is kept", "demo", "+18765550111", "+18765550111"},
      {"portal without settings", "other", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SMS m = sms::NewSMS(ctx_, *pool_, "8765550100", "", "", "text", User("demo", "alice"));
    m.FromNum = c.fromNum;
    auto msg = sms::SendSMS(ctx_, *pool_, c.portal, m);
    ASSERT_TRUE(msg) << msg.error().msg;
    EXPECT_GT(msg->MsgUniq, 0);
    EXPECT_EQ(msg->MsgID, m.APIID);
    EXPECT_EQ(msg->Action, "SEND");
    EXPECT_EQ(msg->FromNum, c.wantFrom);
    auto j = sms::ToJSON(*msg);
    // The dumps are compared as text and the expected object keeps insertion order, so the order
    // of the keys is checked along with their values.
    EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"msg_uniq", msg->MsgUniq},
                                                {"msg_id", m.APIID},
                                                {"account", "A100"},
                                                {"serial_number", "M-A100"},
                                                {"action", "SEND"},
                                                {"to_num", "8765550100"},
                                                {"from_num", c.wantFrom}})
                            .dump());
    auto row = pool_->QueryRow(Context{}, "SELECT fromnum, portal FROM sms WHERE uniq = ?", msg->MsgUniq);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Str(0), c.wantFrom);
    EXPECT_EQ(row->Str(1), "demo");  // the message's own portal, whatever portal chose the sender
  }

  // The insert is made to fail with "boom", and the expected text shows that each layer puts its
  // own words in front of the cause.
  testing::FailingDB failing(*pool_, "INSERT INTO sms");
  auto failed = sms::SendSMS(ctx_, failing, "demo", SMS{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().msg, "failed to queue SMS message: failed to add new SMS record: boom");
}

TEST_F(SMSSenderTest, TestGatewayPreambleAndSend) {
  // A copy, so that changing SendMethod at the end of the test leaves the fixture's config alone.
  config::SMSConfig cfg = cfg_.Coms.SMS["demo"];
  auto gw = sms::NewGateway(cfg);
  ASSERT_NE(gw, nullptr);
  struct Case {
    int64_t uniq;
    std::string to, wantAPIID, wantTo;
    bool valid, sends;
  };
  // Validate reduces the number to its digits: "+1 (876) 555-0100" becomes 18765550100. The two
  // verdicts are independent: "123" is invalid and yet Send accepts it, while the numbers ending
  // in 5550160 and 5550161 are valid and Send refuses them, with or without the leading 1.
  const std::vector<Case> cases = {
      {1, "+1 (876) 555-0100", "580b3d5d-24c8-40fc-9184-e3399f072a4e", "18765550100", true, true},
      {3, "876 555 0100", "9543bfed-cf9c-4aaa-93b9-ad99d235daaf", "8765550100", true, true},
      {6, "8765550100", "29edefa0-c065-43f0-9bff-c2ade776e3b2", "8765550100", true, true},
      {7, "123", "", "123", false, true},   // FromNum and APIID are set even so
      {0, "876-555-0160", "", "8765550160", true, false},
      {2, "+1 876 555 0161", "4ae3d82e-d3f6-4441-9885-4e273619123f", "18765550161", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    SMS m;
    m.Uniq = c.uniq;
    m.ToNum = c.to;
    // A value set beforehand shows whether Send touches the field: success must leave it, failure
    // must replace it.
    m.MomsGID = "earlier";
    EXPECT_EQ(gw->Validate(ctx_, m), c.valid);
    EXPECT_EQ(m.APIID, c.wantAPIID);
    EXPECT_EQ(m.FromNum, "VORLA");
    EXPECT_EQ(m.ToNum, c.wantTo);
    // Send runs even after a failed Validate, so that each is tested by itself. It sees the number
    // as Validate has rewritten it.
    auto st = gw->Send(ctx_, m);
    EXPECT_EQ(st.has_value(), c.sends);
    if (c.sends) {
      EXPECT_EQ(m.MomsGID, "earlier");
    } else {
      EXPECT_EQ(m.MomsGID, "failed to send SMS message");
      EXPECT_EQ(st.error().msg, "failed trying to send message to " + c.wantTo);
    }
  }
  // The seven digits alone, with nothing before them, are no test number.
  sms::test::SMSGateway bare(cfg);
  SMS m;
  m.ToNum = "5550161";
  EXPECT_TRUE(bare.Send(ctx_, m));
  // Unknown words, case included, pick no adapter.
  for (const char* word : {"Test", "", "twilio ", "tovin"}) {
    cfg.SendMethod = word;
    EXPECT_EQ(sms::NewGateway(cfg), nullptr) << word;
  }
}

// The processor's outcomes, one claimed message each.
TEST_F(SMSSenderTest, RetryRuleAndFinalStates) {
  struct Case {
    std::string what, sendMethod, to;
    int errorCount;
    std::string momsgid;
    std::string wantAction;
    int wantCount;
    std::string wantMomsgid;
  };
  // The count starts where the case puts it and a failed send adds one: 0 gives 1 and 1 gives 2,
  // both to be retried, while 2 gives 3 and ends as INVALID. An invalid number ends at 4 whether
  // it began at 0 or 2, so it is not retried. An unknown gateway is final too but leaves the count
  // alone, and a successful send keeps both the count and the old momsgid.
  const std::vector<Case> cases = {
      {"sent", "test", "8765550100", 0, "", "SENT", 0, ""},
      {"sent after failures", "test", "8765550100", 2, "old", "SENT", 2, "old"},
      {"first failure", "test", "8765550160", 0, "", "ERRORWITHRETRY", 1, "failed to send SMS message"},
      {"second failure", "test", "8765550160", 1, "", "ERRORWITHRETRY", 2, "failed to send SMS message"},
      {"third failure", "test", "8765550160", 2, "", "INVALID", 3, "failed to send SMS message"},
      {"invalid number", "test", "123", 0, "", "INVALID", 4, "invalid to number"},
      {"invalid number after a failure", "test", "123", 2, "", "INVALID", 4, "invalid to number"},
      {"unknown gateway", "Test", "8765550100", 1, "", "INVALID", 1, "Unknown Gateway"},
      {"no gateway", "", "8765550100", 0, "", "INVALID", 0, "Unknown Gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Process must find just this case's row.
    Exec("DELETE FROM sms");
    cfg_.Coms.SMS["demo"].SendMethod = c.sendMethod;
    int64_t uniq = Queue("demo", c.to, "SEND", c.errorCount, c.momsgid);
    sms::Msg msg = Process(uniq);
    Row row = RowOf(uniq);
    EXPECT_EQ(row.action, c.wantAction);
    EXPECT_EQ(row.errorCount, c.wantCount);
    EXPECT_EQ(row.momsgid, c.wantMomsgid);
    // The returned message has to agree with what was stored, since callers may look at either.
    EXPECT_EQ(msg.Action, c.wantAction);
    EXPECT_EQ(msg.MsgUniq, uniq);
  }
}

// A message that fails every time is tried three times, retry window
// permitting, and then given up.
TEST_F(SMSSenderTest, FailingMessageIsTriedThreeTimes) {
  int64_t uniq = Queue("demo", "8765550160");
  std::vector<std::pair<std::string, int64_t>> seen;
  // The fourth pass shows that INVALID is final: the row is not claimed again and its count stays
  // at 3.
  for (int pass = 0; pass < 4; ++pass) {
    sms::SendPortalPass(ctx_, *pool_, cfg_, "demo");
    Row r = RowOf(uniq);
    seen.emplace_back(r.action, r.errorCount);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int64_t>>{
                      {"ERRORWITHRETRY", 1}, {"ERRORWITHRETRY", 2}, {"INVALID", 3}, {"INVALID", 3}}));

  // Inside the retry window a failed message waits.
  cfg_.Coms.SMS["demo"].SMSRetryWindow = 30;
  Exec("DELETE FROM sms");
  uniq = Queue("demo", "8765550160");
  sms::SendPortalPass(ctx_, *pool_, cfg_, "demo");
  EXPECT_EQ(RowOf(uniq).action, "ERRORWITHRETRY");
  // The first failure renewed lastmod, so the hour's age that Queue gave the row no longer helps
  // and the pass claims nothing.
  EXPECT_EQ(sms::SendPortalPass(ctx_, *pool_, cfg_, "demo"), 0);
  EXPECT_EQ(RowOf(uniq).errorCount, 1);
  // Ageing the row by 31 minutes takes it just past the window of 30 without waiting.
  Exec("UPDATE sms SET lastmod = NOW() - INTERVAL 31 MINUTE");
  EXPECT_EQ(sms::SendPortalPass(ctx_, *pool_, cfg_, "demo"), 1);
  EXPECT_EQ(RowOf(uniq).errorCount, 2);
}

// A store that fails is logged; the row stays claimed and is taken again
// after the claim time-out, so the message is neither lost nor the process
// ended.
TEST_F(SMSSenderTest, FailedStoreLeavesTheMessageToBeClaimedAgain) {
  // One number for each outcome: sent, to be retried, and invalid. All three must survive a store
  // that fails.
  const std::vector<std::string> tos = {"8765550100", "8765550160", "123"};
  for (const auto& to : tos) {
    SCOPED_TRACE(to);
    Exec("DELETE FROM sms");
    int64_t uniq = Queue("demo", to);
    // Only statements with this text fail, which is the write of the final state.
    testing::FailingDB failing(*pool_, "UPDATE sms SET action = ?");
    Process(uniq, &failing);
    EXPECT_EQ(RowOf(uniq).action, "SENDING");
    // Ages the claim past the time-out; until then the row would be left alone as work in
    // progress.
    Exec("UPDATE sms SET claimed = NOW() - INTERVAL 11 MINUTE");
    Process(uniq);
    // The final state differs by number, so the test asks only that the row has left SENDING.
    EXPECT_NE(RowOf(uniq).action, "SENDING");
  }
}

TEST_F(SMSSenderTest, PassesTakeTenOfAPortalAndKeepPortalsApart) {
  // 25 rows make two full passes of ten, one of five and an empty one.
  for (int i = 0; i < 25; ++i) Queue("demo", "8765550100");
  int64_t otherRow = Queue("other", "8765550100");
  int64_t strayRow = Queue("nosettings", "8765550100");
  EXPECT_EQ(sms::SendPortalPass(ctx_, *pool_, cfg_, "demo"), 10);
  EXPECT_EQ(sms::SendPortalPass(ctx_, *pool_, cfg_, "demo"), 10);
  EXPECT_EQ(sms::SendPortalPass(ctx_, *pool_, cfg_, "demo"), 5);
  EXPECT_EQ(sms::SendPortalPass(ctx_, *pool_, cfg_, "demo"), 0);
  EXPECT_EQ(Count("portal = 'demo' AND action = 'SENT'"), 25);
  EXPECT_EQ(RowOf(otherRow).action, "SEND");
  EXPECT_EQ(RowOf(strayRow).action, "SEND");

  // The other portal's message goes through its own gateway setting: none.
  cfg_.Coms.SMS["other"].SendMethod = "nosuch";
  // The result counts messages claimed and processed, not messages sent: this one ends as INVALID
  // and still counts.
  EXPECT_EQ(sms::SendPortalPass(ctx_, *pool_, cfg_, "other"), 1);
  EXPECT_EQ(RowOf(otherRow).action, "INVALID");
  EXPECT_EQ(RowOf(otherRow).momsgid, "Unknown Gateway");
}

TEST_F(SMSSenderTest, StuckSendingRowIsClaimedAgainAfterTheTimeOut) {
  // Both rows look as if a sender had claimed them and never finished; only the age of the claim
  // tells them apart. The default time-out lies between 1 and 11 minutes, so just the older one is
  // taken.
  int64_t stuck = Queue("demo", "8765550100", "SENDING");
  int64_t recent = Queue("demo", "8765550100", "SENDING");
  Exec("UPDATE sms SET claimed = NOW() - INTERVAL 11 MINUTE WHERE uniq = " + std::to_string(stuck));
  Exec("UPDATE sms SET claimed = NOW() - INTERVAL 1 MINUTE WHERE uniq = " + std::to_string(recent));
  EXPECT_EQ(sms::SendPortalPass(ctx_, *pool_, cfg_, "demo"), 1);
  EXPECT_EQ(RowOf(stuck).action, "SENT");
  EXPECT_EQ(RowOf(recent).action, "SENDING");
  // A shorter claim time-out (a setting) takes the other one too.
  cfg_.Svc.SmsClaimTimeoutMs = 30000;
  EXPECT_EQ(sms::SendPortalPass(ctx_, *pool_, cfg_, "demo"), 1);
  EXPECT_EQ(RowOf(recent).action, "SENT");
}

// Two senders, each on a database connection of its own as two instances of
// the service are, pass over one portal's queue together: every message is
// claimed and processed once.
TEST_F(SMSSenderTest, TwoSendersOnOneDatabase) {
  constexpr int kRows = 40;
  for (int i = 0; i < kRows; ++i) Queue("demo", "8765550100");
  auto other = database::Pool::Open(entry_);
  ASSERT_TRUE(other) << other.error().msg;
  std::atomic<int> claimed{0};
  // Both threads count through the fixture's pool; only the pass uses the connection under test. A
  // pass may return 0 when the other sender took the last rows, which does no harm as only the sum
  // matters.
  auto run = [&](database::Database& db) {
    while (Count("action = 'SEND'") > 0) claimed += sms::SendPortalPass(ctx_, db, cfg_, "demo");
  };
  std::thread a([&] { run(*pool_); });
  std::thread b([&] { run(**other); });
  a.join();
  b.join();
  // A message claimed twice would push the sum above 40, even though the rows would all read SENT.
  EXPECT_EQ(claimed.load(), kRows);
  EXPECT_EQ(Count("action = 'SENT'"), kRows);
}

TEST_F(SMSSenderTest, BackgroundLoopSendsAndEndsAtTheStop) {
  Env env;
  env.cfg = cfg_;
  // The loop is to serve two portals, so the other one gets the same test gateway settings.
  env.cfg.Coms.SMS["other"] = cfg_.Coms.SMS["demo"];
  env.db = pool_;
  int64_t demo = Queue("demo", "8765550100");
  int64_t other = Queue("other", "8765550100");
  // Declared after env, so it is destroyed first; the worker's lambda holds a reference to env and
  // must not outlive it.
  app::Workers workers;
  workers.Start("smsProcesses", [&env](std::stop_token st) { sms::smsProcesses(env, st); });
  EXPECT_TRUE(WaitFor([&] { return RowOf(demo).action == "SENT" && RowOf(other).action == "SENT"; }));
  // Queued later: taken by a later pass.
  int64_t later = Queue("demo", "8765550100");
  // The first wait could be met by a single pass; this one shows that the loop comes round again.
  EXPECT_TRUE(WaitFor([&] { return RowOf(later).action == "SENT"; }));
  workers.StopAll();  // returns once every loop has ended
  int64_t afterStop = Queue("demo", "8765550100");
  // With no loop left to claim it, the row stays as it was queued.
  EXPECT_EQ(RowOf(afterStop).action, "SEND");
}

}  // namespace
}  // namespace vorla
