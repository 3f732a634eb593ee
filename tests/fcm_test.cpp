// Push notifications against a real MariaDB and a loopback FCM fake:
// registering devices (one transaction, only the customer's push switch
// changes, tokens move between customers, customers of the portal only),
// queuing, delivery with each FCM outcome (success, refusals, unregistered
// tokens removed, temporary failures tried again, transport failures), the
// bounded passes, a stuck row claimed again, two senders on one database and
// the loop ending at the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comms/fcm/client.h"
#include "comms/fcm/fcm.h"
#include "config/config.h"
#include "database/database.h"
#include "database/fcm.h"
#include "fakes/fcmserver.h"
#include "support/failingdb.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "support/testlog.h"

namespace vorla {
namespace {

using database::FCMAction;

// Each test starts from the same rows: the suite shares one database, and SetUp opens a pool on
// it, empties the four tables and inserts two portals and three customers. A test adds device
// rows, scripts the fake's replies where it needs something other than acceptance, queues
// messages, and then claims and delivers them through Deliver, fcm::SendPass or the sender loop.
// The result is checked from two sides: the action stored in cloudmessage and the requests the
// fake recorded. Devices and scripts must be in place before delivery, since that is when they
// take effect.
class FCMTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::StartTestLog(true);  // debug lines included
    dbName_ = testing::UniqueDBName("fcm");
    entry_ = testing::CreateTestDatabase(dbName_);
  }
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    // The database outlives each test, so rows left by an earlier one would upset whole-table
    // counts such as COUNT(*) FROM fcmdevice.
    for (const char* t : {"cloudmessage", "fcmdevice", "customers", "portals"}) Exec(std::string("DELETE FROM ") + t);
    Exec("INSERT INTO portals (uniq, portal) VALUES (7, 'demo'), (8, 'other')");
    // Customer 101 can be found by account or contract number and starts with the push switch off.
    // 102 has no contract, and 201 belongs to the other portal, so lookups under 'demo' must miss
    // it.
    Exec(R"SQL(INSERT INTO customers (uniq, portal, account, contract, name, email1, fcmnotify) VALUES
        (101, 'demo', 'A100', 'C-100', 'Ann', 'ann@example.com', 0),
        (102, 'demo', 'A200', NULL, 'Al', '', 1),
        (201, 'other', 'B100', 'C-900', 'Bob', '', 0))SQL");
    cfg_.FcmToken = "fcm-server-key-Wombat";
    cfg_.Svc.FcmURL = fake_.URL();
    // The context holds a pointer, so a test that changes cfg_ later, as by clearing FcmToken,
    // changes what the sender sees.
    ctx_.cfg = &cfg_;
  }
  void Exec(const std::string& sql) {
    auto r = pool_->Exec(Context{}, sql);
    // A fatal assertion returns from this helper only: the test is marked failed but carries on
    // with its next line.
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  }
  int64_t Int(const std::string& sql) { return testing::Count(*pool_, sql); }
  std::string Str(const std::string& sql) { return testing::One(*pool_, sql); }
  // Writes the row directly under portal 7 ('demo'), without RegisterFCMID, so the customer's push
  // switch stays as it was. The token is pasted into the SQL and must not contain a quote.
  void Device(int64_t customer, const std::string& token) {
    Exec("INSERT INTO fcmdevice (portalID, accountID, fcmid) VALUES (7, " + std::to_string(customer) + ", '" + token +
         "')");
  }
  // Returns the new row's uniq, or 0 with a recorded failure. The portal is fixed to 'demo', so
  // the account must be one of that portal's.
  int64_t Queue(const std::string& account, int64_t transaction = 0, const std::string& priority = "") {
    auto m = fcm::SendFCM(ctx_, *pool_, {"demo", account, "Title", "Body text", transaction, priority});
    EXPECT_TRUE(m) << m.error().msg;
    return m ? m->MsgUniq : 0;
  }
  std::string Action(int64_t uniq) { return Str("SELECT action FROM cloudmessage WHERE uniq = " + std::to_string(uniq)); }
  // Claims the queued rows and delivers the one asked for.
  Status Deliver(int64_t uniq) {
    // The claim is not limited to the row asked for. Other rows it returns are left claimed and
    // undelivered, so tests using this helper queue and deliver one message at a time.
    auto got = database::GetQueuedFCM(ctx_, *pool_, {});
    EXPECT_TRUE(got);
    for (auto& m : *got) {
      if (m.Uniq == uniq) return fcm::RunProcessor(ctx_, *pool_, m);
    }
    // Recorded as a failure in its own right, because some tests expect Deliver to return an error
    // and would otherwise accept an unclaimed row as that error.
    ADD_FAILURE() << "row " << uniq << " not claimed";
    return Fail("not claimed");
  }
  int64_t Devices(const std::string& token) {
    return Int("SELECT COUNT(*) FROM fcmdevice WHERE fcmid = '" + token + "'");
  }

  static inline std::string dbName_;
  static inline config::Database entry_;
  std::shared_ptr<database::Pool> pool_;
  // gtest builds a new fixture object for each test, so the request list starts empty and no
  // script carries over.
  testing::FCMServer fake_;
  config::Config cfg_;
  Context ctx_;
};

TEST_F(FCMTest, RegisteringMovesTheTokenAndTurnsOnlyThePushSwitchOn) {
  ASSERT_TRUE(fcm::RegisterFCMID(ctx_, *pool_, {"demo", "A200", "token-one-0123456789"}));
  // The same token now goes to customer 101, so its row moves instead of a second one appearing:
  // the count below stays 1.
  ASSERT_TRUE(fcm::RegisterFCMID(ctx_, *pool_, {"demo", "C-100", "token-one-0123456789"}));  // contract number
  EXPECT_EQ(Int("SELECT COUNT(*) FROM fcmdevice"), 1);
  EXPECT_EQ(Int("SELECT accountID FROM fcmdevice"), 101);
  EXPECT_EQ(Int("SELECT portalID FROM fcmdevice"), 7);
  EXPECT_EQ(Int("SELECT fcmnotify FROM customers WHERE uniq = 101"), 1);
  // Columns the registration must leave alone, joined into one string. IFNULL is needed because
  // CONCAT yields NULL if any argument is NULL.
  EXPECT_EQ(Str("SELECT CONCAT(name, '|', email1, '|', IFNULL(contract, '')) FROM customers WHERE uniq = 101"),
            "Ann|ann@example.com|C-100");
  auto tokens = database::GetFCMDevicesForCust(ctx_, *pool_, 7, 102);
  ASSERT_TRUE(tokens);
  EXPECT_TRUE(tokens->empty());

  // A customer of another portal, or none, is not found; nothing changes.
  for (const char* account : {"B100", "C-900", "NOPE"}) {
    // B100 and C-900 do exist, but under 'other', so it is the portal that rules them out; NOPE
    // exists nowhere.
    auto st = fcm::RegisterFCMID(ctx_, *pool_, {"demo", account, "token-two-0123456789"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().msg.starts_with("failed to get customer information: ")) << st.error().msg;
  }
  EXPECT_EQ(Devices("token-two-0123456789"), 0);
  EXPECT_EQ(Int("SELECT fcmnotify FROM customers WHERE uniq = 201"), 0);
}

TEST_F(FCMTest, QueuingKeepsKnownPrioritiesAndTheCustomersAccount) {
  struct Case {
    std::string priority, want;
  };
  // The match is exact: "HIGH" is not "high" and falls back to normal, as does an empty priority.
  for (const auto& c : std::vector<Case>{{"high", "high"}, {"normal", "normal"}, {"HIGH", "normal"}, {"", "normal"}}) {
    const int64_t id = Queue("A100", 0, c.priority);
    EXPECT_EQ(Str("SELECT priority FROM cloudmessage WHERE uniq = " + std::to_string(id)), c.want) << c.priority;
  }
  auto m = fcm::SendFCM(ctx_, *pool_, {"demo", "C-100", "T", "B", 42, ""});
  ASSERT_TRUE(m);
  // Queued by contract number, yet the message carries the customer's account number.
  EXPECT_EQ(m->Account, "A100");
  EXPECT_EQ(m->Action, "SEND");
  EXPECT_EQ(m->MsgID.size(), 36u);
  auto j = fcm::ToJSON(*m);
  EXPECT_EQ(j["msg_uniq"], m->MsgUniq);

  database::FCM row;
  row.Transaction = 42;
  EXPECT_EQ(database::ClickAction(row), "/transaction/42");
  // Zero means no transaction, so the click leads to the root page.
  row.Transaction = 0;
  EXPECT_EQ(database::ClickAction(row), "/");

  auto none = fcm::SendFCM(ctx_, *pool_, {"demo", "B100", "T", "B", 0, ""});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().msg.starts_with("failed to lookup customer information: "));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM cloudmessage WHERE accountID = 201"), 0);
}

TEST_F(FCMTest, DeliveredToTheDeviceWithTheServerKey) {
  Device(101, "device-token-accepts-1");
  const int64_t id = Queue("A100", 42, "high");
  ASSERT_TRUE(Deliver(id));
  EXPECT_EQ(Action(id), "SENT");
  auto reqs = fake_.Requests();
  // Fatal, since the lines below index reqs[0].
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].authorization, "key=fcm-server-key-Wombat");
  EXPECT_EQ(reqs[0].to, "device-token-accepts-1");
  EXPECT_EQ(reqs[0].priority, "high");
  EXPECT_EQ(reqs[0].title, "Title");
  EXPECT_EQ(reqs[0].body, "Body text");
  EXPECT_EQ(reqs[0].icon, "/images/icons/icon-40x40.png");
  EXPECT_EQ(reqs[0].clickAction, "/transaction/42");
}

TEST_F(FCMTest, EachOutcomeOfOneDevice) {
  using R = testing::FCMReply;
  struct Case {
    std::string name;
    std::vector<R> replies;
    std::string want;
    bool deviceKept;
    size_t requests;
    // Whether RunProcessor returned success, which is separate from the stored action: a refusal
    // properly answered by FCM stores ERROR but still counts as success. Only a failure to get a
    // usable answer returns an error.
    bool ok;
  };
  // The fake repeats its last scripted reply: a lone 500 answers all four requests, the first try
  // and three more. With 503, 500 and then acceptance, the third request succeeds. A 401 or an
  // unreadable body is not tried again.
  const std::vector<Case> cases = {
      {"accepted", {R::Accept()}, "SENT", true, 1, true},
      {"NotRegistered", {R::Refuse("NotRegistered")}, "ERROR", false, 1, true},
      {"MismatchSenderId", {R::Refuse("MismatchSenderId")}, "ERROR", false, 1, true},
      {"MissingRegistration", {R::Refuse("MissingRegistration")}, "ERROR", false, 1, true},
      {"InvalidRegistration", {R::Refuse("InvalidRegistration")}, "ERROR", false, 1, true},
      {"MessageTooBig", {R::Refuse("MessageTooBig")}, "ERROR", true, 1, true},
      {"Unavailable then accepted", {R::Refuse("Unavailable"), R::Accept()}, "SENT", true, 2, true},
      {"5xx then accepted", {R::HTTPStatus(503), R::HTTPStatus(500), R::Accept()}, "SENT", true, 3, true},
      {"5xx every time", {R::HTTPStatus(500)}, "ERROR", true, 4, false},
      {"401", {R::HTTPStatus(401)}, "ERROR", true, 1, false},
      {"not JSON", {R::Malformed()}, "ERROR", true, 1, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = "device-token-case-" + std::to_string(n++);
    // A device kept by the previous case would also receive this message and add to the request
    // count.
    Exec("DELETE FROM fcmdevice");
    Device(101, token);
    fake_.Script(token, c.replies);
    // The fake's list grows over the whole test, so each case counts only the difference.
    const size_t before = fake_.Requests().size();
    const int64_t id = Queue("A100");
    EXPECT_EQ(Deliver(id).has_value(), c.ok);
    EXPECT_EQ(Action(id), c.want);
    EXPECT_EQ(Devices(token) == 1, c.deviceKept);
    EXPECT_EQ(fake_.Requests().size() - before, c.requests);
  }
}

TEST_F(FCMTest, SeveralDevicesTheLastAnswerDecides) {
  using R = testing::FCMReply;
  Device(101, "first-device-token-x");
  Device(101, "second-device-token-y");
  fake_.Script("first-device-token-x", {R::Refuse("NotRegistered")});
  const int64_t a = Queue("A100");
  ASSERT_TRUE(Deliver(a));
  // The first device refused and the second, with no script, accepted: the later answer is stored.
  EXPECT_EQ(Action(a), "SENT");
  EXPECT_EQ(Devices("first-device-token-x"), 0);

  Device(101, "third-device-token-z");  // now second, third
  fake_.Script("third-device-token-z", {R::Refuse("MessageTooBig")});
  const int64_t b = Queue("A100");
  ASSERT_TRUE(Deliver(b));
  // The reverse order: the second device accepted, but the third refused after it, so the row ends
  // as ERROR although one device got the message.
  EXPECT_EQ(Action(b), "ERROR");

  // A transport failure on the first device: the second is not tried.
  fake_.Script("second-device-token-y", {R::HTTPStatus(401)});
  const size_t before = fake_.Requests().size();
  const int64_t c = Queue("A100");
  EXPECT_FALSE(Deliver(c));
  EXPECT_EQ(Action(c), "ERROR");
  // Had the third device been tried after the 401, this would be 2.
  EXPECT_EQ(fake_.Requests().size() - before, 1u);
}

TEST_F(FCMTest, NoDeviceOrNoServerKeyIsInvalid) {
  const int64_t a = Queue("A200");
  auto st = Deliver(a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "no FCM devices registered for account");
  EXPECT_EQ(Action(a), "INVALID");

  Device(101, "device-token-no-key-1");
  // The device is registered first, so the missing key is the only reason left for INVALID.
  cfg_.FcmToken.clear();
  const int64_t b = Queue("A100");
  st = Deliver(b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "no FCM client token, can't send notifications");
  EXPECT_EQ(Action(b), "INVALID");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(FCMTest, PassesAreBoundedAndAStuckRowIsClaimedAgain) {
  Device(101, "device-token-passes-1");
  for (int i = 0; i < 25; ++i) Queue("A100");
  // A pass returns the number of rows it claimed, at most 10, so 25 messages take passes of 10, 10
  // and 5. The 0 that follows shows that sent rows are not claimed again.
  EXPECT_EQ(fcm::SendPass(ctx_, *pool_), 10);
  EXPECT_EQ(fcm::SendPass(ctx_, *pool_), 10);
  EXPECT_EQ(fcm::SendPass(ctx_, *pool_), 5);
  EXPECT_EQ(fcm::SendPass(ctx_, *pool_), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM cloudmessage WHERE action = 'SENT'"), 25);

  const int64_t stuck = Queue("A100");
  // A fresh claim may belong to a sender still at work, so the next pass leaves it alone; only the
  // claim dated an hour back is taken over.
  Exec("UPDATE cloudmessage SET action = 'SENDING', claimed = NOW() WHERE uniq = " + std::to_string(stuck));
  EXPECT_EQ(fcm::SendPass(ctx_, *pool_), 0);
  Exec("UPDATE cloudmessage SET claimed = NOW() - INTERVAL 1 HOUR WHERE uniq = " + std::to_string(stuck));
  EXPECT_EQ(fcm::SendPass(ctx_, *pool_), 1);
  EXPECT_EQ(Action(stuck), "SENT");
}

TEST_F(FCMTest, TwoSendersOnOneDatabaseSendEachMessageOnce) {
  Device(101, "device-token-two-senders");
  constexpr int kMessages = 30;
  for (int i = 0; i < kMessages; ++i) Queue("A100");
  auto pool2 = database::Pool::Open(entry_);
  // Checked before the threads start: returning while a std::thread is still joinable would
  // terminate the program.
  ASSERT_TRUE(pool2);
  std::atomic<bool> go{false};
  auto sender = [&](database::Database& db) {
    while (!go.load()) std::this_thread::yield();
    // Five passes of up to 10 rows have room for 50, enough for all 30 messages even if one sender
    // takes every one.
    for (int i = 0; i < 5; ++i) fcm::SendPass(ctx_, db);
  };
  std::thread a([&] { sender(*pool_); });
  std::thread b([&] { sender(**pool2); });
  go = true;
  a.join();
  b.join();
  // With one device, each message should make one request. This count exposes a double delivery,
  // which the SENT count below cannot, as a row sent twice is still one row.
  EXPECT_EQ(fake_.Requests().size(), static_cast<size_t>(kMessages));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM cloudmessage WHERE action = 'SENT'"), kMessages);
}

TEST_F(FCMTest, TheLoopDeliversAndEndsAtTheStop) {
  Device(101, "device-token-loop-1");
  const int64_t id = Queue("A100");
  // std::jthread passes its own stop token to the lambda, and its destructor requests the stop and
  // joins if the test leaves early.
  std::jthread loop([&](std::stop_token st) { fcm::fcmProcesses(ctx_, pool_.get(), st); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Action(id) != "SENT" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Action(id), "SENT");
  loop.request_stop();
  loop.join();  // returns: the loop ends at the stop
}

TEST_F(FCMTest, DatabaseFailuresEndThePassNotTheProcess) {
  Device(101, "device-token-failing-db");
  const int64_t id = Queue("A100");
  testing::FailingDB noClaim(*pool_, "FROM cloudmessage WHERE");
  EXPECT_EQ(fcm::SendPass(ctx_, noClaim), 0);
  EXPECT_EQ(Action(id), "SEND");
  // The outcome cannot be stored: the row stays claimed.
  testing::FailingDB noStore(*pool_, "UPDATE cloudmessage SET action = ?");
  // The row counts as claimed even though its outcome was lost. The message did reach the device,
  // so claiming the row again later would send it a second time.
  EXPECT_EQ(fcm::SendPass(ctx_, noStore), 1);
  EXPECT_EQ(Action(id), "SENDING");
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

// A peer that quotes the server key and the device's token in its error
// text: the reply the sender logs and returns carries neither (the log is
// searched for both after the test).
TEST_F(FCMTest, ServerKeyAndTokenEchoedByFCMAreRedacted) {
  const std::string token = "device-token-echoed-Quokka";
  testing::AddSecret(cfg_.FcmToken);
  testing::AddSecret(token);
  Device(101, token);
  fake_.Script(token, {testing::FCMReply::Echo()});
  const int64_t id = Queue("A100");
  ASSERT_TRUE(Deliver(id));
  EXPECT_EQ(Action(id), "ERROR");
  EXPECT_EQ(Devices(token), 1);  // not a registration error: the device stays

  // Deliver returns only a status, so the client is called directly to see the reply's text.
  auto client = fcm::Client::New(ctx_, cfg_.FcmToken);
  ASSERT_TRUE(client);
  auto reply = client->SendWithRetry({token, "high", {"T", "B", "", ""}}, 0);
  ASSERT_TRUE(reply) << reply.error().msg;
  ASSERT_EQ(reply->Results.size(), 1u);
  EXPECT_EQ(reply->Results[0].Error, "InvalidParameters: sent key=***** to *****");
  EXPECT_EQ(reply->Results[0].MessageID, "0:*****");
  const std::string log = testing::TestLogText();
  // Finding the masked text proves the reply was logged, so the secrets are not absent merely
  // because nothing was written.
  EXPECT_NE(log.find("InvalidParameters: sent key=***** to *****"), std::string::npos);
}

TEST_F(FCMTest, TokensAreMaskedForTheLog) {
  // Four characters stay at each end, and the fixed five stars do not tell the length. A token as
  // short as "short" shows nothing.
  EXPECT_EQ(fcm::MaskToken("abcdefghijklmnopqrstuvwxyz"), "abcd*****wxyz");
  EXPECT_EQ(fcm::MaskToken("short"), "*****");
  auto j = fcm::LogObject(fcm::FCMdevice{"demo", "A100", "abcdefghijklmnopqrstuvwxyz"});
  // Searches for the 18 letters between the visible ends, which must not appear anywhere in the
  // logged object.
  EXPECT_EQ(j.dump().find("efghijklmnopqrstuv"), std::string::npos);
}

}  // namespace
}  // namespace vorla
