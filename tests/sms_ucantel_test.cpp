// The Ucantel gateway against a local fake of the provider, and the SMS
// sender end to end through it on a real MariaDB: the request it makes, how
// replies (accepted, refused, malformed, none) are recorded, the time-outs
// of a gateway that never answers, a hung gateway beside a working portal,
// two senders on one database, and that the password never reaches a log
// line or an error text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "app/workers.h"
#include "clog/clog.h"
#include "comms/sms/gateway.h"
#include "comms/sms/httpclient.h"
#include "comms/sms/sender.h"
#include "comms/sms/sms.h"
#include "comms/sms/ucantel/ucantel.h"
#include "database/database.h"
#include "database/sms.h"
#include "env/env.h"
#include "fakes/smsgateway.h"
#include "support/rows.h"
#include "support/testdb.h"

namespace vorla {
namespace {

using namespace std::chrono_literals;
using database::SMS;
using testing::GatewayReply;
using testing::GatewayRequest;
using testing::SMSGatewayFake;

constexpr const char* kPassword = "pw-Secret-7731";

std::string LogPath() {
  static const std::string path = "/tmp/vorla-sms-ucantel-test-" + std::to_string(::getpid()) + ".log";
  return path;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline = 20s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

config::SMSConfig UcantelConfig(const std::string& url) {
  config::SMSConfig c;
  c.SendMethod = "ucantel";
  c.URL = url + "/sendsms";
  c.User = "vorla-user";
  c.Passwd = kPassword;
  c.From = "IGNORED";
  c.RegionCode = {"JM"};
  c.SMSRetryWindow = -1;
  return c;
}

class UcantelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clog::Options opts;
    opts.debug = true;  // debug lines too: the logged URL must be masked
    opts.path = LogPath();
    clog::NewLogger(nullptr, opts);
    dbName_ = testing::UniqueDBName("sms_ucantel");
    entry_ = testing::CreateTestDatabase(dbName_);
  }
  static void TearDownTestSuite() {
    // No line of the whole suite carries the password.
    std::ifstream in(LogPath());
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find("Ucantel URL"), std::string::npos);
    EXPECT_EQ(ss.str().find(kPassword), std::string::npos);
    ::unlink(LogPath().c_str());
  }
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    ASSERT_TRUE(pool_->Exec(Context{}, "DELETE FROM sms"));
    cfg_.Coms.SendSms = true;
    cfg_.Coms.SMS["demo"] = UcantelConfig(fake_.URL());
    cfg_.Svc.SmsGatewayConnectTimeoutMs = 2000;
    cfg_.Svc.SmsGatewayTimeoutMs = 10000;
    ctx_.cfg = &cfg_;
  }

  int64_t Queue(const std::string& portal, const std::string& to, const std::string& text = "hello") {
    auto r = pool_->Exec(Context{}, "INSERT INTO sms (portal, action, tonum, reply) VALUES (?, 'SEND', ?, ?)", portal,
                         to, text);
    EXPECT_TRUE(r) << r.error().msg;
    return r ? static_cast<int64_t>(r->lastInsertId) : 0;
  }
  std::tuple<std::string, std::string, int64_t> RowOf(int64_t uniq) {
    auto r = pool_->QueryRow(Context{}, "SELECT action, momsgid, error_count FROM sms WHERE uniq = ?", uniq);
    EXPECT_TRUE(r);
    if (!r) return {};
    return {r->Str(0), r->Str(1), r->Int(2)};
  }
  std::string ActionOf(int64_t uniq) { return std::get<0>(RowOf(uniq)); }

  static inline std::string dbName_;
  static inline config::Database entry_;
  std::shared_ptr<database::Pool> pool_;
  SMSGatewayFake fake_;
  config::Config cfg_;
  Context ctx_;
};

TEST_F(UcantelTest, RequestCarriesTheQueryAsTheProviderReadsIt) {
  fake_.Answer(GatewayReply::Status(200, "0: Accepted for delivery;ref-1;ref-2;ref-3"));
  auto gw = sms::NewGateway(cfg_.Coms.SMS["demo"]);
  ASSERT_NE(gw, nullptr);
  SMS m;
  m.ToNum = "+1 (876) 555-0100";
  m.Reply = "Balance: $5 & 3 units/day ~ 100%";
  ASSERT_TRUE(gw->Validate(ctx_, m));
  EXPECT_EQ(m.ToNum, "18765550100");
  ASSERT_TRUE(gw->Send(ctx_, m));
  ASSERT_EQ(fake_.Count(), 1u);
  const GatewayRequest r = fake_.Requests()[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/sendsms");
  EXPECT_EQ(r.rawQuery, std::string("msisdn=18765550100&user=vorla-user&type=SMS&pass=") + kPassword +
                            "&text=Balance%3A+%245+%26+3+units%2Fday+~+100%25");
  EXPECT_EQ(r.Query("text"), m.Reply);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_EQ(m.MomsGID, "ref-2 ref-1 ref-3");

  // A user and password holding query characters reach the provider as
  // they are set, and an echo of the escaped password is redacted too.
  config::SMSConfig odd = cfg_.Coms.SMS["demo"];
  odd.User = "ops&co";
  odd.Passwd = std::string(kPassword) + "+&=%";
  const std::string escaped = std::string(kPassword) + "%2B%26%3D%25";
  fake_.Answer(GatewayReply::Status(200, "no such user, pass=" + escaped));
  sms::ucantel::SMSGateway oddGw(odd);
  m.ToNum = "18765550100";
  auto st = oddGw.Send(ctx_, m);
  ASSERT_FALSE(st);
  ASSERT_EQ(fake_.Count(), 2u);
  const GatewayRequest o = fake_.Requests()[1];
  EXPECT_EQ(o.Query("user"), odd.User);
  EXPECT_EQ(o.Query("pass"), odd.Passwd);
  EXPECT_EQ(o.Query("type"), "SMS");
  EXPECT_EQ(o.Query("text"), m.Reply);
  EXPECT_EQ(m.MomsGID, "no such user, pass=*****");
}

TEST_F(UcantelTest, NumberCheck) {
  struct Case {
    std::vector<std::string> regions;
    std::string to, wantTo;
    bool valid;
  };
  const std::vector<Case> cases = {
      {{"JM"}, "+1 876-555-0100", "18765550100", true},
      {{"JM"}, "876 555 0100", "8765550100", true},
      {{"GB", "JM"}, "876 555 0100", "8765550100", true},   // the second region accepts it
      {{"XX", "JM"}, "8765550100", "8765550100", true},     // an unknown region is skipped
      {{"JM"}, "555", "555", false},
      {{"JM"}, "", "", false},                               // refused by the parser
      {{}, "8765550100", "8765550100", false},               // no region: no number
      {{"TT"}, "٨٦٨٧٦٥٤٣٢١", "8687654321", true},             // Arabic-Indic digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    config::SMSConfig cfg = cfg_.Coms.SMS["demo"];
    cfg.RegionCode = c.regions;
    sms::ucantel::SMSGateway gw(cfg);
    SMS m;
    m.ToNum = c.to;
    EXPECT_EQ(gw.Validate(ctx_, m), c.valid);
    EXPECT_EQ(m.ToNum, c.wantTo);
  }
}

// How each kind of reply is recorded by one attempt.
TEST_F(UcantelTest, Replies) {
  struct Case {
    std::string what;
    GatewayReply reply;
    bool ok;
    std::string wantErrorPrefix, wantMomsGID;
  };
  const std::vector<Case> cases = {
      {"accepted", GatewayReply::Status(200, "OK: Accepted for delivery;A;B;C;D"), true, "", "B A C"},
      {"accepted with 202", GatewayReply::Status(202, "x;Accepted for delivery;y;z"), true, "",
       "y Accepted for delivery z"},
      {"accepted without a reference", GatewayReply::Status(200, "Accepted for delivery"), true, "",
       "Accepted for delivery"},
      {"refused in a 200", GatewayReply::Status(200, "ERR: 105 invalid destination"), false,
       "SMS message rejected by Ucantel gateway", "ERR: 105 invalid destination"},
      {"server error", GatewayReply::Status(500, "Accepted for delivery;a;b;c"), false,
       "failed to deliver SMS message to Ucantel gateway", "earlier"},
      {"refused with 401", GatewayReply::Status(401, "bad credentials"), false,
       "failed to deliver SMS message to Ucantel gateway", "earlier"},
      {"malformed reply", GatewayReply::Malformed(), false, "failed to make request: ", "earlier"},
      {"connection closed", GatewayReply::Closed(), false, "failed to make request: ", "earlier"},
      {"reply echoing the password", GatewayReply::Status(200, std::string("no such user, pass=") + kPassword),
       false, "SMS message rejected by Ucantel gateway", "no such user, pass=*****"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.Answer(c.reply);
    sms::ucantel::SMSGateway gw(cfg_.Coms.SMS["demo"]);
    SMS m;
    m.ToNum = "8765550100";
    m.Reply = "hi";
    m.MomsGID = "earlier";
    auto st = gw.Send(ctx_, m);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(st.error().msg.starts_with(c.wantErrorPrefix)) << st.error().msg;
      EXPECT_EQ(st.error().msg.find(kPassword), std::string::npos);
      EXPECT_EQ(st.error().msg.find("/sendsms"), std::string::npos);  // no address in the error
    }
    EXPECT_EQ(m.MomsGID, c.wantMomsGID);
  }
}

TEST_F(UcantelTest, UnreachableOrHungGatewayFailsWithinItsTimeOut) {
  for (const char* url : {"", "ftp://127.0.0.1", "not an address"}) {
    config::SMSConfig cfg = UcantelConfig(url);
    cfg.URL = url;
    sms::ucantel::SMSGateway gw(cfg);
    SMS m;
    m.ToNum = "8765550100";
    auto st = gw.Send(ctx_, m);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().msg.starts_with("failed to make new request: ")) << st.error().msg;
    EXPECT_EQ(st.error().msg.find(kPassword), std::string::npos);
  }
  {
    config::SMSConfig cfg = UcantelConfig("http://127.0.0.1:" + std::to_string(testing::ClosedPort()));
    sms::ucantel::SMSGateway gw(cfg);
    SMS m;
    m.ToNum = "8765550100";
    auto st = gw.Send(ctx_, m);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().msg.starts_with("failed to make request: ")) << st.error().msg;
  }
  {
    cfg_.Svc.SmsGatewayTimeoutMs = 300;
    fake_.Answer(GatewayReply::Hang());
    sms::ucantel::SMSGateway gw(cfg_.Coms.SMS["demo"]);
    SMS m;
    m.ToNum = "8765550100";
    auto st = gw.Send(ctx_, m);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().msg.starts_with("failed to make request: ")) << st.error().msg;
    EXPECT_NE(st.error().msg.find("imeout"), std::string::npos) << st.error().msg;
  }
  {
    // A reply whose body never ends.
    fake_.Answer(GatewayReply::Malformed("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nAccepted"));
    sms::ucantel::SMSGateway gw(cfg_.Coms.SMS["demo"]);
    SMS m;
    m.ToNum = "8765550100";
    auto st = gw.Send(ctx_, m);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().msg.starts_with("failed to read response body: ")) << st.error().msg;
  }
}

// Queued, claimed, sent through the fake, and the outcome on the row.
TEST_F(UcantelTest, SenderEndToEnd) {
  fake_.OnRequest([](const GatewayRequest& r) {
    if (r.Query("msisdn") == "8765550199") return GatewayReply::Status(200, "ERR: blocked");
    return GatewayReply::Status(200, "0: Accepted for delivery;id-" + r.Query("text") + ";42;x");
  });
  SMS queued = sms::NewSMS(ctx_, *pool_, "+1 876 555 0100", "", "", "first", [] {
    systemusers::SystemUser u;
    u.Portal = "demo";
    u.Login = "alice";
    return u;
  }());
  auto msg = sms::SendSMS(ctx_, *pool_, "demo", queued);
  ASSERT_TRUE(msg) << msg.error().msg;
  int64_t refused = Queue("demo", "8765550199");
  int64_t invalid = Queue("demo", "12");

  for (int pass = 0; pass < 3; ++pass) sms::SendPortalPass(ctx_, *pool_, cfg_, "demo");
  EXPECT_EQ(RowOf(msg->MsgUniq), std::make_tuple(std::string("SENT"), std::string("42 id-first x"), int64_t{0}));
  EXPECT_EQ(RowOf(refused), std::make_tuple(std::string("INVALID"), std::string("ERR: blocked"), int64_t{3}));
  EXPECT_EQ(RowOf(invalid), std::make_tuple(std::string("INVALID"), std::string("invalid to number"), int64_t{4}));
  // One request for the good message, three for the refused one, none for
  // the invalid number.
  EXPECT_EQ(fake_.Count(), 4u);
}

// A gateway that never answers holds up only its own portal.
TEST_F(UcantelTest, HungGatewayBesideAWorkingPortal) {
  SMSGatewayFake working;
  working.Answer(GatewayReply::Status(200, "Accepted for delivery;a;b;c"));
  fake_.Answer(GatewayReply::Hang());
  cfg_.Coms.SMS["slow"] = UcantelConfig(fake_.URL());
  cfg_.Coms.SMS["demo"] = UcantelConfig(working.URL());
  cfg_.Svc.SmsGatewayTimeoutMs = 60000;  // longer than the test waits

  Env env;
  env.cfg = cfg_;
  env.db = pool_;
  int64_t stuck = Queue("slow", "8765550100");
  int64_t first = Queue("demo", "8765550100");
  app::Workers workers;
  workers.Start("smsProcesses", [&env](std::stop_token st) { sms::smsProcesses(env, st); });
  ASSERT_TRUE(fake_.WaitRequests(1));
  EXPECT_TRUE(WaitFor([&] { return ActionOf(first) == "SENT"; }));
  // While the slow gateway still holds its request, more of the working
  // portal's messages go out.
  int64_t second = Queue("demo", "8765550100");
  EXPECT_TRUE(WaitFor([&] { return ActionOf(second) == "SENT"; }));
  EXPECT_EQ(fake_.Hanging(), 1u);
  EXPECT_EQ(ActionOf(stuck), "SENDING");

  // The stop cuts the hung call short and ends the loops; the message is
  // booked as a failed attempt and tried again later.
  workers.StopAll();
  EXPECT_EQ(ActionOf(stuck), "ERRORWITHRETRY");
}

// A gateway call that hangs ends at the configured total time-out, and the
// message is retried.
TEST_F(UcantelTest, HungCallEndsAtItsTimeOut) {
  cfg_.Svc.SmsGatewayTimeoutMs = 300;
  fake_.Answer(GatewayReply::Hang());
  int64_t uniq = Queue("demo", "8765550100");
  sms::SendPortalPass(ctx_, *pool_, cfg_, "demo");
  auto [action, momsgid, count] = RowOf(uniq);
  EXPECT_EQ(action, "ERRORWITHRETRY");
  EXPECT_EQ(count, 1);
}

// Two senders on connections of their own: every message reaches the
// provider once.
TEST_F(UcantelTest, TwoSendersSendEachMessageOnce) {
  fake_.Answer(GatewayReply::Status(200, "Accepted for delivery;a;b;c"));
  constexpr int kRows = 30;
  for (int i = 0; i < kRows; ++i) Queue("demo", "8765550100", "m" + std::to_string(i));
  auto other = database::Pool::Open(entry_);
  ASSERT_TRUE(other) << other.error().msg;
  auto queued = [&] { return testing::Count(*pool_, "SELECT COUNT(*) FROM sms WHERE action = 'SEND'"); };
  auto run = [&](database::Database& db) {
    while (queued() > 0) sms::SendPortalPass(ctx_, db, cfg_, "demo");
  };
  std::thread a([&] { run(*pool_); });
  std::thread b([&] { run(**other); });
  a.join();
  b.join();
  std::multiset<std::string> texts;
  for (const auto& r : fake_.Requests()) texts.insert(r.Query("text"));
  EXPECT_EQ(texts.size(), static_cast<size_t>(kRows));
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), static_cast<size_t>(kRows));
}

TEST(SMSHttpClient, QueryEscape) {
  EXPECT_EQ(sms::QueryEscape("a b&c=d/é~._-"), "a+b%26c%3Dd%2F%C3%A9~._-");
  EXPECT_EQ(sms::QueryEscape(""), "");
  EXPECT_EQ(Redact("a secret and secret", {"secret", ""}), "a ***** and *****");
}

}  // namespace
}  // namespace vorla
