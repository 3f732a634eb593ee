// What the SMS gateway adapter suites share: the test log (with the secrets
// check), a configuration whose gateway time-outs are short, a context that
// carries it, the scratch database the sender end-to-end cases queue into,
// and a table case's check of an adapter's outcome.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "database/database.h"
#include "support/testdb.h"
#include "support/testlog.h"

namespace vorla::testing {

class SMSGatewaySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    StartTestLog(true);  // debug lines too: logged addresses and bodies are checked
    entry_ = CreateTestDatabase(UniqueDBName("sms_gw"));
  }

  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    ASSERT_TRUE(pool_->Exec(Context{}, "DELETE FROM sms"));
    cfg_.Coms.SendSms = true;
    cfg_.Svc.SmsGatewayConnectTimeoutMs = 2000;
    cfg_.Svc.SmsGatewayTimeoutMs = 10000;
    ctx_.cfg = &cfg_;
  }

  // Queue puts a message on the queue as the sender finds it; momsgid is
  // what the row held before the attempt.
  int64_t Queue(const std::string& portal, const std::string& to, const std::string& reply,
                const std::string& momsgid = "earlier", const std::string& apiid = "") {
    auto r = pool_->Exec(Context{},
                         "INSERT INTO sms (portal, action, tonum, fromnum, reply, momsgid, apiid) "
                         "VALUES (?, 'SEND', ?, '+18765550100', ?, ?, ?)",
                         portal, to, reply, momsgid, apiid);
    EXPECT_TRUE(r) << r.error().msg;
    return r ? static_cast<int64_t>(r->lastInsertId) : 0;
  }
  // The stored action, momsgid and apiid of a row.
  std::tuple<std::string, std::string, std::string> RowOf(int64_t uniq) {
    auto r = pool_->QueryRow(Context{}, "SELECT action, momsgid, apiid FROM sms WHERE uniq = ?", uniq);
    EXPECT_TRUE(r);
    if (!r) return {};
    return {r->Str(0), r->Str(1), r->Str(2)};
  }

  // ExpectOutcome checks a Send's result: success, or an error whose text is
  // wantError (or begins with it, when it ends in ": ", the cause following);
  // and the MomsGID left. No secret is in either.
  static void ExpectOutcome(const Status& st, const std::string& momsgid, bool ok, const std::string& wantError,
                            const std::string& wantMomsGID, const std::vector<std::string>& secrets) {
    EXPECT_EQ(st.has_value(), ok) << (st ? std::string("sent") : st.error().msg);
    if (!st) {
      if (wantError.ends_with(": ")) {
        EXPECT_TRUE(st.error().msg.starts_with(wantError)) << st.error().msg;
      } else {
        EXPECT_EQ(st.error().msg, wantError);
      }
      for (const auto& s : secrets) EXPECT_EQ(st.error().msg.find(s), std::string::npos) << s;
    }
    EXPECT_EQ(momsgid, wantMomsGID);
    for (const auto& s : secrets) EXPECT_EQ(momsgid.find(s), std::string::npos) << s;
  }

  // The log lines written since mark (a size of TestLogText()).
  static std::string LogSince(size_t mark) {
    std::string all = TestLogText();
    return mark <= all.size() ? all.substr(mark) : all;
  }

  static inline config::Database entry_;
  std::shared_ptr<database::Pool> pool_;
  config::Config cfg_;
  Context ctx_;
};

}  // namespace vorla::testing
